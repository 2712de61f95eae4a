// The door groups screen (roveva/groups): the groups on the left, one group's name
// and doors on the right; a save offers to write the members to the controllers.
var GR = { cat: null, sel: null, work: null, snap: '', adv: false, q: '', busy: '', err: false, membersOpen: false };

var GR_BUILTIN_LOCKED = '系統內建門組永遠包含所有門，不能修改';
var GR_ICON_LOCK = '<svg class="gr-icon" viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>';
var GR_ICON_FOLDER = '<svg class="gr-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6h6l2 2h10v11H3z"/></svg>';

function grBuiltin(g) { return !!g && g.builtin === 'all'; }
function grGroups() { return (GR.cat && GR.cat.groups) || []; }
function grDevices() { return (GR.cat && GR.cat.devices) || []; }
function grGroup(id) { return grGroups().find(function (g) { return String(g.id) === String(id); }) || null; }
function grEditingBuiltin() { return !!GR.work && grBuiltin(grGroup(GR.work.id)); }

function grSnapshot(w) {
  var pairs = Object.keys(w.bits).sort().map(function (k) { return [k, w.bits[k]]; });
  return JSON.stringify([w.name.trim(), pairs]);
}
function grChanged() { return !!GR.work && grSnapshot(GR.work) !== GR.snap; }

function grMasksOf(g) {
  var bits = {};
  if (grBuiltin(g)) grDevices().forEach(function (d) { bits[d.key] = 65535; });
  else Object.keys(g.door_bits || {}).forEach(function (k) { if (g.door_bits[k]) bits[k] = g.door_bits[k]; });
  return bits;
}

function grMaskText(mask) {
  if (mask === 65535) return '全門';
  if (!mask) return '不開放任何門';
  var doors = [];
  for (var i = 0; i < 16; i++) if (mask & (1 << i)) doors.push(i + 1);
  return '門號 ' + doors.join('、');
}

function grSetWork(work) {
  GR.work = work;
  GR.snap = work.id ? grSnapshot(work) : JSON.stringify(['', []]);
  GR.err = false;
  GR.membersOpen = false;
  if (grEditingBuiltin()) GR.adv = false;
}

function grSelect(id) {
  var g = grGroup(id) || grGroups().find(grBuiltin) || grGroups()[0];
  if (!g) { grSetWork({ id: '', name: '', bits: {} }); return; }
  GR.sel = g.id;
  grSetWork({ id: g.id, name: g.name, bits: grMasksOf(g) });
}

function grDoorCount(bits) {
  return groupDoors(grDevices()).filter(function (d) { return d.devices.every(function (x) { return bits[x.key] !== undefined; }); }).length;
}

// ---- drawing ----

function grRenderList() {
  var groups = grGroups();
  $('gr-search').hidden = !(groups.length >= 8 || GR.q);
  var q = GR.q.trim().toLowerCase();
  var html = groups.filter(function (g) {
    return !q || String(g.id) === String(GR.work && GR.work.id) || g.name.toLowerCase().indexOf(q) >= 0;
  }).map(function (g) {
    var mine = GR.work && String(g.id) === String(GR.work.id);
    var doors = mine ? grDoorCount(GR.work.bits) : grDoorCount(grMasksOf(g));
    return '<button type="button" class="gr-item' + (mine ? ' active' : '') + '" data-gr-id="' + esc(g.id) + '">' +
      '<span>' + (grBuiltin(g) ? GR_ICON_LOCK : GR_ICON_FOLDER) + ' ' + esc(mine ? GR.work.name || g.name : g.name) + '</span>' +
      '<span class="small mut">' + (grBuiltin(g) ? '內建 · ' : '') + g.members + ' 人 · ' + doors + ' 門</span></button>';
  }).join('');
  if (GR.work && !GR.work.id) {
    html += '<button type="button" class="gr-item active" data-gr-id=""><span>' + GR_ICON_FOLDER + ' ' + esc(GR.work.name || '新門組') + '</span>' +
      '<span class="small mut">未儲存 · ' + grDoorCount(GR.work.bits) + ' 門</span></button>';
  }
  $('gr-list').innerHTML = html;
}

function grDirText(d) { return d.direction === 'in' ? '進' : d.direction === 'out' ? '出' : '單機'; }

function grUnusedDevice(key) {
  return !grGroups().some(function (g) {
    if (grBuiltin(g)) return g.members > 0;
    return !!(g.door_bits && g.door_bits[key]);
  });
}

