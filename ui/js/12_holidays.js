// The holidays screen (roveva/holidays): a year calendar of access holidays and,
// with attendance on, the attendance calendar's make-up workdays and rest days.
var HD = { year: 0, dates: {}, att: {}, today: '', window: null, cap: { e: 32, h: 120 }, mode: 'holiday', drag: null, seq: 0 };

var HD_KINDS = { holiday: '假日', workday: '補班', rest: '休假', shift: '班別' };
var HD_WEEK = '日一二三四五六';
var HD_MODES = { holiday: '假日（門禁放假＋考勤休假）', workday: '補班日（門禁解鎖＋固定班補班）', rest: '考勤休息日（不動門禁）' };

function hdAtt() { return moduleOn('attendance'); }
function hdSync() { return hdAtt() && $('hd-sync').checked; }
function hdPad(n) { return (n < 10 ? '0' : '') + n; }
function hdDate(y, m, d) { return y + '-' + hdPad(m) + '-' + hdPad(d); }
function hdWeekday(date) { return new Date(date + 'T00:00:00Z').getUTCDay(); }
function hdDayLabel(date) { return Number(date.slice(5, 7)) + '/' + Number(date.slice(8, 10)) + '（' + HD_WEEK.charAt(hdWeekday(date)) + '）'; }
function hdDaysIn(y, m) { return new Date(Date.UTC(y, m, 0)).getUTCDate(); }

function hdYearDates(y) {
  var out = [];
  for (var m = 1; m <= 12; m++) for (var d = 1, n = hdDaysIn(y, m); d <= n; d++) out.push(hdDate(y, m, d));
  return out;
}

// The entry that counts for a date: the attendance entry with the module on, else the access holiday.
function hdEntry(date) {
  var a = hdAtt() ? HD.att[date] : null;
  if (a) return { kind: a.kind, name: a.name || HD.dates[date] || '' };
  if (HD.dates[date] !== undefined) return { kind: 'holiday', name: HD.dates[date] };
  return null;
}

function hdHasMode(date, mode) {
  var a = hdAtt() ? HD.att[date] : null;
  if (mode === 'holiday') return HD.dates[date] !== undefined || !!(a && a.kind === 'holiday');
  return !!(a && a.kind === mode);
}

function hdDatesOfYear() {
  var y = String(HD.year), set = {};
  Object.keys(HD.dates).forEach(function (d) { if (d.indexOf(y) === 0) set[d] = true; });
  if (hdAtt()) Object.keys(HD.att).forEach(function (d) { if (d.indexOf(y) === 0) set[d] = true; });
  return Object.keys(set).sort();
}

// ---- drawing ----

function hdDayCell(date) {
  var e = hdEntry(date), wd = hdWeekday(date);
  var cls = 'hd-day' + (e ? ' k-' + e.kind : '') + (wd === 0 || wd === 6 ? ' weekend' : '') + (date === HD.today ? ' today' : '');
  if (HD.drag && HD.drag.touched[date]) cls += HD.drag.set ? ' drag-on' : ' drag-off';
  var tip = hdDayLabel(date) + (e ? ' [' + HD_KINDS[e.kind] + ']' + (e.name ? ' ' + e.name : '') : '') + (date === HD.today ? '　今天' : '');
  return '<button type="button" class="' + cls + '" data-hd-date="' + date + '" aria-pressed="' + !!e + '" title="' + esc(tip) + '">' + Number(date.slice(8)) + '</button>';
}

function hdRenderMonths() {
  var html = '';
  for (var m = 1; m <= 12; m++) {
    var first = hdWeekday(hdDate(HD.year, m, 1)), n = hdDaysIn(HD.year, m), cells = '';
    for (var i = 0; i < first; i++) cells += '<span></span>';
    for (var d = 1; d <= n; d++) cells += hdDayCell(hdDate(HD.year, m, d));
    for (var j = first + n; j < 42; j++) cells += '<span></span>';
    html += '<div class="hd-month"><strong>' + m + ' 月</strong><div class="hd-grid">' +
      HD_WEEK.split('').map(function (w) { return '<span class="small mut">' + w + '</span>'; }).join('') + cells + '</div></div>';
  }
  $('hd-months').innerHTML = html;
}

