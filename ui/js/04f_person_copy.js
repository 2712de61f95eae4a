// Continuous card setting: the ticked items of a saved person copied onto a
// range of positions (empty ones get new persons), previewed before it applies;
// and the save bar's 同步卡機 for the one person.
var PCP = { timer: 0, seq: 0, ok: false, done: [] };
var PCP_ITEMS = [
  ['roveva', '管制模式＋次選項', 'roveva'], ['zone', '通行時段', 'roveva'], ['group', '通行門組', 'roveva'], ['expire', '指定期限', 'roveva'],
  ['attendance', '考勤組別', 'attendance'], ['dept', '部門＋職稱', 'people'], ['name', '姓名＋別名＋工號', 'people'],
  ['car', '車牌號碼', 'people'], ['identity', '性別＋身分證號', 'people'], ['contact', 'Email＋電話＋地址', 'people'], ['card', '卡號', 'card'],
];

function pcpAllowed(right) {
  if (right === 'card') return hasPermission('people') || hasPermission('roveva');
  if (right === 'attendance') return moduleOn('attendance') && hasPermission('attendance');
  return hasPermission(right);
}
function pcpForm() {
  var items = Array.prototype.filter.call(document.querySelectorAll('#pcp-items input'), function (i) { return i.checked; })
    .map(function (i) { return i.value; });
  return { source: PER.row.user_no, from: $('pcp-from').value, to: $('pcp-to').value, items: items.join(',') };
}

function pcpOpen() {
  if (!PER.row) return;
  if (personDirty()) { toast('請先儲存目前的人員修改。', false); return; }
  $('pcp-items').innerHTML = PCP_ITEMS.filter(function (i) { return pcpAllowed(i[2]); }).map(function (i) {
    return '<label><input type="checkbox" value="' + i[0] + '"> ' + esc(i[1]) + '</label>';
  }).join('');
  var next = Math.min(PER.row.user_no + 1, perCapacity());
  $('pcp-from').value = next;
  $('pcp-to').value = next;
  $('pcp-preview').textContent = '';
  $('pcp-ok').disabled = true;
  $('pcp-sync').hidden = true;
  setFeedback('pcp-feedback', '', true);
  $('pcp-dialog').showModal();
}

// The preview runs 300 ms after the last change; only the newest answer counts.
function pcpChanged() {
  clearTimeout(PCP.timer);
  $('pcp-ok').disabled = true;
  PCP.timer = setTimeout(pcpPreview, 300);
}
async function pcpPreview() {
  var f = pcpForm(), seq = ++PCP.seq;
  if (!f.items) { setFeedback('pcp-feedback', '請勾選要複製的項目', false); $('pcp-preview').textContent = ''; return; }
  var r = null;
  try { r = await post('/api/user/copy-range', Object.assign({ apply: '0' }, f)); } catch (e) { r = null; }
  if (seq !== PCP.seq) return;
  if (!r) { setFeedback('pcp-feedback', '未取得預覽結果。', false); return; }
  var lines = [];
  if (r.targets !== undefined) lines.push('共 ' + r.targets + ' 位：更新 ' + r.update + '、新增 ' + r.create);
  if (r.card_first) lines.push('卡號 ' + r.card_first + ' ～ ' + r.card_last);
  if (r.emp_first) lines.push('工號 ' + r.emp_first + ' ～ ' + r.emp_last);
  (r.problems || []).forEach(function (p) { lines.push(p); });
  $('pcp-preview').textContent = lines.join('\n');
  setFeedback('pcp-feedback', r.msg || '', !!r.ok);
  $('pcp-ok').disabled = !r.ok;
}
async function pcpApply() {
  $('pcp-ok').disabled = true;
  var r = null;
  try { r = await post('/api/user/copy-range', Object.assign({ apply: '1' }, pcpForm())); } catch (e) { r = null; }
  if (!r) { setFeedback('pcp-feedback', '未取得結果；請重新整理確認，不要重複設定。', false); return; }
  setFeedback('pcp-feedback', r.msg, r.ok);
  if (!r.ok) return;
  PCP.done = r.user_nos || [];
  $('pcp-sync').hidden = !PCP.done.length || !hasPermission('roveva');
  if (typeof pplLoad === 'function') pplLoad();
}

(function initPersonCopy() {
  $('per-copy').addEventListener('click', pcpOpen);
  ['pcp-from', 'pcp-to'].forEach(function (id) { $(id).addEventListener('input', pcpChanged); });
  $('pcp-items').addEventListener('change', pcpChanged);
  $('pcp-ok').addEventListener('click', pcpApply);
  $('pcp-close').addEventListener('click', function () { $('pcp-dialog').close(); });
  $('pcp-sync').addEventListener('click', function () {
    applyPersons(PCP.done, function (text, ok) { setFeedback('pcp-feedback', text, ok); });
  });
  $('per-sync').addEventListener('click', async function () {
    if (personDirty() && !(await perSave())) return;
    applyPersons([PER.row.user_no], perState);
  });
})();
