// Navigation of the administration page: menus by permissions, modules and
// hardware, hash routes, tabbed pages and the bundles that carry the screens.
var ROOT_NAV = [['log', '進出紀錄'], ['rooms', '房間'], ['roveva', '門禁'], ['people', '人員'], ['attendance', '考勤'],
  ['payroll', '薪資'], ['self', '我的出勤']];

var NAV = {
  log: { label: '進出紀錄', groups: [[['list', '進出紀錄'], ['export', '匯出刷卡紀錄']]] },
  rooms: { label: '房間', groups: [[['list', '房間']]] },
  people: {
    label: '人員',
    groups: [[['list', '人員名單'], ['departments', '部門與職務']], [['enroll', '連續感應建卡']], [['members', '會員'], ['member-settings', '會員設定']]],
    more: [['person', '人員資料'], ['new', '新增人員'], ['settings', '人員設定']],
  },
  attendance: {
    label: '考勤',
    groups: [[['daily', '今日出勤'], ['requests', '待審核'], ['manager', '團隊出勤與審核'], ['schedule', '班表排班'], ['balances', '特休與假額'],
      ['close', '月結核對'], ['reports', '考勤報表'], ['settings', '考勤設定']]],
  },
  payroll: { label: '薪資', groups: [[['calculate', '月薪工作台'], ['profiles', '人員薪資與津貼'], ['settings', '薪資設定']]] },
  roveva: {
    label: '門禁',
    groups: [[['groups', '門組'], ['times', '時段'], ['holidays', '假日']], [['remote', '遠端開門'], ['auto', '自動開門'], ['lifts', '樓層控制']],
      [['fingerprints', '複製指紋'], ['sync', '同步卡機'], ['cameras', '攝影機']]],
    more: [['settings', '門禁設定']],
  },
  system: {
    label: '系統設定',
    groups: [[['modules', '一般與外觀'], ['cloud', '雲端服務與通知'], ['support', '傳訊息與回報錯誤'], ['lan', '內網存取與連接埠'],
      ['accounts', '帳號與權限'], ['audit', '操作紀錄'], ['backup', '備份、還原與案場'], ['migration', '資料匯入與 701 遷移'],
      ['switch', '切換到 Veko'], ['updates', '版本與更新'], ['wizard', '首次設定精靈']]],
  },
};
var SETTINGS_PAGES = { people: 'settings', attendance: 'settings', payroll: 'settings', roveva: 'settings' };

var SYS_NAV_GROUPS = [
  ['一般與外觀', [['modules', '一般與外觀', 'system', '情境 公司企業 辦公室 學校 機關 社區大樓 旅宿飯店 會員場館 考勤 薪資 上限 主題 暗黑 毛玻璃']]],
  ['雲端與支援', [['cloud', '雲端服務與通知', 'cloud', '遠端 網址 網域 協助 通知 email 識別碼 本機編號'],
    ['support', '傳訊息與回報錯誤', 'cloud', '客服 回報 錯誤 bug 聯絡 訊息 診斷 支援']]],
  ['網路與連線', [['lan', '內網存取與連接埠', 'wifi', 'https 憑證 port 連接埠 qr 手機 內網']]],
  ['團隊與安全', [['accounts', '帳號與權限', 'shield', '帳號 密碼 群組 權限 員工 綁定 部門 審核'],
    ['audit', '操作紀錄', 'log', '稽核 日誌 登入 異動 紀錄 匯出']]],
  ['資料與系統維護', [['backup', '備份、還原與案場', 'database', '備份 還原 雲端備份 排程 清空 切換 案場'],
    ['migration', '資料匯入與 701 遷移', 'database', '701 匯入 匯出 csv usr 遷移'],
    ['switch', '切換到 Veko', 'roveva', '切換 701 701savelo mcuserver 偵測 型號 收取 啟用 刷卡'],
    ['updates', '版本與更新', 'system', '版本 更新 自動安裝 檢查'], ['wizard', '首次設定精靈', 'system', '精靈 引導 初始化']]],
];

