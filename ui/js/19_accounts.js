// The accounts page (system/accounts): permission groups with their item
// matrix, the employee items, and the entry list the accounts table follows.
// The server repeats every check; the page only spares a request.
var ACP = { accounts: [], groups: [], departments: [], people: [], self: {}, sel: null, work: null, edit: null, q: '', showOff: false };

// module key, name, items as [key, label]; a key without "." is itself a permission
var AP_MODULES = [
  ['log', '進出紀錄', [['log.all', '查看所有人的進出紀錄'], ['log.export', '匯出刷卡紀錄']]],
  ['people', '人員', [['people.list', '人員名單與資料'], ['people.enroll', '連續感應建卡'], ['people.io', '匯入匯出'],
    ['people.org', '部門與職務'], ['people.settings', '人員設定']]],
  ['roveva', '門禁', [['roveva.groups', '門組'], ['roveva.times', '時段'], ['roveva.holidays', '假日'], ['remote', '遠端開門'],
    ['roveva.lifts', '樓層控制'], ['roveva.fingerprints', '複製指紋'], ['roveva.sync', '同步卡機'], ['devices', '門禁設定']]],
  ['attendance', '考勤', [['attendance.daily', '每日出勤'], ['attendance.review', '申請與覆核'], ['attendance.schedule', '班表管理'],
    ['attendance.close', '月度核對'], ['attendance.reports', '考勤報表'], ['attendance.settings', '考勤設定']]],
  ['members', '會員通行', [['members', '發 QR、延長、撤銷、回收會員（不能動員工）']]],
  ['payroll', '薪資', [['payroll.profiles', '人員薪資'], ['payroll.calculate', '月薪試算與定稿'], ['payroll.settings', '薪資設定']]],
  ['system', '系統設定', [['system.accounts', '帳號與權限'], ['system.modules', '使用情境與功能'], ['system.lan', '內網存取'],
    ['system.cloud', '雲端服務'], ['system.backup', '備份與還原'], ['system.audit', '操作紀錄'], ['system.updates', '版本與更新'],
    ['system.migration', '舊系統匯入']]],
];
var AP_EMPLOYEE = ['self', '員工專區', [['log', '我的進出紀錄'], ['view', '我的出勤'], ['leave', '請假'], ['overtime', '加班'],
  ['correction', '補登'], ['photo_upload', '上傳照片']]];
var AP_DEFAULT_PREFIXES = { roveva: ['log.', 'people.', 'roveva.', 'remote', 'devices'], hr: ['log.', 'people.', 'attendance.', 'payroll.'] };
var AP_FEATURE_MODULES = ['attendance', 'payroll', 'members'];
var AP_EXPORT_PARENTS = ['roveva', 'attendance', 'system'];
var AP_FIXED = {
  employee: ['員工', '綁定員工的帳號自動擁有', '綁定員工的帳號自動擁有這些功能；其他群組的帳號綁定員工後也有。'],
  none: ['未指定群組', '沒有群組也沒有綁定員工', '這些帳號沒有任何功能，請點帳號指定群組。'],
};
var AP_ICONS = { system: 'shield', roveva: 'roveva', hr: 'attendance', employee: 'self', none: 'people' };

function apAllItems() { return [].concat.apply([], AP_MODULES.map(function (m) { return m[2].map(function (i) { return i[0]; }); })); }
function apItemPermission(key) { return key.indexOf('.') >= 0 ? key.split('.')[0] : key; }
function apGroup(id) { return ACP.groups.find(function (g) { return String(g.id) === String(id); }) || null; }
function apIsFixed(sel) { return sel === 'employee' || sel === 'none'; }

// The one entry an account shows under.
function apEntryOf(a) {
  if (a.groups && a.groups.length) return String(a.groups[0]);
  return a.person_user_no !== null && a.person_user_no !== undefined ? 'employee' : 'none';
}

function apEntryName(sel) {
  if (AP_FIXED[sel]) return AP_FIXED[sel][0];
  var g = apGroup(sel);
  return g ? g.name : '';
}

function apHasNone() { return ACP.accounts.some(function (a) { return apEntryOf(a) === 'none'; }); }

function apEntries() {
  var out = ACP.groups.map(function (g) { return String(g.id); }).concat(['employee']);
  if (apHasNone()) out.push('none');
  return out;
}

function apEnabledCount(sel) {
  return ACP.accounts.filter(function (a) { return a.enabled && apEntryOf(a) === sel; }).length;
}

function apAccountCount(sel) { return ACP.accounts.filter(function (a) { return apEntryOf(a) === sel; }).length; }