function hdRenderList() {
  var dates = hdDatesOfYear();
  $('hd-side-title').textContent = HD.year + ' 年行事曆';
  $('hd-count').textContent = dates.length + ' 天';
  $('hd-list').innerHTML = dates.length ? dates.map(function (date) {
    var e = hdEntry(date);
    return '<div class="hd-row' + (HD.today && date < HD.today ? ' past' : '') + '"><span class="ap-tag k-' + e.kind + '">' + HD_KINDS[e.kind] + '</span> ' +
      date.slice(5).replace('-', '/') + ' ' + HD_WEEK.charAt(hdWeekday(date)) +
      ' <input maxlength="40" placeholder="名稱（選填）" value="' + esc(e.name) + '" data-hd-name="' + date + '" aria-label="名稱">' +
      '<button type="button" class="btn ghost small" data-hd-remove="' + date + '" title="取消設定">✕</button></div>';
  }).join('') : '<p class="mut">這一年還沒有特殊日期。<br>點月曆上的日期就能設定，可以拖曳連選；<br>或按「帶入國定假日」。</p>';
}

function hdRenderStatus() {
  if (!HD.window) { $('hd-status').textContent = ''; $('hd-over').hidden = true; return; }
  var w = HD.window;
  var count = Object.keys(HD.dates).filter(function (d) { return d >= w.from && d <= w.to; }).length;
  $('hd-status').textContent = '點日期或拖曳可設定為「' + HD_MODES[HD.mode] + '」。同步卡機時會寫入 ' + w.from.slice(0, 7).replace('-', '/') + '～' +
    w.to.slice(0, 7).replace('-', '/') + ' 的門禁假日共 ' + count + ' 天' + (hdAtt() ? '；未來日期的假日與補班會同步影響考勤班表。' : '。');
  $('hd-over').hidden = count <= HD.cap.e;
  $('hd-over').textContent = '超過 E 系列卡機容量 ' + HD.cap.e + ' 天，只會寫入最近的 ' + HD.cap.e + ' 天（H 系列 ' + HD.cap.h + ' 天）。';
}

function hdRender() {
  var focus = document.activeElement, key = focus && (focus.dataset.hdDate || focus.dataset.hdName), isName = focus && focus.dataset.hdName;
  if (!hdAtt()) HD.mode = 'holiday';
  document.querySelectorAll('section[data-view="roveva/holidays"] .hd-att').forEach(function (el) { el.hidden = !hdAtt(); });
  $('hd-year').textContent = HD.year;
  $('hd-prev').disabled = HD.year <= 2000;
  $('hd-next').disabled = HD.year >= 2099;
  $('hd-this').hidden = !HD.today || Number(HD.today.slice(0, 4)) === HD.year;
  hdRenderMonths();
  hdRenderList();
  hdRenderStatus();
  if (key) {
    var again = document.querySelector(isName ? '[data-hd-name="' + key + '"]' : '[data-hd-date="' + key + '"]');
    if (again) again.focus();
  }
}

// ---- requests ----

async function hdLoad() {
  var seq = ++HD.seq, r = null;
  try { r = await getJson('/api/holidays'); } catch (e) { r = null; }
  if (seq !== HD.seq) return;
  if (!r || !r.ok) { setFeedback('hd-msg', (r && r.msg) || '讀取失敗', false); return; }
  HD.dates = {};
  (r.dates || []).forEach(function (d) { HD.dates[d.date] = d.name || ''; });
  HD.att = {};
  (r.attendance_calendar || []).forEach(function (a) { HD.att[a.date] = { kind: a.kind, shift: a.shift_id, name: a.name || '' }; });
  HD.today = r.today || '';
  HD.window = r.window || null;
  if (r.cap) HD.cap = r.cap;
  hdRender();
}

async function hdPost(path, data) {
  try {
    var r = await post(path, data);
    return r && typeof r === 'object' ? r : { ok: false, msg: '儲存失敗，請再試一次' };
  } catch (e) {
    return { ok: false, msg: '儲存失敗，請再試一次' };
  }
}

function hdItems(list) {
  return list.map(function (it) { return it.name ? it.date + '\t' + it.name : it.date; }).join('\n');
}

