// The time-zones screen (roveva/times): the zone list, the loaded workspace and its
// helpers; the editor, the save dialogs and the plans and files live in 11b..11d.
// Its follow-up on the sync screen: after a time-zone change the controllers get the
// zones first, then the people whose zone references moved.
var TZ = window.TZ || { moved: [] };
window.TZ = TZ;
Object.assign(TZ, { ws: null, sel: -1, doc: null, week: null, modes: null, orig: '', isNew: false, staged: null,
  busy: false, err: false, back: '', dlg: null, quickDay: 1, peoplePage: 0 });

// Monday first on screen; day 0 is Sunday in the data.
var TZ_ORDER = [1, 2, 3, 4, 5, 6, 0];
var TZ_DAY = '日一二三四五六';
var TZ_LEAVE = '時段有尚未儲存的修改，確定離開？';

function tzTwo(n) { return twPad(Number(n)); }
function tzDayName(d) { return '週' + TZ_DAY.charAt(d); }
function tzZones() { return (TZ.ws && TZ.ws.snapshot.zones) || []; }
function tzMembers() { return (TZ.ws && TZ.ws.members) || []; }
function tzZone(n, zones) {
  n = Number(n);
  return (zones || tzZones()).find(function (z) { return z.idx === n; }) || null;
}
function tzList(nums) { return nums.length ? nums.map(tzTwo).join('、') : '無'; }
function tzWaitingNumbers() {
  var r = (TZ.ws && TZ.ws.retired) || {};
  return Object.keys(r).filter(function (k) { return !r[k]; }).map(Number);
}

// The walk a controller makes from `start`: FREE at link 0, END above 63, a warning
// where the chain meets a missing or repeated number.
function tzChain(zones, start) {
  var nums = [], seen = {}, n = Number(start);
  for (;;) {
    var z = tzZone(n, zones);
    if (seen[n] || !z) return { nums: nums, end: '⚠ ' + tzTwo(n), broken: true };
    seen[n] = true;
    nums.push(n);
    if (z.link === 0) return { nums: nums, end: 'FREE', free: true };
    if (z.link > 63) return { nums: nums, end: 'END' };
    n = z.link;
  }
}

// Number -> the people whose zone or second zone reaches it: [{m, kind, via}].
function tzReach(zones) {
  var out = {};
  tzMembers().forEach(function (m) {
    ['zone', 'zone2'].forEach(function (kind) {
      var start = Number(m[kind]) || 0;
      if (!start) return;
      tzChain(zones, start).nums.forEach(function (n) {
        (out[n] = out[n] || []).push({ m: m, kind: kind, via: n !== start });
      });
    });
  });
  return out;
}
function tzPeopleCount(reach, n) {
  var seen = {};
  (reach[n] || []).forEach(function (x) { seen[x.m.user_no] = true; });
  return Object.keys(seen).length;
}
function tzLinkedFromOutside(n, inside) {
  return tzZones().some(function (z) { return z.link === n && inside.indexOf(z.idx) < 0; });
}
function tzUsedDirectly(n) {
  return tzMembers().some(function (m) { return Number(m.zone) === n || Number(m.zone2) === n; });
}

// Later slots of a rule that nobody enters on their own stay out of the list.
function tzHiddenSlots() {
  var hidden = {};
  ((TZ.ws && TZ.ws.snapshot.editors) || []).forEach(function (e) {
    e.slots.slice(1).forEach(function (n) {
      if (!tzUsedDirectly(n) && !tzLinkedFromOutside(n, e.slots)) hidden[n] = true;
    });
  });
  return hidden;
}

function tzFreeNumbers() {
  var waiting = tzWaitingNumbers(), out = [];
  for (var n = 1; n <= 63; n++) if (!tzZone(n) && waiting.indexOf(n) < 0) out.push(n);
  return out;
}