var PAGE_TABS = {
  'roveva/settings': { def: 'list', tabs: [['list', '基本', ['system/devices', 'roveva/params']], ['door', '開門設定', ['system/devices', 'roveva/params']],
    ['adv', '進階', ['system/devices', 'roveva/params']]] },
  'people/settings': { def: 'photos', tabs: [['photos', '人員照片', ['people/photos']], ['format', '匯出入格式', ['people/format']]] },
  'attendance/schedule': { def: 'roster', tabs: [['roster', '人員排班表', ['attendance/workbench-roster']], ['calendar', '公司行事曆', ['attendance/calendar']]] },
  'attendance/settings': { def: 'groups', tabs: [['groups', '考勤組與打卡', ['attendance/groups']], ['shifts', '班別庫', ['attendance/workbench-shifts']],
    ['leave-types', '假別與休假', ['attendance/leave-types']], ['workflows', '簽核與通知', ['attendance/workflows', 'attendance/policy']]] },
  'payroll/settings': { def: 'rates', tabs: [['rates', '官方費率與基本工資', ['payroll/sources', 'payroll/minwage']], ['rules', '規則與覆核', ['payroll/rules']]] },
};
var TAB_ALIASES = {
  'payroll/settings': { sources: 'rates', minwage: 'rates', templates: 'rules' },
  'attendance/settings': { selfservice: 'workflows', rules: 'groups', policy: 'groups' },
};
var ROUTE_MOVES = {
  'attendance/export': ['log', 'export'], 'members/list': ['people', 'members'], 'members/settings': ['people', 'member-settings'],
  'overview/health': ['log', 'list'], 'overview/todo': ['log', 'list'], 'roveva/log': ['log', 'list'],
  'roveva/apply': ['roveva', 'sync'], 'roveva/jobs': ['roveva', 'sync'],
  'system/devices': ['roveva', 'settings', 'list'], 'roveva/devices': ['roveva', 'settings', 'list'], 'roveva/params': ['roveva', 'settings', 'door'],
  'roveva/enroll': ['people', 'enroll'],
  'system/selfservice': ['attendance', 'settings', 'workflows'], 'attendance/selfservice': ['attendance', 'settings', 'workflows'],
  'attendance/groups': ['attendance', 'settings', 'groups'], 'attendance/schedule/rules': ['attendance', 'settings', 'groups'],
  'attendance/policy': ['attendance', 'settings', 'groups'], 'attendance/shifts': ['attendance', 'settings', 'shifts'],
  'attendance/roster': ['attendance', 'schedule', 'roster'],
  'payroll/sources': ['payroll', 'settings', 'rates'], 'payroll/minwage': ['payroll', 'settings', 'rates'],
  'payroll/rules': ['payroll', 'settings', 'rules'], 'payroll/templates': ['payroll', 'settings', 'rules'],
  'payroll/insurance': ['payroll', 'profiles'], 'payroll/payslips': ['payroll', 'calculate'],
};
var PAGE_ITEM = {
  'log/export': 'log.export', 'people/list': 'people.list', 'people/person': 'people.list', 'people/new': 'people.list',
  'people/enroll': 'people.enroll', 'people/departments': 'people.org', 'people/positions': 'people.org', 'people/settings': 'people.settings',
  'roveva/groups': 'roveva.groups', 'roveva/times': 'roveva.times', 'roveva/holidays': 'roveva.holidays', 'roveva/lifts': 'roveva.lifts',
  'roveva/fingerprints': 'roveva.fingerprints', 'roveva/sync': 'roveva.sync',
  'attendance/daily': 'attendance.daily', 'attendance/requests': 'attendance.review', 'attendance/schedule': 'attendance.schedule',
  'attendance/close': 'attendance.close', 'attendance/reports': 'attendance.reports', 'attendance/settings': 'attendance.settings',
  'attendance/balances': 'attendance.settings',
  'payroll/profiles': 'payroll.profiles', 'payroll/calculate': 'payroll.calculate', 'payroll/settings': 'payroll.settings',
  'system/accounts': 'system.accounts', 'system/modules': 'system.modules', 'system/lan': 'system.lan', 'system/cloud': 'system.cloud',
  'system/backup': 'system.backup', 'system/audit': 'system.audit', 'system/updates': 'system.updates', 'system/support': 'system.cloud',
  'system/migration': 'system.migration', 'system/switch': 'system.migration', 'system/wizard': 'system.migration',
};
var VIEWER_PAGES = ['log/list', 'rooms/list', 'people/list'];
var HW_NAV = { 'roveva/lifts': 'lifts', 'roveva/auto': 'e_series', 'roveva/fingerprints': 'fingerprints' };
var PERMISSION_NAMES = { system: '系統', people: '人員', attendance: '考勤', roveva: '門禁', payroll: '薪資', devices: '裝機', members: '會員', remote: '遠端開門' };
var BUNDLE_DEPS = { members: ['people'], roveva: ['people'], att_more: ['attendance'] };
var OPENERS = {};
var REMEMBERED_TAB = {};
var BUNDLE_PROMISES = {};
var PRELOAD_TIMER = 0;

