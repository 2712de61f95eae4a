// The bell and duty panels of the parameters pane: read the controller's table,
// edit one row or weekday, confirm, write once and read back. A late answer for
// a controller no longer selected is dropped; nothing is resent on its own.
var PM_TABLES = { bell: null, duty: null };
// Bell day boxes in screen order, as bits of the days byte.
var PM_BELL_DAYS = [[0, '假日'], [1, '日'], [2, '一'], [3, '二'], [4, '三'], [5, '四'], [6, '五'], [7, '六']];
var PM_WEEKDAYS = ['週日', '週一', '週二', '週三', '週四', '週五', '週六'];
var PM_NO_ANSWER = '未取得套用結果；請重新讀取核對，不會自動重送。';

function pmResetTables() {
  PM_TABLES.bell = PM_TABLES.duty = null;
  $('pm-bell-rows').innerHTML = '';
  $('pm-duty-days').innerHTML = '';
}

function pmHhmm(minutes) { return twPad(Math.floor(minutes / 60)) + ':' + twPad(minutes % 60); }
function pmMinutes(text) {
  var m = /^(\d{1,2}):(\d{2})$/.exec(String(text).trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return Number(m[1]) * 60 + Number(m[2]);
}

// Reads one table for the selected controller; null when the answer came too late.
async function pmReadTable(path, msgId, busyText) {
  var key = PM.key;
  setFeedback(msgId, busyText, true);
  try {
    var r = await getJson(path + (path.indexOf('?') < 0 ? '?' : '&') + 'device=' + encodeURIComponent(key));
    if (key !== PM.key) return null;
    if (!r.ok) setFeedback(msgId, r.msg || '讀取失敗，請重新讀取。', false);
    return r.ok ? r : null;
  } catch (e) {
    if (key === PM.key) setFeedback(msgId, '讀取失敗，請重新讀取。', false);
    return null;
  }
}

function pmBellRowHtml(row, i) {
  var secs = row.active >= 1 && row.active <= 3600 ? row.active : '';
  var start = row.start <= 1439 ? pmHhmm(row.start) : '';
  return '<tr data-bell="' + i + '"><td>' + (i + 1) + '</td><td><input class="pm-time" data-f="start" value="' + start + '"></td>' +
    '<td><input class="pm-secs" type="number" min="1" max="3600" data-f="secs" value="' + secs + '"></td>' +
    PM_BELL_DAYS.map(function (d) {
      return '<td><input type="checkbox" data-day="' + d[0] + '"' + (row.days & (1 << d[0]) ? ' checked' : '') + '></td>';
    }).join('') + '<td><button class="btn ghost small" type="button" data-bell-apply="' + i + '">套用第 ' + (i + 1) + ' 組</button></td></tr>';
}

async function pmBellRead() {
  var r = await pmReadTable('/api/params/bell', 'pm-bell-msg', '讀取定時鈴中…');
  if (!r) return false;
  PM_TABLES.bell = r;
  $('pm-bell-rows').innerHTML = '<thead><tr><th>#</th><th>開始</th><th>響鈴秒數</th>' +
    PM_BELL_DAYS.map(function (d) { return '<th>' + d[1] + '</th>'; }).join('') + '<th></th></tr></thead><tbody>' +
    r.rows.map(pmBellRowHtml).join('') + '</tbody>';
  setFeedback('pm-bell-msg', '已讀回 16 組定時鈴', true);
  return true;
}

async function pmBellApply(i) {
  var tr = document.querySelector('#pm-bell-rows tr[data-bell="' + i + '"]');
  var start = pmMinutes(tr.querySelector('[data-f="start"]').value);
  if (start === null) return setFeedback('pm-bell-msg', '請輸入有效的開始時間。', false);
  var secsText = tr.querySelector('[data-f="secs"]').value.trim();
  var secs = Number(secsText);
  if (!/^\d+$/.test(secsText) || secs < 1 || secs > 3600) return setFeedback('pm-bell-msg', '響鈴秒數須為 1～3600 的整數。', false);
  var days = 0, names = [];
  PM_BELL_DAYS.forEach(function (d) {
    if (tr.querySelector('[data-day="' + d[0] + '"]').checked) { days |= 1 << d[0]; names.push(d[1]); }
  });
  var table = PM_TABLES.bell, key = PM.key;
  var ok = await pmAsk('套用定時鈴 · 變更預覽', ['卡機：' + pmName(key), '第 ' + (i + 1) + ' 組：' + pmHhmm(start) + ' 起響 ' + secs + ' 秒',
    '適用日：' + (names.length ? names.join('、') : '未選（停用）'), '套用第 ' + (i + 1) + ' 組定時鈴到目前卡機？到時會驅動警報繼電器。'], '確認寫入卡機');
  if (!ok || table !== PM_TABLES.bell) return;
  var r;
  try {
    r = await post('/api/params/bell', { device: key, kind: 'row', token: table.token, row: i, start: start, active: secs, days: days });
  } catch (e) {
    pmResetTables();
    return setFeedback('pm-bell-msg', PM_NO_ANSWER, false);
  }
  await pmBellRead();
  if (key === PM.key) setFeedback('pm-bell-msg', r.msg, !!r.ok);
}

function pmDutyDayHtml(day) {
  var rows = day.sections.map(function (s, i) {
    var on = s.sh < 24 && s.eh < 24;
    var codes = function (f, v) {
      var opts = '';
      for (var c = 0; c <= 15; c++) opts += '<option' + (c === v ? ' selected' : '') + '>' + c + '</option>';
      return '<select data-f="' + f + '">' + opts + '</select>';
    };
    return '<tr data-sec="' + i + '"><td>' + (i + 1) + '</td><td><input class="pm-time" data-f="start" value="' + (on ? twPad(s.sh) + ':' + twPad(s.sm) : '') +
      '"></td><td><input class="pm-time" data-f="end" value="' + (on ? twPad(s.eh) + ':' + twPad(s.em) : '') + '"></td><td>' +
      codes('workday', on ? s.workday : 0) + '</td><td>' + codes('holiday', on ? s.holiday : 0) + '</td></tr>';
  }).join('');
  return '<div class="pm-duty-day" data-weekday="' + day.weekday + '"><div class="pm-row"><b>' + PM_WEEKDAYS[day.weekday] +
    '</b><button class="btn ghost small" type="button" data-duty-apply="' + day.weekday + '">套用' + PM_WEEKDAYS[day.weekday] + '</button></div>' +
    '<div class="ap-table-wrap"><table class="ap-table"><thead><tr><th>段</th><th>起</th><th>迄</th><th>平日碼</th><th>假日碼</th></tr></thead><tbody>' +
    rows + '</tbody></table></div></div>';
}

async function pmDutyRead() {
  var r = await pmReadTable('/api/params/duty?index=0&records=7', 'pm-duty-msg', '讀取值班時段中…');
  if (!r) return false;
  PM_TABLES.duty = r;
  $('pm-duty-days').innerHTML = r.days.map(pmDutyDayHtml).join('');
  setFeedback('pm-duty-msg', '已讀回 7 天值班時段；某段起迄都留空＝停用該段', true);
  return true;
}

// The weekday's 40 bytes as 80 hex digits, or null when a section has only one end.
function pmDutyBytes(block) {
  var times = [], codes = [], filled = 0;
  var bad = Array.prototype.some.call(block.querySelectorAll('tr[data-sec]'), function (tr) {
    var a = tr.querySelector('[data-f="start"]').value.trim(), b = tr.querySelector('[data-f="end"]').value.trim();
    if (!a && !b) { times.push(255, 255, 255, 255); codes.push(255); return false; }
    var s = pmMinutes(a), e = pmMinutes(b);
    if (s === null || e === null) return true;
    filled++;
    times.push(Math.floor(s / 60), s % 60, Math.floor(e / 60), e % 60);
    codes.push(Number(tr.querySelector('[data-f="holiday"]').value) * 16 + Number(tr.querySelector('[data-f="workday"]').value));
    return false;
  });
  if (bad) return null;
  return { hex: times.concat(codes).map(function (x) { return (x < 16 ? '0' : '') + x.toString(16); }).join(''), filled: filled };
}

async function pmDutyApply(weekday) {
  var block = document.querySelector('#pm-duty-days [data-weekday="' + weekday + '"]');
  var day = pmDutyBytes(block);
  if (!day) return setFeedback('pm-duty-msg', '每段的起迄時刻請都填，或兩者都留空＝停用該段。', false);
  var table = PM_TABLES.duty, key = PM.key;
  var ok = await pmAsk('套用值班時段 · 確認', ['卡機：' + pmName(key), PM_WEEKDAYS[weekday] + '：' + day.filled + ' 段有效時段',
    '會寫入該日 8 段值班時刻並讀回核對（無實體開門動作）。確定套用？'], '確認寫入卡機');
  if (!ok || table !== PM_TABLES.duty) return;
  var token = table.days.filter(function (d) { return d.weekday === weekday; })[0].token;
  setFeedback('pm-duty-msg', '套用並讀回核對中…', true);
  var r;
  try {
    r = await post('/api/params/duty', { device: key, index: weekday, token: token, day: day.hex });
  } catch (e) {
    pmResetTables();
    return setFeedback('pm-duty-msg', PM_NO_ANSWER, false);
  }
  await pmDutyRead();
  if (key === PM.key) setFeedback('pm-duty-msg', r.msg, !!r.ok);
}

function pmBindTables() {
  $('pm-bell-read').addEventListener('click', pmBellRead);
  $('pm-duty-read').addEventListener('click', pmDutyRead);
  $('pm-bell-rows').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-bell-apply]');
    if (b) pmBellApply(Number(b.dataset.bellApply));
  });
  $('pm-duty-days').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-duty-apply]');
    if (b) pmDutyApply(Number(b.dataset.dutyApply));
  });
}
