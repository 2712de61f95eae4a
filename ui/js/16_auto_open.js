// The auto-open table as the editor sees it: the controller's 16 rows joined into
// slots (an overnight slot takes two rows), compiled back into rows, and the
// steps that turn the controller's rows and switches into the edited ones.
var AO_PORTS = ['停用', '主門', 'WG 門', '兩門'];
var AO_DAY_NAMES = [[2, '一'], [3, '二'], [4, '三'], [5, '四'], [6, '五'], [7, '六'], [1, '日']];
var AO_DOORS = [['主門', 0], ['WG 門', 3]];

function aoUsed(r) { return !!r && r.ports > 0 && r.days > 0 && r.start < r.stop && r.stop < 1440; }
function aoSame(a, b) { return a.start === b.start && a.stop === b.stop && a.ports === b.ports && a.days === b.days; }

// Sunday → Monday … Saturday → Sunday; the holiday bit is dropped.
function aoNextDays(days) {
  return ((days << 1) & 0xFC) | (days & 0x80 ? 0x02 : 0);
}

function aoTime(m) { return twPad(Math.floor(m / 60)) + ':' + twPad(m % 60); }

function aoDaysText(days) {
  var week = days & 0xFE, text;
  if (week === 0xFE) text = '每天';
  else if (week === 0x7C) text = '平日';
  else if (week === 0x82) text = '週末';
  else text = AO_DAY_NAMES.filter(function (d) { return week & (1 << d[0]); }).map(function (d) { return d[1]; }).join('、');
  if (!(days & 1)) return text || '未選星期';
  return text ? text + '＋假日' : '假日';
}

function aoSlotTimes(s) {
  var stop = s.stop === 0 && s.start > 0 ? '24:00' : aoTime(s.stop);
  return aoTime(s.start) + '～' + (s.stop < s.start && s.stop !== 0 ? '隔天 ' : '') + stop;
}

function aoSlotsOf(rows) {
  var joined = {}, slots = [];
  rows.forEach(function (r, i) {
    if (!aoUsed(r) || joined[i]) return;
    if (r.stop === 1439 && r.start > 0) {
      var j = rows.findIndex(function (o, k) {
        return k !== i && !joined[k] && aoUsed(o) && o.start === 0 && o.stop < r.start && o.ports === r.ports && o.days === aoNextDays(r.days);
      });
      if (j >= 0) {
        joined[i] = joined[j] = true;
        return slots.push({ start: r.start, stop: rows[j].stop, ports: r.ports, days: r.days, rows: [i, j] });
      }
    }
    joined[i] = true;
    slots.push({ start: r.start, stop: r.stop, ports: r.ports, days: r.days, rows: [i] });
  });
  return slots;
}

function aoSlotError(s) {
  if (s.start === null || s.stop === null || isNaN(s.start) || isNaN(s.stop)) return '請輸入開始與結束時間';
  if (s.start === s.stop) return '開始和結束不能相同';
  if (!s.days) return '請選星期';
  return '';
}

// The parts of one slot as rows: one row, or two for an overnight slot.
function aoParts(s) {
  if (s.stop > s.start) return [{ start: s.start, stop: s.stop, days: s.days }];
  if (s.stop === 0) return [{ start: s.start, stop: 1439, days: s.days }];
  return [{ start: s.start, stop: 1439, days: s.days }, { start: 0, stop: s.stop, days: aoNextDays(s.days) }]
    .filter(function (p) { return p.start < p.stop && p.days; });
}

// Gives { rows, owner } (16 rows, unused ones empty; owner[row] = slot index) or
// { error, slot }.
function aoCompile(slots) {
  var rows = [], taken = {}, owner = {};
  for (var i = 0; i < 16; i++) rows.push({ start: 0, stop: 0, ports: 0, days: 0 });
  slots.forEach(function (s) { (s.rows || []).forEach(function (r) { taken[r] = true; }); });
  for (var n = 0; n < slots.length; n++) {
    var s = slots[n], err = aoSlotError(s);
    if (err) return { error: err, slot: n };
    var parts = aoParts(s);
    if (!parts.length) return { error: '時間太短', slot: n };
    var own = (s.rows || []).slice();
    for (var p = 0; p < parts.length; p++) {
      var at = own.length ? own.shift() : rows.findIndex(function (r, k) { return !taken[k]; });
      if (at < 0 || at === undefined) return { error: '卡機最多 16 組，放不下', slot: n };
      taken[at] = true;
      owner[at] = n;
      rows[at] = { start: parts[p].start, stop: parts[p].stop, ports: s.ports, days: parts[p].days };
    }
  }
  return { rows: rows, owner: owner };
}

function aoFlagsText(before, after) {
  var out = [];
  AO_DOORS.forEach(function (d) {
    var name = d[0], at = d[1];
    if (before[at] !== after[at]) out.push(name + '自動開門：' + (after[at] ? '開' : '關'));
    if (before[at + 1] !== after[at + 1]) out.push(name + '：' + (after[at + 1] ? '時間到就開門' : '刷卡後才開門'));
    if (before[at + 2] !== after[at + 2]) out.push(name + '時段 62 解除警戒：' + (after[at + 2] ? '開' : '關'));
  });
  return out.join('、');
}

// The write steps from the controller's rows and switches to the wanted ones.
function aoSteps(oldRows, newRows, oldFlags, newFlags) {
  var steps = [];
  for (var i = 0; i < 16; i++) {
    var a = oldRows[i], b = newRows[i];
    if ((!aoUsed(a) && !aoUsed(b)) || (aoUsed(a) && aoUsed(b) && aoSame(a, b))) continue;
    if (aoUsed(b))
      steps.push({ kind: 'row', row: i, value: b, text: '第 ' + (i + 1) + ' 組：' + aoDaysText(b.days) + '　' + aoTime(b.start) + '～' +
        aoTime(b.stop) + '　' + AO_PORTS[b.ports] });
    else
      steps.push({ kind: 'row', row: i, value: { start: a.start, stop: a.stop, ports: 0, days: 0 },
        text: '第 ' + (i + 1) + ' 組：刪除（原本 ' + aoDaysText(a.days) + ' ' + aoTime(a.start) + '～' + aoTime(a.stop) + '）' });
  }
  var text = aoFlagsText(oldFlags, newFlags);
  if (!text) return steps;
  var flags = { kind: 'flags', flags: newFlags.slice(), text: text };
  var turnsOff = (oldFlags[0] && !newFlags[0]) || (oldFlags[3] && !newFlags[3]);
  return turnsOff ? [flags].concat(steps) : steps.concat([flags]);
}

function aoSummary(table) {
  if (!table.flags[0] && !table.flags[3]) return '自動開門沒開';
  var slots = aoSlotsOf(table.rows);
  if (!slots.length) return '已開，還沒有時段';
  return aoDaysText(slots[0].days) + ' ' + aoSlotTimes(slots[0]) + (slots.length > 1 ? ' 等 ' + slots.length + ' 段' : '');
}
