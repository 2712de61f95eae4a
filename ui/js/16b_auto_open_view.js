// The auto-open screen (roveva/auto): a door list, the editor of the chosen
// door's slots and switches, the preview of the steps, one write per step with
// a fresh read in between, and copying one door's table to others.
var AO = { devices: [], key: '', table: null, slots: [], flags: [], open: -1, reads: 0, writing: false, summaries: {}, bound: false };
var AO_CHART_DAYS = [[2, '週一'], [3, '週二'], [4, '週三'], [5, '週四'], [6, '週五'], [7, '週六'], [1, '週日'], [0, '假日']];
var AO_EDIT_DAYS = [[2, '一'], [3, '二'], [4, '三'], [5, '四'], [6, '五'], [7, '六'], [1, '日'], [0, '假日']];
var AO_NO_ANSWER = '未取得寫入結果，已停止；不會自動重送，請核對重新讀回的內容。';

function aoDevice(key) { return AO.devices.filter(function (d) { return d.key === key; })[0] || null; }
function aoLabel(d) { return d.door_name || d.name || d.key; }
function aoCompiled() { return aoCompile(AO.slots); }
function aoPending() {
  var c = aoCompiled();
  return c.error ? null : aoSteps(AO.table.rows, c.rows, AO.table.flags, AO.flags);
}
function aoDirty() {
  if (!AO.table) return false;
  var steps = aoPending();
  return !steps || steps.length > 0;
}
function aoLocked() {
  var t = AO.table;
  return !!t && !t.single_port_supported && t.rows.some(function (r) { return aoUsed(r) && r.ports !== 3; });
}

function aoDrawDoors() {
  $('ao-doors').innerHTML = AO.devices.length ? AO.devices.map(function (d) {
    var h = d.model === 'H';
    var tail = h ? 'H 系列，此型號尚未支援' : AO.summaries[d.key] || '點一下讀取';
    return '<button class="ao-door' + (d.key === AO.key ? ' active' : '') + '" type="button" data-door="' + esc(d.key) + '"' + (h ? ' disabled' : '') +
      '><span class="ao-lamp idle"></span><b>' + esc(aoLabel(d)) + '</b><div class="mut small">' + esc('站號 ' + d.node + ' · ' + tail) + '</div></button>';
  }).join('') : '<div class="mut">尚未設定卡機。</div>';
}

function aoPanelHtml(door) {
  var name = door[0], at = door[1], f = AO.flags;
  var radio = function (value, label, hint) {
    return '<label class="pm-check" title="' + hint + '"><input type="radio" name="ao-mode-' + at + '" data-mode="' + at + '" value="' + value + '"' +
      ((f[at + 1] ? '1' : '0') === value ? ' checked' : '') + '> ' + label + '</label>';
  };
  return '<div class="pm-sec"><b>' + name + '</b><label class="pm-check"><input type="checkbox" data-flag="' + at + '"' + (f[at] ? ' checked' : '') +
    '> 自動開門 ' + (f[at] ? '開' : '關') + '</label><div>' + radio('1', '時間到就開門', '時段一開始，門就保持開著') +
    radio('0', '刷卡後才開門', '時段內第一次有效刷卡後，門才保持開著') + '</div><details><summary>進階</summary><label class="pm-check"><input type="checkbox" data-flag="' +
    (at + 2) + '"' + (f[at + 2] ? ' checked' : '') + '> 時段 62 內自動解除警戒</label></details></div>';
}

function aoChartHtml(compiled) {
  var rows = compiled.rows || AO.table.rows;
  return AO_CHART_DAYS.map(function (d) {
    var bars = rows.map(function (r, i) {
      if (!aoUsed(r) || !(r.days & (1 << d[0]))) return '';
      var on = (r.ports & 1 && AO.flags[0]) || (r.ports & 2 && AO.flags[3]);
      var slot = compiled.owner ? compiled.owner[i] : -1;
      return '<button type="button" class="ao-bar ' + (on ? 'p' + r.ports : 'off') + '" data-slot="' + slot + '" title="' + aoTime(r.start) + '～' + aoTime(r.stop) +
        '" style="left:' + (r.start / 14.4) + '%;width:' + ((r.stop - r.start + 1) / 14.4) + '%"></button>';
    }).join('');
    return '<div class="ao-line"><span>' + d[1] + '</span><div class="ao-track">' + bars + '</div></div>';
  }).join('');
}

function aoSlotEditHtml(s, i) {
  var days = AO_EDIT_DAYS.map(function (d) {
    return '<button type="button" class="btn ghost small ao-day' + (s.days & (1 << d[0]) ? ' on' : '') + '" data-day="' + d[0] + '">' + d[1] + '</button>';
  }).join('');
  var quick = [['平日', 124], ['每天', 254], ['週末', 130]].map(function (q) {
    return '<button type="button" class="btn ghost small" data-quick="' + q[1] + '">' + q[0] + '</button>';
  }).join('');
  var choices = AO.table.single_port_supported ? [3, 1, 2] : [3].concat(s.ports !== 3 ? [s.ports] : []);
  var ports = '<select data-f="ports">' + choices.map(function (p) {
    return '<option value="' + p + '"' + (p === s.ports ? ' selected' : '') + '>' + AO_PORTS[p] + '</option>';
  }).join('') + '</select>';
  var time = function (f, m) { return '<input type="time" data-f="' + f + '" value="' + (m === null || isNaN(m) ? '' : aoTime(m)) + '">'; };
  return '<div class="ao-slot-edit" data-edit="' + i + '">' + days + quick + time('start', s.start) + '～' + time('stop', s.stop) + ports +
    '<button type="button" class="btn ghost small" data-remove="' + i + '">刪除</button><div class="mut small">結束早於開始＝跨夜，寫入時自動拆成兩組</div></div>';
}

