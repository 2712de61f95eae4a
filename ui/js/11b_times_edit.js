// The time-zone editor: one rule with several periods a day, edited as text so a
// half-typed time stays on screen until it is complete.

function tzTimeText(min) { return tzTwo(Math.floor(min / 60)) + ':' + tzTwo(min % 60); }

// "08:30" or "0830", 24-hour; "24:00" only as an end. Anything else is incomplete.
function tzMinutes(text, isEnd) {
  var m = /^(\d{1,2}):(\d{2})$/.exec(String(text).trim()) || /^(\d{2})(\d{2})$/.exec(String(text).trim());
  if (!m) return null;
  var h = Number(m[1]), mi = Number(m[2]);
  if (isEnd && h === 24 && mi === 0) return 1440;
  return h < 24 && mi < 60 ? h * 60 + mi : null;
}

function tzDocFromZone(z) {
  var days = (z.days || []).slice(0, 7).map(function (d) {
    if (d[0] === 0 && d[1] === 0) return [];
    return [{ start: d[0], end: d[0] === 0 && d[1] === 1439 ? 1440 : d[1], next: false }];
  });
  while (days.length < 7) days.push([]);
  return { root: z.idx, name: z.name, holiday_pass: !!z.holiday_pass, level: z.level, end: z.link, days: days };
}

function tzEditorOf(n) {
  return ((TZ.ws && TZ.ws.snapshot.editors) || []).find(function (e) { return e.doc.root === n; }) || null;
}

function tzLoadDoc(doc, isNew) {
  TZ.doc = { root: doc.root, name: doc.name, holiday_pass: doc.holiday_pass, level: doc.level, end: doc.end };
  TZ.week = doc.days.map(function (day) {
    return day.map(function (p) { return { s: tzTimeText(p.start), e: tzTimeText(p.end), next: !!p.next }; });
  });
  TZ.modes = doc.days.map(function (day) {
    if (!day.length) return 'off';
    return day.length === 1 && day[0].start === 0 && day[0].end === 1440 && !day[0].next ? 'all' : 'time';
  });
  TZ.isNew = isNew;
  TZ.err = false;
  TZ.orig = tzSerial();
}

function tzOpen(n) {
  TZ.sel = n;
  if (n === 0) { TZ.doc = null; TZ.isNew = false; TZ.orig = ''; return; }
  var e = tzEditorOf(n);
  tzLoadDoc(e ? JSON.parse(JSON.stringify(e.doc)) : tzDocFromZone(tzZone(n)), false);
}

function tzOpenNew(n) {
  TZ.sel = n;
  tzLoadDoc({ root: n, name: '', holiday_pass: false, level: 0, end: 127, days: [[], [], [], [], [], [], []] }, true);
}

// The days as the server takes them, or bad when a time is incomplete.
function tzDays() {
  var bad = false;
  var days = TZ.week.map(function (day, d) {
    if (TZ.modes[d] === 'off') return [];
    if (TZ.modes[d] === 'all') return [{ start: 0, end: 1440, next: false }];
    return day.map(function (p) {
      var s = tzMinutes(p.s, false), e = tzMinutes(p.e, true);
      if (s === null || e === null) bad = true;
      return { start: s, end: e, next: p.next };
    });
  });
  return { days: days, bad: bad };
}

function tzSerial() {
  var d = tzDays();
  return JSON.stringify([TZ.doc, d.bad ? [TZ.modes, TZ.week] : d.days]);
}
function tzChanged() { return !!TZ.doc && tzSerial() !== TZ.orig; }

function tzDocToSend() {
  var d = tzDays();
  if (d.bad) return null;
  return Object.assign({}, TZ.doc, { name: TZ.doc.name.trim(), days: d.days });
}

// ---- drawing ----

function tzWeekText(z) {
  return TZ_ORDER.map(function (d) {
    var p = z.days[d] || [0, 0];
    return p[0] === 0 && p[1] === 0 ? '' : tzDayName(d) + ' ' + tzTimeText(p[0]) + '–' + tzTimeText(p[1]);
  }).filter(Boolean).join('　') || '不開放';
}

