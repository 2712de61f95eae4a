// The lift floors page (roveva/lifts): the cars as tabs, the working copy of one
// car (name, controller, boards, relay names) and every person's floors on it.
// Editing, renaming, importing and picking change the working copy only; saving,
// writing, reading back, export and delete live in 13b_lifts_io.js.
var LF = {
  data: null, sel: null, w: null, cur: null, picks: {}, lastPick: null, q: '', has: false, dept: '',
  clip: null, panel: null, ask: null, msg: '', diff: {}, busy: false, rename: false,
};
var LF_NATURAL = new Intl.Collator('zh-TW', { numeric: true });

function lfDevice(key) { return ((LF.data && LF.data.devices) || []).find(function (d) { return d.device_key === key; }) || null; }
function lfSeries() { var d = LF.w && lfDevice(LF.w.key); return d ? d.series : 'H'; }
function lfMaxBoards(series) { return (series || lfSeries()) === 'E' ? 4 : 2; }
function lfStation(key) { var m = /@(\d+)$/.exec(key || ''); return m ? Number(m[1]) : 0; }
function lfDefault(r) { return 'FL' + r; }
function lfPos(n) { return ('00' + n).slice(-3); }
function lfUsers() { return (LF.data && LF.data.users) || []; }
function lfUser(pos) { return lfUsers().find(function (u) { return u.user_no === pos; }) || null; }
function lfTotal() { return 16 * LF.w.boards; }
function lfRelays(pos) { return LF.w.sel[pos] || []; }
function lfSaved() { return JSON.parse(LF.w.saved); }
function lfText() { return JSON.stringify({ name: LF.w.name, key: LF.w.key, boards: LF.w.boards, labels: LF.w.labels, sel: LF.w.sel }); }
function lfDirty() { return !!LF.w && lfText() !== LF.w.saved; }
function lfSame(a, b) { return (a || []).join(',') === (b || []).join(','); }
function lfCar(id) { return ((LF.data && LF.data.cars) || []).find(function (c) { return c.id === id; }) || null; }
function lfCarOfDevice(key) { return ((LF.data && LF.data.cars) || []).find(function (c) { return c.device_key === key; }) || null; }
function lfNewCar() { return !LF.w || LF.w.id === null; }
function lfCanRide(pos) {
  var u = lfUser(pos);
  return lfNewCar() || !u || (u.cars || []).indexOf(LF.w.id) >= 0;
}
function lfWho(list) {
  if (list.length === 1) { var u = lfUser(list[0]); return lfPos(list[0]) + ' ' + ((u && u.name) || ''); }
  return '這 ' + list.length + ' 位';
}
function lfSetMsg(text, error) { LF.msg = (error ? '!' : '') + text; lfDrawMsg(); }

// Positions whose relays differ from the saved text.
function lfChanged() {
  var saved = lfSaved().sel, out = [];
  var all = Object.keys(saved).concat(Object.keys(LF.w.sel));
  all.forEach(function (k) { var n = Number(k); if (out.indexOf(n) < 0 && !lfSame(saved[k], LF.w.sel[k])) out.push(n); });
  return out.sort(function (a, b) { return a - b; });
}
function lfPicked() {
  return Object.keys(LF.picks).map(Number).filter(function (p) { return LF.picks[p] && lfUser(p); }).sort(function (a, b) { return a - b; });
}
function lfTargets() {
  var picked = lfPicked();
  if (picked.length) return picked;
  return LF.cur !== null && lfUser(LF.cur) ? [LF.cur] : [];
}
function lfSetRelays(pos, relays) {
  var list = relays.filter(function (r, i) { return relays.indexOf(r) === i; }).sort(function (a, b) { return a - b; });
  if (list.length) LF.w.sel[pos] = list; else delete LF.w.sel[pos];
}

// Loads the page data; false (with the message shown) when the answer is refused.
async function lfLoad() {
  if (!hasPermission('roveva')) return !!LF.data;
  var r = await getJson('/api/lifts');
  if (!r || !r.ok) { lfShowEmpty((r && r.msg) || '讀取失敗'); return false; }
  LF.data = r;
  PERX.lifts = null;  // the person page reloads the floors it offers
  if (AUTH && AUTH.hw) {
    var has = (r.cars || []).length > 0;
    if (!!AUTH.hw.lifts !== has) { AUTH.hw.lifts = has; renderNav(); }
  }
  return true;
}