function apKeysOf(g) {
  var perms = g.permissions || [], denied = g.denied || [];
  if (g.builtin === 'system') return apAllItems();
  return apAllItems().filter(function (k) {
    if (denied.indexOf(k) >= 0) return false;
    if (k === 'log.all') return perms.length > 0;
    if (k === 'log.export') return AP_EXPORT_PARENTS.some(function (p) { return perms.indexOf(p) >= 0; });
    return perms.indexOf(apItemPermission(k)) >= 0;
  });
}

function apExportAllowed(keys) {
  return keys.some(function (k) { return k !== 'log.all' && k !== 'log.export' && AP_EXPORT_PARENTS.indexOf(apItemPermission(k)) >= 0; });
}

function apToSave(keys) {
  var permissions = [];
  keys.forEach(function (k) {
    if (k === 'log.all' || k === 'log.export') return;
    var p = apItemPermission(k);
    if (permissions.indexOf(p) < 0) permissions.push(p);
  });
  var exportOn = AP_EXPORT_PARENTS.some(function (p) { return permissions.indexOf(p) >= 0; });
  var denied = apAllItems().filter(function (k) {
    if (k.indexOf('.') < 0 || keys.indexOf(k) >= 0) return false;
    if (k === 'log.all') return true;
    if (k === 'log.export') return exportOn;
    return permissions.indexOf(apItemPermission(k)) >= 0;
  });
  return { permissions: permissions.join(','), denied: denied.join(',') };
}

function apSavedWork(sel) {
  if (sel === 'new') return { name: '', description: '', keys: [] };
  if (sel === 'employee') {
    return { name: '', description: '', keys: AP_EMPLOYEE[2].map(function (i) { return i[0]; }).filter(function (k) { return !!ACP.self[k]; }) };
  }
  var g = apGroup(sel);
  return g ? { name: g.name, description: g.description || '', keys: apKeysOf(g) } : { name: '', description: '', keys: [] };
}

function apWorkDiffers() {
  var w = ACP.work, sel = ACP.sel;
  if (!w || sel === 'none') return false;
  var saved = apSavedWork(sel);
  if (sel === 'employee') return w.keys.slice().sort().join() !== saved.keys.slice().sort().join();
  if (sel === 'new') return !!(w.name || w.description || w.keys.length);
  var a = apToSave(w.keys), b = apToSave(saved.keys);
  return w.name !== saved.name || w.description !== saved.description || a.permissions !== b.permissions || a.denied !== b.denied;
}

async function apMayLeave() {
  if (!apWorkDiffers()) return true;
  return uiConfirm('這個群組有還沒儲存的變更，要放棄嗎？', { okText: '放棄變更' });
}

function apIcon(sel) {
  var g = apGroup(sel);
  var kind = AP_FIXED[sel] ? sel : (g && g.builtin) || '';
  return AP_ICONS[kind] ? icon(AP_ICONS[kind]) : '<span class="ap-tag">自訂</span>';
}

function apList() {
  $('ap-list').innerHTML = apEntries().map(function (sel) {
    var g = apGroup(sel);
    var note = AP_FIXED[sel] ? AP_FIXED[sel][1] : (g.description || '自訂群組');
    return '<button type="button" class="ap-entry' + (sel === ACP.sel ? ' active' : '') + '" role="option" aria-selected="' + (sel === ACP.sel) +
      '" data-ap-entry="' + esc(sel) + '">' + apIcon(sel) + '<span class="ap-entry-text"><b>' + esc(apEntryName(sel)) + '</b><span class="mut small">' +
      esc(note) + '</span></span><span class="ap-count">' + apEnabledCount(sel) + '</span></button>';
  }).join('');
}

function apDefaultSelection(previous) {
  var all = apEntries();
  if (previous && all.indexOf(previous) >= 0) return previous;
  var sys = ACP.groups.find(function (g) { return g.builtin === 'system'; });
  if (sys) return String(sys.id);
  return ACP.groups.length ? String(ACP.groups[0].id) : 'employee';
}

function apSelect(sel) {
  ACP.sel = sel;
  ACP.work = apSavedWork(sel);
  ACP.edit = null;
  setFeedback('ap-msg', '');
  apList();
  renderApGroup();
  renderAccRows();
}

async function apPick(sel) {
  if (sel === ACP.sel && sel !== 'new') return;
  if (!(await apMayLeave())) return;
  apSelect(sel);
}

function apHeadButtons(g) {
  var differs = apWorkDiffers(), sel = ACP.sel, out = '';
  if (g && AP_DEFAULT_PREFIXES[g.builtin]) out += '<button type="button" class="btn ghost small" id="ap-defaults">恢復預設</button>';
  if (differs && sel !== 'new') out += '<button type="button" class="btn ghost small" id="ap-revert">還原</button>';
  if (differs) out += '<button type="button" class="btn small" id="ap-save">儲存</button>';
  if (g && g.builtin !== 'system') out += '<button type="button" class="btn ghost small ap-delete" id="ap-delete">刪除群組</button>';
  return out;
}