// Sets or clears days at once on the page, then on the server; the page reloads after.
async function hdSetDays(dates, set, kind, sync) {
  if (sync === undefined) sync = hdSync();
  dates.forEach(function (d) {
    var future = HD.today && d > HD.today;
    if (set && kind === 'holiday') {
      if (HD.dates[d] === undefined) HD.dates[d] = '';
      if (sync && future) HD.att[d] = { kind: 'holiday', shift: null, name: HD.dates[d] };
    } else if (set) {
      if (kind === 'workday') delete HD.dates[d];
      if (future) HD.att[d] = { kind: kind, shift: null, name: (HD.att[d] && HD.att[d].name) || '' };
    } else {
      if (kind === 'holiday') delete HD.dates[d];
      if (sync || kind !== 'holiday') delete HD.att[d];
    }
  });
  hdRender();
  setFeedback('hd-msg', '');
  var r;
  if (set) r = await hdPost('/api/holiday/save', { items: dates.join('\n'), kind: kind, sync_attendance: sync ? '1' : '0' });
  else if (kind === 'holiday') r = await hdPost('/api/holiday/delete', { dates: dates.join(','), sync_attendance: sync ? '1' : '0' });
  // The attendance calendar has no delete route of its own yet; the holiday delete
  // with the attendance sync removes the future exception and leaves no holiday behind.
  else r = await hdPost('/api/holiday/delete', { dates: dates.join(','), sync_attendance: '1' });
  if (!r.ok) setFeedback('hd-msg', r.msg || '儲存失敗', false);
  await hdLoad();
  return r.ok;
}

function hdPlan(items) {
  return {
    add: items.filter(function (it) { return HD.dates[it.date] === undefined; }),
    fill: items.filter(function (it) { return HD.dates[it.date] === '' && it.name; }),
  };
}

function hdListText(items) {
  var cells = items.map(function (it) { return hdDayLabel(it.date) + (it.name ? ' ' + it.name : ''); }), lines = [];
  for (var i = 0; i < cells.length; i += 2) lines.push(cells.slice(i, i + 2).join('　　'));
  return lines.join('\n');
}

async function hdSaveHolidays(items, sync) {
  if (!items.length) return { ok: true };
  return hdPost('/api/holiday/save', { items: hdItems(items), kind: 'holiday', sync_attendance: sync ? '1' : '0' });
}

async function hdNational() {
  var year = HD.year, btn = $('hd-national'), r = null;
  btn.disabled = true;
  btn.textContent = '查詢中…';
  try { r = await getJson('/api/holiday/national?year=' + year + '&online=1'); } catch (e) { r = null; }
  btn.disabled = false;
  btn.textContent = '帶入國定假日';
  if (!r) { setFeedback('hd-msg', '查詢失敗，請再試一次', false); return; }
  if (!r.ok) { setFeedback('hd-msg', r.msg || '查詢失敗', false); return; }
  if (year !== HD.year) return;
  var items = r.items || [], plan = hdPlan(items);
  // With attendance off a make-up workday would only remove access holidays: left out.
  var workdays = hdAtt() ? (r.workdays || []).filter(function (w) { return !HD.att[w.date]; }) : [];
  if (!plan.add.length && !plan.fill.length && !workdays.length) {
    setFeedback('hd-msg', year + ' 年的國定假日 ' + items.length + ' 天都已經設定了。（' + r.source + '）', true);
    return;
  }
  if (plan.add.length || workdays.length) {
    var text = year + ' 年國定假日共 ' + items.length + ' 天（' + r.source + '）\n\n要新增假日 ' + plan.add.length + ' 天：\n' + hdListText(plan.add);
    if (workdays.length) text += '\n\n同時會帶入補行上班日 ' + workdays.length + ' 天（自動確保門禁解鎖＋考勤補班）：\n' + hdListText(workdays);
    text += '\n\n已經設定的日期不會更動；一般週六、週日不帶入。';
    if (!window.confirm(text)) return;
  }
  var saved = await hdSaveHolidays(plan.add.concat(plan.fill), hdSync());
  if (saved.ok && workdays.length) saved = await hdPost('/api/holiday/save', { items: hdItems(workdays), kind: 'workday', sync_attendance: '1' });
  await hdLoad();
  if (!saved.ok) { setFeedback('hd-msg', saved.msg || '儲存失敗', false); return; }
  setFeedback('hd-msg', '已帶入 ' + year + ' 年國定假日' + (plan.add.length ? ' ' + plan.add.length + ' 天' : '') +
    (workdays.length ? '與補班日 ' + workdays.length + ' 天' : '') + '。（' + r.source + '）', true);
}