async function openLifts() {
  var q = routeQuery();
  if (!(await lfLoad())) return;
  var users = lfUsers();
  if (q.get('u') && /^\d+$/.test(q.get('u'))) LF.cur = Number(q.get('u'));
  else if (LF.cur === null && users.length) LF.cur = users[0].user_no;
  var device = q.get('device');
  if (LF.w && LF.w.id !== null && lfDirty() && lfCar(LF.w.id)) lfDraw();
  else if (device && lfCarOfDevice(device)) lfOpenCar(lfCarOfDevice(device));
  else if (device && lfDevice(device)) lfOpenCar(null, device);
  else lfOpenCar(lfCar(LF.sel) || (LF.data.cars || [])[0] || undefined);
  lfScrollToCurrent();
}

function lfShowEmpty(text) {
  LF.w = null;
  $('lf-work').hidden = true;
  $('lf-empty').hidden = false;
  $('lf-empty').textContent = text;
  lfDrawTabs();
}

function lfUsedKeys(except) {
  return (LF.data.cars || []).filter(function (c) { return c.id !== except; }).map(function (c) { return c.device_key; });
}

function lfPickController(preferred) {
  var used = lfUsedKeys(null), devs = LF.data.devices || [];
  var free = devs.filter(function (d) { return used.indexOf(d.device_key) < 0; });
  if (preferred && free.some(function (d) { return d.device_key === preferred; })) return preferred;
  var h = free.find(function (d) { return d.series === 'H'; });
  return h ? h.device_key : (free[0] ? free[0].device_key : '');
}

// Opens a car (undefined: none exists; null: a new one).
function lfOpenCar(car, preferred) {
  if (car === undefined) {
    lfShowEmpty('還沒有電梯。按「新增電梯」，選一台 E 或 H 系列卡機。');
    return;
  }
  var cars = LF.data.cars || [];
  var w = {
    id: car ? car.id : null, name: car ? car.name : '電梯 ' + (cars.length + 1),
    key: car ? car.device_key : lfPickController(preferred), boards: car ? car.boards : 1, labels: {}, sel: {},
  };
  LF.w = w;
  LF.sel = w.id;
  for (var r = 1; r <= lfTotal(); r++) w.labels[r] = lfDefault(r);
  if (car) (car.floors || []).forEach(function (f) { if (f.relay && f.relay <= lfTotal()) w.labels[f.relay] = f.name; });
  var byName = lfRelayOfName();
  lfUsers().forEach(function (u) {
    var relays = String(u.floors || '').split(',').map(function (s) { return byName[s.trim()]; }).filter(Boolean);
    if (relays.length) lfSetRelays(u.user_no, relays);
  });
  w.saved = lfText();
  LF.panel = null; LF.ask = null; LF.msg = ''; LF.diff = {}; LF.rename = false;
  lfDraw();
}

// Name → relay through the labels; the higher relay wins a shared name.
function lfRelayOfName(labels, total) {
  var out = {};
  labels = labels || LF.w.labels;
  total = total || lfTotal();
  for (var r = 1; r <= total; r++) if (labels[r]) out[labels[r]] = r;
  return out;
}

// Fewer boards (or a controller that takes fewer) drops the relays above them.
function lfCutBoards(boards) {
  LF.w.boards = boards;
  var total = lfTotal();
  Object.keys(LF.w.labels).forEach(function (r) { if (Number(r) > total) delete LF.w.labels[r]; });
  for (var r = 1; r <= total; r++) if (!LF.w.labels[r]) LF.w.labels[r] = lfDefault(r);
  Object.keys(LF.w.sel).forEach(function (p) { lfSetRelays(p, LF.w.sel[p].filter(function (x) { return x <= total; })); });
}

function lfDraw() {
  if (!LF.w) return;
  $('lf-empty').hidden = true;
  $('lf-work').hidden = false;
  lfDrawTabs();
  $('lf-export').disabled = lfNewCar();
  $('lf-delete').disabled = lfNewCar();
  lfDrawSettings();
  lfDrawPanel();
  lfDrawList();
  lfDrawGrid();
  lfDrawFoot();
}