function renderApHead() {
  var sel = ACP.sel, g = apGroup(sel), w = ACP.work;
  var text;
  if (AP_FIXED[sel]) {
    text = '<h2>' + esc(AP_FIXED[sel][0]) + '</h2><p class="mut">' + esc(AP_FIXED[sel][2]) + '</p>';
  } else {
    text = '<input id="ap-name" maxlength="40" placeholder="群組名稱" aria-label="群組名稱" value="' + esc(w.name) + '">' +
      '<input id="ap-desc" maxlength="200" placeholder="說明（選填）" aria-label="說明" value="' + esc(w.description) + '">' +
      (g && g.builtin === 'system' ? '<p class="mut small">全部功能，不可取消</p>' : '');
  }
  $('ap-group-head').innerHTML = '<div class="ap-head-text">' + text + '</div><div class="ap-head-actions" id="ap-head-actions">' +
    (sel === 'none' ? '' : apHeadButtons(g)) + '</div>';
}

function apRefreshButtons() {
  var box = $('ap-head-actions');
  if (!box || ACP.sel === 'none') return;
  box.innerHTML = apHeadButtons(apGroup(ACP.sel));
}

function apRow(mod, items, keys, locked) {
  var exportOk = apExportAllowed(keys);
  var usable = items.filter(function (i) { return !(i[0] === 'log.export' && !exportOk); });
  var on = usable.filter(function (i) { return keys.indexOf(i[0]) >= 0; }).length;
  var pressed = on && on === usable.length ? 'true' : on ? 'mixed' : 'false';
  var off = mod[0] === 'self' ? !moduleOn('attendance') : AP_FEATURE_MODULES.indexOf(mod[0]) >= 0 && !moduleOn(mod[0]);
  var boxes = items.map(function (i) {
    var lockExport = i[0] === 'log.export' && !exportOk;
    var checked = keys.indexOf(i[0]) >= 0 && !lockExport;
    return '<label class="ap-item"><input type="checkbox" data-ap-item="' + esc(i[0]) + '"' + (checked ? ' checked' : '') +
      (locked || lockExport ? ' disabled' : '') + '> ' + esc(i[1]) +
      (lockExport ? ' <span class="mut small">需要先開門禁、考勤或系統權限</span>' : '') + '</label>';
  }).join('');
  return '<div class="ap-row"><button type="button" class="ap-module" data-ap-module="' + esc(mod[0]) + '" aria-pressed="' + pressed + '"' +
    (locked ? ' disabled' : '') + '>' + esc(mod[1]) + (off ? ' <span class="ev-badge warn">功能已關閉</span>' : '') + '</button>' +
    '<div class="ap-items">' + boxes + '</div></div>';
}

function renderApMatrix() {
  var sel = ACP.sel, g = apGroup(sel);
  if (sel === 'none') { $('ap-matrix').innerHTML = ''; return; }
  if (sel === 'employee') { $('ap-matrix').innerHTML = apRow(AP_EMPLOYEE, AP_EMPLOYEE[2], ACP.work.keys, false); return; }
  var locked = !!g && g.builtin === 'system';
  $('ap-matrix').innerHTML = AP_MODULES.map(function (m) { return apRow(m, m[2], ACP.work.keys, locked); }).join('');
}

function renderApGroup() {
  renderApHead();
  renderApMatrix();
  $('acc-card').hidden = ACP.sel === 'new';
}

function apModuleItems(key) {
  if (key === 'self') return AP_EMPLOYEE[2];
  return AP_MODULES.find(function (m) { return m[0] === key; })[2];
}

function apToggleModule(key) {
  var w = ACP.work, exportOk = apExportAllowed(w.keys);
  var items = apModuleItems(key).map(function (i) { return i[0]; }).filter(function (k) { return k !== 'log.export' || exportOk; });
  var allOn = items.every(function (k) { return w.keys.indexOf(k) >= 0; });
  w.keys = w.keys.filter(function (k) { return items.indexOf(k) < 0; });
  if (!allOn) w.keys = w.keys.concat(items);
  renderApMatrix();
  apRefreshButtons();
}

function apToggleItem(key, on) {
  var w = ACP.work;
  w.keys = w.keys.filter(function (k) { return k !== key; });
  if (on) w.keys.push(key);
  renderApMatrix();
  apRefreshButtons();
}

function apRestoreDefaults() {
  var g = apGroup(ACP.sel);
  var prefixes = AP_DEFAULT_PREFIXES[g.builtin];
  ACP.work.keys = apAllItems().filter(function (k) {
    return prefixes.some(function (p) { return p.slice(-1) === '.' ? k.indexOf(p) === 0 : k === p; });
  });
  renderApMatrix();
  apRefreshButtons();
}