function tzRefreshCatalog() {
  var list = tzZones().map(function (z) { return { idx: z.idx, name: z.name, retired: false }; });
  Object.keys(TZ.ws.retired || {}).forEach(function (k) {
    list.push({ idx: Number(k), name: '已移除時段', retired: true });
  });
  CATALOG.timezones = list.sort(function (a, b) { return a.idx - b.idx; });
}

// ---- the zone list ----

function tzRenderList() {
  var reach = tzReach(tzZones()), hidden = tzHiddenSlots();
  var html = '<button type="button" class="gr-item' + (TZ.sel === 0 && !TZ.isNew ? ' active' : '') + '" data-tz-id="0">' +
    '<span>不限制時段</span><span class="small mut">00 · 系統保留</span></button>';
  html += tzZones().filter(function (z) { return !hidden[z.idx] || z.idx === TZ.sel; }).map(function (z) {
    var mine = !TZ.isNew && z.idx === TZ.sel, name = mine && TZ.doc ? TZ.doc.name : z.name;
    return '<button type="button" class="gr-item' + (mine ? ' active' : '') + '" data-tz-id="' + z.idx + '">' +
      '<span>' + esc(name || '未命名') + '</span><span class="small mut">' + tzTwo(z.idx) + ' · ' + tzPeopleCount(reach, z.idx) + ' 人使用</span></button>';
  }).join('');
  if (TZ.isNew && TZ.doc) {
    html += '<button type="button" class="gr-item active" data-tz-id="' + TZ.doc.root + '" data-tz-new="1"><span>' + esc(TZ.doc.name || '未命名') +
      '</span><span class="small mut">' + tzTwo(TZ.doc.root) + ' · 未儲存</span></button>';
  }
  $('tz-list').innerHTML = html;
  var waiting = tzWaitingNumbers().length;
  $('tz-waiting').hidden = !waiting;
  $('tz-waiting').textContent = waiting + ' 個編號待卡機停用設定／人員引用讀回，暫不重用。';
}

function tzRenderBar() {
  var plans = (TZ.ws && TZ.ws.plans) || [];
  var staged = TZ.staged && TZ.staged.plan ? String(TZ.staged.plan) : '';
  $('tz-plan').innerHTML = '<option value="">目前使用設定</option>' + plans.map(function (p) {
    return '<option value="' + p.id + '"' + (String(p.id) === staged ? ' selected' : '') + '>' + esc(p.name) + '</option>';
  }).join('');
  $('tz-plan-rename').disabled = !plans.length;
  $('tz-plan-delete').disabled = !plans.length;
  var limit = TZ.ws && TZ.ws.limits && TZ.ws.limits.H !== undefined ? TZ.ws.limits.H : 11;
  $('tz-capacity').textContent = '已用 ' + tzZones().length + ' / 63 · H 系列上限 ' + limit;
}

function tzRender() {
  if (!TZ.ws) return;
  tzRenderBar();
  tzRenderList();
  tzRenderEditor();
}

// ---- loading ----

async function tzReload(select) {
  var r = await getJson('/api/timezones/workspace');
  if (!r || !r.ok) throw new Error((r && r.msg) || '操作失敗');
  TZ.ws = r;
  tzRefreshCatalog();
  var n = Number(select);
  if (!(n === 0 || tzZone(n))) {
    var hidden = tzHiddenSlots(), first = tzZones().find(function (z) { return !hidden[z.idx]; });
    n = first ? first.idx : 0;
  }
  tzOpen(n);
}

async function tzLeaveOk() {
  if (!tzChanged() && !TZ.staged) return true;
  return uiConfirm(TZ_LEAVE, { okText: '離開', danger: false });
}