function tzDayRow(d) {
  var mode = TZ.modes[d], label = tzDayName(d);
  var periods = mode !== 'time' ? '' : TZ.week[d].map(function (p, i) {
    var at = d + ':' + i;
    return '<span class="tz-period"><input data-tz-s="' + at + '" value="' + esc(p.s) + '" inputmode="numeric" maxlength="5" aria-label="' + label + ' 開始">' +
      '–<input data-tz-e="' + at + '" value="' + esc(p.e) + '" inputmode="numeric" maxlength="5" aria-label="' + label + ' 結束">' +
      '<label class="small"><input type="checkbox" data-tz-next="' + at + '"' + (p.next ? ' checked' : '') + '> 次日</label>' +
      '<button type="button" class="btn ghost small" data-tz-rm="' + at + '" title="移除" aria-label="移除">✕</button></span>';
  }).join('');
  var options = [['time', '時段'], ['all', '全天'], ['off', '不開放']].map(function (o) {
    return '<option value="' + o[0] + '"' + (o[0] === mode ? ' selected' : '') + '>' + o[1] + '</option>';
  }).join('');
  return '<div class="tz-day" data-tz-day="' + d + '"><strong>' + label + '</strong>' +
    '<select data-tz-mode="' + d + '" aria-label="' + label + ' 通行方式">' + options + '</select>' +
    '<div class="tz-periods">' + periods + '</div>' +
    '<button type="button" class="btn ghost small" data-tz-add="' + d + '" aria-label="' + label + ' 新增時段"' + (mode === 'all' ? ' disabled' : '') + '>+</button></div>';
}

function tzEndOptions() {
  var end = TZ.doc.end, html = '<option value="127"' + (end === 127 ? ' selected' : '') + '>END・結束連結</option>' +
    '<option value="0"' + (end === 0 ? ' selected' : '') + '>FREE・不受此時段限制</option>';
  tzZones().forEach(function (z) {
    if (z.idx === TZ.doc.root) return;
    html += '<option value="' + z.idx + '"' + (end === z.idx ? ' selected' : '') + '>' + tzTwo(z.idx) + '・' + esc(z.name) + '</option>';
  });
  if (end > 63 && end !== 127) html += '<option value="' + end + '" selected>END・原值 ' + end + '</option>';
  return html;
}

function tzRenderChain() {
  var box = $('tz-chain');
  if (!box || !TZ.doc) return;
  var zones = tzZones(), root = TZ.doc.root;
  if (TZ.isNew || !tzZone(root)) { box.innerHTML = '<p class="small">實際連結　儲存前預覽配號</p>'; return; }
  var c = tzChain(zones, root);
  var html = '<p class="small"><strong>實際連結　' + c.nums.map(tzTwo).concat([c.end]).join(' → ') + '</strong></p>';
  if (c.free) html += '<p class="small bad">目前連結到 FREE，會不受此時段限制。</p>';
  if (c.broken) html += '<p class="small bad">連結未完成或循環，請檢查實際編號。</p>';
  html += c.nums.map(function (n) {
    var z = tzZone(n);
    return '<button type="button" class="tz-member" data-tz-open="' + n + '"><strong>' + tzTwo(n) + '</strong> ' + esc(z.name || '未命名') +
      ' · 等級 ' + z.level + ' · ' + (z.holiday_pass ? '假日可通行' : '假日不通行') + '<br><span class="small mut">' + esc(tzWeekText(z)) + '</span></button>';
  }).join('');
  box.innerHTML = html;
}

function tzStateText() {
  if (TZ.err) return '儲存未完成';
  if (TZ.busy) return '處理中…';
  if (TZ.staged) return '方案待套用';
  if (tzChanged()) return '未儲存變更';
  return '已儲存於電腦';
}

function tzRenderState() {
  if (!$('tz-save')) return;
  $('tz-state').textContent = tzStateText();
  $('tz-save').textContent = TZ.staged ? '儲存整套設定' : '儲存變更';
  $('tz-save').disabled = TZ.busy || (!TZ.staged && (!TZ.doc || (!tzChanged() && !TZ.isNew)));
}