async function hdCopyLastYear() {
  var prev = HD.year - 1, items = [];
  Object.keys(HD.dates).sort().forEach(function (d) {
    if (d.indexOf(prev + '-') !== 0) return;
    var moved = HD.year + d.slice(4);
    // A 29 February the shown year lacks is dropped.
    if (d.slice(5) === '02-29' && hdDaysIn(HD.year, 2) < 29) return;
    items.push({ date: moved, name: HD.dates[d] });
  });
  if (!items.length) { setFeedback('hd-msg', prev + ' 年沒有假日可以複製。', false); return; }
  var plan = hdPlan(items);
  if (!plan.add.length && !plan.fill.length) { setFeedback('hd-msg', prev + ' 年的假日在 ' + HD.year + ' 年都已經設定了。', true); return; }
  if (plan.add.length && !window.confirm('把 ' + prev + ' 年的假日照同月同日複製到 ' + HD.year + ' 年，新增 ' + plan.add.length +
    ' 天？\n\n春節、中秋這類每年日期不同的假日，複製後請再對一下；或改用「帶入國定假日」。')) return;
  var r = await hdSaveHolidays(plan.add.concat(plan.fill), hdSync());
  await hdLoad();
  setFeedback('hd-msg', r.ok ? '已從 ' + prev + ' 年複製 ' + plan.add.length + ' 天到 ' + HD.year + ' 年。' : r.msg || '儲存失敗', r.ok);
}

function hdWeekendDates() {
  return hdYearDates(HD.year).filter(function (d) { var w = hdWeekday(d); return w === 0 || w === 6; });
}

async function hdWeekends() {
  var dates = hdWeekendDates().filter(function (d) { return HD.dates[d] === undefined; });
  if (!dates.length) { setFeedback('hd-msg', HD.year + ' 年的週六、週日都已經是假日了。', true); return; }
  if (!window.confirm('把 ' + HD.year + ' 年的週六、週日共 ' + dates.length + ' 天設為「門禁假日」？\n\n不會影響考勤排班；已經設定的日期不會更動。\nE 系列卡機一次只能放 ' +
    HD.cap.e + ' 天假日（H 系列 ' + HD.cap.h + ' 天）。')) return;
  if (await hdSetDays(dates, true, 'holiday', false)) setFeedback('hd-msg', '已把 ' + HD.year + ' 年的週六、週日 ' + dates.length + ' 天設為門禁假日。', true);
}

async function hdUnweekends() {
  var dates = hdWeekendDates().filter(function (d) { return HD.dates[d] === ''; });
  if (!dates.length) { setFeedback('hd-msg', HD.year + ' 年沒有可以取消的週六、週日假日。', true); return; }
  if (!(await uiConfirm('取消 ' + HD.year + ' 年 ' + dates.length + ' 天週六、週日的門禁假日？有名稱的假日會留著。', { okText: '確定' }))) return;
  if (await hdSetDays(dates, false, 'holiday', false)) setFeedback('hd-msg', '已取消 ' + HD.year + ' 年的週六、週日 ' + dates.length + ' 天。', true);
}

async function hdClearYear() {
  var dates = Object.keys(HD.dates).filter(function (d) { return d.indexOf(HD.year + '-') === 0; });
  if (!dates.length) { setFeedback('hd-msg', HD.year + ' 年沒有門禁假日。', true); return; }
  if (!(await uiConfirm('清空 ' + HD.year + ' 年的 ' + dates.length + ' 天門禁假日？其他年份不受影響。', { okText: '清空' }))) return;
  if (await hdSetDays(dates, false, 'holiday')) setFeedback('hd-msg', '已清空 ' + HD.year + ' 年的假日。', true);
}

async function hdToAttendance() {
  var items = Object.keys(HD.dates).sort().filter(function (d) {
    var w = hdWeekday(d);
    return d.indexOf(HD.year + '-') === 0 && d > HD.today && (HD.dates[d] || (w !== 0 && w !== 6));
  }).map(function (d) { return { date: d, name: HD.dates[d] }; });
  if (!items.length) { setFeedback('hd-msg', HD.year + ' 年沒有需要同步到考勤的未來門禁假日（已自動排除無名稱的週末與過去日期）。', true); return; }
  if (!window.confirm('將 ' + HD.year + ' 年共 ' + items.length + ' 筆未來門禁假日同步到考勤行事曆？')) return;
  var r = await hdSaveHolidays(items, true);
  await hdLoad();
  setFeedback('hd-msg', r.ok ? '已將 ' + items.length + ' 筆假日同步到考勤行事曆。' : r.msg || '同步失敗', r.ok);
}

