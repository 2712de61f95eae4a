// The rooms page (rooms/list): the power savers of a lodging or community site as
// room cards by floor, kept live by a long poll; accounts with the access right
// rename floors and rooms and reorder them.
var RMS = { data: null, filter: 'all', q: '', seq: null, timer: 0, live: false, editing: false, held: null,
  floors: [], order: [], drafts: {}, single: '' };
var RMS_NONE = '未分樓層';
var RMS_COLLATOR = new Intl.Collator('zh-TW', { numeric: true });
var RMS_FILTERS = [['all', '全部'], ['occupied', '用電中'], ['vacant', '斷電'], ['none', '尚無紀錄'], ['offline', '離線']];

function rmsMayEdit() { return hasPermission('roveva') && !(AUTH && AUTH.role === 'viewer'); }
function rmsRoom(key) { return (RMS.data.rooms || []).find(function (r) { return r.key === key; }); }
function rmsFloorOf(r) { return RMS.drafts[r.key] ? RMS.drafts[r.key].floor || RMS_NONE : r.floor; }
function rmsMatches(r) {
  if (RMS.filter === 'offline' ? !r.offline : RMS.filter !== 'all' && r.state !== RMS.filter) return false;
  if (!RMS.q) return true;
  var q = RMS.q.toLowerCase();
  return [r.room, r.name, r.door_name, r.floor, r.person].some(function (t) { return String(t || '').toLowerCase().indexOf(q) >= 0; });
}
function rmsCanDrag() { return RMS.editing && RMS.filter === 'all' && !RMS.q; }

// The layout being shown: saved floors first, then floors met in the rooms, "未分樓層" last.
function rmsTakeLayout() {
  var floors = (RMS.data.floors || []).slice();
  (RMS.data.rooms || []).forEach(function (r) { if (floors.indexOf(r.floor) < 0) floors.push(r.floor); });
  RMS.floors = floors.filter(function (f) { return f !== RMS_NONE; });
  RMS.order = (RMS.data.rooms || []).map(function (r) { return r.key; });
}
function rmsFloorList() {
  var list = RMS.floors.slice();
  if ((RMS.data.rooms || []).some(function (r) { return rmsFloorOf(r) === RMS_NONE; })) list.push(RMS_NONE);
  return list;
}

