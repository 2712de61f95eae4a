// The consecutive card enrolment page (people/enroll): while receiving, every
// card swiped at the chosen controller that belongs to nobody goes to the next
// user position: an empty one gets a new person, one without a real card gets
// the card, one with a real card stops the run. Only the database is written; the
// controllers follow with "同步卡機".
var ENR = { plan: null, timer: 0, since: null, running: false, next: 0, entries: [], used: {}, skipped: {}, filled: {},
  busy: null, queue: [], pumping: false, groups: [], devices: [] };
var ENR_NEXT_KEY = 'veko.enrollNext';

function enrPad(n) { return String(n).padStart(3, '0'); }
function enrLog(text) {
  var line = document.createElement('div');
  line.textContent = new Date().toLocaleTimeString('zh-TW', { hour12: false }) + ' ' + text;
  $('enr-log').prepend(line);
}
function enrFeedback(text, ok) { setFeedback('enr-feedback', text, ok); }

async function enrCatalog() {
  if ((CATALOG.groups || []).length && (CATALOG.devices || []).length) return { groups: CATALOG.groups, devices: CATALOG.devices };
  var out = { groups: CATALOG.groups || [], devices: CATALOG.devices || [] };
  try {
    var r = await getJson('/api/roveva');
    if (r && r.ok) return { groups: r.groups || [], devices: r.devices || [] };
  } catch (e) { /* read the two lists one by one */ }
  try { var d = await getJson('/api/devices'); if (d.ok) out.devices = d.devices; } catch (e) { /* none */ }
  if (!out.groups.length) {
    try { var s = await getJson('/api/members/settings'); if (s.ok) out.groups = s.groups; } catch (e) { /* none */ }
  }
  return out;
}

async function enrLoadPlan() {
  var r = await getJson('/api/enroll/positions');
  if (!r.ok) throw new Error(r.msg);
  var users = {};
  r.users.forEach(function (u) { users[u.user_no] = u; });
  var blocked = {};
  r.blocked.forEach(function (n) { blocked[n] = true; });
  ENR.plan = { capacity: r.capacity, users: users, blocked: blocked };
}
function enrKind(n) {
  if (ENR.plan.blocked[n]) return 'blocked';
  var u = ENR.plan.users[n];
  if (!u) return 'new';
  return u.card === null ? 'occupied' : 'existing';
}
function enrFirstFree(from) {
  for (var n = from; n <= ENR.plan.capacity; n++) {
    if (!ENR.filled[n] && !ENR.skipped[n] && enrKind(n) !== 'occupied' && enrKind(n) !== 'blocked') return n;
  }
  return ENR.plan.capacity + 1;
}
function enrSetNext(n) {
  ENR.next = n;
  $('enr-next').value = n;
  try { localStorage.setItem(ENR_NEXT_KEY, String(n)); } catch (e) { /* private mode */ }
}
function enrAdvance() {
  var n = ENR.next + 1;
  while (n <= ENR.plan.capacity && (ENR.filled[n] || ENR.skipped[n])) n++;
  enrSetNext(n);
}

function enrStop(message, ok) {
  ENR.running = false;
  clearTimeout(ENR.timer);
  ENR.queue = [];
  $('enr-start').textContent = '開始接收';
  $('enr-state').textContent = '已停止';
  if (message) enrFeedback(message, !!ok);
}
async function enrStart() {
  if (ENR.running) { enrStop('', true); return; }
  if (!$('enr-group').value) { enrFeedback('請先選擇門組。', false); return; }
  try {
    await enrLoadPlan();
    var r = await getJson('/api/enroll?device=' + encodeURIComponent($('enr-device').value));
    if (!r.ok) { enrFeedback(r.msg, false); return; }
    ENR.since = r.since;
  } catch (e) { enrFeedback('沒有取得結果；請重新整理後確認。', false); return; }
  ENR.running = true;
  $('enr-start').textContent = '停止接收';
  $('enr-state').textContent = '接收中…請到這台卡機逐張刷卡';
  enrFeedback('', true);
  enrPoll();
}
async function enrPoll() {
  if (!ENR.running) return;
  try {
    var r = await getJson('/api/enroll?device=' + encodeURIComponent($('enr-device').value) + '&since=' + ENR.since);
    if (r.ok) {
      ENR.since = r.since;
      r.cards.forEach(function (c) { ENR.queue.push(c); });
      await enrPump();
    }
  } catch (e) { /* the next poll tries again */ }
  if (ENR.running) ENR.timer = setTimeout(enrPoll, 1500);
}
async function enrPump() {
  if (ENR.pumping) return;
  ENR.pumping = true;
  try {
    while (ENR.running && ENR.queue.length) await enrCard(ENR.queue.shift());
  } finally { ENR.pumping = false; }
}