function lfDrawTabs() {
  var cars = (LF.data && LF.data.cars) || [];
  $('lf-tabs').innerHTML = cars.map(function (c) {
    var on = LF.w && LF.w.id === c.id;
    var wired = (c.floors || []).filter(function (f) { return f.relay; }).length;
    return '<button type="button" class="tab-btn' + (on ? ' active' : '') + '" role="tab" aria-selected="' + on + '" data-car="' + c.id + '">' +
      esc(c.name) + ' <span class="small mut">' + esc(c.series) + ' · ' + wired + ' 路</span></button>';
  }).join('') + '<button type="button" class="tab-btn' + (LF.w && LF.w.id === null ? ' active' : '') + '" role="tab" data-car="new">新增電梯</button>';
}

function lfDrawSettings() {
  var w = LF.w, devs = LF.data.devices || [], used = lfUsedKeys(w.id), series = lfSeries();
  var opts = devs.length ? (lfDevice(w.key) ? '' : '<option value="">（選一台卡機）</option>') + devs.map(function (d) {
    var taken = used.indexOf(d.device_key) >= 0;
    return '<option value="' + esc(d.device_key) + '"' + (d.device_key === w.key ? ' selected' : '') + (taken ? ' disabled' : '') + '>' +
      esc(d.name) + '（' + d.series + ' 系列，站號 ' + lfStation(d.device_key) + '）' + (taken ? ' 已用' : '') + '</option>';
  }).join('') : '<option value="">（沒有卡機，請先到門禁設定新增）</option>';
  var boards = '';
  for (var b = 1; b <= lfMaxBoards(series); b++) boards += '<option value="' + b + '"' + (b === w.boards ? ' selected' : '') + '>' + b + ' 片</option>';
  $('lf-settings').innerHTML = '<label>電梯名稱<input id="lf-name" maxlength="30" value="' + esc(w.name) + '"></label>' +
    '<label>電梯卡機<select id="lf-dev">' + opts + '</select></label>' +
    '<label>樓控板<select id="lf-boards">' + boards + '</select></label><span class="lf-total" id="lf-total">' + lfTotal() + ' 路</span>' +
    (series === 'E' && w.key ? '<span class="lf-tag warn">E 系列樓層寫入尚未驗證，只存電腦</span>' : '');
}

function lfDeptOptions() {
  var depts = LF.data.depts || [], ids = depts.map(function (d) { return d.id; });
  var s = scenarioName();
  var all = s === 'lodging' ? '全部樓層／房號' : s === 'community' ? '全部樓層／戶別' : '全部部門';
  var kids = function (parent) {
    return depts.filter(function (d) { return parent === 0 ? ids.indexOf(d.parent_id) < 0 : d.parent_id === parent; })
      .sort(function (a, b) { return (a.sort - b.sort) || LF_NATURAL.compare(a.name, b.name); });
  };
  var html = '<option value="">' + all + '</option>';
  var walk = function (d, depth) {
    html += '<option value="' + d.id + '"' + (String(d.id) === LF.dept ? ' selected' : '') + '>' + '　'.repeat(depth) + esc(d.name) + '</option>';
    kids(d.id).forEach(function (c) { walk(c, depth + 1); });
  };
  kids(0).forEach(function (d) { walk(d, 0); });
  return html + '<option value="0"' + (LF.dept === '0' ? ' selected' : '') + '>（未指派）</option>';
}
function lfDeptSet(id) {
  var out = [id], depts = LF.data.depts || [];
  depts.forEach(function (d) { if (d.parent_id === id && d.id !== id) out = out.concat(lfDeptSet(d.id)); });
  return out;
}

function lfShown() {
  var q = LF.q.trim().toLowerCase();
  var depts = LF.dept === '' ? null : lfDeptSet(Number(LF.dept));
  return lfUsers().filter(function (u) {
    if (q && !(String(u.user_no) === q || lfPos(u.user_no).indexOf(q) >= 0 || String(u.name || '').toLowerCase().indexOf(q) >= 0)) return false;
    if (depts && depts.indexOf(u.dept || 0) < 0) return false;
    return !LF.has || lfRelays(u.user_no).length > 0;
  });
}