function grRenderTiles() {
  var builtin = grEditingBuiltin(), bits = GR.work.bits;
  var areas = {};
  groupDoors(grDevices()).forEach(function (door, i) { (areas[door.area] = areas[door.area] || []).push([door, i]); });
  var names = Object.keys(areas).sort(function (a, b) { return (a === '') - (b === '') || a.localeCompare(b, 'zh-Hant'); });
  $('gr-tiles').innerHTML = names.map(function (area) {
    var doors = areas[area];
    var on = doors.filter(function (x) { return x[0].devices.every(function (d) { return bits[d.key] !== undefined; }); }).length;
    return '<div class="gr-area"><div class="gr-area-head"><strong>' + esc(area || '未分區域') + '</strong> <span class="small mut">' + on + '／' + doors.length + '</span>' +
      '<button type="button" class="btn ghost small" data-gr-area-all="' + esc(area) + '"' + (builtin ? ' disabled' : '') + '>全選</button>' +
      '<button type="button" class="btn ghost small" data-gr-area-none="' + esc(area) + '"' + (builtin ? ' disabled' : '') + '>全不選</button></div>' +
      '<div class="gr-tiles">' + doors.map(function (x) {
        var door = x[0], chosen = door.devices.every(function (d) { return bits[d.key] !== undefined; });
        var sub = door.devices.length > 1 ? door.devices.map(grDirText).join('／') + ' ' + door.devices.length + ' 台'
          : (door.devices[0].door_name ? grDirText(door.devices[0]) : deviceDisplayLabel(door.devices[0]) || door.devices[0].address);
        var unused = !chosen && door.devices.every(function (d) { return grUnusedDevice(d.key); });
        return '<button type="button" class="gr-tile' + (chosen ? ' on' : '') + '" data-gr-door="' + x[1] + '" aria-pressed="' + chosen + '"' +
          (builtin ? ' disabled title="' + GR_BUILTIN_LOCKED + '"' : '') + '><strong>' + esc(door.name || deviceDisplayLabel(door.devices[0])) + '</strong>' +
          '<span class="small mut">' + esc(sub) + '</span>' +
          (unused ? '<span class="gr-badge" title="所有人刷卡都會被拒絕">尚未加入任何門組</span>' : '') + '</button>';
      }).join('') + '</div></div>';
  }).join('') || '<p class="mut">尚未設定卡機。</p>';
}

function grRenderAdvanced() {
  var box = $('gr-adv');
  box.hidden = !GR.adv;
  if (!GR.adv) return;
  var keys = grDevices().filter(function (d) { return GR.work.bits[d.key] !== undefined; });
  box.innerHTML = keys.length ? keys.map(function (d) {
    var mask = GR.work.bits[d.key], boxes = '';
    for (var i = 0; i < 16; i++) {
      boxes += '<label><input type="checkbox" data-gr-bit="' + i + '" data-gr-key="' + esc(d.key) + '"' + (mask & (1 << i) ? ' checked' : '') + '> ' + (i + 1) + '</label>';
    }
    return '<div class="gr-adv-row" data-key="' + esc(d.key) + '"><strong>' + esc(deviceDisplayLabel(d)) + '</strong> <span class="small mut">' +
      esc(grMaskText(mask)) + '</span><div class="gr-bits">' + boxes + '</div></div>';
  }).join('') : '<p class="mut">先點選上面的門。</p>';
}

function grStateText() {
  if (GR.busy) return GR.busy;
  if (GR.err) return '儲存未完成';
  if (grChanged()) return '未儲存變更';
  if (!GR.work.id) return '輸入門組名稱後儲存';
  return '已儲存於電腦';
}

function grRender() {
  if (!GR.work) return;
  var builtin = grEditingBuiltin(), g = grGroup(GR.work.id);
  grRenderList();
  $('gr-name').value = GR.work.name;
  $('gr-name').disabled = builtin;
  $('gr-builtin-note').hidden = !builtin;
  $('gr-adv-toggle').textContent = GR.adv ? '隱藏進階門號' : '進階：門號';
  $('gr-adv-toggle').disabled = builtin;
  $('gr-delete').hidden = builtin || !GR.work.id;
  $('gr-members-btn').hidden = !g;
  $('gr-members-btn').textContent = (g ? g.members : 0) + ' 人';
  grRenderTiles();
  grRenderAdvanced();
  $('gr-state').textContent = grStateText();
  $('gr-save').disabled = !grChanged() || !!GR.busy;
  $('gr-editor').inert = !!GR.busy;
}

// ---- members and sync ----

async function grMembersOf(id) {
  var r = await getJson('/api/users');
  var list = Array.isArray(r) ? r : (r && (r.users || r.rows)) || [];
  return list.filter(function (u) { return String(u.group_id) === String(id); });
}

