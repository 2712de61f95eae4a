// The parameters pane's read-only side: snapshots of a controller's parameters,
// the person slots read back into the program, and the door-option template
// copied from one E-series controller to others.
function pmSnapSummary(s) {
  var d = s.data || {};
  if (s.model === 'H')
    return '開門 ' + d.relay_main + 's · 警報 ' + d.relay_alarm + 's · 關門延遲 ' + d.close_delay + 's';
  return '開門 ' + d.relay_main + 's/WG ' + d.relay_wg + 's · PIN模式 ' + d.roveva_mode + ' · 一般密碼 ' + pmSetText(d.general_password_set);
}

async function pmLoadSnapshots() {
  var r;
  try { r = await getJson('/api/params/snapshots'); } catch (e) { return; }
  var list = (r && r.snapshots) || [];
  $('pm-snaps').innerHTML = list.length ? list.map(function (s) {
    return '<div class="pm-snap" data-snap="' + s.id + '"><b>' + esc(s.name) + '</b> <button class="btn ghost small" type="button" data-del="' +
      s.id + '">刪除</button><div class="mut small">' + esc([s.device_name, localTimestamp(s.taken_at), s.model + ' 系列'].join(' · ')) +
      '</div><div class="small">' + esc(pmSnapSummary(s)) + '</div></div>';
  }).join('') : '<div class="mut small">尚無快照</div>';
}

async function pmSnapSave() {
  if (!PM.key) return toast('未選卡機', false);
  setFeedback('pm-snap-msg', '讀回卡機參數中…', true);
  try {
    var r = await post('/api/params/snapshot/save', { device: PM.key, name: $('pm-snap-name').value.trim() });
    setFeedback('pm-snap-msg', r.msg, !!r.ok);
    if (r.ok) $('pm-snap-name').value = '';
  } catch (e) {
    setFeedback('pm-snap-msg', '未取得結果', false);
  }
  pmLoadSnapshots();
}

async function pmSnapDelete(id) {
  if (!confirm('刪除這個快照？')) return;
  try {
    var r = await post('/api/params/snapshot/delete', { id: id });
    toast(r.msg, !!r.ok);
  } catch (e) {
    toast('未取得結果', false);
  }
  pmLoadSnapshots();
}

function pmProgUnder(value, program) {
  if (program === value) return '';
  return '<div class="mut small">程式 ' + esc(program || '（空）') + '</div>';
}

function pmSlotRow(u, h) {
  if (!u.ok) return '<tr><td>#' + u.user_no + '</td><td colspan="' + (h ? 7 : 8) + '" class="mut">讀取失敗或空槽</td></tr>';
  var cells = ['#' + esc(u.user_no), esc(u.card) + pmProgUnder(u.card, u.prog_card), u.has_pin ? '密碼開門' : '（空）', esc(u.mode),
    u.zone ? '時段 ' + u.zone : '全天', h ? '—' : esc(doorLabel(u.doors)), esc(u.expire || '—'), pmOnOff(u.antipassback)];
  if (!h) cells.push(esc(u.alias || '') + pmProgUnder(u.alias || '', u.prog_alias));
  return '<tr>' + cells.map(function (c) { return '<td>' + c + '</td>'; }).join('') + '</tr>';
}

function pmDrawSlots(r) {
  var h = r.model === 'H';
  var head = ['位置', '卡機卡號', '密碼', '存取模式', '時段', '門', '期限', '反潛回'].concat(h ? [] : ['卡機別名']);
  var rows = r.users || [];
  $('pm-slots').innerHTML = '<thead><tr>' + head.map(function (t) { return '<th>' + t + '</th>'; }).join('') + '</tr></thead><tbody>' +
    (rows.length ? rows.map(function (u) { return pmSlotRow(u, h); }).join('') : '<tr><td colspan="9" class="mut">沒有人員</td></tr>') + '</tbody>';
  setFeedback('pm-slots-msg', '已讀回 ' + rows.length + ' 位人員（' + r.model + ' 系列）', true);
}

async function pmReadSlots() {
  if (!PM.key) return toast('未選卡機', false);
  var key = PM.key;
  setFeedback('pm-slots-msg', '讀回卡機人員資料中（逐位人員，請稍候）…', true);
  try {
    var r = await getJson('/api/params/users?device=' + encodeURIComponent(key));
    if (key !== PM.key) return;
    if (!r.ok) return setFeedback('pm-slots-msg', r.msg, false);
    PM.slots = r;
    pmDrawSlots(r);
  } catch (e) {
    if (key === PM.key) setFeedback('pm-slots-msg', '未取得結果', false);
  }
}

