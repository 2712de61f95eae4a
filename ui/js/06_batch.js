// The people list's selection and what it does: batch settings, delete with undo,
// writing to the controllers, and the import and export dialogs.
var BAT = { undoTimer: 0, undoToken: '', delTimer: 0, importCsv: '' };

function batAllowed() { return hasPermission('people') || hasPermission('roveva'); }

function pplDrawBatchBar() {
  var n = pplSelCount();
  $('ppl-batch').hidden = !n || !batAllowed();
  $('ppl-sel-count').textContent = '已選 ' + n + ' 位';
  var all = $('ppl-select-all');
  all.hidden = !batAllowed() || !PPL.total || n >= PPL.total;
  all.textContent = '選取全部符合的 ' + PPL.total + ' 位';
  VekoMod.run('batchBarDrawn', []);
}

async function batSelectAll() {
  var r = await getJson('/api/users/selection?' + pplFilterQuery());
  if (!r || !r.ok) { toast((r && r.msg) || '選取失敗', false); return; }
  (r.user_nos || []).forEach(function (n) { PPL.sel[n] = true; });
  toast('已選取 ' + (r.user_nos || []).length + ' 位人員。', true);
  pplDraw();
}

function batFillSelect(id, items, first) {
  $(id).innerHTML = first.map(function (o) { return '<option value="' + esc(o[0]) + '">' + esc(o[1]) + '</option>'; }).join('') +
    items.map(function (o) { return '<option value="' + esc(o.id) + '">' + esc(o.name) + '</option>'; }).join('');
}
async function batOpen() {
  if (typeof personDirty === 'function' && personDirty()) { toast('請先儲存編輯中的人員，再進行批次設定。', false); return; }
  var org = { departments: [], positions: [] };
  try { org = await loadPeopleOrg(); } catch (e) { /* hr fields stay empty */ }
  var keep = [['keep', '不變更']];
  batFillSelect('bat-mode', [], keep.concat(ROVEVA_MODE_NAMES.map(function (n, i) { return [String(i), i === 0 ? '不可通行（停用）' : n]; })));
  batFillSelect('bat-group', CATALOG.groups || [], keep);
  batFillSelect('bat-zone', (CATALOG.timezones || []).filter(function (z) { return !z.retired; }).map(function (z) {
    return { id: z.idx, name: zoneName(z.idx) };
  }), keep.concat([['0', '不限時間']]));
  batFillSelect('bat-dept', (org.departments || []).filter(function (d) { return d.active; }), keep.concat([['', '清除部門']]));
  batFillSelect('bat-pos', (org.positions || []).filter(function (p) { return p.active; }), keep.concat([['', '清除職稱']]));
  $('bat-expire').value = 'keep';
  $('bat-expire-date').value = '';
  $('bat-status').value = 'keep';
  $('bat-end').value = '';
  $('bat-roveva').hidden = !hasPermission('roveva');
  $('bat-hr').hidden = !hasPermission('people');
  await batAttOptions();
  $('bat-title').textContent = '批次設定 ' + pplSelCount() + ' 位';
  setFeedback('bat-feedback', '', true);
  $('bat-dialog').showModal();
}

function batChoice() {
  var v = function (id) { return $(id).value; };
  var text = function (id) { return $(id).selectedOptions[0].textContent; };
  var hr = {}, acc = {}, lines = [];
  if (hasPermission('roveva')) {
    if (v('bat-mode') !== 'keep') { acc.mode = v('bat-mode'); lines.push('通行狀態：' + text('bat-mode')); }
    if (v('bat-group') !== 'keep') { acc.group = v('bat-group'); lines.push('門組：' + text('bat-group')); }
    if (v('bat-zone') !== 'keep') { acc.zone = v('bat-zone'); lines.push('時段：' + text('bat-zone')); }
    if (v('bat-expire') === 'none') { acc.expire = 'none'; lines.push('取消期限'); }
    if (v('bat-expire') === 'date') {
      if (!v('bat-expire-date')) return { error: '請選擇期限日期。' };
      acc.expire = v('bat-expire-date'); lines.push('期限：' + acc.expire);
    }
  }
  if (hasPermission('people')) {
    if (v('bat-dept') !== 'keep') { hr.department_id = v('bat-dept'); lines.push(deptWord() + '：' + text('bat-dept')); }
    if (v('bat-pos') !== 'keep') { hr.position_id = v('bat-pos'); lines.push('職稱：' + text('bat-pos')); }
    if (v('bat-status') !== 'keep') {
      hr.employment_status = v('bat-status');
      if (hr.employment_status !== 'active') hr.employment_end = v('bat-end') || localDateInput();
      lines.push('任職狀態：' + text('bat-status') + (hr.employment_end ? '（' + hr.employment_end + '）' : ''));
    }
  }
  var att = null;
  if (batAttOn() && v('bat-att') !== 'keep') {
    if (!v('bat-att-from')) return { error: '請選擇考勤組別生效日。' };
    att = { plan: v('bat-att'), from: v('bat-att-from') };
    lines.push('考勤組別：' + text('bat-att') + '（' + att.from + ' 起）');
  }
  if (!lines.length) return { error: '請選擇要變更的項目。' };
  return { hr: hr, acc: acc, att: att, lines: lines };
}