function rmsStateText(r) {
  if (r.state === 'occupied') return '［用電中］';
  if (r.state === 'vacant') return '［斷電］';
  return '尚無紀錄';
}
function rmsTimeText(r) {
  if (r.state === 'occupied' && r.since) return r.since + ' 起';
  if (r.state === 'vacant' && r.since) return r.since + ' 拔卡';
  return r.last_received_at ? localTimestamp(r.last_received_at) : '';
}
function rmsCard(r) {
  var edit = RMS.editing || RMS.single === r.key, d = RMS.drafts[r.key] || { floor: r.floor === RMS_NONE ? '' : r.floor, room: r.room };
  var head = edit
    ? '<label>樓層<input data-floor="' + esc(r.key) + '" maxlength="60" value="' + esc(d.floor) + '"></label><label>房號<input data-room="' + esc(r.key) +
      '" maxlength="60" value="' + esc(d.room) + '"></label>' + (RMS.single === r.key ? '<span class="mem-actions"><button type="button" class="btn small" data-single-save="' +
      esc(r.key) + '">儲存</button><button type="button" class="btn small ghost" data-single-cancel>取消</button></span>' : '')
    : '<strong class="rms-no">' + esc(r.room) + '</strong>' + (r.offline ? '<span class="ev-badge bad">離線</span>' : '');
  var moves = rmsCanDrag() ? '<span class="rms-moves"><button type="button" class="btn small ghost" data-room-move="-1" aria-label="上移">↑</button>' +
    '<button type="button" class="btn small ghost" data-room-move="1" aria-label="下移">↓</button></span>' : '';
  var pencil = !RMS.editing && !RMS.single && rmsMayEdit() ? '<button type="button" class="btn small ghost rms-pencil" data-single="' + esc(r.key) + '" aria-label="修改 ' + esc(r.room) + '">✎</button>' : '';
  var open = !edit && (hasPermission('people') || hasPermission('roveva'));
  return '<div class="rms-card ' + esc(r.state) + (r.offline ? ' offline' : '') + '" data-key="' + esc(r.key) + '"' + (rmsCanDrag() ? ' draggable="true"' : '') +
    (open ? ' tabindex="0" role="link"' : '') + '>' + '<div class="rms-top">' + head + pencil + '</div>' +
    (edit ? '' : '<div class="rms-state">' + rmsStateText(r) + '</div>' +
      (r.state === 'occupied' ? '<div>' + (r.person ? esc(r.person) : '<span class="mut">未綁定姓名</span>') + '</div>' : '') +
      '<div class="small mut">' + esc(rmsTimeText(r)) + '</div>') + moves + '</div>';
}
function rmsDraw() {
  var data = RMS.data, c = data.counts || {};
  $('rms-filters').innerHTML = RMS_FILTERS.map(function (f) {
    return '<button type="button" class="btn small' + (RMS.filter === f[0] ? '' : ' ghost') + '" data-filter="' + f[0] + '"' +
      (RMS.filter === f[0] ? ' aria-pressed="true"' : '') + '>' + f[1] + ' ' + (f[0] === 'all' ? c.total : c[f[0]]) + '</button>';
  }).join('');
  var shown = (data.rooms || []).filter(rmsMatches);
  $('rms-summary').textContent = '共 ' + (c.total || 0) + ' 間 · 節電器紀錄即時連動' + (RMS.filter !== 'all' || RMS.q ? ' · 目前顯示 ' + shown.length + ' 間' : '');
  if (!(data.rooms || []).length) {
    $('rms-body').innerHTML = '<p class="mut">目前沒有使用中的節電器。可到「門禁 → 門禁設定」將 H 系列控制器勾選「這台是節電器」。</p>';
    return;
  }
  if (!shown.length) { $('rms-body').innerHTML = '<p class="mut">沒有符合條件的房間。</p>'; return; }
  var byKey = {};
  RMS.order.forEach(function (k, i) { byKey[k] = i; });
  $('rms-body').innerHTML = rmsFloorList().map(function (floor) {
    var rooms = shown.filter(function (r) { return rmsFloorOf(r) === floor; }).sort(function (a, b) { return byKey[a.key] - byKey[b.key]; });
    if (!rooms.length && !RMS.editing) return '';
    var busy = rooms.filter(function (r) { return r.state === 'occupied'; }).length;
    var moves = rmsCanDrag() && floor !== RMS_NONE ? '<span class="rms-moves"><button type="button" class="btn small ghost" data-floor-move="-1" aria-label="' + esc(floor) + ' 上移">↑</button>' +
      '<button type="button" class="btn small ghost" data-floor-move="1" aria-label="' + esc(floor) + ' 下移">↓</button></span>' : '';
    return '<div class="rms-floor" data-floor-row="' + esc(floor) + '"' + (rmsCanDrag() && floor !== RMS_NONE ? ' draggable="true"' : '') + '><h2>' + esc(floor) +
      ' · 用電中 ' + busy + '／共 ' + rooms.length + moves + '</h2><div class="rms-grid">' + rooms.map(rmsCard).join('') + '</div></div>';
  }).join('');
}
function rmsDrawEditBar() {
  var may = rmsMayEdit();
  $('rms-edit-note').textContent = may ? '' : AUTH && AUTH.role === 'viewer' ? '唯讀帳號只能查看房間狀態，不能修改樓層、房號或排序。' : '需要門禁管理權限才能修改樓層、房號或排序。';
  $('rms-edit').hidden = !may || RMS.editing;
  ['rms-add-floor', 'rms-sort-floors', 'rms-save-all', 'rms-cancel'].forEach(function (id) { $(id).hidden = !RMS.editing; });
  $('rms-drag-note').hidden = !RMS.editing || rmsCanDrag();
}

function rmsApply(r) {
  if (RMS.editing || RMS.single) { RMS.held = r; return; }
  RMS.data = r;
  RMS.seq = r.seq;
  rmsTakeLayout();
  rmsDraw();
}
function rmsEndEdit() {
  RMS.editing = false;
  RMS.single = '';
  RMS.drafts = {};
  if (RMS.held) { var h = RMS.held; RMS.held = null; rmsApply(h); } else rmsDraw();
  rmsDrawEditBar();
}