async function apSaveGroup() {
  var sel = ACP.sel, w = ACP.work, r;
  if (sel === 'employee') {
    var data = {};
    AP_EMPLOYEE[2].forEach(function (i) { data[i[0]] = w.keys.indexOf(i[0]) >= 0 ? '1' : '0'; });
    try { r = await post('/api/self-service/save', data); } catch (e) { r = null; }
  } else {
    if (!w.name) { setFeedback('ap-msg', '請填寫群組名稱', false); return; }
    var g = apGroup(sel), count = g ? apAccountCount(sel) : 0;
    var out = apToSave(w.keys), before = g ? apToSave(apKeysOf(g)) : null;
    if (g && count && (out.permissions !== before.permissions || out.denied !== before.denied) &&
      !(await uiConfirm('「' + g.name + '」的 ' + count + ' 個帳號會立即套用新的權限，確定儲存？', { danger: false }))) return;
    try {
      r = await post('/api/auth/group/save', { id: g ? g.id : '', name: w.name, description: w.description,
        permissions: out.permissions, denied: out.denied });
    } catch (e) { r = null; }
  }
  if (!r) { setFeedback('ap-msg', '未取得結果，請重新整理核對群組。', false); return; }
  toast(r.msg, r.ok);
  if (!r.ok) { setFeedback('ap-msg', r.msg, false); return; }
  var name = w.name;
  ACP.work = null;
  await loadAccounts();
  if (sel === 'new') {
    var made = ACP.groups.find(function (x) { return x.name.toLowerCase() === name.toLowerCase(); });
    if (made) apSelect(String(made.id));
  }
}

async function apDeleteGroup() {
  var g = apGroup(ACP.sel), count = apAccountCount(ACP.sel);
  var text = '刪除群組「' + g.name + '」？' + (count ? '\n裡面的 ' + count + ' 個帳號會失去這個群組的權限（綁定員工的仍有員工專區）。' : '');
  if (!(await uiConfirm(text))) return;
  var r;
  try { r = await post('/api/auth/group/delete', { id: g.id }); } catch (e) { r = null; }
  if (!r) { setFeedback('ap-msg', '未取得結果，請重新整理核對群組。', false); return; }
  if (!r.ok) { setFeedback('ap-msg', r.msg, false); return; }
  toast(r.msg);
  ACP.sel = null;
  ACP.work = null;
  await loadAccounts();
}

async function loadAccounts() {
  var got = await Promise.all([
    getJson('/api/auth/accounts').catch(function () { return null; }),
    getJson('/api/self-service').catch(function () { return null; })]);
  var r = got[0], self = got[1];
  if (!r || !r.ok) {
    $('ap-list').innerHTML = '';
    setFeedback('ap-msg', (r && r.msg) || '資料載入失敗，請重新整理。', false);
    return false;
  }
  ACP.accounts = r.accounts || [];
  ACP.groups = r.groups || [];
  ACP.departments = r.departments || [];
  ACP.self = self && self.ok ? self : {};
  if (hasPermission('people')) {
    try {
      var people = await getJson('/api/users');
      if (Array.isArray(people)) ACP.people = people;
    } catch (e) { /* the persons already loaded stay */ }
  }
  apSelect(apDefaultSelection(ACP.sel));
  return true;
}

function initApGroups() {
  $('ap-list').addEventListener('click', function (e) {
    var b = e.target.closest('[data-ap-entry]');
    if (b) apPick(b.dataset.apEntry);
  });
  $('ap-new').addEventListener('click', function () { apPick('new'); });
  $('ap-group-head').addEventListener('input', function (e) {
    if (e.target.id === 'ap-name') ACP.work.name = e.target.value.trim();
    else if (e.target.id === 'ap-desc') ACP.work.description = e.target.value.trim();
    else return;
    apRefreshButtons();
  });
  $('ap-group-head').addEventListener('click', function (e) {
    var id = e.target.closest('button') && e.target.closest('button').id;
    if (id === 'ap-save') apSaveGroup();
    else if (id === 'ap-revert') { ACP.work = apSavedWork(ACP.sel); renderApGroup(); }
    else if (id === 'ap-defaults') apRestoreDefaults();
    else if (id === 'ap-delete') apDeleteGroup();
  });
  $('ap-matrix').addEventListener('click', function (e) {
    var m = e.target.closest('[data-ap-module]');
    if (m) apToggleModule(m.dataset.apModule);
  });
  $('ap-matrix').addEventListener('change', function (e) {
    if (e.target.dataset.apItem) apToggleItem(e.target.dataset.apItem, e.target.checked);
  });
}

initApGroups();
OPENERS['system/accounts'] = loadAccounts;