async function enrCard(c) {
  if (c.user_no !== null && c.user_no !== undefined) { enrLog('卡號 ' + c.card + ' 已屬於 #' + c.user_no + ' ' + (c.user_name || '') + '，略過。'); return; }
  if (ENR.used[c.card_tag]) { enrLog('卡號 ' + c.card + ' 這次已建立過，略過。'); return; }
  var n = ENR.next;
  if (n > ENR.plan.capacity) { enrStop('已到用戶位置上限，已停止接收。'); return; }
  var kind = enrKind(n);
  if (kind === 'occupied') { enrStop('位置 ' + n + ' 已有卡片，已停止接收。在「下一個位置」輸入別的位置按 Enter 就能繼續。'); return; }
  if (kind === 'blocked') { enrStop('位置 ' + n + ' 尚不能重用，已停止接收。請先核對，或輸入別的位置按 Enter 繼續。'); return; }
  var before = ENR.plan.users[n];
  var save;
  if (kind === 'new') {
    var form = { create_only: '1', user_no: n, name: $('enr-prefix').value.trim() + n, card: c.card,
      pin_action: 'preserve', emp_id: '', roveva_mode: '1', zone: '0', group_id: $('enr-group').value,
      employment_status: 'active', employment_start: localDateInput(), fp_card_omit: '1', card_fp_omit: '1' };
    if ($('enr-dept').value) Object.assign(form, { assign: '1', department_id: $('enr-dept').value });
    save = post('/api/user/save', form);
  } else {
    save = post('/api/user/set-card', { user_no: n, card: c.card, expect: before.card || '', person_id: before.person_id });
  }
  ENR.busy = save;
  var r = null;
  try { r = await save; } catch (e) { r = null; } finally { ENR.busy = null; }
  var entry = { user_no: n, card: c.card, card_tag: c.card_tag, previous: before ? before.card : '', state: '待同步' };
  if (r === null) {
    var check = null;
    try { check = await getJson('/api/enroll/person?user_no=' + n); } catch (e) { check = null; }
    if (check && check.ok && check.person.card_tag === c.card_tag && (!before || check.person.person_id === before.person_id)) {
      r = { ok: true, person: check.person };
      enrStop('結果已核對：卡號已儲存，已暫停接收。', true);
    } else {
      entry.state = '結果待核對';
      ENR.entries.push(entry);
      enrDraw();
      enrStop('填卡失敗，已停止接收。');
      return;
    }
  }
  if (!r.ok) { enrStop(r.msg || '填卡失敗，已停止接收。'); return; }
  var p = r.person || {};
  entry.person_id = p.person_id;
  entry.name = p.name;
  entry.expected = p.card_tag;
  entry.done = kind === 'new' ? '已建人員' : '已填卡';
  ENR.entries.push(entry);
  ENR.used[c.card_tag] = true;
  ENR.filled[n] = true;
  ENR.plan.users[n] = { user_no: n, person_id: p.person_id, name: p.name, card: null };
  enrFeedback((kind === 'new' ? '已建立人員 ' : '已填卡 ') + enrPad(n) + '，尚未寫入卡機。', true);
  enrLog(entry.done + ' #' + n + ' ' + c.card);
  // A next position typed while this card was saved stands.
  if (ENR.next === n) enrAdvance();
  enrDraw();
}