async function loadTimes() {
  var q = routeQuery(), id = q.get('id');
  TZ.back = (q.get('back') || '').indexOf('people/') === 0 ? q.get('back') : '';
  $('tz-back').hidden = !TZ.back;
  TZ.staged = null;
  TZ.err = false;
  setFeedback('tz-msg', '');
  var wanted = id !== null && /^\d+$/.test(id) ? Number(id) : TZ.sel;
  try {
    await tzReload(wanted);
  } catch (e) {
    setFeedback('tz-msg', e.message, false);
    return;
  }
  // A free number named by a person page opens a new zone there.
  if (id !== null && wanted >= 1 && wanted <= 63 && !tzZone(wanted) && tzFreeNumbers().indexOf(wanted) >= 0) tzOpenNew(wanted);
  tzRender();
}

OPENERS['roveva/times'] = loadTimes;

VekoMod.register({
  canLeave: function (from, to) {
    if (from.m !== 'roveva' || from.p !== 'times' || (to.m === 'roveva' && to.p === 'times')) return true;
    if (TZ.busy) { toast('時段正在更新，請稍候。', false); return false; }
    if ((tzChanged() || TZ.staged) && !window.confirm(TZ_LEAVE)) return false;
    return true;
  },
});

window.addEventListener('beforeunload', function (e) {
  if (!TZ.busy) return;
  e.preventDefault();
  e.returnValue = '';
});

// ---- the sync screen's notice ----

function tzNoticeBox() {
  var box = $('tz-sync-notice');
  if (!box) {
    box = document.createElement('div');
    box.id = 'tz-sync-notice';
    box.className = 'card ap-notice';
    box.hidden = true;
    var preset = $('ap-preset');
    preset.parentNode.insertBefore(box, preset);
  }
  return box;
}

function tzPeopleToSync(pending) {
  var seen = {}, out = [];
  (pending || []).concat(TZ.moved || []).forEach(function (n) {
    if (!seen[n]) { seen[n] = true; out.push(Number(n)); }
  });
  return out.sort(function (a, b) { return a - b; });
}

async function tzShowSyncNotice() {
  var r = null;
  try { r = await getJson('/api/timezones/pending'); } catch (e) { r = null; }
  var people = tzPeopleToSync(r && r.ok ? r.people : []);
  var box = tzNoticeBox();
  box.hidden = !people.length;
  if (!people.length) return;
  box.innerHTML = '<strong>時段設定已儲存：</strong>請勾選卡機並按「時段」同步。' +
    '<div>另有 ' + people.length + ' 位的時段引用改變；完成時段同步後，再同步這些人員。</div>' +
    '<button class="btn small" type="button" id="tz-sync-people">同步引用變更的人員</button> ' +
    '<button class="btn ghost small" type="button" id="tz-sync-close">關閉</button>';
  box.dataset.people = people.join(',');
}

// Persons go only after every ticked controller is online and has its zones read back.
async function tzSyncPeople() {
  var box = tzNoticeBox(), people = box.dataset.people || '';
  var targets = (AP.devices || []).filter(function (d) { return d.apply_target; });
  var ready = targets.length && targets.every(function (d) {
    return d.link === 'online' && (d.config_pending || []).indexOf('timezones') < 0;
  });
  if (!ready) { toast('請先完成勾選卡機的時段同步並讀回核對。', false); return; }
  var count = people.split(',').length;
  if (!(await uiConfirm('同步這 ' + count + ' 位的時段引用到 ' + targets.length + ' 台卡機？', { okText: '同步', danger: false }))) return;
  var r = null;
  try { r = await post('/api/apply/person', { users: people }); } catch (e) { r = null; }
  if (!r) { toast('未取得結果，請重新載入核對。', false); return; }
  if (!r.ok) { toast(r.msg || '操作失敗', false); return; }
  TZ.moved = [];
  box.hidden = true;
  toast('人員同步工作已建立；請查看逐台結果。');
  if (r.job) { AP.job = r.job; loadSync(); }
}

document.addEventListener('click', function (e) {
  var t = e.target.closest && e.target.closest('#tz-sync-people, #tz-sync-close');
  if (!t) return;
  if (t.id === 'tz-sync-close') { tzNoticeBox().hidden = true; return; }
  tzSyncPeople();
});

VekoMod.register({ syncOpen: tzShowSyncNotice });