var TZ_SAVE_BAR = '<div class="gr-foot"><span id="tz-state" class="small mut"></span><button class="btn" id="tz-save" type="button"></button></div>' +
  '<a class="small" href="#roveva/sync" data-go="roveva/sync">到「同步卡機」寫入卡機</a>';

function tzRenderStaged() {
  var s = TZ.staged;
  $('tz-editor').innerHTML = '<p><strong>整套設定草稿：</strong>' + esc(s.name) + '</p><div class="tz-staged">' +
    s.snapshot.zones.map(function (z) {
      return '<div class="tz-member"><strong>' + tzTwo(z.idx) + '</strong> ' + esc(z.name || '未命名') + '<br><span class="small mut">' + esc(tzWeekText(z)) + '</span></div>';
    }).join('') + '</div>' + TZ_SAVE_BAR;
}

function tzRenderEditor() {
  if (TZ.staged) { tzRenderStaged(); tzRenderState(); return; }
  if (!TZ.doc) {
    $('tz-editor').innerHTML = '<h2>不限制時段</h2><p class="small mut">00 · 系統保留：不受時段限制，只能檢視。</p>' + TZ_SAVE_BAR;
    tzRenderState();
    return;
  }
  var doc = TZ.doc, reach = tzReach(tzZones());
  var quick = TZ_ORDER.map(function (d) { return '<option value="' + d + '"' + (d === TZ.quickDay ? ' selected' : '') + '>' + tzDayName(d) + '</option>'; }).join('');
  $('tz-editor').innerHTML =
    '<div class="gr-head"><input id="tz-name" maxlength="40" placeholder="時段名稱" aria-label="時段名稱" value="' + esc(doc.name) + '">' +
    '<button class="btn ghost small" id="tz-people-btn" type="button">' + (TZ.isNew ? 0 : tzPeopleCount(reach, doc.root)) + ' 人使用</button></div>' +
    '<div class="gr-tools"' + (TZ.isNew ? ' hidden' : '') + '><button class="btn ghost small" id="tz-copy" type="button">複製單筆</button>' +
    '<button class="btn ghost small" id="tz-copy-full" type="button">複製完整連結</button>' +
    '<button class="btn ghost small danger" id="tz-delete" type="button">刪除／指定替代</button></div>' +
    '<p class="tz-line">主編號 <strong id="tz-root-label">' + tzTwo(doc.root) + '</strong>' +
    '<label><input type="checkbox" id="tz-holiday"' + (doc.holiday_pass ? ' checked' : '') + '> 假日可通行</label></p>' +
    '<h3>每週通行時間</h3><p class="small mut">可新增多段；跨夜請勾「次日」</p>' +
    '<div id="tz-week">' + TZ_ORDER.map(tzDayRow).join('') + '</div>' +
    '<div class="tz-line small">快速套用 <select id="tz-quick-day" aria-label="快速套用的來源">' + quick + '</select>' +
    '<button class="btn ghost small" type="button" data-tz-quick="week">到週一至五</button>' +
    '<button class="btn ghost small" type="button" data-tz-quick="all">到每天</button></div>' +
    '<div id="tz-chain"></div>' +
    '<details class="tz-adv"><summary>進階設定</summary><div class="tz-line">' +
    '<label>主編號 <input id="tz-root" type="number" min="1" max="63" value="' + doc.root + '"' + (TZ.isNew ? '' : ' disabled') + '></label>' +
    '<label>時段等級 <input id="tz-level" type="number" min="0" max="63" value="' + doc.level + '"></label>' +
    '<label>連結結尾 <select id="tz-end">' + tzEndOptions() + '</select></label></div></details>' + TZ_SAVE_BAR;
  tzRenderChain();
  tzRenderState();
}

// Rows and the list follow every keystroke; the editor is redrawn only when its shape changes.
function tzTouched() {
  TZ.err = false;
  tzRenderList();
  tzRenderState();
}