function perms() { return (AUTH && AUTH.permissions) || []; }
function hasPermission(name) { return perms().indexOf(name) >= 0; }
function itemDenied(item) { return ((AUTH && AUTH.denied) || []).indexOf(item) >= 0; }
function isManager() { return !!(AUTH && AUTH.is_manager); }
function linkedPerson() { return !!(AUTH && AUTH.person_user_no !== null && AUTH.person_user_no !== undefined); }
function modulesState() { return (AUTH && AUTH.modules) || { scenario: 'company', attendance: true, payroll: true, members: false, cameras: false }; }
function moduleOn(name) { return !!modulesState()[name]; }
function isLegacyViewer() { return !!AUTH && AUTH.role === 'viewer' && !perms().length && !linkedPerson() && !isManager(); }
function isCommunity() { var s = modulesState().scenario; return s === 'community' || s === 'lodging'; }

function pagePermission(m, p) {
  var key = m + '/' + p;
  if (m === 'rooms') return ['roveva'];
  if (key === 'people/members' || key === 'people/member-settings') return hasPermission('members') ? ['members'] : ['people'];
  if (m === 'people') return ['people'];
  if (m === 'attendance') return ['attendance'];
  if (m === 'payroll') return ['payroll'];
  if (key === 'roveva/remote') return ['remote'];
  if (['roveva/cameras', 'roveva/params', 'roveva/ledger', 'roveva/settings', 'roveva/auto', 'system/devices', 'system/switch'].indexOf(key) >= 0) return ['devices'];
  if (m === 'roveva') return ['roveva'];
  if (m === 'system') return ['system'];
  if (m === 'log') return [];
  return ['system'];
}

function knownPage(m, p) {
  var nav = NAV[m];
  if (!nav) return false;
  var all = [].concat.apply([], nav.groups).concat(nav.more || []);
  return all.some(function (e) { return e[0] === p; });
}

function pageLabel(m, p) {
  var nav = NAV[m];
  if (!nav) return p;
  var all = [].concat.apply([], nav.groups).concat(nav.more || []);
  var e = all.find(function (x) { return x[0] === p; });
  var label = e ? e[1] : p;
  if (m === 'people' && (p === 'members' || p === 'member-settings')) {
    var word = (AUTH && AUTH.members && AUTH.members.terms && AUTH.members.terms.member) || '會員';
    label = p === 'members' ? word : word + '設定';
  }
  if (m === 'system' && p === 'cloud') label = '雲端服務與通知';
  return label;
}

function tabVisible(tab) { return tab[2].some(function (v) { var s = v.split('/'); return canSeeBase(s[0], s[1]); }); }

function visibleTabs(key) {
  var t = PAGE_TABS[key];
  return t ? t.tabs.filter(tabVisible) : [];
}