function lfDrawList() {
  var hasDepts = (LF.data.depts || []).length > 0;
  $('lf-dept').hidden = !hasDepts;
  if (hasDepts) $('lf-dept').innerHTML = lfDeptOptions();
  var shown = lfShown(), saved = lfSaved().sel;
  $('lf-count').textContent = shown.length + ' 位';
  $('lf-list').innerHTML = shown.length ? shown.map(function (u) {
    var n = lfRelays(u.user_no).length, changed = !lfSame(saved[u.user_no], LF.w.sel[u.user_no]);
    return '<li class="lf-row' + (u.user_no === LF.cur ? ' active' : '') + (LF.picks[u.user_no] ? ' picked' : '') + '" data-pos="' + u.user_no + '">' +
      '<input type="checkbox" data-pick="' + u.user_no + '"' + (LF.picks[u.user_no] ? ' checked' : '') + ' aria-label="勾選 ' + lfPos(u.user_no) + '">' +
      '<span class="mono">' + lfPos(u.user_no) + '</span><span class="lf-name">' + esc(u.name || '待補姓名') + '</span>' +
      (lfCanRide(u.user_no) ? '' : '<span class="lf-warn" title="門組沒有這部電梯">⚠</span>') +
      (changed ? '<span class="lf-tag">未儲存</span>' : '') +
      '<span class="lf-n" title="' + (n ? '已選 ' + n + ' 層' : '沒有樓層') + '">' + (n || '—') + '</span></li>';
  }).join('') : '<li class="mut">' + (lfUsers().length ? '沒有符合的人員' : '還沒有人員，請先到「人員」新增。') + '</li>';
}

function lfScrollToCurrent() {
  var row = $('lf-list').querySelector('.lf-row.active');
  if (row) row.scrollIntoView({ block: 'nearest' });
}

function lfDrawHead() {
  var picked = lfPicked(), cur = LF.cur !== null ? lfUser(LF.cur) : null, html = '';
  if (picked.length) {
    html = '<div class="lf-head-row"><b>勾選的 ' + picked.length + ' 位</b><span class="mut small">點樓層＝全部加上，已全部有的再點＝全部拿掉</span>' +
      '<span class="lf-acts"><button type="button" class="btn small ghost" data-act="all">全選</button><button type="button" class="btn small ghost" data-act="none">清除</button>' +
      '<button type="button" class="btn small ghost" data-act="rename">' + (LF.rename ? '完成' : '改名稱') + '</button></span></div>';
  } else {
    var n = cur ? lfRelays(cur.user_no).length : 0;
    html = '<div class="lf-head-row">' + (cur ? '<b><span class="mono">' + lfPos(cur.user_no) + '</span> ' + esc(cur.name || '待補姓名') + '</b><span class="mut small">' +
      (n ? '已選 ' + n + ' 層' : '沒有樓層') + '</span>' : '<span class="mut">' + (lfUsers().length ? '在左邊點一位用戶，再點樓層' : '還沒有人員') + '</span>') +
      '<span class="lf-acts"><button type="button" class="btn small ghost" data-act="all"' + (cur ? '' : ' disabled') + '>全選</button>' +
      '<button type="button" class="btn small ghost" data-act="none"' + (cur ? '' : ' disabled') + '>清除</button>' +
      '<button type="button" class="btn small ghost" data-act="copy"' + (cur ? '' : ' disabled') + '>拷貝</button>' +
      '<button type="button" class="btn small ghost" data-act="paste"' + (cur && LF.clip ? '' : ' disabled') + '>貼上</button>' +
      '<button type="button" class="btn small ghost" data-act="rename">' + (LF.rename ? '完成' : '改名稱') + '</button></span></div>';
  }
  if (cur && !lfCanRide(cur.user_no)) {
    html += '<p class="lf-note warn">' + esc(cur.name || lfPos(cur.user_no)) + '的門組沒有這部電梯（或設成不可通行），勾了也搭不了。' +
      '<a href="#people/person?u=' + cur.user_no + '" data-go="people/person?u=' + cur.user_no + '">到人員頁改門組 ›</a></p>';
  }
  if (picked.length) {
    html += '<div class="lf-pickbar small">已勾選 ' + picked.length + ' 位<button type="button" class="btn small ghost" data-act="unpick">取消勾選</button>' +
      (cur ? '<button type="button" class="btn small ghost" data-act="spread">把 ' + lfPos(cur.user_no) + ' 的樓層套到勾選的人</button>' : '') + '</div>';
  }
  if (LF.rename) html += '<p class="mut small">改好名稱按「完成」，再按「儲存」。</p>';
  $('lf-head').innerHTML = html;
}

