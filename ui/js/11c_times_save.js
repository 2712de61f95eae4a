// Changes of the time-zone set: every one is previewed on the server first, shown as
// what it adds, changes and removes and whom it affects, and only then written.

// One dialog for the screen; `act(id)` runs a button and answers 'keep' to leave it open.
function tzDialog(title, html, buttons, act) {
  var dlg = $('tz-dlg');
  if (TZ.dlg) TZ.dlg.resolve(null);
  tzDialogFill(title, html, buttons);
  return new Promise(function (resolve) {
    TZ.dlg = { act: act, resolve: resolve };
    if (!dlg.open) dlg.showModal();
  });
}

function tzDialogFill(title, html, buttons) {
  $('tz-dlg-title').textContent = title;
  $('tz-dlg-body').innerHTML = html;
  setFeedback('tz-dlg-msg', '');
  $('tz-dlg-actions').innerHTML = buttons.map(function (b) {
    return '<button type="button" class="btn small ' + (b.cls || '') + '" data-tz-act="' + b.id + '">' + esc(b.label) + '</button>';
  }).join('');
}

function tzDialogClose(value) {
  var d = TZ.dlg;
  TZ.dlg = null;
  if ($('tz-dlg').open) $('tz-dlg').close();
  if (d) d.resolve(value);
}

async function tzDialogAct(id) {
  var d = TZ.dlg;
  if (!d) return;
  if (id === 'cancel' || !d.act) { tzDialogClose(id === 'cancel' ? null : id); return; }
  var buttons = $('tz-dlg-actions').querySelectorAll('button');
  buttons.forEach(function (b) { b.disabled = true; });
  var keep = await d.act(id);
  if (TZ.dlg !== d) return;
  $('tz-dlg-actions').querySelectorAll('button').forEach(function (b) { b.disabled = false; });
  if (keep !== 'keep') tzDialogClose(id);
}

function tzFail(r) {
  var msg = !r ? '未取得結果，請重新載入核對。' : r.msg || '操作失敗';
  setFeedback('tz-msg', msg, false);
  if (TZ.dlg) setFeedback('tz-dlg-msg', msg, false);
  return msg;
}

// One request on the workspace token; the busy flag holds navigation meanwhile.
async function tzRequest(path, payload) {
  TZ.busy = true;
  tzRenderState();
  var r = null;
  try { r = await post(path, { payload: JSON.stringify(Object.assign({ token: TZ.ws.token }, payload)) }); } catch (e) { r = null; }
  TZ.busy = false;
  tzRenderState();
  return r;
}

function tzSummary(r, payload) {
  var before = tzZones(), after = r.snapshot.zones;
  var added = [], modified = [];
  r.changed.forEach(function (n) {
    var a = tzZone(n, after), b = tzZone(n, before);
    if (a && !b) added.push(n);
    else if (a && b && JSON.stringify(a) !== JSON.stringify(b)) modified.push(n);
  });
  var html = '<p>新增 ' + tzList(added) + '；修改 ' + tzList(modified) + '；移除 ' + tzList(r.removed) + '</p>' +
    '<p>影響使用人員 ' + r.people.length + ' 位' + (r.moved.length ? '；其中 ' + r.moved.length + ' 位的時段引用會變更' : '') + '</p>';
  if (r.linked.length) {
    html += '<p>同時影響引用此規則的時段 ' + r.linked.map(tzTwo).join('、') + '。' +
      (payload.new ? '建立後會補齊這些既有連結。' : '可選擇保留其他規則的原設定，再單獨修改目前時段。') + '</p>';
  }
  if (payload.isolate) html += '<p>已為其他連結保留原設定；目前時段的主編號維持不變。</p>';
  var free = after.some(function (z) { var b = tzZone(z.idx, before); return z.link === 0 && (!b || b.link !== 0); });
  if (free) html += '<p class="bad">FREE 會不受此時段限制。</p><label><input type="checkbox" id="tz-free-ok"> 我了解這會不受此時段限制</label>';
  return html + '<p class="small mut">只儲存於電腦，之後由你選擇卡機同步並讀回核對。</p>';
}

function tzConfirmButtons(r, payload) {
  var list = [{ id: 'cancel', label: '取消', cls: 'ghost' }];
  if (payload.op === 'save' && !payload.new && r.linked.length && !payload.isolate) {
    list.push({ id: 'isolate', label: '只改目前時段，保留其他連結', cls: 'ghost' });
  }
  return list.concat([{ id: 'save', label: '儲存' }]);
}