async function batSend(path, fields) {
  try { return await post(path, Object.assign({ user_nos: pplSelected().join(',') }, fields)); } catch (e) { return null; }
}
async function batSave() {
  var c = batChoice();
  if (c.error) { setFeedback('bat-feedback', c.error, false); return; }
  var n = pplSelCount();
  if (!(await uiConfirm('一次儲存 ' + n + ' 位人員？\n\n' + c.lines.join('\n') + '\n其他項目不變。只存電腦，卡機要再按「同步卡機」。', { okText: '儲存' }))) return;
  var saved = '';
  if (Object.keys(c.hr).length) {
    var h = await batSend('/api/users/batch-hr', c.hr);
    if (!h || !h.ok) { setFeedback('bat-feedback', (h && h.msg) || '未取得批次儲存結果；請重新整理確認人員設定後再操作。', false); return; }
    saved = '部門與任職已儲存；';
  }
  if (Object.keys(c.acc).length) {
    var a = await batSend('/api/users/batch-roveva', c.acc);
    if (!a || !a.ok) {
      setFeedback('bat-feedback', saved + ((a && a.msg) || '未取得批次儲存結果；請重新整理確認人員設定後再操作。'), false);
      if (saved) pplLoad();
      return;
    }
    saved += '通行設定已儲存；';
  }
  if (c.att) {
    var t = await batAssign(c.att);
    if (!t || !t.ok) {
      setFeedback('bat-feedback', saved + ((t && t.msg) || '未取得考勤組別指派結果；請重新整理確認。'), false);
      if (saved) pplLoad();
      return;
    }
  }
  $('bat-dialog').close();
  toast('已儲存 ' + n + ' 位人員；勾選保留著，要寫入卡機請按「同步卡機」。', true);
  pplLoad();
}