function lfDrawGrid() {
  lfDrawHead();
  var picked = lfPicked(), cur = LF.cur !== null && lfUser(LF.cur) ? LF.cur : null;
  var diff = (cur !== null && LF.diff[cur]) || [], html = '';
  for (var b = 1; b <= LF.w.boards; b++) {
    var first = 16 * (b - 1) + 1;
    html += '<div class="lf-board"><div class="lf-board-head small">第 ' + b + ' 片 <span class="mut">' + first + '～' + (first + 15) + ' 路</span></div><div class="lf-relays">';
    for (var r = first; r < first + 16; r++) {
      var label = LF.w.labels[r] || lfDefault(r);
      if (LF.rename) {
        html += '<label class="lf-relay"><span class="lf-num">' + r + '</span><input data-label="' + r + '" maxlength="10" value="' + esc(label) + '" aria-label="第 ' + r + ' 路名稱"></label>';
        continue;
      }
      var on = false, part = '';
      if (picked.length) {
        var have = picked.filter(function (p) { return lfRelays(p).indexOf(r) >= 0; }).length;
        on = have === picked.length;
        if (have && !on) part = have + '/' + picked.length;
      } else if (cur !== null) on = lfRelays(cur).indexOf(r) >= 0;
      html += '<button type="button" class="lf-relay' + (on ? ' on' : '') + (part ? ' part' : '') + (!picked.length && diff.indexOf(r) >= 0 ? ' diff' : '') +
        '" data-relay="' + r + '" aria-pressed="' + on + '"' + (!picked.length && cur === null ? ' disabled' : '') + '><span class="lf-num">' + r + '</span>' +
        '<span class="lf-label">' + esc(label) + '</span>' + (part ? '<span class="lf-part">' + part + '</span>' : '') + '</button>';
    }
    html += '</div></div>';
  }
  $('lf-grid').innerHTML = html;
}

function lfDrawFoot() {
  var changed = lfChanged(), dirty = lfDirty(), picked = lfPicked(), targets = lfTargets();
  var e = lfSeries() === 'E' && !!LF.w.key;
  $('lf-save').disabled = LF.busy;
  $('lf-dirty').hidden = !dirty;
  $('lf-dirty').textContent = '未儲存' + (changed.length ? ' ' + changed.length + ' 位' : '');
  var suffix = picked.length ? '勾選 ' + picked.length + ' 位' : '這位';
  var off = lfNewCar() || e || LF.busy || !targets.length;
  [['lf-write', '寫入'], ['lf-read', '讀回']].forEach(function (b) {
    $(b[0]).textContent = b[1] + suffix;
    $(b[0]).disabled = off;
    $(b[0]).title = e ? 'E 系列樓層寫入尚未驗證' : '';
  });
  lfDrawAsk();
  lfDrawMsg();
}

function lfDrawMsg() {
  var el = $('lf-msg'), m = LF.msg;
  el.classList.toggle('bad', m.charAt(0) === '!');
  el.classList.toggle('mut', !m);
  el.textContent = m ? m.replace(/^!/, '') : '點樓層就勾；按「儲存」後會問要不要寫入改過的人。';
}

function lfDrawAsk() {
  var a = LF.ask;
  $('lf-ask').hidden = !a;
  if (!a) return;
  var who = lfWho(a), dev = lfDevice(LF.w.key);
  $('lf-ask').innerHTML = '<p>已儲存。要把' + esc(a.length === 1 ? ' ' + who + ' ' : who) + '寫入卡機「' + esc(dev ? dev.name : LF.w.key) + '」嗎？</p>' +
    '<button type="button" class="btn" data-ask="yes">寫入</button> <button type="button" class="btn ghost" data-ask="no">先不要</button>';
}

function lfRedraw() { lfDrawList(); lfDrawGrid(); lfDrawFoot(); }