function enrDraw() {
  $('enr-rows').innerHTML = ENR.entries.map(function (e, i) {
    return '<tr data-i="' + i + '"><td>' + enrPad(e.user_no) + '</td><td><button type="button" class="btn small ghost enr-name">' +
      esc(e.name || '') + '</button></td><td>' + esc(e.card) + '</td><td>' + esc(e.done || '') + ' ' + esc(e.state) + '</td></tr>';
  }).join('');
  var pending = ENR.entries.filter(function (e) { return e.state === '待同步'; }).length;
  var unsure = ENR.entries.some(function (e) { return e.state === '結果待核對'; });
  $('enr-sync').textContent = '同步卡機（' + pending + ' 位）';
  $('enr-sync').disabled = !pending || unsure;
  $('enr-clear').disabled = $('enr-restore').disabled = !ENR.entries.some(function (e) { return e.person_id; });
}

async function enrRename(i) {
  var e = ENR.entries[i];
  if (!e || !e.person_id) return;
  var name = await uiPrompt('位置 ' + e.user_no + ' 的姓名', e.name || '');
  if (name === null) return;
  if (!name.trim()) { toast('姓名必填', false); return; }
  var r = await post('/api/enroll/name', { user_no: e.user_no, person_id: e.person_id, expected: e.name, name: name.trim() });
  if (!r.ok) { toast(r.msg, false); return; }
  if (r.person.card_tag !== e.expected) toast('位置 ' + e.user_no + ' 的卡號已變更，請先核對。', false);
  e.name = r.person.name;
  enrDraw();
}

async function enrUndo(restore) {
  enrStop('', true);
  var waited = 0;
  while (ENR.busy && waited < 30000) { await new Promise(function (r) { setTimeout(r, 200); }); waited += 200; }
  if (ENR.busy) { toast('仍在儲存，請稍後再操作。', false); return; }
  var list = ENR.entries.filter(function (e) { return e.person_id; }).map(function (e) {
    // Only a placeholder card (the position's own number) was there before.
    var back = restore && e.previous ? e.user_no : 0;
    return { user_no: e.user_no, person_id: e.person_id, expected: e.expected, card: back };
  });
  var entries = JSON.stringify(list);
  var pre = await post('/api/enroll/cards/preview', { entries: entries });
  if (!pre.ok) { toast(pre.msg, false); return; }
  var names = pre.users.map(function (u) { return '#' + u.user_no + ' ' + u.name + (u.devices.length ? '（' + u.devices.join('、') + '）' : ''); });
  if (!(await uiConfirm((restore ? '復原本次填卡？\n\n' : '清空本次卡號？\n\n') + names.join('\n')))) return;
  var r = await post('/api/enroll/cards/apply', { entries: entries, token: pre.token });
  if (!r.ok) { toast(r.msg, false); return; }
  toast(r.msg || '已完成', true);
  ENR.entries.forEach(function (e) { if (e.person_id) e.state = restore ? '已復原' : '已清空'; });
  enrDraw();
}

async function enrSync() {
  var list = ENR.entries.filter(function (e) { return e.state === '待同步'; });
  var r = null;
  try { r = await post('/api/apply/person', { users: list.map(function (e) { return e.user_no; }).join(',') }); } catch (e) { r = null; }
  if (!r || !r.ok) { toast((r && r.msg) || '沒有取得結果；請重新整理後確認。', false); return; }
  ENR.entries = ENR.entries.filter(function (e) { return list.indexOf(e) < 0; });
  list.forEach(function (e) { enrLog('已同步 #' + e.user_no + ' ' + (e.name || '')); });
  toast('已同步 ' + list.length + ' 位，已移到操作紀錄。', true);
  enrDraw();
}