// ---- editing ----

function tzAddPeriod(d) {
  var day = TZ.week[d], last = day[day.length - 1], end = last ? tzMinutes(last.e, true) : null;
  if (TZ.modes[d] !== 'time') { TZ.modes[d] = 'time'; day.length = 0; last = null; }
  if (!last || last.next || end === null) day.push({ s: '08:00', e: '18:00', next: false });
  else day.push({ s: tzTimeText(Math.min(end + 1, 1438)), e: tzTimeText(Math.min(end + 121, 1439)), next: false });
}

function tzSetMode(d, mode) {
  TZ.modes[d] = mode;
  TZ.week[d] = mode === 'time' ? [{ s: '08:00', e: '18:00', next: false }] : [];
}

async function tzQuick(scope) {
  var from = TZ.quickDay, targets = scope === 'week' ? [1, 2, 3, 4, 5] : [0, 1, 2, 3, 4, 5, 6];
  var same = function (d) { return TZ.modes[d] === TZ.modes[from] && JSON.stringify(TZ.week[d]) === JSON.stringify(TZ.week[from]); };
  if (targets.some(function (d) { return !same(d); }) &&
      !(await uiConfirm('將' + tzDayName(from) + '的時間覆蓋到' + (scope === 'week' ? '週一至五' : '每天') + '，確定套用？', { okText: '套用', danger: false }))) return;
  targets.forEach(function (d) {
    TZ.modes[d] = TZ.modes[from];
    TZ.week[d] = JSON.parse(JSON.stringify(TZ.week[from]));
  });
  tzRenderEditor();
  tzTouched();
}

function tzInView(e) { return e.target.closest && e.target.closest('section[data-view="roveva/times"]'); }

document.addEventListener('input', function (e) {
  if (!tzInView(e) || !TZ.doc) return;
  var t = e.target, at = (t.dataset.tzS || t.dataset.tzE || '').split(':');
  if (t.id === 'tz-name') TZ.doc.name = t.value.slice(0, 40);
  else if (t.dataset.tzS) TZ.week[at[0]][at[1]].s = t.value;
  else if (t.dataset.tzE) TZ.week[at[0]][at[1]].e = t.value;
  else return;
  tzTouched();
});

document.addEventListener('change', function (e) {
  if (!tzInView(e) || !TZ.doc) return;
  var t = e.target, d = t.dataset;
  if (d.tzNext) { var at = d.tzNext.split(':'); TZ.week[at[0]][at[1]].next = t.checked; tzTouched(); return; }
  if (d.tzS || d.tzE) {
    // A finished entry such as 0830 reads back as 08:30.
    var m = tzMinutes(t.value, !!d.tzE), p = (d.tzS || d.tzE).split(':');
    if (m !== null) TZ.week[p[0]][p[1]][d.tzS ? 's' : 'e'] = t.value = tzTimeText(m);
    return;
  }
  if (t.id === 'tz-holiday') TZ.doc.holiday_pass = t.checked;
  else if (t.id === 'tz-level') TZ.doc.level = Math.max(0, Math.min(63, Number(t.value) || 0));
  else if (t.id === 'tz-end') TZ.doc.end = Number(t.value);
  else if (t.id === 'tz-quick-day') { TZ.quickDay = Number(t.value); return; }
  else if (t.id === 'tz-root') return tzChangeRoot(t);
  else if (d.tzMode) { tzSetMode(Number(d.tzMode), t.value); tzRenderEditor(); }
  else return;
  tzTouched();
});

function tzChangeRoot(input) {
  var n = Number(input.value);
  if (!(n >= 1 && n <= 63) || tzFreeNumbers().indexOf(n) < 0) {
    setFeedback('tz-msg', '請選未占用的時段編號 1～63。', false);
    input.value = TZ.doc.root;
    return;
  }
  setFeedback('tz-msg', '');
  TZ.doc.root = n;
  TZ.sel = n;
  $('tz-root-label').textContent = tzTwo(n);
  tzTouched();
}