// A relay button: the current user's toggle, or all picked users at once.
function lfToggleRelay(r) {
  var picked = lfPicked();
  if (!picked.length) {
    if (LF.cur === null || !lfUser(LF.cur)) return;
    var mine = lfRelays(LF.cur);
    lfSetRelays(LF.cur, mine.indexOf(r) >= 0 ? mine.filter(function (x) { return x !== r; }) : mine.concat([r]));
    return lfRedraw();
  }
  var all = picked.every(function (p) { return lfRelays(p).indexOf(r) >= 0; });
  picked.forEach(function (p) {
    var list = lfRelays(p);
    lfSetRelays(p, all ? list.filter(function (x) { return x !== r; }) : list.concat([r]));
  });
  LF.msg = LF.w.labels[r] + '：勾選的 ' + picked.length + ' 位已' + (all ? '拿掉' : '加上') + '，按「儲存」才存。';
  lfRedraw();
}

function lfEveryRelay() { var out = []; for (var r = 1; r <= lfTotal(); r++) out.push(r); return out; }

function lfAct(act) {
  var picked = lfPicked(), who = picked.length ? picked : (LF.cur !== null && lfUser(LF.cur) ? [LF.cur] : []);
  if (act === 'all' || act === 'none') {
    who.forEach(function (p) { lfSetRelays(p, act === 'all' ? lfEveryRelay() : []); });
    if (picked.length) LF.msg = '勾選的 ' + picked.length + ' 位' + (act === 'all' ? '全部樓層都勾了' : '樓層已清除') + '，按「儲存」才存。';
  } else if (act === 'copy' && LF.cur !== null) {
    var mine = lfRelays(LF.cur).slice();
    LF.clip = { relays: mine, label: lfPos(LF.cur) + ' 的 ' + mine.length + ' 層' };
    LF.msg = '已拷貝 ' + LF.clip.label + '，換到別的用戶按「貼上」。';
  } else if (act === 'paste' && LF.clip && LF.cur !== null) {
    var total = lfTotal();
    lfSetRelays(LF.cur, LF.clip.relays.filter(function (r) { return r <= total; }));
    LF.msg = '已貼上 ' + LF.clip.label + '，按「儲存」才存。';
  } else if (act === 'spread' && LF.cur !== null) {
    var src = lfRelays(LF.cur), n = 0;
    picked.forEach(function (p) { if (p !== LF.cur && !lfSame(lfRelays(p), src)) { lfSetRelays(p, src.slice()); n++; } });
    LF.msg = n ? '已把 ' + lfPos(LF.cur) + ' 的樓層套到 ' + n + ' 位，按「儲存」才存。' : '勾選的人樓層已經相同。';
  } else if (act === 'unpick') {
    LF.picks = {};
  } else if (act === 'rename') {
    if (LF.rename) lfTrimLabels();
    LF.rename = !LF.rename;
  }
  lfRedraw();
}

function lfTrimLabels() {
  for (var r = 1; r <= lfTotal(); r++) LF.w.labels[r] = String(LF.w.labels[r] || '').trim() || lfDefault(r);
}

// A run of shown rows from the last picked (or current) one, all set to `on`.
function lfPickRun(pos, on, from) {
  var shown = lfShown().map(function (u) { return u.user_no; });
  var a = shown.indexOf(from), b = shown.indexOf(pos);
  if (a < 0) a = b;
  for (var i = Math.min(a, b); i <= Math.max(a, b); i++) LF.picks[shown[i]] = on;
}

function lfRowClick(e) {
  var box = e.target.closest('[data-pick]');
  var row = e.target.closest('.lf-row');
  if (!row) return;
  var pos = Number(row.dataset.pos);
  if (box) {
    var on = box.checked;
    if (e.shiftKey && LF.lastPick !== null) lfPickRun(pos, on, LF.lastPick); else LF.picks[pos] = on;
    LF.lastPick = pos;
  } else if (e.shiftKey) {
    lfPickRun(pos, true, LF.lastPick !== null ? LF.lastPick : LF.cur);
    LF.lastPick = pos;
  } else if (e.ctrlKey || e.metaKey) {
    LF.picks[pos] = !LF.picks[pos];
    LF.lastPick = pos;
  } else {
    LF.cur = pos;
  }
  lfRedraw();
}