// Visibility without the tabbed-page rule (used for the views a tab shows).
function canSeeBase(m, p) {
  var key = m + '/' + p;
  if (key === 'log/export') return canPunchExport();
  var item = PAGE_ITEM[key];
  if (item && itemDenied(item) && pagePermission(m, p).some(hasPermission)) return false;
  if (key === 'people/enroll' && !(hasPermission('people') && hasPermission('roveva'))) return false;
  if (key === 'people/person') return hasPermission('people') || hasPermission('roveva');
  if (key === 'people/new' && !hasPermission('people')) return false;
  if ((key === 'people/members' || key === 'people/member-settings') && !moduleOn('members')) return false;
  if (key === 'roveva/cameras' && !moduleOn('cameras')) return false;
  if (m === 'attendance' && !moduleOn('attendance')) return false;
  if (m === 'payroll' && !moduleOn('payroll')) return false;
  if (key === 'attendance/manager') return isManager();
  if (key === 'attendance/reports' && isManager() && !hasPermission('attendance')) return true;
  if (key === 'log/list') {
    if (perms().length || isLegacyViewer()) return true;
    return (isManager() || linkedPerson()) && AUTH.self_log !== false;
  }
  if (key === 'system/migration' && !(hasPermission('system') && hasPermission('people') && (hasPermission('attendance') || !moduleOn('attendance')))) return false;
  if (pagePermission(m, p).some(hasPermission)) return true;
  return isLegacyViewer() && VIEWER_PAGES.indexOf(key) >= 0;
}

function canSee(m, p) {
  var key = m + '/' + p;
  if (PAGE_TABS[key]) {
    var item = PAGE_ITEM[key];
    if (item && itemDenied(item) && pagePermission(m, p).some(hasPermission)) return false;
    if (m === 'attendance' && !moduleOn('attendance')) return false;
    if (m === 'payroll' && !moduleOn('payroll')) return false;
    return visibleTabs(key).length > 0;
  }
  return canSeeBase(m, p);
}

function hwAllows(m, p) {
  var need = HW_NAV[m + '/' + p];
  if (!need || !AUTH || !AUTH.hw) return true;
  if (ROUTE.m === m && ROUTE.p === p) return true;
  return !!AUTH.hw[need];
}

function menuPage(m, p) {
  if (!hwAllows(m, p)) return false;
  if (m === 'people' && (p === 'person' || p === 'new')) return false;
  if (m === 'log' && p === 'export') return false;
  if (m + '/' + p === 'attendance/manager' && hasPermission('attendance')) return false;
  return canSee(m, p);
}

function menuPages(m) {
  var nav = NAV[m];
  if (!nav) return [];
  var out = [];
  nav.groups.forEach(function (g) { g.forEach(function (e) { if (menuPage(m, e[0])) out.push(e[0]); }); });
  (nav.more || []).forEach(function (e) { if (menuPage(m, e[0])) out.push(e[0]); });
  return out;
}

function selfFirstScreen() {
  if (!linkedPerson()) return '';
  if (moduleOn('attendance')) return 'attendance';
  if (moduleOn('payroll')) return 'payslips';
  return '';
}

function firstSystemPage() {
  var pages = NAV.system.groups[0].map(function (e) { return e[0]; }).filter(function (p) { return canSee('system', p); });
  return pages[0] || '';
}

function keyVisible(key) {
  if (key === 'rooms') return !!(AUTH && AUTH.power_savers) && (hasPermission('roveva') || isLegacyViewer());
  if (key === 'self') return !!selfFirstScreen();
  if (key === 'system' || key === 'settings') return !!firstSystemPage();
  return menuPages(key).length > 0;
}

function rootRoute(key) {
  if (key === 'attendance') return canSee('attendance', 'daily') ? 'daily' : 'manager';
  if (key === 'system') return firstSystemPage();
  return menuPages(key)[0] || (NAV[key] ? NAV[key].groups[0][0][0] : 'list');
}

function homeRoute() {
  if (canSee('log', 'list')) return ['log', 'list'];
  var order = ['people', 'attendance', 'roveva', 'system', 'payroll'];
  for (var i = 0; i < order.length; i++) {
    var m = order[i];
    var pages = m === 'system' ? [firstSystemPage()].filter(Boolean) : menuPages(m);
    if (pages.length) return [m, pages[0]];
  }
  return ['log', 'list'];
}

function bundleForRoute(m, p) {
  var key = m + '/' + p;
  if (key === 'log/export') return 'punch_export';
  if (m === 'rooms') return 'rooms';
  if (key === 'people/members' || key === 'people/member-settings') return 'members';
  if (m === 'attendance') return 'attendance';
  if (m === 'payroll') return 'payroll';
  if (m === 'system' || key === 'people/import') return 'system';
  if (m === 'people') return 'people';
  if (key === 'roveva/cameras') return 'cameras';
  if (m === 'roveva') return 'roveva';
  return '';
}