// Delete: the confirm button unlocks after three seconds.
function batDeleteOpen() {
  var n = pplSelCount();
  $('bat-del-body').textContent = '刪除 ' + n + ' 位人員？刪除後 10 秒內可以復原，之後會從卡機移除。';
  var left = 3, ok = $('bat-del-ok');
  ok.disabled = true;
  ok.textContent = '確定刪除（' + left + '）';
  clearInterval(BAT.delTimer);
  BAT.delTimer = setInterval(function () {
    left--;
    if (left > 0) { ok.textContent = '確定刪除（' + left + '）'; return; }
    clearInterval(BAT.delTimer);
    ok.textContent = '確定刪除';
    ok.disabled = false;
  }, 1000);
  $('bat-del-dialog').showModal();
}
async function batDelete() {
  $('bat-del-dialog').close();
  var r = await batSend('/api/users/batch-delete', {});
  if (!r) { toast('未取得刪除結果；請重新整理確認。', false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  PPL.sel = {};
  BAT.undoToken = r.token;
  var left = Number(r.seconds) || 10;
  var draw = function () { $('ppl-undo-text').textContent = '已刪除 ' + r.count + ' 位 · ' + left + ' 秒內可復原'; };
  draw();
  $('ppl-undo').hidden = false;
  clearInterval(BAT.undoTimer);
  BAT.undoTimer = setInterval(function () {
    left--;
    if (left <= 0) { clearInterval(BAT.undoTimer); $('ppl-undo').hidden = true; pplLoad(); return; }
    draw();
  }, 1000);
  pplLoad();
}
async function batUndo() {
  clearInterval(BAT.undoTimer);
  $('ppl-undo').hidden = true;
  var r = null;
  try { r = await post('/api/users/batch-delete/undo', { token: BAT.undoToken }); } catch (e) { r = null; }
  toast((r && r.msg) || '未取得復原結果；請重新整理確認。', !!(r && r.ok));
  pplLoad();
}

// Writing the selection to the controllers; the job is followed every second.
function batRunSummary(run) {
  var done = 0, offline = 0, bad = 0;
  (run.devices || []).forEach(function (d) {
    if (d.status === 'offline') offline++;
    else if ((d.failed || 0) + (d.review || 0) > 0) bad++;
    else done++;
  });
  var parts = [];
  if (done) parts.push('已套用 ' + done + ' 台');
  if (offline) parts.push(offline + ' 台離線待套用');
  if (bad) parts.push(bad + ' 台需處理（到「同步卡機」頁查看）');
  return parts.join('、') || '沒有要寫入的卡機';
}
async function followApplyJob(job, report) {
  for (var i = 0; i < 300; i++) {
    await new Promise(function (r) { setTimeout(r, 1000); });
    var run = null;
    try { run = await getJson('/api/apply/run?job=' + job); } catch (e) { run = null; }
    if (run && run.ok && !(run.devices || []).some(function (d) { return d.running > 0; })) { report(batRunSummary(run), true); return; }
  }
  report('仍在寫入，請到「同步卡機」頁查看。', false);
}
async function applyPersons(users, report) {
  var r = null;
  try { r = await post('/api/apply/person', { users: users.join(',') }); } catch (e) { r = null; }
  if (!r || !r.ok) { report((r && r.msg) || '未取得同步結果；請到「同步卡機」頁確認。', false); return; }
  report(r.msg, true);
  if (r.job) followApplyJob(r.job, report);
}

// Import: convert, preview, then apply the same CSV. These routes take the raw
// body (Base64 file, CSV text) with their options in the query.
async function batRawPost(path, body) {
  var res = await apiFetch(path, { method: 'POST', headers: { 'Content-Type': 'text/plain; charset=utf-8', 'X-CSRF-Token': csrfToken() }, body: body });
  return res.json();
}
function batImportQuery() { var f = $('imp-fill').value; return '?mode=update' + (f ? '&fill=' + f : ''); }
async function batImportPreview() {
  var file = $('imp-file').files[0];
  if (!file) return;
  if (file.size > 20 * 1024 * 1024) { setFeedback('imp-feedback', '檔案超過 20 MB，請拆分後再匯入', false); return; }
  var data = new Uint8Array(await file.arrayBuffer()), bin = '';
  for (var i = 0; i < data.length; i += 32768) bin += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
  setFeedback('imp-feedback', '讀取中…', true);
  var conv = null, pre = null;
  try {
    conv = await batRawPost('/api/people/import/convert?name=' + encodeURIComponent(file.name), btoa(bin));
    if (conv && conv.ok) { BAT.importCsv = conv.csv; pre = await batRawPost('/api/people/import/preview' + batImportQuery(), conv.csv); }
  } catch (e) { setFeedback('imp-feedback', '未取得預覽結果；請再選一次檔案。', false); return; }
  if (!conv || !conv.ok) { setFeedback('imp-feedback', (conv && conv.msg) || '無法讀取檔案', false); return; }
  if (!pre || !pre.ok) { setFeedback('imp-feedback', (pre && pre.msg) || '無法預覽', false); return; }
  var doing = pre.create + pre.update + pre.delete;
  $('imp-preview').innerHTML = (conv.notes || []).map(function (n) { return '<p class="mut small">' + esc(n) + '</p>'; }).join('') +
    '<p id="imp-counts">共 ' + pre.total + ' 筆：新增 ' + pre.create + '、更新 ' + pre.update + '、略過 ' + pre.skip +
    (pre.delete ? '、刪除 ' + pre.delete : '') + '</p>' +
    ((pre.delete || pre.clear) ? '<p class="mem-bad">儲存後會刪除或清空部分人員資料，下次寫入卡機時卡機上的卡號與密碼也會清掉。</p>' : '') +
    (pre.takeovers || []).map(function (t) { return '<p class="small">' + esc(t) + '</p>'; }).join('') +
    '<div class="mem-table-wrap"><table class="mem-table"><tbody>' + (pre.rows || []).slice(0, 100).map(function (r) {
      return '<tr><td>' + esc(r.line) + '</td><td>' + esc(r.state) + '</td><td>' + esc(r.user_no) + '</td><td>' + esc(r.emp_id) +
        '</td><td>' + esc(r.name) + '</td><td>' + esc(cardText(r.card)) + '</td><td>' + esc(r.message) + '</td></tr>';
    }).join('') + '</tbody></table></div>';
  $('imp-apply').disabled = !doing;
  setFeedback('imp-feedback', '', true);
}
async function batImportApply() {
  $('imp-apply').disabled = true;
  setFeedback('imp-feedback', '匯入中（含安全備份）…', true);
  var r = null;
  try { r = await batRawPost('/api/people/import/apply' + batImportQuery(), BAT.importCsv); } catch (e) { r = null; }
  if (!r) { setFeedback('imp-feedback', '未取得匯入結果；請重新整理核對，不要重複匯入。', false); return; }
  setFeedback('imp-feedback', r.msg || (r.ok ? '已匯入' : '匯入失敗'), r.ok);
  if (r.ok) pplLoad();
}

async function batExport() {
  var type = $('exp-type').value, q;
  if (type === 'directory' || type === 'directory-csv') {
    q = 'type=directory&' + pplFilterQuery() + '&sort=' + PPL.f.sort + '&desc=' + (PPL.f.desc ? 1 : 0) +
      '&cols=' + encodeURIComponent((PPL.columns || pplDefaultColumns()).join(',')) + (type === 'directory-csv' ? '&format=csv' : '');
  } else {
    q = 'type=' + type + '&from=' + encodeURIComponent($('exp-from').value) + '&to=' + encodeURIComponent($('exp-to').value);
  }
  var r = null;
  try { r = await getJson('/api/people/export?' + q); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('exp-feedback', (r && r.msg) || '未取得匯出結果。', false); return; }
  if (r.rows) saveCsv(r.name, r.rows[0] || [], r.rows.slice(1));
  else downloadB64(r.name, r.b64, r.mime);
  setFeedback('exp-feedback', '已匯出 ' + (r.count || 0) + ' 位。' + (r.notes || []).join(' '), true);
}

(function initBatch() {
  $('ppl-rows').addEventListener('change', function (e) {
    var n = e.target.dataset.tick;
    if (!n) return;
    if (e.target.checked) PPL.sel[n] = true; else delete PPL.sel[n];
    pplDraw();
  });
  $('ppl-head').addEventListener('change', function (e) {
    if (e.target.id !== 'ppl-page-tick') return;
    PPL.rows.forEach(function (u) { if (e.target.checked) PPL.sel[u.user_no] = true; else delete PPL.sel[u.user_no]; });
    pplDraw();
  });
  $('ppl-select-all').addEventListener('click', batSelectAll);
  $('ppl-sel-clear').addEventListener('click', function () { PPL.sel = {}; pplDraw(); });
  $('ppl-batch-open').addEventListener('click', batOpen);
  $('bat-save').addEventListener('click', batSave);
  $('bat-cancel').addEventListener('click', function () { $('bat-dialog').close(); });
  $('bat-expire').addEventListener('change', function () { $('bat-expire-date').hidden = $('bat-expire').value !== 'date'; });
  $('ppl-delete').addEventListener('click', batDeleteOpen);
  $('bat-del-ok').addEventListener('click', batDelete);
  $('bat-del-cancel').addEventListener('click', function () { clearInterval(BAT.delTimer); $('bat-del-dialog').close(); });
  $('ppl-undo-btn').addEventListener('click', batUndo);
  $('ppl-sync').addEventListener('click', function () { applyPersons(pplSelected(), toast); });
  $('ppl-import-open').addEventListener('click', function () {
    $('imp-file').value = ''; $('imp-preview').innerHTML = ''; $('imp-apply').disabled = true; setFeedback('imp-feedback', '', true);
    $('imp-dialog').showModal();
  });
  $('imp-file').addEventListener('change', batImportPreview);
  $('imp-fill').addEventListener('change', batImportPreview);
  $('imp-apply').addEventListener('click', batImportApply);
  $('imp-close').addEventListener('click', function () { $('imp-dialog').close(); });
  $('ppl-export-open').addEventListener('click', function () { setFeedback('exp-feedback', '', true); $('exp-dialog').showModal(); });
  $('exp-go').addEventListener('click', batExport);
  $('exp-close').addEventListener('click', function () { $('exp-dialog').close(); });
})();

// The batch attendance plan, when the module is on and the account may assign.
function batAttOn() { return moduleOn('attendance') && hasPermission('attendance'); }
async function batAttOptions() {
  $('bat-att-wrap').hidden = !batAttOn();
  $('bat-att-hint').textContent = '';
  if (!batAttOn()) return;
  var cfg = await loadAttendancePlans();
  batFillSelect('bat-att', cfg.plans || [], [['keep', '不變更']]);
  $('bat-att').disabled = $('bat-att-from').disabled = !cfg.plans;
  $('bat-att-from').value = '';
  if (!cfg.plans) $('bat-att-hint').textContent = '考勤組別：' + cfg.msg;
}
// The workbench takes at most 500 persons per request.
async function batAssign(att) {
  var all = pplSelected(), r = null;
  for (var i = 0; i < all.length; i += 500) {
    r = await assignAttendancePlan(all.slice(i, i + 500), att.plan, att.from, '人員清單批次設定考勤組別');
    if (!r || !r.ok) return r;
  }
  return r;
}