// ---- events ----

function hdInView(e) { return e.target.closest && e.target.closest('section[data-view="roveva/holidays"]'); }

function hdSetYear(y) {
  HD.year = Math.max(2000, Math.min(2099, y));
  setFeedback('hd-msg', '');
  hdRender();
}

document.addEventListener('pointerdown', function (e) {
  var cell = hdInView(e) && e.target.closest('[data-hd-date]');
  if (!cell || e.button !== 0) return;
  e.preventDefault();
  var date = cell.dataset.hdDate;
  HD.drag = { set: !hdHasMode(date, HD.mode), mode: HD.mode, touched: {} };
  HD.drag.touched[date] = true;
  cell.classList.add(HD.drag.set ? 'drag-on' : 'drag-off');
});

document.addEventListener('pointerover', function (e) {
  if (!HD.drag || !e.target.closest) return;
  var cell = e.target.closest('[data-hd-date]');
  if (!cell || HD.drag.touched[cell.dataset.hdDate]) return;
  HD.drag.touched[cell.dataset.hdDate] = true;
  cell.classList.add(HD.drag.set ? 'drag-on' : 'drag-off');
});

document.addEventListener('pointerup', function () {
  if (!HD.drag) return;
  var drag = HD.drag;
  HD.drag = null;
  var dates = Object.keys(drag.touched).sort().filter(function (d) { return hdHasMode(d, drag.mode) !== drag.set; });
  if (dates.length) hdSetDays(dates, drag.set, drag.mode); else hdRender();
});

document.addEventListener('keydown', function (e) {
  var cell = hdInView(e) && e.target.closest('[data-hd-date]');
  if (cell && (e.key === 'Enter' || e.key === ' ')) {
    e.preventDefault();
    var d = cell.dataset.hdDate;
    hdSetDays([d], !hdHasMode(d, HD.mode), HD.mode);
  }
  if (e.target.dataset && e.target.dataset.hdName && e.key === 'Enter') e.target.blur();
});

document.addEventListener('click', function (e) {
  var t = hdInView(e) && e.target.closest('button');
  if (!t) return;
  if (t.closest('.hd-menu')) $('hd-tools').open = false;
  if (t.id === 'hd-prev') return hdSetYear(HD.year - 1);
  if (t.id === 'hd-next') return hdSetYear(HD.year + 1);
  if (t.id === 'hd-this') return hdSetYear(Number(HD.today.slice(0, 4)));
  if (t.id === 'hd-national') return hdNational();
  if (t.id === 'hd-weekends') return hdWeekends();
  if (t.id === 'hd-copy') return hdCopyLastYear();
  if (t.id === 'hd-unweekend') return hdUnweekends();
  if (t.id === 'hd-clear') return hdClearYear();
  if (t.id === 'hd-to-att') return hdToAttendance();
  if (t.dataset.hdRemove) {
    var d = t.dataset.hdRemove, kind = hdEntry(d).kind;
    return kind === 'holiday' ? hdSetDays([d], false, 'holiday', hdAtt()) : hdSetDays([d], false, kind, true);
  }
});

document.addEventListener('change', async function (e) {
  if (!hdInView(e)) return;
  var t = e.target;
  if (t.name === 'hd-mode') { HD.mode = t.value; return hdRender(); }
  if (!t.dataset.hdName) return;
  var d = t.dataset.hdName, kind = hdEntry(d).kind;
  var r = await hdPost('/api/holiday/save', { items: d + '\t' + t.value.trim(), kind: kind === 'shift' ? 'holiday' : kind,
    sync_attendance: hdAtt() ? '1' : '0' });
  if (!r.ok) setFeedback('hd-msg', r.msg || '儲存失敗', false);
  await hdLoad();
});

async function loadHolidays() {
  setFeedback('hd-msg', '');
  HD.year = twParts().year;
  HD.mode = hdAtt() ? (document.querySelector('input[name="hd-mode"]:checked') || {}).value || 'holiday' : 'holiday';
  hdRender();
  await hdLoad();
}

OPENERS['roveva/holidays'] = loadHolidays;