// Preview, confirm and write one change; answers the written result or null.
async function tzConfirmChange(payload) {
  setFeedback('tz-msg', '');
  var r = await tzRequest('/api/timezones/edit', Object.assign({}, payload, { preview: true }));
  if (!r || !r.ok) { TZ.err = true; tzRenderState(); tzFail(r); return null; }
  var done = null;
  var act = async function (id) {
    if (id === 'isolate') {
      var again = await tzRequest('/api/timezones/edit', Object.assign({}, payload, { isolate: true, preview: true }));
      if (!again || !again.ok) { tzFail(again); return 'keep'; }
      payload.isolate = true;
      tzDialogFill('確認儲存時段', tzSummary(again, payload), tzConfirmButtons(again, payload));
      return 'keep';
    }
    var box = $('tz-free-ok');
    if (box && !box.checked) { setFeedback('tz-dlg-msg', '請先確認 FREE 的通行效果。', false); return 'keep'; }
    var w = await tzRequest('/api/timezones/edit', payload);
    if (!w || !w.ok) { TZ.err = true; tzRenderState(); tzFail(w); return 'keep'; }
    done = w;
    return 'close';
  };
  await tzDialog('確認儲存時段', tzSummary(r, payload), tzConfirmButtons(r, payload), act);
  if (!done) return null;
  await tzAfterWrite(done);
  return done;
}

async function tzAfterWrite(w) {
  TZ.staged = null;
  TZ.err = false;
  try { await tzReload(w.selected); } catch (e) { setFeedback('tz-msg', e.message, false); }
  tzRender();
  setFeedback('tz-msg', '已儲存於電腦', true);
  if (!w.people.length) return;
  var text = '影響使用人員 ' + w.people.length + ' 位' + (w.moved.length ? '；其中 ' + w.moved.length + ' 位的時段引用會變更' : '') +
    '。\n請選擇卡機，先同步時段，再同步引用變更的人員。';
  if (!(await uiConfirm(text, { title: '已儲存，是否同步卡機？', okText: '選擇卡機', cancelText: '稍後', danger: false }))) return;
  TZ.moved = (TZ.moved || []).concat(w.moved);
  go('roveva', 'sync');
}

async function tzSave() {
  if (TZ.staged) {
    return tzConfirmChange({ op: 'replace', snapshot: TZ.staged.snapshot, replacements: TZ.staged.replacements });
  }
  var doc = tzDocToSend();
  if (!doc) { setFeedback('tz-msg', '請填完整的 24 小時制時間，例如 08:30 或 0830。', false); return null; }
  return tzConfirmChange({ op: 'save', doc: doc, new: TZ.isNew });
}

async function tzCopy(full) {
  if (!(await tzLeaveOk())) return;
  return tzConfirmChange({ op: 'copy', root: TZ.sel, full: full });
}

// ---- delete ----

function tzDeleteDialog() {
  var n = TZ.sel, zones = tzZones(), reach = tzReach(zones);
  var used = tzPeopleCount(reach, n) > 0 || zones.some(function (z) { return z.link === n && z.idx !== n; });
  var options = zones.filter(function (z) { return z.idx !== n && tzChain(zones, z.idx).nums.indexOf(n) < 0; });
  var html, buttons = [{ id: 'cancel', label: '取消', cls: 'ghost' }];
  if (!used) html = '<p>此時段沒有引用，可直接刪除。</p>';
  else if (!options.length) html = '<p class="bad">此時段仍被使用，請先建立另一個可用的替代時段。</p>';
  else {
    html = '<p>指定替代時段後，會一起轉移人員、第二時段與其他時段的引用；共用段保留。</p><label>替代時段 <select id="tz-replacement">' +
      options.map(function (z) { return '<option value="' + z.idx + '">' + tzTwo(z.idx) + '・' + esc(z.name) + '</option>'; }).join('') + '</select></label>';
  }
  html += '<p class="small mut">刪除的編號保留至卡機停用設定與相關人員讀回核對完成。</p>';
  if (!used || options.length) buttons.push({ id: 'preview', label: '預覽影響', cls: 'danger' });
  var replacement = 0;
  var act = function () { replacement = used ? Number($('tz-replacement').value) : 0; return 'close'; };
  return tzDialog(used ? '刪除時段並轉移引用' : '刪除未使用的時段', html, buttons, act).then(function (id) {
    if (id === 'preview') return tzConfirmChange({ op: 'delete', root: n, replacement: replacement });
  });
}

// ---- the people of a zone ----