async function grToggleMembers() {
  var box = $('gr-members');
  GR.membersOpen = !GR.membersOpen;
  box.hidden = !GR.membersOpen;
  if (!GR.membersOpen) return;
  box.innerHTML = '<p class="mut">讀取中…</p>';
  try {
    var people = await grMembersOf(GR.work.id);
    box.innerHTML = people.length ? '<ul class="gr-members">' + people.map(function (u) {
      return '<li><a href="#people/list?user_no=' + esc(u.user_no) + '">' + esc(u.name || '用戶位置 ' + u.user_no) + ' · #' + esc(u.user_no) + '</a></li>';
    }).join('') + '</ul>' : '<p class="mut">尚無成員</p>';
  } catch (e) {
    box.innerHTML = '<p class="bad">成員載入失敗</p>';
  }
}

async function grOfferSync(title, question, positions) {
  if (!positions.length || !hasPermission('roveva')) return;
  var yes = await uiConfirm(question, { title: title, okText: '同步卡機', cancelText: '先不要', danger: false });
  if (!yes) { toast('已存到電腦，卡機還沒寫入；之後到「同步卡機」寫入。'); return; }
  var r = null;
  try { r = await post('/api/apply/person', { users: positions.join(',') }); } catch (e) { r = null; }
  if (!r) { toast('沒有取得結果；請重新整理後確認。', false); return; }
  toast(r.msg || (r.ok ? '已排入同步' : '同步失敗'), !!r.ok);
  if (r.ok && r.job) { AP.job = r.job; go('roveva', 'sync'); }
}

// ---- save and delete ----

function grCheck() {
  if (grEditingBuiltin()) return '「全部門（ALL）」是系統內建門組，不能改名或改門。';
  if (!GR.work.name.trim()) { $('gr-name').focus(); return '請填寫門組名稱。'; }
  if (Object.keys(GR.work.bits).some(function (k) { return !GR.work.bits[k]; })) {
    GR.adv = true;
    grRender();
    return '已選的門在「進階：門號」至少要選一個門號。';
  }
  return '';
}

async function grReload(selectId) {
  var r = await getJson('/api/roveva');
  if (!r || !r.ok) throw new Error((r && r.msg) || '資料載入失敗，請重新整理。');
  GR.cat = r;
  CATALOG.groups = r.groups;
  CATALOG.devices = r.devices;
  CATALOG.timezones = r.timezones;
  grSelect(selectId);
}

async function grSave() {
  var bad = grCheck();
  if (bad) { setFeedback('gr-msg', bad, false); return; }
  var w = GR.work, keys = Object.keys(w.bits).sort();
  var before = grGroup(w.id), doorsChanged = !before || JSON.stringify(grMasksOf(before)) !== JSON.stringify(w.bits);
  var data = { id: w.id, name: w.name.trim(), devices: keys.join(',') };
  keys.forEach(function (k) { data['doors:' + k] = w.bits[k]; });
  GR.busy = '儲存中…';
  grRender();
  var r = null;
  try { r = await post('/api/roveva/group/save', data); } catch (e) { r = null; }
  GR.busy = '';
  if (!r) { GR.err = true; grRender(); setFeedback('gr-msg', '未取得儲存結果，請重新載入核對。', false); return; }
  if (!r.ok) { GR.err = true; grRender(); setFeedback('gr-msg', r.msg, false); return; }
  setFeedback('gr-msg', r.msg, true);
  try { await grReload(r.id); } catch (e) { setFeedback('gr-msg', e.message, false); }
  grRender();
  var g = grGroup(r.id);
  if (!doorsChanged || !g || !g.members || !hasPermission('roveva')) return;
  var members = [];
  try { members = await grMembersOf(r.id); } catch (e) { return; }
  await grOfferSync('已儲存', '同步這 ' + members.length + ' 位到卡機？門組「' + g.name + '」的門有變更，寫入後會讀回核對。',
    members.map(function (u) { return u.user_no; }));
}

