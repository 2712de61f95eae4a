// The member screens: the member list with issue, extend, revoke, reissue,
// recycle, QR code and share link, the batch issue and the visit report
// (people/members), and the member settings (people/member-settings).
var MEM = { list: null, today: '', filter: 'all', settings: null, defaults: null, groups: [], zones: null, canEdit: false,
  extending: null, qr: null, batchText: null, visits: null };
var MEM_STATUS = { active: '有效', expiring: '快到期', expired: '已到期', revoked: '已撤銷' };
var MEM_WRITE_FAIL = '沒有取得結果；請重新整理後確認。';

function memTerm(key) {
  var t = MEM.settings && MEM.settings.terms;
  return (t && t[key]) || { member: '會員', plan: '會員方案', join: '入會日', expire: '到期日' }[key];
}
function memApplyTerms() {
  Array.prototype.forEach.call(document.querySelectorAll('[data-term]'), function (el) { el.textContent = memTerm(el.dataset.term); });
  if (AUTH && MEM.settings) AUTH.members = Object.assign({}, AUTH.members || {}, { terms: MEM.settings.terms });
}
function memLocalInput(ms) {
  var d = new Date(ms + 8 * 3600 * 1000);
  return d.toISOString().slice(0, 16);
}
function memPlans(activeOnly) {
  return ((MEM.settings && MEM.settings.plans) || []).filter(function (p) { return !activeOnly || p.active; });
}
function memPlanLabel(p) { return p.name + '（' + (p.hours > 0 ? p.hours + '小時' : p.days + '天') + '）'; }

async function memLoadSettings() {
  var r = await getJson('/api/members/settings');
  if (!r.ok) throw new Error(r.msg || '讀不到會員清單');
  MEM.settings = r.settings;
  MEM.defaults = r.defaults;
  MEM.groups = r.groups || [];
  MEM.zones = r.zones;
  MEM.canEdit = !!r.can_edit;
  memApplyTerms();
}

async function memWriteAnswer(r, after) {
  if (!r || !r.ok) { toast((r && r.msg) || MEM_WRITE_FAIL, false); return false; }
  toast(r.msg, true);
  await memLoadList();
  if (after) await after(r);
  if (r.job) memFollowJob(r.job);
  return true;
}
async function memFollowJob(job) {
  for (var i = 0; i < 20; i++) {
    await new Promise(function (res) { setTimeout(res, 1500); });
    var r = null;
    try { r = await getJson('/api/apply/run?job=' + encodeURIComponent(job)); } catch (e) { return; }
    if (!r || !r.ok) return;
    if (r.done || r.finished) {
      var text = r.outcome || r.msg || '';
      if (text) toast(text, text.indexOf('需處理') < 0);
      return;
    }
  }
}
async function memPost(path, data, after) {
  var r = null;
  try { r = await post(path, data); } catch (e) { toast(MEM_WRITE_FAIL, false); return false; }
  return memWriteAnswer(r, after);
}