async function pmImport() {
  if (!PM.key) return toast('未選卡機', false);
  var h = pmIsH(pmRecord());
  var words = [['card', '卡號', 'pm-imp-card'], ['pin', '密碼', 'pm-imp-pin'], ['alias', '別名', 'pm-imp-alias']].filter(function (w) {
    return $(w[2]).checked && !(h && w[0] === 'alias');
  });
  if (!words.length) return toast('請勾選要存回的欄位', false);
  if (!confirm('把卡機上的 ' + words.map(function (w) { return w[1]; }).join('、') + ' 存回程式人員資料？只改程式，不會變更卡機或通行。')) return;
  try {
    var r = await post('/api/params/users/import', { device: PM.key, fields: words.map(function (w) { return w[0]; }).join(','),
      overwrite: $('pm-imp-over').checked ? '1' : '0' });
    setFeedback('pm-imp-msg', r.msg, !!r.ok);
    if (!r.ok) return;
    await pmReadSlots();
    if (typeof loadPeople === 'function') loadPeople();
  } catch (e) {
    setFeedback('pm-imp-msg', '未取得結果', false);
  }
}

function pmTemplateTargets() {
  return PM.devices.filter(function (d) { return !d.retired_at && d.model === 'E' && d.model_confirmed && d.key !== PM.key; });
}

function pmDrawTemplate() {
  var rec = pmRecord(), source = rec && rec.ok && !pmIsH(rec);
  $('pm-tpl-src').textContent = source ? '來源：' + pmName(PM.key) : '來源卡機非 E 系列，無法作為範本來源。';
  var targets = pmTemplateTargets();
  $('pm-tpl-targets').innerHTML = targets.length ? targets.map(function (d) {
    return '<label class="pm-check"><input type="checkbox" data-target="' + esc(d.key) + '"> ' + esc(d.name || d.key) + '</label>';
  }).join('') : '<div class="mut small">目前沒有其他 E 系列卡機可套用。</div>';
  $('pm-tpl-go').disabled = !source || !targets.length;
}

function pmChosenTargets() {
  return Array.prototype.map.call(document.querySelectorAll('#pm-tpl-targets [data-target]:checked'), function (b) { return b.dataset.target; });
}

// A confirmation in the dialog `prefix`-ask (title, body, ok button); resolves
// whether it was confirmed.
function askInDialog(prefix, title, html, okText) {
  $(prefix + '-ask-title').textContent = title;
  $(prefix + '-ask-body').innerHTML = html;
  $(prefix + '-ask-ok').textContent = okText;
  var dlg = $(prefix + '-ask');
  dlg.returnValue = '';
  dlg.showModal();
  return new Promise(function (resolve) {
    dlg.addEventListener('close', function () { resolve(dlg.returnValue === 'ok'); }, { once: true });
  });
}

function linesHtml(lines) { return lines.map(function (l) { return '<div>' + esc(l) + '</div>'; }).join(''); }

// The pane's confirmation: true only while still about the same controller and read.
async function pmAsk(title, lines, okText) {
  var key = PM.key, reads = PM.reads;
  var ok = await askInDialog('pm', title, linesHtml(lines), okText);
  return ok && key === PM.key && reads === PM.reads;
}

async function pmTemplateAsk() {
  var keys = pmChosenTargets();
  if (!keys.length) return setFeedback('pm-tpl-msg', '請至少勾選一台目標卡機。', false);
  var lines = ['來源：' + pmName(PM.key), '目標（' + keys.length + ' 台）：'].concat(keys.map(function (k) { return '・' + pmName(k); }),
    ['會寫入下列每一台卡機的 00H 可寫選項並讀回核對，門號與型別不變。']);
  if (await pmAsk('套用參數範本 · 確認', lines, '確認套用')) pmTemplateApply(keys);
}

async function pmTemplateApply(keys) {
  setFeedback('pm-tpl-msg', '套用並逐台讀回核對中…', true);
  $('pm-tpl-results').innerHTML = '';
  try {
    var r = await post('/api/params/template/apply', { source: PM.key, targets: keys.join(',') });
    if (!r.ok) return setFeedback('pm-tpl-msg', r.msg, false);
    $('pm-tpl-results').innerHTML = '<thead><tr><th>目標卡機</th><th>結果</th></tr></thead><tbody>' + r.results.map(function (x) {
      return '<tr><td>' + esc(x.name) + '</td><td class="' + (x.ok ? 'ok-text' : 'bad-text') + '">' + esc((x.ok ? '✓ ' : '✗ ') + x.result) + '</td></tr>';
    }).join('') + '</tbody>';
    setFeedback('pm-tpl-msg', '完成：' + r.applied + '/' + r.total + ' 台讀回相符', r.applied === r.total);
  } catch (e) {
    setFeedback('pm-tpl-msg', '未取得套用結果；請重新讀取各台核對，不會自動重送。', false);
  }
}

function pmBindReadback() {
  $('pm-snap-save').addEventListener('click', pmSnapSave);
  $('pm-snaps').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-del]');
    if (b) pmSnapDelete(b.dataset.del);
  });
  $('pm-slots-read').addEventListener('click', pmReadSlots);
  $('pm-import').addEventListener('click', pmImport);
}

function pmBindTemplate() {
  $('pm-tpl-go').addEventListener('click', pmTemplateAsk);
}
