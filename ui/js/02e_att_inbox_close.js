// The month close of the attendance page (attendance/close): the state of a month
// with its versions, closing an ended month after its open exceptions are
// acknowledged, reopening a closed version with a reason, and downloading a
// version's sealed snapshot.
var ACL = { month: '', state: null, exceptions: null, bound: false };

function aclPrevMonth(month) {
  var y = parseInt(month.slice(0, 4), 10), m = parseInt(month.slice(5, 7), 10) - 1;
  if (m < 1) { m = 12; y -= 1; }
  return y + '-' + (m < 10 ? '0' : '') + m;
}
function aclEnded(month) { return month < twMonth(); }
function aclCanClose() { return attendanceLockReason('attendance.close') === ''; }
function aclLatest() { return ACL.state && ACL.state.history && ACL.state.history[0]; }

// The month of the address, else this month, or the previous one while it has no closed version.
async function aclChooseMonth() {
  var asked = routeQuery().get('month') || '';
  if (/^\d{4}-\d{2}$/.test(asked)) return asked;
  var prev = aclPrevMonth(twMonth());
  try {
    var r = await getJson('/api/attendance/period-close?month=' + prev);
    if (r && r.ok && !r.closed) return prev;
  } catch (e) { /* fall back to this month */ }
  return twMonth();
}

function aclBadge(s) {
  var latest = aclLatest();
  if (s.late_punches > 0) return '有 ' + s.late_punches + ' 筆月結後新打卡';
  if (latest && latest.status === 'closed') return '已結算 · v' + latest.version;
  return '預檢 · 未結算';
}

function aclVersionHtml(v) {
  return '<div class="acl-version"><b>v' + esc(v.version) + '</b> · ' + esc(v.closed_at || '') +
    (v.open_exceptions ? ' · 結算時有 ' + esc(v.open_exceptions) + ' 筆未處理異常（已勾選知悉）' : '') +
    ' · <code>' + esc(String(v.sha256 || '').slice(0, 16)) + '…</code>' +
    ' <button type="button" class="btn small ghost" data-acl-download="' + esc(v.id) + '" data-acl-version="' + esc(v.version) +
    '">下載快照</button></div>';
}

function aclRender() {
  var s = ACL.state;
  var latest = aclLatest();
  var closed = !!(s && s.closed);
  $('acl-state-error').hidden = !!s;
  $('acl-badge').textContent = s ? aclBadge(s) : '月結狀態未更新';
  $('acl-late-note').hidden = !(s && s.late_punches > 0);
  $('acl-current').innerHTML = closed && latest ? aclVersionHtml(latest) : '';
  var reopened = latest && latest.status !== 'closed';
  $('acl-close').textContent = reopened ? '建立新版結算' : '結算此月份';
  $('acl-close').disabled = !s || closed || !aclEnded(ACL.month) || !aclCanClose();
  $('acl-reopen').hidden = !closed;
  $('acl-payroll').hidden = !(closed && hasPermission('payroll'));
  $('acl-payroll').href = '#payroll/calculate?month=' + ACL.month;
  var history = (s && s.history) || [];
  $('acl-history-title').textContent = '版本與重開紀錄（' + history.length + '）';
  $('acl-history').innerHTML = history.map(function (v) {
    return '<div class="acl-row"><span class="pex-pill">' + (v.status === 'closed' ? '有效' : '已重開') + '</span> v' + esc(v.version) +
      ' · ' + esc(v.closed_at || '') + (v.reopen_reason ? ' · ' + esc(v.reopen_reason) : '') +
      ' <button type="button" class="btn small ghost" data-acl-download="' + esc(v.id) + '" data-acl-version="' + esc(v.version) +
      '">下載</button></div>';
  }).join('');
}

async function aclLoad() {
  ACL.state = null;
  try {
    var r = await getJson('/api/attendance/period-close?month=' + encodeURIComponent(ACL.month));
    if (r && r.ok) ACL.state = r;
    else if (r && r.msg) toast(r.msg, false);
  } catch (e) { /* the badge says the state is not current */ }
  aclRender();
}

// Pending requests and unconfirmed shifts block; other kinds need the tick.
function aclExceptionSummary(x) {
  var counts = (x && x.counts) || {};
  var blocking = Number(counts.pending || 0);
  var open = ((x && x.kinds) || []).filter(function (k) {
    return k.kind !== 'late_punch' && k.kind !== 'pending' && Number(counts[k.kind] || 0) > 0;
  });
  return { blocking: blocking, open: open, counts: counts };
}