// List
async function memLoadList() {
  var r;
  try { r = await getJson('/api/members?filter=all'); } catch (e) { toast('讀不到會員清單', false); return; }
  if (!r.ok) { toast(r.msg || '讀不到會員清單', false); return; }
  MEM.list = r;
  MEM.today = r.today;
  memDrawCards();
  memDrawRows();
}
function memWithinHour(m) {
  if (!m.valid_until || m.status === 'revoked' || m.status === 'expired') return false;
  var end = Date.parse(m.valid_until.replace(' ', 'T') + '+08:00');
  return end - Date.now() <= 3600 * 1000;
}
var MEM_FILTERS = {
  all: function () { return true; },
  today: function (m) { return m.last_visit && m.last_visit.slice(0, 10) >= MEM.today; },
  hour: memWithinHour,
  expiring: function (m) { return m.status === 'expiring'; },
  expired: function (m) { return m.status === 'expired' || m.status === 'revoked'; },
  recyclable: function (m) { return m.recyclable; },
};
function memDrawCards() {
  var c = MEM.list.counts;
  var cards = [['all', memTerm('member'), c.all], ['today', '今日到訪', c.today], ['hour', '1 小時內到期', c.within_hour],
    ['expiring', '7 天內到期', c.expiring], ['expired', '已到期／撤銷', c.expired + c.revoked], ['recyclable', '可回收位置', c.recyclable]];
  $('mem-cards').innerHTML = cards.map(function (k) {
    return '<button type="button" class="mem-card' + (MEM.filter === k[0] ? ' active' : '') + '" data-filter="' + k[0] + '"><b>' +
      esc(k[2]) + '</b>' + esc(k[1]) + '</button>';
  }).join('');
  var pending = $('mem-revoke-pending');
  pending.hidden = !c.revoke_pending;
  pending.textContent = c.revoke_pending ? c.revoke_pending + ' 位時間到已撤銷，但還有卡機沒寫入（卡機離線）；連線後每 5 分鐘自動補寫。' : '';
}
function memEndText(m) {
  if (m.valid_until) {
    var t = m.valid_until.slice(5, 16).replace('-', '/');
    if (m.status !== 'revoked' && m.status !== 'expired') {
      var left = Math.round((Date.parse(m.valid_until.replace(' ', 'T') + '+08:00') - Date.now()) / 60000);
      if (left > 0 && left < 1440) t += '（剩 ' + (left >= 60 ? Math.floor(left / 60) + ' 小時 ' + (left % 60) + ' 分' : left + ' 分') + '）';
    }
    return t;
  }
  return m.expire || '不限';
}
function memMatches(m, q) {
  if (!q) return true;
  var n = q.replace(/^#/, '');
  return m.name.toLowerCase().indexOf(q.toLowerCase()) >= 0 || (m.phone || '').indexOf(q) >= 0 || String(m.user_no) === n;
}
function memDrawRows() {
  var q = $('mem-search').value.trim();
  var rows = MEM.list.members.filter(MEM_FILTERS[MEM.filter]).filter(function (m) { return memMatches(m, q); });
  $('mem-count').textContent = rows.length + ' 位';
  $('mem-empty').hidden = rows.length > 0;
  $('mem-rows').innerHTML = rows.map(function (m) {
    var revoked = m.status === 'revoked';
    var status = esc(MEM_STATUS[m.status] || m.status) + (m.recyclable ? ' <span class="ev-badge warn">可回收</span>' : '');
    var acts = '<button class="btn small ghost" data-act="qr"' + (revoked ? ' disabled title="已撤銷，先延長恢復"' : '') + '>QR</button>' +
      '<button class="btn small ghost" data-act="extend">延長</button>' +
      '<button class="btn small ghost" data-act="reissue"' + (revoked ? ' disabled' : '') + '>換發</button>' +
      (revoked ? '' : '<button class="btn small ghost" data-act="revoke">撤銷</button>') +
      (m.recyclable ? '<button class="btn small danger" data-act="recycle">回收</button>' : '');
    return '<tr data-no="' + m.user_no + '"><td><b>' + esc(m.name) + '</b><div class="mut small">#' + m.user_no +
      (m.phone ? ' · ' + esc(m.phone) : '') + '</div></td><td>' + esc(m.plan) + '</td><td>' + esc(memEndText(m)) + '</td><td>' +
      esc(m.last_visit || '—') + '</td><td>' + esc(m.month_visits) + '</td><td>' + status + '</td><td>' + acts + '</td></tr>';
  }).join('');
}
function memRow(no) { return MEM.list.members.find(function (m) { return m.user_no === no; }); }
function memWho(m) { return m.name + '（#' + m.user_no + '）'; }

// Issue form
function memFillPlans() {
  var opts = memPlans(true).map(function (p) { return '<option value="' + esc(p.id) + '">' + esc(memPlanLabel(p)) + '</option>'; }).join('');
  $('mem-plan').innerHTML = opts;
  $('mem-ext-plan').innerHTML = '<option value="">請選擇</option>' + opts;
  memSyncIssue();
}
function memSyncIssue() {
  var plan = memPlans(true).find(function (p) { return p.id === $('mem-plan').value; });
  var term = $('mem-term').value;
  $('mem-hours-wrap').hidden = term !== 'hours';
  $('mem-until-wrap').hidden = term !== 'until';
  $('mem-start-wrap').hidden = !!(plan && plan.hours > 0) || term !== 'plan';
  if (term === 'until' && !$('mem-until').value) $('mem-until').value = memLocalInput(Date.now() + 3600 * 1000);
}
async function memIssue(ev) {
  ev.preventDefault();
  var name = $('mem-name').value.trim();
  if (!name) { toast('姓名必填（40 字內）', false); return; }
  var term = $('mem-term').value;
  var ok = await memPost('/api/members/issue', { name: name, phone: $('mem-phone').value.trim(), plan: $('mem-plan').value,
    start: $('mem-start-wrap').hidden ? '' : $('mem-start').value, term: term, hours: $('mem-hours').value,
    until: term === 'until' ? $('mem-until').value : '' }, function (r) { return memShowQr(r.user_no); });
  if (ok) { $('mem-name').value = ''; $('mem-phone').value = ''; }
}

// QR and share
async function memShowQr(no) {
  var r;
  try { r = await getJson('/api/members/qr?user_no=' + no); } catch (e) { toast('讀不到 QR Code', false); return; }
  if (!r.ok) { toast(r.msg || '讀不到 QR Code', false); return; }
  var m = memRow(no) || { user_no: no, name: r.name };
  MEM.qr = m;
  $('mem-qr-svg').innerHTML = r.svg;
  $('mem-qr-name').textContent = r.name;
  $('mem-qr-meta').textContent = '#' + no + ' · ' + memTerm('expire') + ' ' + memEndText(m);
  $('mem-share').hidden = !(MEM.settings && MEM.settings.share_link);
  $('mem-share').dataset.made = '';
  $('mem-share-box').hidden = true;
  var dlg = $('mem-qr-dialog');
  if (!dlg.open) dlg.showModal();
}
async function memShare() {
  var btn = $('mem-share');
  if (btn.dataset.made && !(await uiConfirm('再建立一條新連結？之前傳出去的連結會失效。'))) return;
  var r;
  try { r = await post('/api/members/share', { user_no: MEM.qr.user_no }); } catch (e) { toast(MEM_WRITE_FAIL, false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  btn.dataset.made = '1';
  $('mem-share-box').hidden = false;
  $('mem-share-msg').textContent = r.msg;
  $('mem-share-msg').className = 'small' + (r.kind === 'lan' ? ' mem-bad' : '');
  $('mem-share-url').value = r.url;
  $('mem-share-native').hidden = !navigator.share;
}

// Extend
function memOpenExtend(m) {
  MEM.extending = m;
  $('mem-extend-title').textContent = '延長 ' + memWho(m);
  $('mem-ext-term').value = m.valid_until ? 'add_hours' : 'plan';
  $('mem-ext-date').value = MEM.today;
  $('mem-ext-until').value = memLocalInput(Date.now() + 3600 * 1000);
  memSyncExtend();
  $('mem-extend-dialog').showModal();
}
function memSyncExtend() {
  var t = $('mem-ext-term').value;
  $('mem-ext-plan-wrap').hidden = t !== 'plan';
  $('mem-ext-date-wrap').hidden = t !== 'date';
  $('mem-ext-until-wrap').hidden = t !== 'until';
  $('mem-ext-hours-wrap').hidden = t !== 'hours' && t !== 'add_hours';
}
async function memExtend() {
  var t = $('mem-ext-term').value;
  var until = t === 'date' ? $('mem-ext-date').value : t === 'until' ? $('mem-ext-until').value : '';
  if ((t === 'plan' && !$('mem-ext-plan').value) || ((t === 'date' || t === 'until') && !until)) { toast('請選方案或填日期', false); return; }
  $('mem-extend-dialog').close();
  await memPost('/api/members/extend', { user_no: MEM.extending.user_no, term: t, plan: $('mem-ext-plan').value,
    hours: $('mem-ext-hours').value, until: until });
}

async function memAction(act, m) {
  if (act === 'qr') return memShowQr(m.user_no);
  if (act === 'extend') return memOpenExtend(m);
  var asks = {
    revoke: ['撤銷 ' + memWho(m) + '？\n\n寫入卡機後這張 QR 立刻不能刷；之後可以用「延長」恢復。', '/api/members/revoke'],
    reissue: ['換發新的 QR 給 ' + memWho(m) + '？\n\n寫入卡機後舊的 QR 就不能刷，要把新的傳給本人。', '/api/members/reissue'],
    recycle: ['回收 ' + memWho(m) + ' 的位置？\n\n會從系統和卡機刪除這位（寫入後讀回核對），無法復原。', '/api/members/recycle'],
  };
  var a = asks[act];
  if (!a || !(await uiConfirm(a[0]))) return;
  await memPost(a[1], { user_no: m.user_no }, act === 'reissue' ? function () { return memShowQr(m.user_no); } : null);
}

// Batch issue
async function memReadFile(file) {
  if (file.size > 512 * 1024) { toast('檔案太大（上限 512 KB）', false); return; }
  var buf = await file.arrayBuffer();
  var text = new TextDecoder('utf-8').decode(buf);
  if (text.indexOf('\uFFFD') >= 0) {
    try { text = new TextDecoder('big5').decode(buf); } catch (e) { /* keep the UTF-8 reading */ }
  }
  $('mem-batch-text').value = text;
  memBatchEdited();
}
function memBatchEdited() {
  var same = MEM.batchText !== null && $('mem-batch-text').value === MEM.batchText.text;
  $('mem-batch-apply').disabled = !same || !MEM.batchText.ready;
  if (MEM.batchText !== null && !same) $('mem-batch-note').textContent = '內容改過了，請重新預覽';
}
function memBatchTable(rows, withResult) {
  return '<div class="mem-table-wrap"><table class="mem-table"><tbody>' + rows.map(function (r) {
    var last = withResult ? r.result : r.error ? '<span class="mem-bad">' + esc(r.error) + '</span>' : '可發行';
    return '<tr><td>' + r.line + '</td><td>' + esc(r.name) + '</td><td>' + esc(r.plan) + '</td><td>' + esc(r.start) + '</td><td>' +
      esc(r.until) + '</td><td>' + (withResult ? esc(last) : last) + '</td></tr>';
  }).join('') + '</tbody></table></div>';
}
async function memBatchPreview() {
  var text = $('mem-batch-text').value;
  var r;
  try { r = await post('/api/members/batch/preview', { text: text }); } catch (e) { toast('讀不到報表', false); return; }
  if (!r.ok) { toast(r.msg, false); MEM.batchText = null; memBatchEdited(); return; }
  var enough = r.free >= r.good;
  MEM.batchText = { text: text, ready: r.bad === 0 && r.good > 0 && enough };
  $('mem-batch-rows').innerHTML = memBatchTable(r.rows, false);
  $('mem-batch-note').textContent = '可發行 ' + r.good + ' 位，有問題 ' + r.bad + ' 列，空位 ' + r.free +
    (enough ? '' : '（不夠放，請先回收或調高上限）');
  memBatchEdited();
}
async function memBatchApply() {
  var text = MEM.batchText.text;
  if (!(await uiConfirm('發行這 ' + text.split('\n').filter(function (l) { return l.trim(); }).length + ' 行？'))) return;
  var r;
  try { r = await post('/api/members/batch/apply', { text: text }); } catch (e) { toast(MEM_WRITE_FAIL, false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  $('mem-batch-rows').innerHTML = memBatchTable(r.rows, true);
  $('mem-batch-note').textContent = r.msg;
  $('mem-batch-text').value = '';
  MEM.batchText = null;
  memBatchEdited();
  await memLoadList();
  if (r.job) memFollowJob(r.job);
}

// Visit report
async function memVisits() {
  var r;
  try {
    r = await getJson('/api/members/visits?from=' + encodeURIComponent($('mem-visit-from').value) + '&to=' +
      encodeURIComponent($('mem-visit-to').value));
  } catch (e) { toast('讀不到報表', false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  MEM.visits = r;
  $('mem-visit-note').textContent = r.from + ' ～ ' + r.to + '：' + r.members.length + ' 位' + memTerm('member') + '中 ' + r.visited +
    ' 位到訪，共 ' + r.visit_days + ' 個到訪日';
  $('mem-visit-export').disabled = false;
}
function memVisitExport() {
  var r = MEM.visits;
  saveCsv(memTerm('member') + '_到訪_' + r.from + '_' + r.to + '.csv',
    ['位置', '姓名', memTerm('plan'), memTerm('expire'), '到訪天數', '刷卡次數', '第一次', '最後一次'],
    r.members.map(function (m) { return [m.user_no, m.name, m.plan, m.expire, m.days, m.swipes, m.first, m.last]; }));
}

async function loadMembers() {
  try { await memLoadSettings(); } catch (e) { toast('讀不到會員清單', false); return; }
  memFillPlans();
  if (!$('mem-start').value) $('mem-start').value = localDateInput();
  await memLoadList();
}

// Settings
function msZoneOptions(sel) {
  var zones = Array.isArray(MEM.zones) && MEM.zones.length ? MEM.zones : [{ idx: 0, name: '全天' }];
  return zones.map(function (z) {
    var n = z.idx !== undefined ? z.idx : z.id !== undefined ? z.id : z.zone;
    return '<option value="' + n + '"' + (n === sel ? ' selected' : '') + '>' + esc(n + ' ' + (z.name || '')) + '</option>';
  }).join('');
}
function msPlanRow(p) {
  var groups = '<option value="0">全部門組</option>' + MEM.groups.map(function (g) {
    return '<option value="' + g.id + '"' + (g.id === p.group_id ? ' selected' : '') + '>' + esc(g.name) + '</option>';
  }).join('');
  return '<tr data-id="' + esc(p.id) + '"><td><input class="ms-name" maxlength="20" value="' + esc(p.name) + '"></td>' +
    '<td><input class="ms-days" type="number" min="1" max="3660" value="' + p.days + '"></td>' +
    '<td><input class="ms-hours" type="number" min="0" max="72" value="' + p.hours + '"></td>' +
    '<td><select class="ms-group">' + groups + '</select></td><td><select class="ms-zone">' + msZoneOptions(p.zone) + '</select></td>' +
    '<td><input type="checkbox" class="ms-apb" disabled' + (p.antipassback ? ' checked' : '') + '></td>' +
    '<td><input type="checkbox" class="ms-active"' + (p.active ? ' checked' : '') + '></td>' +
    '<td><button type="button" class="btn small ghost ms-del">刪除</button></td></tr>';
}
function msFill(s) {
  ['member', 'plan', 'join', 'expire'].forEach(function (k) { $('ms-term-' + k).value = s.terms[k]; });
  $('ms-plans').innerHTML = s.plans.map(msPlanRow).join('');
  $('ms-recycle').value = s.recycle_days;
  $('ms-anonymize').value = s.anonymize_days;
  $('ms-share').checked = !!s.share_link;
  $('ms-locked').hidden = MEM.canEdit;
  Array.prototype.forEach.call($('ms-form').querySelectorAll('input,select,button'), function (el) {
    if (!el.classList.contains('ms-apb')) el.disabled = !MEM.canEdit;
  });
}
function msRead() {
  var plans = Array.prototype.map.call($('ms-plans').querySelectorAll('tr'), function (tr) {
    var q = function (c) { return tr.querySelector(c); };
    return { id: tr.dataset.id, name: q('.ms-name').value, days: parseInt(q('.ms-days').value, 10), hours: parseInt(q('.ms-hours').value, 10) || 0,
      group_id: parseInt(q('.ms-group').value, 10) || 0, zone: parseInt(q('.ms-zone').value, 10) || 0, antipassback: false,
      active: q('.ms-active').checked };
  });
  return { terms: { member: $('ms-term-member').value, plan: $('ms-term-plan').value, join: $('ms-term-join').value,
    expire: $('ms-term-expire').value }, recycle_days: parseInt($('ms-recycle').value, 10), anonymize_days: parseInt($('ms-anonymize').value, 10),
    share_link: $('ms-share').checked, plans: plans };
}
async function msSave(ev) {
  ev.preventDefault();
  var r;
  try { r = await post('/api/members/settings/save', { payload: JSON.stringify(msRead()) }); } catch (e) { toast(MEM_WRITE_FAIL, false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  MEM.settings = r.settings;
  msFill(r.settings);
  memApplyTerms();
  renderNav();
  toast(r.msg, true);
}
async function loadMemberSettings() {
  try { await memLoadSettings(); } catch (e) { toast('讀不到會員清單', false); return; }
  msFill(MEM.settings);
}

(function initMembers() {
  $('mem-issue-form').addEventListener('submit', memIssue);
  $('mem-plan').addEventListener('change', memSyncIssue);
  $('mem-term').addEventListener('change', memSyncIssue);
  $('mem-search').addEventListener('input', memDrawRows);
  $('mem-cards').addEventListener('click', function (e) {
    var b = e.target.closest('[data-filter]');
    if (!b) return;
    MEM.filter = b.dataset.filter;
    memDrawCards();
    memDrawRows();
  });
  $('mem-rows').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-act]');
    if (b) memAction(b.dataset.act, memRow(parseInt(b.closest('tr').dataset.no, 10)));
  });
  $('mem-qr-close').addEventListener('click', function () { $('mem-qr-dialog').close(); });
  $('mem-share').addEventListener('click', memShare);
  $('mem-share-copy').addEventListener('click', function () { copyText($('mem-share-url')); });
  $('mem-share-native').addEventListener('click', function () {
    navigator.share({ title: 'QR Code', text: '你的進門 QR Code（請勿轉傳）', url: $('mem-share-url').value }).catch(function () { /* closed */ });
  });
  $('mem-ext-term').addEventListener('change', memSyncExtend);
  $('mem-ext-cancel').addEventListener('click', function () { $('mem-extend-dialog').close(); });
  $('mem-ext-ok').addEventListener('click', memExtend);
  $('mem-batch-text').addEventListener('input', memBatchEdited);
  $('mem-batch-file').addEventListener('change', function (e) { if (e.target.files[0]) memReadFile(e.target.files[0]); });
  $('mem-batch-preview').addEventListener('click', memBatchPreview);
  $('mem-batch-apply').addEventListener('click', memBatchApply);
  $('mem-visits').addEventListener('toggle', function () {
    if (!$('mem-visit-to').value) {
      $('mem-visit-to').value = localDateInput();
      $('mem-visit-from').value = localDateInput().slice(0, 8) + '01';
    }
  });
  $('mem-visit-run').addEventListener('click', memVisits);
  $('mem-visit-export').addEventListener('click', memVisitExport);
  $('ms-form').addEventListener('submit', msSave);
  $('ms-add-plan').addEventListener('click', function () {
    $('ms-plans').insertAdjacentHTML('beforeend', msPlanRow({ id: 'p' + Date.now().toString(36).slice(-6), name: '新方案', days: 30, hours: 0,
      group_id: 0, zone: 0, active: true }));
  });
  $('ms-plans').addEventListener('click', function (e) { if (e.target.classList.contains('ms-del')) e.target.closest('tr').remove(); });
  $('ms-defaults').addEventListener('click', async function () {
    if (await uiConfirm('用預設值填入表單？按「儲存」才會生效。')) msFill(MEM.defaults);
  });
})();

OPENERS['people/members'] = loadMembers;
OPENERS['people/member-settings'] = loadMemberSettings;