async function grDelete() {
  var g = grGroup(GR.work.id);
  if (!g) return;
  var text = '刪除門組「' + g.name + '」？\n\n' + (g.members ? '這 ' + g.members + ' 位會改成「全部門（ALL）」，可以進所有的門。\n' : '') + '刪除後無法復原。';
  if (!(await uiConfirm(text))) return;
  GR.busy = '刪除中…';
  grRender();
  var r = null;
  try { r = await post('/api/roveva/group/delete', { id: g.id }); } catch (e) { r = null; }
  GR.busy = '';
  if (!r) { grRender(); setFeedback('gr-msg', '未取得刪除結果，請重新載入核對。', false); return; }
  if (!r.ok) { grRender(); setFeedback('gr-msg', r.msg, false); return; }
  try { await grReload(''); } catch (e) { /* the list shows what it has */ }
  grRender();
  setFeedback('gr-msg', r.msg, true);
  var moved = r.users || [];
  if (moved.length) await grOfferSync('門組已刪除', '同步這 ' + moved.length + ' 位到卡機？他們已改成「全部門（ALL）」，寫入後會讀回核對。', moved);
}

// ---- events ----

function grToggleDoor(index) {
  var door = groupDoors(grDevices())[index];
  var chosen = door.devices.every(function (d) { return GR.work.bits[d.key] !== undefined; });
  door.devices.forEach(function (d) { if (chosen) delete GR.work.bits[d.key]; else GR.work.bits[d.key] = 65535; });
}

function grSetArea(area, on) {
  groupDoors(grDevices()).forEach(function (door) {
    if (door.area !== area) return;
    door.devices.forEach(function (d) { if (on) { if (GR.work.bits[d.key] === undefined) GR.work.bits[d.key] = 65535; } else delete GR.work.bits[d.key]; });
  });
}

async function grLeaveOk() {
  if (!grChanged()) return true;
  return uiConfirm('門組有尚未儲存的修改，確定離開？', { okText: '離開', danger: false });
}

document.addEventListener('click', async function (e) {
  var t = e.target.closest('button');
  if (!t || !t.closest('section[data-view="roveva/groups"]') || !GR.work) return;
  var d = t.dataset;
  setFeedback('gr-msg', '');
  if (d.grId !== undefined) {
    if (String(d.grId) === String(GR.work.id) || !(await grLeaveOk())) return;
    grSelect(d.grId);
  } else if (t.id === 'gr-new') {
    if (!(await grLeaveOk())) return;
    grSetWork({ id: '', name: '', bits: {} });
  } else if (t.id === 'gr-copy') {
    var bits = Object.assign({}, GR.work.bits);
    var name = (GR.work.name + ' 複本').slice(0, 60);
    grSetWork({ id: '', name: '', bits: {} });
    GR.work.name = name;
    GR.work.bits = bits;
  } else if (t.id === 'gr-adv-toggle') GR.adv = !GR.adv;
  else if (t.id === 'gr-delete') return grDelete();
  else if (t.id === 'gr-save') return grSave();
  else if (t.id === 'gr-members-btn') return grToggleMembers();
  else if (t.id === 'gr-back') return go.apply(null, GR.back.split('/').concat([true]));
  else if (d.grDoor !== undefined) grToggleDoor(Number(d.grDoor));
  else if (d.grAreaAll !== undefined) grSetArea(d.grAreaAll, true);
  else if (d.grAreaNone !== undefined) grSetArea(d.grAreaNone, false);
  else return;
  grRender();
});

document.addEventListener('input', function (e) {
  if (!GR.work) return;
  if (e.target.id === 'gr-name') { GR.work.name = e.target.value.slice(0, 60); GR.err = false; grRenderList(); grRenderState(); }
  if (e.target.id === 'gr-search') { GR.q = e.target.value; grRenderList(); }
});

document.addEventListener('change', function (e) {
  var t = e.target;
  if (!GR.work || t.dataset.grBit === undefined) return;
  var key = t.dataset.grKey, bit = 1 << Number(t.dataset.grBit);
  GR.work.bits[key] = t.checked ? (GR.work.bits[key] | bit) : (GR.work.bits[key] & ~bit);
  grRender();
});

function grRenderState() {
  $('gr-state').textContent = grStateText();
  $('gr-save').disabled = !grChanged() || !!GR.busy;
}

VekoMod.register({
  canLeave: function (from, to) {
    if (from.m !== 'roveva' || from.p !== 'groups' || (to.m === 'roveva' && to.p === 'groups')) return true;
    if (GR.busy) { toast('門組正在更新，請稍候。', false); return false; }
    if (grChanged() && !window.confirm('門組有尚未儲存的修改，確定離開？')) return false;
    return true;
  },
});

async function loadGroups() {
  var q = routeQuery();
  GR.back = (q.get('back') || '').indexOf('people/') === 0 ? q.get('back') : '';
  $('gr-back').hidden = !GR.back;
  try {
    await grReload(q.get('id') || GR.sel);
  } catch (e) {
    setFeedback('gr-msg', e.message, false);
    return;
  }
  grRender();
}

OPENERS['roveva/groups'] = loadGroups;