function loadBundle(name) {
  if (!document.getElementById('lazy-slot-' + name)) return Promise.resolve();
  if (BUNDLE_PROMISES[name]) return BUNDLE_PROMISES[name];
  var script = document.createElement('script');
  var p = new Promise(function (resolve, reject) {
    script.src = '/ui/bundle/' + name + '.js';
    script.onload = function () { resolve(); };
    script.onerror = function () {
      delete BUNDLE_PROMISES[name];
      script.remove();
      reject(new Error('功能模組載入失敗'));
    };
  });
  BUNDLE_PROMISES[name] = p;
  document.body.appendChild(script);
  return p;
}

async function ensureBundle(name) {
  if (!name) return;
  var deps = BUNDLE_DEPS[name] || [];
  for (var i = 0; i < deps.length; i++) await ensureBundle(deps[i]);
  await loadBundle(name);
}

function __injectBundleHtml(name, html) {
  var slot = document.getElementById('lazy-slot-' + name);
  if (!slot) return;
  var tpl = document.createElement('template');
  tpl.innerHTML = html;
  var nodes = Array.prototype.slice.call(tpl.content.childNodes);
  slot.parentNode.insertBefore(tpl.content, slot);
  if (isCommunity()) nodes.forEach(applyCommunityTerms);
  slot.remove();
}