function lfSearchKey(e) {
  var shown = lfShown().map(function (u) { return u.user_no; });
  if (!shown.length) return;
  var i = shown.indexOf(LF.cur);
  if (e.key === 'ArrowDown') LF.cur = shown[Math.min(shown.length - 1, i + 1)];
  else if (e.key === 'ArrowUp') LF.cur = shown[Math.max(0, i < 0 ? 0 : i - 1)];
  else if (e.key === 'Enter') LF.cur = shown[0];
  else return;
  e.preventDefault();
  lfRedraw();
  lfScrollToCurrent();
}

function lfTabClick(e) {
  var tab = e.target.closest('[data-car]');
  if (!tab || LF.busy) return;
  if (lfDirty() && !confirm('電梯設定有未儲存的變更，要放棄嗎？')) return;
  if (tab.dataset.car === 'new') lfOpenCar(null);
  else lfOpenCar(lfCar(Number(tab.dataset.car)));
}

function lfSettingsChange(e) {
  if (e.target.id === 'lf-dev') {
    LF.w.key = e.target.value;
    if (LF.w.boards > lfMaxBoards()) lfCutBoards(lfMaxBoards());
  } else if (e.target.id === 'lf-boards') {
    lfCutBoards(Number(e.target.value));
  } else return;
  lfDrawSettings();
  lfRedraw();
}

(function initLifts() {
  $('lf-tabs').addEventListener('click', lfTabClick);
  $('lf-settings').addEventListener('change', lfSettingsChange);
  $('lf-settings').addEventListener('input', function (e) { if (e.target.id === 'lf-name') { LF.w.name = e.target.value; lfDrawFoot(); } });
  $('lf-list').addEventListener('click', lfRowClick);
  $('lf-q').addEventListener('input', function () { LF.q = $('lf-q').value; lfDrawList(); });
  $('lf-q').addEventListener('keydown', lfSearchKey);
  $('lf-dept').addEventListener('change', function () { LF.dept = $('lf-dept').value; lfDrawList(); });
  $('lf-has').addEventListener('change', function () { LF.has = $('lf-has').checked; lfDrawList(); });
  $('lf-all').addEventListener('click', function () {
    var shown = lfShown(), on = !shown.every(function (u) { return LF.picks[u.user_no]; });
    shown.forEach(function (u) { LF.picks[u.user_no] = on; });
    lfRedraw();
  });
  $('lf-head').addEventListener('click', function (e) { var b = e.target.closest('[data-act]'); if (b) lfAct(b.dataset.act); });
  $('lf-grid').addEventListener('click', function (e) { var b = e.target.closest('[data-relay]'); if (b && !b.disabled) lfToggleRelay(Number(b.dataset.relay)); });
  $('lf-grid').addEventListener('input', function (e) { if (e.target.dataset.label) LF.w.labels[e.target.dataset.label] = e.target.value; });
  $('lf-grid').addEventListener('change', function (e) {
    var r = e.target.dataset.label;
    if (r && !e.target.value.trim()) { e.target.value = lfDefault(r); LF.w.labels[r] = e.target.value; }
    if (r) lfDrawFoot();
  });
  $('lf-grid').addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' || !e.target.dataset.label) return;
    e.preventDefault();
    var next = $('lf-grid').querySelector('[data-label="' + (Number(e.target.dataset.label) + 1) + '"]');
    if (next) { next.focus(); next.select(); }
  });
})();

// The devices drawer's way here: "電梯樓層" for a controller that serves a car.
async function lfDrawerEntry(d) {
  var el = $('cd-dr-lift');
  el.hidden = true;
  if (!d || d.retired_at || !hasPermission('roveva')) return;
  var r = null;
  try { r = await getJson('/api/lifts'); } catch (e) { return; }
  if (!r || !r.ok || CD.drawer !== d.key) return;
  var target = 'roveva/lifts?device=' + encodeURIComponent(d.key);
  el.textContent = (r.cars || []).some(function (c) { return c.device_key === d.key; }) ? '電梯樓層' : '設為電梯卡機';
  el.href = '#' + target;
  el.dataset.go = target;
  el.hidden = false;
}

OPENERS['roveva/lifts'] = openLifts;