async function aclOpenClose() {
  $('acl-close-title').textContent = '結算 ' + ACL.month;
  $('acl-close-body').textContent = '讀取異常中…';
  $('acl-ack').checked = false;
  $('acl-ack-row').hidden = true;
  $('acl-close-go').disabled = true;
  $('acl-close-dialog').showModal();
  var x;
  try {
    x = await getJson('/api/attendance/month-exceptions?month=' + encodeURIComponent(ACL.month));
  } catch (e) { x = null; }
  if (!x || x.ok === false) {
    $('acl-close-body').textContent = (x && x.msg) || '月結狀態未更新';
    return;
  }
  var sum = aclExceptionSummary(x);
  ACL.exceptions = sum;
  if (sum.blocking > 0) {
    $('acl-close-body').textContent = '本月還有 ' + sum.blocking + ' 筆待覆核申請或待確認班別，要先處理才能結算。';
    return;
  }
  if (sum.open.length) {
    $('acl-close-body').innerHTML = '<p>仍有未處理的異常：</p><ul>' + sum.open.map(function (k) {
      return '<li>' + esc(k.label) + ' ' + esc(sum.counts[k.kind]) + '</li>';
    }).join('') + '</ul>';
    $('acl-ack-row').hidden = false;
  } else {
    $('acl-close-body').textContent = '沒有未處理的異常，可以結算。';
    $('acl-close-go').disabled = false;
  }
}

async function aclDoClose() {
  $('acl-close-go').disabled = true;
  var r = await post('/api/attendance/period-close', { month: ACL.month, acknowledged: $('acl-ack').checked ? '1' : '0' });
  toast(r && r.msg, !!(r && r.ok));
  if (r && r.ok) {
    $('acl-close-dialog').close();
    await aclLoad();
  } else {
    $('acl-close-go').disabled = false;
  }
}

async function aclDoReopen() {
  if (!hasPermission('system')) { toast('只有系統管理者可以重開已結算月份', false); return; }
  var latest = aclLatest();
  var r = await post('/api/attendance/period-close/reopen', { id: latest ? latest.id : 0, reason: $('acl-reopen-reason').value });
  toast(r && r.msg, !!(r && r.ok));
  if (r && r.ok) {
    $('acl-reopen-dialog').close();
    await aclLoad();
  }
}

async function aclDownload(id, version) {
  var res = await apiFetch('/api/attendance/period-close/snapshot?id=' + encodeURIComponent(id));
  var snap;
  try { snap = await res.json(); } catch (e) { snap = null; }
  if (!snap || typeof snap.month !== 'string' || !Array.isArray(snap.daily_rows)) {
    toast((snap && snap.msg) || '快照格式無效', false);
    return;
  }
  var blob = new Blob([JSON.stringify(snap, null, 2)], { type: 'application/json' });
  var a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'attendance_close_' + snap.month + '_v' + version + '.json';
  document.body.appendChild(a);
  a.click();
  setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 0);
  toast('已下載並驗證月結快照。', true);
}

function aclBind() {
  $('acl-month').addEventListener('change', function () {
    if (!/^\d{4}-\d{2}$/.test(this.value)) return;
    ACL.month = this.value;
    history.replaceState(null, '', '#attendance/close?month=' + ACL.month);
    aclLoad();
  });
  $('acl-close').addEventListener('click', aclOpenClose);
  $('acl-close-cancel').addEventListener('click', function () { $('acl-close-dialog').close(); });
  $('acl-ack').addEventListener('change', function () { $('acl-close-go').disabled = !this.checked; });
  $('acl-close-go').addEventListener('click', aclDoClose);
  $('acl-reopen').addEventListener('click', function () {
    if (!hasPermission('system')) { toast('只有系統管理者可以重開已結算月份', false); return; }
    $('acl-reopen-reason').value = '';
    $('acl-reopen-dialog').showModal();
  });
  $('acl-reopen-cancel').addEventListener('click', function () { $('acl-reopen-dialog').close(); });
  $('acl-reopen-go').addEventListener('click', aclDoReopen);
  $('acl-card').addEventListener('click', function (e) {
    var b = e.target.closest('[data-acl-download]');
    if (b) aclDownload(b.getAttribute('data-acl-download'), b.getAttribute('data-acl-version'));
  });
}

async function loadAttendanceClose() {
  if (!ACL.bound) { aclBind(); ACL.bound = true; }
  ACL.month = await aclChooseMonth();
  $('acl-month').value = ACL.month;
  await aclLoad();
}

OPENERS['attendance/close'] = loadAttendanceClose;