function parseFragment(hash) {
  var h = String(hash || '').replace(/^#/, '');
  var q = h.indexOf('?');
  var path = q >= 0 ? h.slice(0, q) : h;
  var query = q >= 0 ? h.slice(q + 1) : '';
  var parts = path.split('/');
  return { m: parts[0] || '', p: parts[1] || '', tab: parts[2] || '', query: query };
}

function fragmentFor(m, p, query) {
  return '#' + m + '/' + p + (query ? '?' + query : '');
}

function viewExists(key) { return !!document.querySelector('section[data-view="' + key + '"]'); }

// The views a page shows: its own, or those of its current tab.
function pageViews(m, p) {
  var key = m + '/' + p;
  var t = PAGE_TABS[key];
  if (t) {
    var tab = visibleTabs(key).find(function (x) { return x[0] === REMEMBERED_TAB[key]; }) || visibleTabs(key)[0];
    return tab ? tab[2] : [];
  }
  if (key === 'people/person' || key === 'people/new') return ['people/list', key];
  return [key];
}

function showPlanned(m, p) {
  var others = menuPages(m).filter(function (x) { return x !== p; });
  $('planned-body').innerHTML = '<div class="card"><h2>' + esc(pageLabel(m, p)) + '</h2><p class="mut">規劃中 · 尚未實作</p>' +
    (others.length ? '<div class="planned-links">' + others.map(function (x) {
      return '<a class="btn small ghost" href="' + fragmentFor(m, x) + '" data-go="' + m + '/' + x + '">' + esc(pageLabel(m, x)) + '</a>';
    }).join('') + '</div>' : '') + '</div>';
}

function showViews(m, p) {
  var wanted = pageViews(m, p).filter(viewExists);
  Array.prototype.forEach.call(document.querySelectorAll('section[data-view]'), function (s) {
    s.hidden = wanted.indexOf(s.dataset.view) < 0;
  });
  var planned = document.querySelector('section[data-view="planned"]');
  if (!wanted.length) {
    showPlanned(m, p);
    planned.hidden = false;
  }
  return wanted;
}

async function go(m, p, push, requested) {
  if (push === undefined) push = true;
  requested = requested || '';
  var from = { m: ROUTE.m, p: ROUTE.p };
  if (m + '/' + p === 'overview/todo') window.HOME_TODO_OPEN = true;
  VekoMod.run('early', [from, { m: m, p: p }]);
  var req = parseFragment(requested);
  var current = parseFragment(location.hash);
  var query = requested ? req.query : (current.m === m && current.p === p ? current.query : '');
  var params = new URLSearchParams(query);
  var origM = m, origP = p, tab = params.get('tab') || '';

  if (m === 'attendance' && p === 'daily' && params.has('requests') && location.hash.indexOf('#attendance/daily') === 0) {
    p = 'requests';
    params.delete('requests');
  }
  if (m === 'people' && p === 'positions') p = 'departments';
  if (m === 'people' && p === 'import') { m = 'system'; p = 'migration'; }
  if (m === 'roveva' && p === 'rights') p = REMEMBERED_TAB['roveva/rights'] || 'groups';
  if (m === 'system' && p === 'settings') p = firstSystemPage() || 'modules';
  var moveKey = m + '/' + p + (req.tab ? '/' + req.tab : '');
  var move = ROUTE_MOVES[moveKey] || ROUTE_MOVES[m + '/' + p];
  if (move) { m = move[0]; p = move[1]; if (move[2]) tab = move[2]; }
  if (m === 'attendance' && p === 'schedule' && tab === 'rules') { p = 'settings'; tab = 'groups'; }
  if (m === 'attendance' && p === 'settings' && tab === 'balances') { p = 'balances'; tab = ''; params.delete('tab'); }
  var aliases = TAB_ALIASES[m + '/' + p];
  var aliased = !!(aliases && tab && aliases[tab]);
  if (aliased) tab = aliases[tab];
  if (tab && PAGE_TABS[m + '/' + p]) params.set('tab', tab);

  if (m === 'self') {
    var target = '/self#' + p;
    if (push) location.assign(target); else location.replace(target);
    return;
  }
  var redirect = '';
  if (m !== origM || p !== origP || aliased || (move && move[2])) {
    redirect = fragmentFor(m, p, params.toString());
    if (requested && location.hash === requested) history.replaceState(null, '', redirect);
  }
  if (!knownPage(m, p) || !canSee(m, p)) {
    var home = homeRoute();
    m = home[0]; p = home[1]; params = new URLSearchParams(); tab = '';
    redirect = fragmentFor(m, p);
    if (!push) history.replaceState(null, '', redirect);
  }
  document.body.classList.toggle('system-mode', m === 'system');
  document.body.classList.toggle('wizard-mode', m === 'system' && p === 'wizard');

  var targetHash = redirect || (requested ? fragmentFor(m, p, params.toString()) :
    (!push || (parseFragment(location.hash).m === m && parseFragment(location.hash).p === p) ? location.hash || fragmentFor(m, p) : fragmentFor(m, p)));
  if (!VekoMod.run('canLeave', [from, { m: m, p: p }, targetHash])) {
    if (!push && LAST_HASH) history.replaceState(null, '', LAST_HASH);
    return;
  }
  var key = m + '/' + p;
  if (PAGE_TABS[key]) {
    var vis = visibleTabs(key);
    var wantTab = params.get('tab');
    if (wantTab && vis.some(function (t) { return t[0] === wantTab; })) REMEMBERED_TAB[key] = wantTab;
    else if (m === 'attendance' && !REMEMBERED_TAB[key]) REMEMBERED_TAB[key] = PAGE_TABS[key].def;
    if (!vis.some(function (t) { return t[0] === REMEMBERED_TAB[key]; })) REMEMBERED_TAB[key] = vis.length ? vis[0][0] : '';
  }
  try {
    await ensureBundle(bundleForRoute(m, p));
  } catch (e) {
    toast('功能模組載入失敗，請重新整理。', false);
    if (LAST_HASH && location.hash !== LAST_HASH) history.replaceState(null, '', LAST_HASH);
    return;
  }
  if (m === 'people' || m === 'roveva' || m === 'rooms') { try { await ensureCatalog(); } catch (e) { /* screens retry */ } }
  VekoMod.run('leave', [from, { m: m, p: p }, targetHash]);
  var changed = ROUTE.m !== m || ROUTE.p !== p;
  ROUTE = { m: m, p: p };
  if (push) {
    var url = new URL(location.href);
    url.searchParams.delete('view');
    var newUrl = url.pathname + url.search + targetHash;
    var involvesAttendance = m === 'attendance' || from.m === 'attendance';
    if (involvesAttendance && location.hash !== targetHash) history.pushState(null, '', newUrl);
    else history.replaceState(null, '', newUrl);
  }
  LAST_HASH = location.hash;
  var shown = showViews(m, p);
  if (changed) window.scrollTo(0, 0);
  renderNav();
  try {
    var opener = OPENERS[key];
    if (opener) await opener();
    else shown.forEach(function (v) { if (OPENERS[v] && v !== key) OPENERS[v](); });
  } catch (e) {
    toast('資料載入失敗，請重新整理。', false);
  }
}

function navLink(m, p, label, cls, iconName) {
  var active = ROUTE.m === m && (cls === 'root' || ROUTE.p === p);
  return '<a class="nav-item' + (active ? ' active' : '') + (cls === 'settings' ? ' nav-settings' : '') + '" href="' + fragmentFor(m, p) +
    '" data-go="' + m + '/' + p + '"' + (active ? ' aria-current="page"' : '') + '>' + (iconName ? icon(iconName) : '') + '<span>' + esc(label) + '</span></a>';
}

function renderNav() {
  var html = ROOT_NAV.filter(function (e) { return keyVisible(e[0]); }).map(function (e) {
    var key = e[0], label = e[1];
    if (key === 'self') {
      var first = selfFirstScreen();
      label = first === 'payslips' ? '我的薪資單' : '我的出勤';
      return navLink('self', first, label, 'root', 'self');
    }
    return navLink(key, rootRoute(key), label, 'root', key);
  }).join('');
  $('modules').innerHTML = html;
  var current = $('modules').querySelector('.active');
  if (current && window.matchMedia('(max-width: 700px)').matches) {
    var strip = $('modules');
    strip.scrollLeft = current.offsetLeft - strip.offsetLeft - (strip.clientWidth - current.clientWidth) / 2;
  }
  $('system-open').hidden = !firstSystemPage();
  $('self-portal-open').hidden = !(linkedPerson() || isManager());
  renderSubnav();
  renderSysNav();
  renderTabs();
  var subCount = $('subnav').querySelectorAll('.nav-item').length;
  var tabsShown = !$('roveva-section-nav').hidden;
  var bell = !$('notify-wrap').hidden;
  $('topbar').hidden = !(subCount >= 2 || tabsShown || bell);
  $('topbar').classList.toggle('bell-only', bell && subCount < 2 && !tabsShown);
}

function renderSubnav() {
  var m = ROUTE.m, nav = NAV[m];
  if (!nav || m === 'system') { $('subnav').innerHTML = ''; return; }
  var settings = SETTINGS_PAGES[m];
  var groups = nav.groups.map(function (g) {
    return g.filter(function (e) { return e[0] !== settings && menuPage(m, e[0]); })
      .map(function (e) { return navLink(m, e[0], pageLabel(m, e[0])); }).join('');
  }).filter(Boolean);
  var html = groups.join('<span class="sep" aria-hidden="true"></span>');
  (nav.more || []).forEach(function (e) {
    if (e[0] !== settings && menuPage(m, e[0])) html += navLink(m, e[0], pageLabel(m, e[0]));
  });
  if (settings && menuPage(m, settings)) html += navLink(m, settings, pageLabel(m, settings), 'settings', 'gear');
  $('subnav').innerHTML = html;
}

function renderSysNav() {
  var nav = $('sys-nav');
  if (ROUTE.m !== 'system') { nav.hidden = true; return; }
  nav.hidden = false;
  var qEl = $('sys-nav-q');
  var q = qEl ? qEl.value.trim().toLowerCase() : '';
  var body = SYS_NAV_GROUPS.map(function (g) {
    var items = g[1].filter(function (e) {
      if (!canSee('system', e[0])) return false;
      return !q || e[1].toLowerCase().indexOf(q) >= 0 || e[3].toLowerCase().indexOf(q) >= 0;
    });
    if (!items.length) return '';
    return '<div class="group">' + esc(g[0]) + '</div>' + items.map(function (e) {
      return navLink('system', e[0], e[1], '', e[2]);
    }).join('');
  }).join('');
  if (!qEl) {
    nav.innerHTML = '<h2>系統設定 <button type="button" class="btn small ghost" data-go="log/list">← 返回系統</button></h2>' +
      '<input type="search" id="sys-nav-q" placeholder="搜尋設定…" aria-label="搜尋系統設定"><div id="sys-nav-items"></div>';
    $('sys-nav-q').addEventListener('input', renderSysNav);
  }
  $('sys-nav-items').innerHTML = body || '<p class="mut small">找不到符合的設定項目</p>';
}

function renderTabs() {
  var key = ROUTE.m + '/' + ROUTE.p;
  var row = $('roveva-section-nav');
  var tabs = visibleTabs(key);
  if (tabs.length < 2 || key === 'roveva/settings') { row.hidden = true; row.innerHTML = ''; return; }
  row.hidden = false;
  row.innerHTML = tabs.map(function (t) {
    var cur = REMEMBERED_TAB[key] === t[0];
    return '<button type="button" class="tab-btn' + (cur ? ' active' : '') + '" data-tab="' + t[0] + '"' + (cur ? ' aria-current="true"' : '') + '>' + esc(t[1]) + '</button>';
  }).join('');
}

function chooseTab(tab) {
  var key = ROUTE.m + '/' + ROUTE.p;
  if (REMEMBERED_TAB[key] === tab) return;
  if (ROUTE.m === 'attendance') {
    var params = routeQuery();
    params.set('tab', tab);
    location.hash = fragmentFor(ROUTE.m, ROUTE.p, params.toString());
    return;
  }
  REMEMBERED_TAB[key] = tab;
  go(ROUTE.m, ROUTE.p, false);
}

function goFromDataGo(target) {
  var q = target.indexOf('?');
  var path = q >= 0 ? target.slice(0, q) : target;
  var query = new URLSearchParams(q >= 0 ? target.slice(q + 1) : '');
  var parts = path.split('/');
  var m = parts[0], p = parts[1] || '', tab = parts[2] || '';
  if (tab) {
    var aliases = TAB_ALIASES[m + '/' + p];
    if (aliases && aliases[tab]) tab = aliases[tab];
    query.set('tab', tab);
  }
  var qs = query.toString();
  go(m, p, true, qs ? fragmentFor(m, p, qs) : '');
}

function initNav() {
  document.addEventListener('click', function (e) {
    var tabBtn = e.target.closest('[data-tab]');
    if (tabBtn && tabBtn.closest('#roveva-section-nav')) { e.preventDefault(); chooseTab(tabBtn.dataset.tab); return; }
    var link = e.target.closest('[data-go]');
    if (!link || link.hasAttribute('data-todo-open')) return;
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    goFromDataGo(link.dataset.go);
  });
  window.addEventListener('hashchange', function () {
    if (location.hash === LAST_HASH) return;
    var f = parseFragment(location.hash);
    if (!f.m) return;
    go(f.m, f.p, false, location.hash).then(function () {
      var dev = routeQuery().get('device');
      if (ROUTE.m === 'roveva' && ROUTE.p === 'settings' && dev && typeof focusDevice === 'function') focusDevice(dev);
    });
  });
  // Resting the mouse on a menu entry fetches its bundle ahead of the click.
  document.addEventListener('pointerover', function (e) {
    if (e.pointerType !== 'mouse') return;
    var link = e.target.closest('#modules [data-go], #subnav [data-go]');
    clearTimeout(PRELOAD_TIMER);
    if (!link) return;
    PRELOAD_TIMER = setTimeout(function () {
      var parts = link.dataset.go.split('/');
      ensureBundle(bundleForRoute(parts[0], parts[1] || '')).catch(function () { /* silent */ });
    }, 80);
  });
}

// The attendance screens keep their chosen day in the address, without a new history entry.
function rememberAttendanceDate(date) {
  var f = parseFragment(location.hash);
  if (!f.m) return;
  var params = new URLSearchParams(f.query);
  params.set('date', date);
  var hash = fragmentFor(f.m, f.p, params.toString());
  history.replaceState(null, '', location.pathname + location.search + hash);
  LAST_HASH = hash;
}

OPENERS['attendance/reports'] = function () {};