// Long poll: unchanged answers poll again at once, or after 2 s when they came
// within 1 s; a change is shown and the next poll starts after 100 ms.
function rmsSchedule(ms) { clearTimeout(RMS.timer); if (RMS.live) RMS.timer = setTimeout(rmsPoll, ms); }
async function rmsPoll() {
  if (!RMS.live) return;
  if (document.hidden) { rmsSchedule(1000); return; }
  var started = Date.now(), r = null, gen = RMS.gen;
  try { r = await getJson('/api/rooms?wait_seq=' + RMS.seq); } catch (e) { r = null; }
  // A reload or leaving the page meanwhile ends this poll.
  if (!RMS.live || gen !== RMS.gen) return;
  if (!r || !r.ok) { rmsSchedule(3000); return; }
  if (r.unchanged) { RMS.seq = r.seq; rmsSchedule(Date.now() - started < 1000 ? 2000 : 0); return; }
  rmsApply(r);
  if (RMS.held) RMS.seq = r.seq;
  rmsSchedule(100);
}
async function rmsLoad() {
  RMS.gen = (RMS.gen || 0) + 1;
  clearTimeout(RMS.timer);
  var r = null;
  try { r = await getJson('/api/rooms'); } catch (e) { r = null; }
  if (!r || !r.ok) { $('rms-body').innerHTML = stateMessage('error', (r && r.msg) || '無法讀取房間狀態'); rmsSchedule(3000); return; }
  rmsApply(r);
  rmsSchedule(0);
}

// Saving: the layout as shown, with each room's floor (and, for "儲存全部", its number).
function rmsLayout(withRooms) {
  var rooms = RMS.order.map(function (k) {
    var r = rmsRoom(k), floor = rmsFloorOf(r), item = { key: k, floor: floor === RMS_NONE ? '' : floor };
    if (withRooms) item.room = RMS.drafts[k] ? RMS.drafts[k].room : r.room;
    return item;
  });
  return JSON.stringify({ floors: RMS.floors, rooms: rooms });
}
async function rmsSave(fields, done) {
  var r = null;
  try { r = await post('/api/rooms/save', fields); } catch (e) { r = null; }
  if (!r || !r.ok) { toast((r && r.msg) || '未取得儲存結果；請重新整理確認。', false); return false; }
  toast('已儲存排列順序', true);
  if (done) done();
  return true;
}
function rmsReadDrafts() {
  Array.prototype.forEach.call(document.querySelectorAll('#rms-body [data-floor]'), function (i) {
    var k = i.dataset.floor, room = document.querySelector('#rms-body [data-room="' + CSS.escape(k) + '"]');
    RMS.drafts[k] = { floor: i.value.trim(), room: room ? room.value.trim() : '' };
  });
}

function rmsFloorNumber(f) {
  var m = /^B(\d+)/i.exec(f);
  if (m) return -Number(m[1]);
  m = /^(\d+)/.exec(f);
  return m ? Number(m[1]) : null;
}
function rmsSortFloors() {
  RMS.floors.sort(function (a, b) {
    var x = rmsFloorNumber(a), y = rmsFloorNumber(b);
    if (x !== null && y !== null && x !== y) return y - x;
    if ((x === null) !== (y === null)) return x === null ? 1 : -1;
    return RMS_COLLATOR.compare(a, b);
  });
  rmsReorder();
}
function rmsReorder() {
  rmsReadDrafts();
  rmsDraw();
  rmsSave({ layout: rmsLayout(false) });
}
function rmsMoveRoom(key, step) {
  var r = rmsRoom(key), floor = rmsFloorOf(r);
  var same = RMS.order.filter(function (k) { return rmsFloorOf(rmsRoom(k)) === floor; });
  var other = same[same.indexOf(key) + step];
  if (!other) return;
  var i = RMS.order.indexOf(key), j = RMS.order.indexOf(other);
  RMS.order[i] = other;
  RMS.order[j] = key;
  rmsReorder();
}
function rmsMoveFloor(floor, step) {
  var i = RMS.floors.indexOf(floor), j = i + step;
  if (i < 0 || j < 0 || j >= RMS.floors.length) return;
  RMS.floors[i] = RMS.floors[j];
  RMS.floors[j] = floor;
  rmsReorder();
}
function rmsDropRoom(key, target, floor) {
  RMS.order.splice(RMS.order.indexOf(key), 1);
  if (target) RMS.order.splice(RMS.order.indexOf(target), 0, key); else RMS.order.push(key);
  var r = rmsRoom(key), d = RMS.drafts[key] || { floor: r.floor === RMS_NONE ? '' : r.floor, room: r.room };
  d.floor = floor === RMS_NONE ? '' : floor;
  RMS.drafts[key] = d;
  rmsReorder();
}