async function enrMoveTo(text) {
  var n = parseInt(text, 10);
  if (!n) return;
  try { await enrLoadPlan(); } catch (e) { return; }
  var kind = enrKind(n);
  if (kind === 'occupied' || kind === 'blocked' || ENR.filled[n]) {
    enrFeedback('位置 ' + n + ' ' + (kind === 'blocked' ? '尚不能重用' : '已有卡片') + '，未移動；請輸入別的位置。', false);
    $('enr-next').value = ENR.next;
    return;
  }
  enrSetNext(n);
  enrFeedback('下一個位置：' + enrPad(n), true);
}

async function loadEnroll() {
  var q = routeQuery();
  var cat = await enrCatalog();
  ENR.devices = cat.devices.filter(function (d) { return !d.retired_at && !d.retired; });
  $('enr-device').innerHTML = ENR.devices.map(function (d) {
    return '<option value="' + esc(d.key) + '">' + esc(deviceDisplayLabel(d)) + '</option>';
  }).join('');
  if (q.get('device')) $('enr-device').value = q.get('device');
  var all = cat.groups.find(isAllGroup) || cat.groups.find(function (g) { return g.name === '全部門'; });
  $('enr-group').innerHTML = '<option value="">請選擇</option>' + cat.groups.map(function (g) {
    return '<option value="' + g.id + '"' + (all && all.id === g.id ? ' selected' : '') + '>' + esc(g.name) + '</option>';
  }).join('');
  if (!$('enr-group').value && cat.groups.length) $('enr-group').value = cat.groups[0].id;
  $('enr-dept-wrap').hidden = !hasPermission('people');
  if (hasPermission('people')) {
    try {
      var org = await getJson('/api/hr/organization');
      if (org.ok) $('enr-dept').innerHTML = '<option value="">不指定</option>' + org.departments.map(function (d) {
        return '<option value="' + d.id + '">' + esc(d.name) + '</option>';
      }).join('');
    } catch (e) { /* new persons get no department */ }
  }
  var back = q.get('back');
  $('enr-back').hidden = !back;
  if (back) { $('enr-back').textContent = '← 回到人員 #' + back; $('enr-back').href = '#people/person?u=' + back; }
  try { await enrLoadPlan(); } catch (e) { enrFeedback('讀不到用戶位置', false); return; }
  var stored = 0;
  try { stored = parseInt(localStorage.getItem(ENR_NEXT_KEY), 10) || 0; } catch (e) { stored = 0; }
  var start = parseInt(q.get('start'), 10) || stored || enrFirstFree(1);
  enrSetNext(start);
  enrDraw();
}

(function initEnroll() {
  $('enr-start').addEventListener('click', enrStart);
  $('enr-skip').addEventListener('click', function () { ENR.skipped[ENR.next] = true; enrAdvance(); });
  $('enr-sync').addEventListener('click', enrSync);
  $('enr-clear').addEventListener('click', function () { enrUndo(false); });
  $('enr-restore').addEventListener('click', function () { enrUndo(true); });
  $('enr-next').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); enrMoveTo($('enr-next').value).then(function () { if (!ENR.running) enrStart(); }); }
  });
  $('enr-next').addEventListener('change', function () { enrMoveTo($('enr-next').value); });
  $('enr-rows').addEventListener('click', function (e) {
    if (e.target.classList.contains('enr-name')) enrRename(parseInt(e.target.closest('tr').dataset.i, 10));
  });
  document.addEventListener('keydown', function (e) {
    if (ROUTE.m !== 'people' || ROUTE.p !== 'enroll') return;
    var tag = (document.activeElement && document.activeElement.tagName) || '';
    if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || document.querySelector('dialog[open]')) return;
    if (e.key === 'Enter') { e.preventDefault(); enrStart(); } else if (e.key === 's' || e.key === 'S') { ENR.skipped[ENR.next] = true; enrAdvance(); } else if (/^[0-9]$/.test(e.key)) {
      $('enr-next').focus();
      $('enr-next').value = e.key;
      e.preventDefault();
    }
  });
  VekoMod.register({ leave: function (from, to) { if (from.m === 'people' && from.p === 'enroll' && to.p !== 'enroll') enrStop('', true); } });
})();

OPENERS['people/enroll'] = loadEnroll;