function aoSlotsHtml(compiled) {
  if (!AO.slots.length) return '<div class="mut small">沒有時段</div>';
  return AO.slots.map(function (s, i) {
    var err = compiled.error && compiled.slot === i ? compiled.error : '';
    var night = s.stop < s.start && s.stop !== 0;
    return '<div class="ao-slot' + (AO.open === i ? ' open' : '') + '" data-slot="' + i + '"><div data-pick="' + i + '">' +
      esc(aoDaysText(s.days) + '　' + (err === '請輸入開始與結束時間' ? '' : aoSlotTimes(s)) + (night ? '　跨夜 · 佔 2 組' : '') + '　' + AO_PORTS[s.ports]) +
      (err ? ' <span class="bad-text">' + esc(err) + '</span>' : '') + '</div>' + (AO.open === i ? aoSlotEditHtml(s, i) : '') + '</div>';
  }).join('');
}

function aoDrawEditor() {
  var has = !!AO.table;
  $('ao-empty').hidden = has || !!AO.key;
  $('ao-edit').hidden = !has;
  if (!has) return;
  var d = aoDevice(AO.key), compiled = aoCompiled(), steps = aoPending(), locked = aoLocked();
  $('ao-title').textContent = d ? aoLabel(d) : AO.key;
  $('ao-note').textContent = locked ? '這台卡機型別只支援「兩門」，但卡機裡已有單門時段，暫不開放寫入。'
    : AO.table.single_port_supported ? '' : '這台卡機型別只支援兩門一起開。';
  $('ao-panels').innerHTML = AO_DOORS.map(aoPanelHtml).join('');
  $('ao-chart').innerHTML = aoChartHtml(compiled);
  $('ao-count').textContent = '已用 ' + (compiled.rows || AO.table.rows).filter(aoUsed).length + '／16 組';
  $('ao-slots').innerHTML = aoSlotsHtml(compiled);
  $('ao-state').textContent = compiled.error ? compiled.error : steps.length ? '未寫入 ' + steps.length + ' 項變更' : '和卡機一致';
  $('ao-write').disabled = AO.writing || locked || !steps || !steps.length;
  $('ao-revert').disabled = AO.writing;
  $('ao-copy').disabled = AO.writing || !steps || steps.length > 0;
  $('ao-reload').disabled = AO.writing;
  $('ao-edit').classList.toggle('busy', AO.writing);
}

function aoDraw() {
  aoDrawDoors();
  aoDrawEditor();
}

async function aoFetch(key) {
  try {
    var r = await getJson('/api/params/auto-open?device=' + encodeURIComponent(key));
    return r && r.ok ? { table: r } : { error: (r && r.msg) || '讀取失敗，請重新讀取。' };
  } catch (e) {
    return { error: '讀取失敗，請重新讀取。' };
  }
}

// Reads the chosen door; an answer for a door or read no longer current is dropped.
async function aoRead() {
  var key = AO.key, n = ++AO.reads;
  setFeedback('ao-msg', '讀取卡機中…', true);
  var got = await aoFetch(key);
  if (key !== AO.key || n !== AO.reads) return null;
  if (got.error) {
    setFeedback('ao-msg', got.error, false);
    return got;
  }
  AO.table = got.table;
  AO.slots = aoSlotsOf(got.table.rows);
  AO.flags = got.table.flags.slice();
  AO.open = -1;
  AO.summaries[key] = aoSummary(got.table);
  setFeedback('ao-msg', '');
  aoDraw();
  return got;
}

async function aoChoose(key) {
  if (AO.writing || key === AO.key) return;
  if (aoDirty() && !confirm('有還沒寫入卡機的變更，要放棄嗎？')) return;
  AO.key = key;
  AO.table = null;
  aoDraw();
  await aoRead();
}

async function loadAutoOpen() {
  if (!AO.bound) {
    aoBind();
    AO.bound = true;
  }
  try {
    var r = await getJson('/api/devices');
    AO.devices = ((r && r.devices) || []).filter(function (d) { return !d.retired_at && (d.model === 'E' || d.model === 'H'); })
      .sort(function (a, b) { return a.node - b.node; });
  } catch (e) {
    AO.devices = [];
  }
  aoDraw();
  var e = AO.devices.filter(function (d) { return d.model === 'E'; });
  if (e.length === 1 && !AO.key) aoChoose(e[0].key);
}

OPENERS['roveva/auto'] = loadAutoOpen;