function rmsOpenPeople(card) {
  var r = rmsRoom(card.dataset.key);
  if (r && (hasPermission('people') || hasPermission('roveva'))) location.hash = '#people/list?q=' + encodeURIComponent(r.room);
}

async function loadRooms() {
  RMS.live = true;
  RMS.editing = false;
  RMS.single = '';
  rmsDrawEditBar();
  await rmsLoad();
}

(function initRooms() {
  $('rms-filters').addEventListener('click', function (e) {
    var b = e.target.closest('[data-filter]');
    if (!b) return;
    rmsReadDrafts();
    RMS.filter = b.dataset.filter;
    rmsDraw();
    rmsDrawEditBar();
  });
  $('rms-q').addEventListener('input', function () { rmsReadDrafts(); RMS.q = $('rms-q').value.trim(); rmsDraw(); rmsDrawEditBar(); });
  $('rms-edit').addEventListener('click', function () { RMS.editing = true; rmsDraw(); rmsDrawEditBar(); });
  $('rms-cancel').addEventListener('click', rmsEndEdit);
  $('rms-add-floor').addEventListener('click', async function () {
    var name = await uiPrompt('新樓層名稱', '');
    if (name && name.trim() && RMS.floors.indexOf(name.trim()) < 0) { RMS.floors.push(name.trim()); rmsReorder(); }
  });
  $('rms-sort-floors').addEventListener('click', rmsSortFloors);
  $('rms-save-all').addEventListener('click', function () {
    rmsReadDrafts();
    rmsSave({ layout: rmsLayout(true) }, rmsEndEdit);
  });
  $('rms-body').addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (b && b.dataset.single) { RMS.single = b.dataset.single; rmsDraw(); return; }
    if (b && b.hasAttribute('data-single-cancel')) { rmsEndEdit(); return; }
    if (b && b.dataset.singleSave) {
      rmsReadDrafts();
      var d = RMS.drafts[b.dataset.singleSave];
      rmsSave({ key: b.dataset.singleSave, floor: d.floor, room: d.room }, function () { rmsEndEdit(); rmsLoad(); });
      return;
    }
    if (b && b.dataset.roomMove) { rmsMoveRoom(b.closest('[data-key]').dataset.key, Number(b.dataset.roomMove)); return; }
    if (b && b.dataset.floorMove) { rmsMoveFloor(b.closest('[data-floor-row]').dataset.floorRow, Number(b.dataset.floorMove)); return; }
    var card = e.target.closest('.rms-card[role="link"]');
    if (card && !e.target.closest('input')) rmsOpenPeople(card);
  });
  $('rms-body').addEventListener('keydown', function (e) {
    var card = e.target.closest && e.target.closest('.rms-card[role="link"]');
    if (card && e.target === card && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); rmsOpenPeople(card); }
  });
  var drag = null;
  $('rms-body').addEventListener('dragstart', function (e) {
    if (!rmsCanDrag()) return;
    var card = e.target.closest('[data-key]'), row = e.target.closest('[data-floor-row]');
    drag = card ? { room: card.dataset.key } : row ? { floor: row.dataset.floorRow } : null;
    if (e.dataTransfer) e.dataTransfer.setData('text/plain', 'rooms');
  });
  $('rms-body').addEventListener('dragover', function (e) { if (drag) e.preventDefault(); });
  $('rms-body').addEventListener('drop', function (e) {
    if (!drag) return;
    e.preventDefault();
    var card = e.target.closest('[data-key]'), row = e.target.closest('[data-floor-row]');
    if (drag.room && row) rmsDropRoom(drag.room, card && card.dataset.key !== drag.room ? card.dataset.key : null, row.dataset.floorRow);
    if (drag.floor && row && row.dataset.floorRow !== drag.floor && row.dataset.floorRow !== RMS_NONE) {
      RMS.floors.splice(RMS.floors.indexOf(drag.floor), 1);
      RMS.floors.splice(RMS.floors.indexOf(row.dataset.floorRow), 0, drag.floor);
      rmsReorder();
    }
    drag = null;
  });
  document.addEventListener('visibilitychange', function () { if (RMS.live && !document.hidden) { clearTimeout(RMS.timer); rmsLoad(); } });
  VekoMod.register({ leave: function (from, to) { if (from.m === 'rooms' && to.m !== 'rooms') { RMS.live = false; clearTimeout(RMS.timer); } } });
})();

OPENERS['rooms/list'] = loadRooms;