function tzPeopleOf(n) {
  var rows = {};
  (tzReach(tzZones())[n] || []).forEach(function (x) {
    var row = rows[x.m.user_no] = rows[x.m.user_no] || { m: x.m, ways: [] };
    row.ways.push((x.kind === 'zone' ? '主要時段' : 'WG 第二時段') + (x.via ? '（經由連結）' : ''));
  });
  return Object.keys(rows).map(function (k) { return rows[k]; }).sort(function (a, b) { return a.m.user_no - b.m.user_no; });
}

function tzPeopleHtml(rows) {
  if (!rows.length) return '<p class="mut">尚無人員使用</p>';
  var first = TZ.peoplePage * 100, page = rows.slice(first, first + 100);
  return '<p class="small">' + (first + 1) + '～' + (first + page.length) + '／' + rows.length + ' 位</p>' +
    '<div class="tz-table"><table><thead><tr><th>用戶位置</th><th>姓名</th><th>引用方式</th></tr></thead><tbody>' +
    page.map(function (r) {
      return '<tr><td>' + r.m.user_no + '</td><td><a href="#people/person?u=' + r.m.user_no + '" data-tz-person="1">' + esc(r.m.name || '#' + r.m.user_no) +
        '</a></td><td>' + esc(r.ways.join('、')) + '</td></tr>';
    }).join('') + '</tbody></table></div>';
}

function tzPeopleDialog() {
  var rows = tzPeopleOf(TZ.sel), pages = Math.max(1, Math.ceil(rows.length / 100));
  TZ.peoplePage = 0;
  var buttons = [{ id: 'cancel', label: '關閉', cls: 'ghost' }];
  if (pages > 1) buttons.unshift({ id: 'prev', label: '上一頁', cls: 'ghost' }, { id: 'next', label: '下一頁', cls: 'ghost' });
  var act = function (id) {
    TZ.peoplePage = Math.max(0, Math.min(pages - 1, TZ.peoplePage + (id === 'next' ? 1 : -1)));
    $('tz-dlg-body').innerHTML = tzPeopleHtml(rows);
    return 'keep';
  };
  tzDialog('使用此時段的人員（' + rows.length + ' 位）', tzPeopleHtml(rows), buttons, act);
}

// ---- events ----

async function tzSelect(n, isNew) {
  if ((isNew || n === TZ.sel) && !TZ.staged || !(await tzLeaveOk())) return;
  TZ.staged = null;
  setFeedback('tz-msg', '');
  tzOpen(n);
  tzRender();
}

async function tzNew() {
  var free = tzFreeNumbers();
  if (!free.length) { setFeedback('tz-msg', '沒有可用編號，請先完成待清理時段的同步。', false); return; }
  if (!(await tzLeaveOk())) return;
  TZ.staged = null;
  setFeedback('tz-msg', '');
  tzOpenNew(free[0]);
  tzRender();
}

function tzEditorClick(t) {
  var d = t.dataset, at = (d.tzRm || '').split(':');
  if (d.tzAdd !== undefined) tzAddPeriod(Number(d.tzAdd));
  else if (d.tzRm) TZ.week[at[0]].splice(Number(at[1]), 1);
  else if (d.tzQuick) return tzQuick(d.tzQuick);
  else if (d.tzOpen) return tzSelect(Number(d.tzOpen));
  else if (t.id === 'tz-save') return tzSave();
  else if (t.id === 'tz-copy') return tzCopy(false);
  else if (t.id === 'tz-copy-full') return tzCopy(true);
  else if (t.id === 'tz-delete') return tzDeleteDialog();
  else if (t.id === 'tz-people-btn') return tzPeopleDialog();
  else return;
  tzRenderEditor();
  tzTouched();
}

document.addEventListener('click', function (e) {
  if (!tzInView(e) || !TZ.ws) return;
  var t = e.target.closest('button, a[data-tz-person]');
  if (!t) return;
  if (t.dataset.tzAct) return tzDialogAct(t.dataset.tzAct);
  if (t.dataset.tzPerson) { tzDialogClose(null); return; }
  if (t.closest('.tz-menu')) t.closest('details').open = false;
  if (t.dataset.tzId !== undefined) return tzSelect(Number(t.dataset.tzId), !!t.dataset.tzNew);
  if (t.id === 'tz-new') return tzNew();
  if (t.id === 'tz-back') return go.apply(null, TZ.back.split('/').concat([true]));
  if (TZ.busy) return;
  if (tzPlanClick(t) !== false) return;
  tzEditorClick(t);
});

document.addEventListener('close', function (e) {
  // A close queued before the dialog was opened again belongs to the earlier one.
  if (e.target.id === 'tz-dlg' && TZ.dlg && !e.target.open) tzDialogClose(null);
}, true);
