// The person editor (people/person?u=, people/new): one person by user position.
// Saving changes only the database; writing to the controllers is asked after.
var PER = { row: null, isNew: true, snap: '', jump: 0, read: null, lastNew: null };
var PER_STEP_KEY = 'veko.personStep', PER_LAST_KEY = 'veko.lastNewPerson', PER_DOOR_KEY = 'veko.personCardDoor';

function perCapacity() { return Number(CATALOG.capacity) || 65535; }
function perStore(key, value) { try { localStorage.setItem(key, value); } catch (e) { /* private mode */ } }
function perStored(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
function perState(text, ok) { setFeedback('per-state', text, ok !== false); }

// The card boxes: two (site, card) in WG34, one in ABA10.
function perCardText() {
  if (cardFormat() === 'aba10') return $('per-aba').value;
  var a = $('per-site').value.trim(), b = $('per-card').value.trim();
  return a || b ? a + ':' + b : '';
}
function perShowCard(value) {
  if (!value) { $('per-site').value = $('per-card').value = $('per-aba').value = ''; return; }
  $('per-site').value = String(Math.floor(value / 65536));
  $('per-card').value = String(value % 65536).padStart(5, '0');
  $('per-aba').value = String(value).padStart(10, '0');
}
function perCardValue() {
  var text = perCardText();
  if (cardFormat() !== 'aba10' && /^\s*:\s*$/.test(text)) return null;
  return readCardNumber(text, cardFormat());
}
function perCheckCard() {
  var v = perCardValue();
  var bad = typeof v === 'number' && isNaN(v);
  setFeedback('per-card-hint', bad ? (cardFormat() === 'aba10' ? 'ABA 卡號須為 1～4294967294 的數字' : '場碼與卡號兩格都要填，各為 0～65535') : '', false);
  return !bad;
}
function perPasteCard(e) {
  var text = halfWidth((e.clipboardData || window.clipboardData).getData('text')).trim();
  var v = readCardNumber(text, /[:：\s,，\-－]/.test(text) || cardFormat() !== 'aba10' ? 'wg34' : 'aba10');
  if (typeof v !== 'number' || isNaN(v)) return;
  e.preventDefault();
  perShowCard(v);
  perCheckCard();
  perHints();
}

function perHints() {
  var mode = Number($('per-mode').value), pin = $('per-pin').value.trim(), out = [];
  if (mode === 1 && pin) out.push('已設定開門密碼，但管制模式是「讀卡」，卡機不會用到密碼。');
  if (mode === 2 && !pin) out.push('還沒設定密碼，目前只能刷卡。');
  if (mode === 3 && !pin) out.push('沒有開門密碼，這位刷卡後無法開門，不能儲存。');
  $('per-mode-hint').textContent = out.join(' ');
  var g = (CATALOG.groups || []).find(function (x) { return String(x.id) === $('per-group').value; });
  var doors = g ? Object.keys(g.door_bits || {}).reduce(function (n, k) { return n + ((g.door_bits[k] || 0).toString(2).split('1').length - 1); }, 0) : 0;
  $('per-group-hint').textContent = mode === 0 ? '目前不可通行' : !g ? '' : isAllGroup(g) ? '全部門（' + doors + ' 個）' : doors ? '可進 ' + doors + ' 個門' : '這個門組沒有門';
  $('per-save').disabled = mode === 3 && !pin;
}

function perSnapshot() {
  return JSON.stringify(Array.prototype.map.call(document.querySelectorAll('#per-form input, #per-form select'), function (i) { return i.type === 'checkbox' ? i.checked : i.value; }));
}
function personDirty() { return !!PER.snap && ROUTE.m === 'people' && (ROUTE.p === 'person' || ROUTE.p === 'new') && perSnapshot() !== PER.snap; }

function perOptions() {
  $('per-group').innerHTML = (CATALOG.groups || []).map(function (g) { return '<option value="' + g.id + '">' + esc(g.name) + '</option>'; }).join('');
  $('per-zone').innerHTML = '<option value="0">不限時間</option>' + (CATALOG.timezones || []).filter(function (z) { return Number(z.idx) > 0; })
    .map(function (z) { return '<option value="' + z.idx + '">' + esc(zoneName(z.idx)) + '</option>'; }).join('');
  $('per-mode').innerHTML = ROVEVA_MODE_NAMES.map(function (n, i) { return '<option value="' + i + '">' + n + '</option>'; }).join('');
  var devices = (CATALOG.devices || []);
  $('per-door').innerHTML = devices.map(function (d) { return '<option value="' + esc(d.key) + '">' + esc(deviceDisplayLabel(d)) + '</option>'; }).join('');
  var door = perStored(PER_DOOR_KEY);
  if (door && devices.some(function (d) { return d.key === door; })) $('per-door').value = door;
  $('per-door').hidden = devices.length < 2;
  $('per-read').hidden = !hasPermission('roveva') || !devices.length;
}
async function perDepartments() {
  $('per-dept-wrap').hidden = !hasPermission('people');
  if (!hasPermission('people')) return;
  var org = { departments: [] };
  try { org = await loadPeopleOrg(); } catch (e) { /* no choice */ }
  $('per-dept').innerHTML = '<option value="">未指派</option>' + (org.departments || []).filter(function (d) { return d.active; })
    .map(function (d) { return '<option value="' + d.id + '">' + esc(d.name) + '</option>'; }).join('');
}

function perFill(u, n) {
  PER.row = u;
  PER.isNew = !u;
  $('per-title').textContent = u ? '#' + u.user_no + ' ' + (u.name || '') : '新增人員';
  $('per-no').value = n || '';
  $('per-no').readOnly = !!u;
  $('per-name').value = u ? u.name : '';
  $('per-emp').value = u ? u.emp_id : '';
  var last = {};
  try { last = JSON.parse(perStored(PER_LAST_KEY) || '{}') || {}; } catch (e) { last = {}; }
  $('per-dept').value = u ? String(u.department_id || '') : String(last.department || '');
  perShowCard(u ? readCardNumber(u.card, 'wg34') || 0 : 0);
  $('per-mode').value = u && u.roveva_mode !== null ? String(u.roveva_mode) : '1';
  $('per-pin').value = u && u.pin ? String(u.pin).padStart(4, '0') : '';
  $('per-group').value = u && u.group_id ? String(u.group_id) : String(last.group || allGroupId() || '');
  if (!$('per-group').value && $('per-group').options.length) $('per-group').selectedIndex = 0;
  $('per-zone').value = u && u.zone ? String(u.zone) : '0';
  perMoreFill(u);
  $('per-status').value = u ? u.employment_status : 'active';
  $('per-start').value = u ? u.employment_start : localDateInput();
  $('per-end').value = u ? u.employment_end : '';
  $('per-delete').hidden = !u || !hasPermission('people');
  $('per-write').hidden = true;
  perCheckCard();
  perHints();
  perStopRead();
  perState('', true);
  PER.snap = perSnapshot();
  VekoMod.run('personShown', [u]);
}

async function perFind(query) {
  var r = await getJson('/api/users/page?employment=all&' + query);
  if (!r || !r.ok) throw new Error((r && r.msg) || '讀不到人員');
  return r.users || [];
}
async function perOpen(n) {
  var rows = await perFind('from=' + n + '&to=' + n);
  perFill(rows[0] || null, n);
  await perMoreLoad(rows[0]);
  if (!rows[0]) perState('位置 ' + n + ' 沒有人員，可以在這裡新增。', true);
}
async function perNewPosition() {
  var rows = await perFind('sort=position&desc=1');
  var top = rows.length ? rows[0].user_no : 0;
  return top + 1 <= perCapacity() ? top + 1 : '';
}

// Position box: digits only, capped at the capacity; jumps 0.4 s after the last digit.
function perNoInput() {
  var digits = halfWidth($('per-no').value).replace(/\D/g, '').slice(0, 5);
  if (digits && Number(digits) > perCapacity()) digits = String(perCapacity());
  $('per-no').value = digits;
  clearTimeout(PER.jump);
  if (!PER.isNew) return;
  PER.jump = setTimeout(perJump, 400);
}
async function perJump() {
  var n = Number($('per-no').value);
  if (!n) return;
  if (n < 1 || n > perCapacity()) { perState('用戶位置只能 1～' + perCapacity() + '。', false); return; }
  var rows = await perFind('from=' + n + '&to=' + n);
  if (rows[0]) {
    if (personDirty()) { perState('#' + n + ' 已有人員' + (rows[0].name ? '：' + rows[0].name : '') + '；請換一個空位。', false); return; }
    location.hash = '#people/person?u=' + n;
  }
}
async function perStep(dir) {
  var n = Number($('per-no').value) || 0;
  var one = perStored(PER_STEP_KEY) === 'one';
  if (one) {
    var t = n + dir;
    if (t < 1) { toast('已是第 1 號。', false); return; }
    if (t > perCapacity()) { toast('已是最後一號（' + perCapacity() + '）。', false); return; }
    location.hash = '#people/person?u=' + t;
    return;
  }
  var rows = await perFind(dir > 0 ? 'from=' + (n + 1) + '&sort=position' : 'from=1&to=' + Math.max(1, n - 1) + '&sort=position&desc=1');
  var next = rows.find(function (u) { return dir > 0 ? u.user_no > n : u.user_no < n; });
  if (!next) { toast(dir > 0 ? '後面沒有人員了。' : '前面沒有人員了。', false); return; }
  location.hash = '#people/person?u=' + next.user_no;
}

function perExpireText(u) {
  if (!u || !u.expire_enable || !u.expire_y) return '';
  // The controller keeps the year modulo 100.
  return (2000 + Number(u.expire_y) % 100) + '-' + twPad(u.expire_m) + '-' + twPad(u.expire_d);
}
function perForm() {
  var u = PER.row || {}, v = perCardValue(), pin = $('per-pin').value.trim();
  var f = {
    user_no: $('per-no').value, name: $('per-name').value.trim(), emp_id: $('per-emp').value.trim(),
    card: typeof v === 'number' ? cardSiteText(v) : '', roveva_mode: $('per-mode').value, zone: $('per-zone').value,
    group_id: $('per-group').value, employment_status: $('per-status').value, employment_start: $('per-start').value,
    employment_end: $('per-status').value === 'active' ? '' : $('per-end').value,
    pin: pin, pin_action: pin && (!u.pin || Number(pin) !== Number(u.pin)) ? 'set' : 'preserve',
    // Fields this form does not show keep their stored values.
    alias: u.alias || '', zone2: u.zone2 || 0, patrol: u.patrol ? '1' : '0', guest: u.guest ? '1' : '0',
    pwd_change: u.pwd_change ? '1' : '0', antipassback: u.antipassback ? '1' : '0',
    fp_card_omit: PER.isNew || u.fp_card_omit ? '1' : '0', card_fp_omit: PER.isNew || u.card_fp_omit ? '1' : '0',
    expire_enable: u.expire_enable ? '1' : '0', expire_until: perExpireText(u), lift_floors: u.lift_floors || '',
    person_kind: u.person_kind || 'staff',
  };
  if (!pin && u.pin) f.pin_action = 'clear';
  perMoreForm(f);
  if (PER.isNew) f.create_only = '1';
  if (hasPermission('people') && (PER.isNew ? $('per-dept').value : String(u.department_id || '') !== $('per-dept').value)) {
    f.assign = '1';
    f.department_id = $('per-dept').value;
  }
  return f;
}
function perCheck() {
  if (!$('per-name').value.trim()) return '請輸入姓名。';
  if (!$('per-group').value && $('per-mode').value !== '0') return '請確認通行狀態與門組。';
  var pin = $('per-pin').value.trim();
  if ($('per-mode').value === '3' && !pin) return '「讀卡加密碼」需要開門密碼：請設定密碼，或改成「讀卡」。';
  if (!perCheckCard()) return '卡號格式不正確，請看卡號欄下方的紅字說明。';
  if (pin && !/^\d{4}$/.test(pin)) return '開門密碼須為 4 碼數字（例如 0982）。';
  return perMoreCheck();
}

async function perSave() {
  var problem = perCheck();
  if (problem) { toast(problem, false); return false; }
  var f = perForm(), r = null, wasNew = PER.isNew, login = perLoginChanged();
  try { r = await post('/api/user/save', f); } catch (e) { r = null; }
  if (!r) { perState('未取得儲存結果；請重新整理確認。', false); return false; }
  if (!r.ok) { perState(r.msg, false); return false; }
  if (PER.isNew) perStore(PER_LAST_KEY, JSON.stringify({ group: f.group_id, department: f.department_id || '' }));
  PEOPLE_ORG = null;
  var n = Number(r.user_no || f.user_no);
  var rows = await perFind('from=' + n + '&to=' + n);
  perFill(rows[0] || null, n);
  var notes = await perAfterSave(n, wasNew, login);
  await perMoreLoad(rows[0]);
  history.replaceState(null, '', location.pathname + location.search + '#people/person?u=' + n);
  LAST_HASH = location.hash;
  perState(r.msg + notes, true);
  if (typeof pplLoad === 'function') pplLoad();
  // The list's reminder 1 or 2 means some controller still needs this person written.
  var stale = rows[0] && (rows[0].reminder === 1 || rows[0].reminder === 2);
  if (hasPermission('roveva') && rows[0] && !stale) perState('已儲存；卡機上的資料已經相同，不用寫入。', true);
  else if (hasPermission('roveva')) await perAskWrite(r.msg + notes);
  return true;
}

async function perPreview() {
  var p = null;
  try { p = await post('/api/user/preview', { user_no: $('per-no').value }); } catch (e) { p = null; }
  if (!p || !p.ok) { perState((p && p.msg) || '未取得預覽結果。', false); return null; }
  return p;
}
async function perAskWrite(saved) {
  var p = await perPreview();
  if (!p) return;
  if (!p.targets.length) { perState(saved + '；沒有要寫入的卡機。', true); return; }
  var allowed = p.targets.filter(function (t) { return t.allowed; }).length, denied = p.targets.length - allowed;
  var ask = '要現在寫入卡機嗎？會寫到 ' + p.targets.length + ' 台卡機（門組「' + p.group + '」：可通行 ' + allowed + ' 台' +
    (denied ? '、不可通行 ' + denied + ' 台' : '') + '），寫入後會讀回核對。';
  if (!(await uiConfirm(ask, { title: '寫入卡機', okText: '現在寫入', cancelText: '先不要', danger: false }))) {
    perState('已存到電腦，卡機還沒寫入。', true);
    $('per-write').hidden = false;
    return;
  }
  await perUpload(p);
}
async function perUpload(p) {
  if (p.blocker) { perState(p.blocker, false); return; }
  perState('正在套用並讀回核對…', true);
  var r = null;
  try { r = await post('/api/user/upload', { user_no: $('per-no').value, preview_token: p.preview_token }); } catch (e) { r = null; }
  if (!r) { perState('未取得完整結果；設備可能已接受，請先讀回核對。未自動重送。', false); return; }
  $('per-write').hidden = !!r.ok;
  perState(r.msg, r.ok);
  $('per-results').innerHTML = (r.targets || []).map(function (t) {
    return '<li>' + esc(deviceLabelForKey(t.device)) + '：' + esc(t.result.msg) + '</li>';
  }).join('');
}
async function perWriteNow() {
  if (personDirty() && !(await perSave())) return;
  var p = await perPreview();
  if (p) await perUpload(p);
}

async function perDelete() {
  var u = PER.row;
  if (!u) return;
  var n = (CATALOG.devices || []).length;
  if (!(await uiConfirm('從系統刪除 ' + (u.name || '') + '（#' + u.user_no + '），並從 ' + n + ' 台卡機移除？\n\n離線的卡機會在恢復連線後移除。'))) return;
  var r = null;
  try { r = await post('/api/user/delete', { user_no: u.user_no }); } catch (e) { r = null; }
  if (!r) { toast('未取得刪除結果；請重新整理確認。', false); return; }
  if (!r.ok) { toast(r.msg, false); return; }
  PER.snap = '';
  location.hash = '#people/list';
  toast(r.msg, true);
  if (r.job) followApplyJob(r.job, function (text, ok) { toast('已移除：' + text, ok); });
}

// Reading one card at a controller.
function perStopRead(text, ok) {
  if (PER.read) clearTimeout(PER.read.timer);
  PER.read = null;
  $('per-read').textContent = '單張';
  if (text) setFeedback('per-card-hint', text, ok);
}
async function perStartRead() {
  if (PER.read) { perStopRead(); return; }
  var device = $('per-door').value;
  perStore(PER_DOOR_KEY, device);
  var r = null;
  try { r = await getJson('/api/enroll?device=' + encodeURIComponent(device)); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('per-card-hint', (r && r.msg) || '讀不到卡機', false); return; }
  PER.read = { device: device, since: r.since, timer: 0 };
  $('per-read').textContent = '停止讀卡';
  setFeedback('per-card-hint', '請到卡機刷卡…', true);
  PER.read.timer = setTimeout(perPollRead, 1500);
}
async function perPollRead() {
  var read = PER.read;
  if (!read) return;
  var r = null;
  try { r = await getJson('/api/enroll?device=' + encodeURIComponent(read.device) + '&since=' + read.since); } catch (e) { r = null; }
  if (PER.read !== read) return;
  if (r && r.ok) {
    read.since = r.since;
    for (var i = 0; i < r.cards.length; i++) {
      if (perTakeRead(r.cards[i]) || PER.read !== read) return;
    }
  }
  read.timer = setTimeout(perPollRead, 1500);
}
function perTakeRead(c) {
  var own = PER.row ? PER.row.user_no : null;
  if (c.user_no !== null && c.user_no !== undefined && c.user_no !== own) {
    setFeedback('per-card-hint', '這張卡已屬於 #' + c.user_no + ' ' + (c.user_name || '') + '，沒有帶入；可以換一張再刷。', false);
    return false;
  }
  var current = perCardValue();
  if (current === c.card_tag) { perStopRead('讀到 ' + cardText(c.card) + '，和目前的卡號相同。', true); return true; }
  if (typeof current === 'number' && !isNaN(current)) {
    perStopRead();
    uiConfirm('這位已有卡號 ' + cardText(cardSiteText(current)) + '，要換成 ' + cardText(c.card) + ' 嗎？', { okText: '換卡', danger: false }).then(function (yes) {
      if (yes) { perShowCard(c.card_tag); perCheckCard(); perHints(); }
    });
    return true;
  }
  perShowCard(c.card_tag);
  perHints();
  perStopRead('已帶入卡號 ' + cardText(c.card) + '；按「儲存」才會存，不會寫入卡機。', true);
  return true;
}

// Leaving with unsaved changes: save, discard or stay.
async function perLeaveAnswer(choice) {
  $('per-leave-dialog').close();
  var target = PER.leaveTo;
  PER.leaveTo = '';
  if (choice === 'stay' || !target) return;
  if (choice === 'save' && !(await perSave())) return;
  if (choice === 'drop') PER.snap = '';
  location.hash = target;
}

function perLayout() {
  var aba = cardFormat() === 'aba10';
  $('per-wg').hidden = aba;
  $('per-aba').hidden = !aba;
  document.body.classList.add('person-open');
  $('person-view').hidden = false;
}
async function loadPersonEditor() {
  perOptions();
  await perDepartments();
  await perMoreOptions();
  perLayout();
  var q = routeQuery(), n = Number(q.get('u')) || 0;
  if (ROUTE.p === 'person' && n) { await perOpen(n); }
  else {
    perFill(null, n || await perNewPosition());
    var card = q.get('card');
    if (card) {
      var v = readCardNumber(card, 'wg34');
      if (typeof v === 'number' && !isNaN(v)) perShowCard(v);
      perState('已帶入卡號' + (q.get('time') ? '（' + q.get('time') + ' 的刷卡）' : '') + '；填妥姓名後儲存。儲存不會寫入卡機。', true);
      PER.snap = perSnapshot();
    }
  }
  if (!PPL.opened) loadPeopleList();
}

(function initPerson() {
  $('per-no').addEventListener('input', perNoInput);
  $('per-no').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); clearTimeout(PER.jump); perJump(); }
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') { e.preventDefault(); perStep(e.key === 'ArrowDown' ? 1 : -1); }
  });
  $('per-prev').addEventListener('click', function () { perStep(-1); });
  $('per-next').addEventListener('click', function () { perStep(1); });
  $('per-site').addEventListener('input', function () {
    var s = halfWidth($('per-site').value);
    var cut = /[:：\s,，\-－]/.test(s);
    s = s.replace(/\D/g, '').slice(0, 5);
    $('per-site').value = s;
    if (cut || s.length === 5) $('per-card').focus();
    perCheckCard();
  });
  $('per-card').addEventListener('input', function () { $('per-card').value = halfWidth($('per-card').value).replace(/\D/g, '').slice(0, 5); perCheckCard(); });
  $('per-aba').addEventListener('input', function () { $('per-aba').value = halfWidth($('per-aba').value).replace(/\D/g, '').slice(0, 10); perCheckCard(); });
  ['per-site', 'per-card', 'per-aba'].forEach(function (id) {
    $(id).addEventListener('paste', perPasteCard);
    // Card readers end with Enter; it never submits.
    $(id).addEventListener('keydown', function (e) { if (e.key === 'Enter') e.preventDefault(); });
  });
  ['per-mode', 'per-pin', 'per-group'].forEach(function (id) { $(id).addEventListener('input', perHints); });
  $('per-status').addEventListener('change', function () {
    var s = $('per-status').value;
    if (s === 'inactive') {
      $('per-mode').value = '0';
      perState('儲存後，本系統會把通行狀態設為「不可通行」。仍需到「套用工作」確認每台卡機都已完成撤權；未確認前，卡機可能仍保留舊權限。', true);
    }
    if (s === 'active') $('per-end').value = '';
    perHints();
  });
  $('per-form').addEventListener('submit', function (e) { e.preventDefault(); perSave(); });
  $('per-write').addEventListener('click', perWriteNow);
  $('per-delete').addEventListener('click', perDelete);
  $('per-read').addEventListener('click', perStartRead);
  $('per-close').addEventListener('click', function () { location.hash = '#people/list'; });
  $('per-leave-save').addEventListener('click', function () { perLeaveAnswer('save'); });
  $('per-leave-drop').addEventListener('click', function () { perLeaveAnswer('drop'); });
  $('per-leave-stay').addEventListener('click', function () { perLeaveAnswer('stay'); });
  VekoMod.register({
    canLeave: function (from, to, target) {
      if (!(from.m === 'people' && (from.p === 'person' || from.p === 'new')) || !personDirty()) return true;
      PER.leaveTo = target;
      $('per-leave-dialog').showModal();
      return false;
    },
    leave: function (from, to) {
      if (from.m === 'people' && (from.p === 'person' || from.p === 'new') && !(to.m === 'people' && (to.p === 'person' || to.p === 'new'))) {
        perStopRead();
        document.body.classList.remove('person-open');
        $('person-view').hidden = true;
      }
    },
  });
})();

OPENERS['people/person'] = loadPersonEditor;
OPENERS['people/new'] = loadPersonEditor;
