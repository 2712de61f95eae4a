// Frame of the self-service page: start, screens by hash route, account menu,
// theme, language, password and share dialogs. Screens register in SELF_VIEWS.
var SELF_VIEWS = {};
var TABS = ['attendance', 'approvals', 'log', 'payslips'];
var BUNDLE_SCREENS = ['approvals', 'log', 'payslips'];
var SELF = { key: '', waiting: 0, countAt: 0, forced: false };
var VIEW_LOADS = {};
var SELF_ICONS = {
  attendance: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  approvals: '<path d="M9 11l3 3 8-8"/><path d="M20 12v7a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h9"/>',
  log: '<path d="M4 6h16M4 12h16M4 18h10"/>',
  payslips: '<rect x="3" y="6" width="18" height="12" rx="2"/><circle cx="12" cy="12" r="2.5"/>',
};

API_TEXTS = { session: function () { return t('err.session'); }, tunnel: function () { return t('err.network'); } };

function selfIcon(key) { return '<svg class="s-ico" viewBox="0 0 24 24" aria-hidden="true">' + SELF_ICONS[key] + '</svg>'; }
function selfLinked() { return !!AUTH && AUTH.person_user_no !== null && AUTH.person_user_no !== undefined; }
function selfManager() { return !!(AUTH && AUTH.is_manager); }
function selfModules() { return (AUTH && AUTH.modules) || { attendance: true, payroll: true }; }

function available(key) {
  var att = selfModules().attendance !== false;
  if (key === 'attendance') return selfLinked() && att;
  if (key === 'approvals') return (selfLinked() || selfManager()) && att && (SELF.waiting > 0 || selfManager() || SELF.key === 'approvals');
  if (key === 'log') return (selfLinked() || selfManager()) && AUTH.self_log !== false;
  if (key === 'payslips') return selfLinked() && !!selfModules().payroll;
  return false;
}

function availableTabs() { return TABS.filter(available); }

function wantedKey() {
  var h = location.hash.replace(/^#/, '').replace(/^\//, '').replace(/^self\//, '');
  var key = h.split(/[/?]/)[0];
  return TABS.indexOf(key) >= 0 ? key : '';
}

function route() {
  if (SELF.forced) return;
  var wanted = wantedKey();
  var key = '';
  if (wanted && available(wanted)) key = wanted;
  else if (wanted === 'approvals' && (selfLinked() || selfManager())) key = 'approvals';
  else key = availableTabs()[0] || '';
  if (key && location.hash !== '#' + key) {
    var h = location.hash.replace(/^#/, '').replace(/^\//, '').replace(/^self\//, '');
    var rest = h.indexOf('?') >= 0 && h.split(/[/?]/)[0] === key ? h.slice(h.indexOf('?')) : '';
    history.replaceState(null, '', '#' + key + rest);
  }
  showView(key);
}

function brandName() {
  var el = document.querySelector('[data-brand]');
  return (el && el.textContent.trim()) || '{{BRAND}}';
}

function drawNav() {
  var tabs = availableTabs();
  var badge = SELF.waiting > 0 ? '<span class="s-badge">' + (SELF.waiting > 99 ? '99+' : SELF.waiting) + '</span>' : '';
  $('s-nav').innerHTML = tabs.map(function (k) {
    return '<a href="#' + k + '" class="' + (k === SELF.key ? 'active' : '') + '"' + (k === SELF.key ? ' aria-current="page"' : '') + '>' +
      selfIcon(k) + '<span>' + esc(t('nav.' + k)) + '</span>' + (k === 'approvals' ? badge : '') + '</a>';
  }).join('');
  $('s-tabs').innerHTML = tabs.map(function (k) {
    return '<a href="#' + k + '" class="' + (k === SELF.key ? 'active' : '') + '">' + selfIcon(k) + '<span>' + esc(t('tab.' + k)) + '</span>' +
      (k === 'approvals' ? badge : '') + '</a>';
  }).join('');
  $('s-tabs').hidden = tabs.length < 2;
}

function setTitles() {
  if (!SELF.key) {
    $('s-title').textContent = t('shell.portal');
    document.title = brandName();
    return;
  }
  var label = t('nav.' + SELF.key);
  $('s-title').textContent = label;
  document.title = (SELF.waiting > 0 ? '(' + SELF.waiting + ') ' : '') + label + '｜' + brandName();
}

function errorCard(el, message, retry) {
  el.innerHTML = '<div class="s-card error" role="alert"><p>' + esc(message) + '</p>' +
    (retry ? '<button type="button" class="s-btn ghost" data-retry>' + esc(t('common.retry')) + '</button>' : '') + '</div>';
  var b = el.querySelector('[data-retry]');
  if (b) b.addEventListener('click', function () { showView(SELF.key); });
}

function loadView(name) {
  if (SELF_VIEWS[name]) return Promise.resolve();
  if (VIEW_LOADS[name]) return VIEW_LOADS[name];
  var s = document.createElement('script');
  VIEW_LOADS[name] = new Promise(function (resolve, reject) {
    s.src = '/self/' + name + '.js';
    s.onload = function () { resolve(); };
    s.onerror = function () {
      delete VIEW_LOADS[name];
      s.remove();
      reject(new Error(t('err.network')));
    };
  });
  document.body.appendChild(s);
  return VIEW_LOADS[name];
}

function showView(key) {
  SELF.key = key;
  Array.prototype.forEach.call(document.querySelectorAll('.s-view'), function (v) { v.hidden = true; });
  if (!key) {
    var u = $('view-unbound');
    u.innerHTML = '<div class="s-card"><h2>' + esc(t('unbound.title')) + '</h2><p>' + esc(t('unbound.body')) +
      '</p><button type="button" class="s-btn ghost" data-logout>' + esc(t('menu.logout')) + '</button></div>';
    u.hidden = false;
    setTitles();
    drawNav();
    return;
  }
  var el = $('view-' + key);
  el.hidden = false;
  setTitles();
  drawNav();
  var screen = SELF_VIEWS[key];
  if (screen) {
    try { screen.render(el); } catch (e) { errorCard(el, e.message || String(e), false); }
    return;
  }
  if (BUNDLE_SCREENS.indexOf(key) >= 0) {
    if (!el.innerHTML.trim()) el.innerHTML = '<div class="s-card s-mut">' + esc(t('common.loading')) + '</div>';
    loadView(key).then(function () {
      if (SELF.key === key) showView(key);
    }, function (e) {
      if (SELF.key === key) errorCard(el, e.message || t('err.network'), true);
    });
    return;
  }
  el.innerHTML = '<div class="s-card"><h2>' + esc(t('nav.' + key)) + '</h2><p class="s-mut">' + esc(t('common.planned')) + '</p></div>';
}

function setMenu(open, fromPhone) {
  var menu = $('account-menu');
  menu.hidden = !open;
  menu.classList.toggle('from-top', !!fromPhone);
  $('account-btn').setAttribute('aria-expanded', open ? 'true' : 'false');
  $('account-btn-m').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open && fromPhone) { var first = menu.querySelector('button:not([hidden]), a:not([hidden])'); if (first) first.focus(); }
}

function isDark() { return document.documentElement.getAttribute('data-theme') === 'dark'; }

function drawMenu() {
  $('lang-toggle').textContent = t('lang.switch');
  $('lang-toggle').lang = isEn() ? 'zh-Hant' : 'en';
  $('theme-toggle').textContent = isDark() ? t('menu.theme.light') : t('menu.theme.dark');
  var perms = (AUTH && AUTH.permissions) || [];
  $('admin-link').hidden = !(AUTH && !AUTH.pure_employee && (perms.length > 0 || selfManager()));
  $('account-who').textContent = (AUTH && AUTH.username) || '';
}

function saveLangPref() {
  return post('/api/prefs/save', { key: 'lang', value: LANG }).catch(function () { /* ignored */ });
}

function openPassword(forced) {
  SELF.forced = !!forced;
  $('password-title').textContent = forced ? t('pwd.first') : t('pwd.change');
  $('password-note').textContent = forced ? t('pwd.first_note') : t('pwd.change_note');
  $('pwd-cancel').hidden = !!forced;
  $('pwd-logout').hidden = !forced;
  $('password-username').value = (AUTH && AUTH.username) || '';
  $('pwd-feedback').textContent = '';
  $('password-dialog').showModal();
}

function initPassword() {
  var dlg = $('password-dialog');
  dlg.addEventListener('cancel', function (e) { if (SELF.forced) e.preventDefault(); });
  $('pwd-cancel').addEventListener('click', function () { dlg.close(); });
  $('password-form').addEventListener('submit', async function (e) {
    e.preventDefault();
    var cur = $('pwd-current'), nw = $('pwd-new'), cf = $('pwd-confirm');
    try {
      if (nw.value !== cf.value) { $('pwd-feedback').textContent = t('pwd.mismatch'); return; }
      var r = await post('/api/auth/password/change', { current_password: cur.value, new_password: nw.value });
      if (!r || !r.ok) { $('pwd-feedback').textContent = errText(r, t('pwd.failed')); return; }
      if (r.csrf) AUTH.csrf = r.csrf;
      var wasForced = SELF.forced;
      AUTH.must_change_password = false;
      SELF.forced = false;
      dlg.close();
      toast(t('pwd.done'), true);
      if (wasForced) location.reload();
    } catch (err) {
      $('pwd-feedback').textContent = err.message || t('pwd.failed');
    } finally {
      cur.value = ''; nw.value = ''; cf.value = '';
    }
  });
}

async function openShare() {
  var body = $('share-body');
  body.textContent = t('common.loading');
  $('share-dialog').showModal();
  try {
    var r = await getJson('/api/share');
    if (!r || !r.ok) { body.textContent = errText(r, t('share.failed')); return; }
    if (!r.url) { body.textContent = !isEn() && r.reason ? r.reason : t('share.none'); return; }
    body.innerHTML = '<p>' + esc(r.kind === 'remote' ? t('share.remote') : t('share.lan')) + '</p><p>' + esc(t('share.own')) + '</p>' +
      '<div class="share-url"><input type="text" readonly id="share-url" value="' + esc(r.url) + '"><button type="button" class="s-btn" id="share-copy">' +
      esc(t('common.copy')) + '</button></div><div class="share-qr" id="share-qr"></div><p class="s-mut">' + esc(t('share.scan')) + '</p>';
    if (r.qr && /^<svg[\s>]/.test(String(r.qr))) {
      var doc = new DOMParser().parseFromString(String(r.qr), 'image/svg+xml');
      if (doc.documentElement.tagName === 'svg') $('share-qr').appendChild(document.importNode(doc.documentElement, true));
    }
    $('share-copy').addEventListener('click', async function () {
      var input = $('share-url'), ok = false;
      try { if (navigator.clipboard && window.isSecureContext) { await navigator.clipboard.writeText(input.value); ok = true; } } catch (e) { ok = false; }
      if (!ok) { input.focus(); input.select(); try { ok = document.execCommand('copy'); } catch (e) { ok = false; } }
      toast(ok ? t('common.copied') : t('common.copy_manual'), true);
    });
  } catch (err) {
    body.textContent = err.message || t('share.failed');
  }
}

async function selfLogout() {
  var endpoint = '';
  try { if (typeof notifyUnsubscribeOnLogout === 'function') endpoint = (await notifyUnsubscribeOnLogout()) || ''; } catch (e) { /* go on */ }
  try { await post('/api/auth/logout', endpoint ? { push_endpoint: endpoint } : {}); } catch (e) { /* go on */ }
  location.href = '/login';
}

function notificationsPossible() {
  return (selfLinked() || selfManager()) && selfModules().attendance !== false && !(AUTH && AUTH.must_change_password);
}

async function refreshCount(force) {
  if (!notificationsPossible()) return;
  if (!force && Date.now() - SELF.countAt < 10000) return;
  SELF.countAt = Date.now();
  try {
    var r = await getJson('/api/self/approvals/count');
    var n = Number(r && r.count) || 0;
    if (n !== SELF.waiting) {
      SELF.waiting = n;
      drawNav();
      setTitles();
    }
  } catch (e) { /* keep the last count */ }
}

function initMenu() {
  $('account-btn').addEventListener('click', function () { setMenu($('account-menu').hidden, false); });
  $('account-btn-m').addEventListener('click', function () { setMenu($('account-menu').hidden, true); });
  document.addEventListener('click', function (e) {
    if ($('account-menu').hidden) return;
    if ($('account-menu').contains(e.target) || $('account-btn').contains(e.target) || $('account-btn-m').contains(e.target)) return;
    setMenu(false);
  });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') setMenu(false); });
  $('theme-toggle').addEventListener('click', function () {
    var dark = !isDark();
    if (dark) document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme');
    try { localStorage.setItem('veko-theme', dark ? 'dark' : 'glass'); } catch (e) { /* kept for this visit */ }
    setMenu(false);
    drawMenu();
  });
  $('lang-toggle').addEventListener('click', async function () {
    setLangLocal(isEn() ? 'zh-Hant' : 'en');
    await saveLangPref();
    location.reload();
  });
  $('share-open').addEventListener('click', function () { setMenu(false); openShare(); });
  $('share-close').addEventListener('click', function () { $('share-dialog').close(); });
  $('password-open').addEventListener('click', function () { setMenu(false); openPassword(false); });
  $('logout').addEventListener('click', selfLogout);
  document.addEventListener('click', function (e) { if (e.target.closest('[data-logout]')) selfLogout(); });
}

async function boot() {
  applyI18n();
  initMenu();
  initPassword();
  var me;
  try {
    me = await getJson('/api/auth/me');
  } catch (e) {
    $('s-boot').textContent = e.message || t('err.network');
    return;
  }
  if (!me || !me.ok) { location.href = '/login?return=%2Fself'; return; }
  AUTH = me;
  if (AUTH.lang === 'en' || AUTH.lang === 'zh-Hant') setLangLocal(AUTH.lang);
  else if (!AUTH.support && !AUTH.must_change_password) { setLangLocal(LANG); saveLangPref(); }
  applyI18n();
  if (AUTH.remote && !document.querySelector('link[rel="manifest"]')) {
    document.head.insertAdjacentHTML('beforeend', '<link rel="manifest" href="/manifest.webmanifest"><link rel="apple-touch-icon" sizes="180x180" href="/apple-touch-icon.png">');
  }
  var name = AUTH.username || '';
  var letter = name ? name.charAt(0).toUpperCase() : '·';
  $('account-name').textContent = name;
  $('account-avatar').textContent = letter;
  $('account-avatar-m').textContent = letter;
  $('account-btn').setAttribute('aria-label', t('menu.account'));
  $('account-btn-m').setAttribute('aria-label', t('menu.account'));
  drawMenu();
  $('s-boot').hidden = true;
  $('s-shell').hidden = false;
  if (AUTH.must_change_password) { openPassword(true); return; }
  window.addEventListener('hashchange', route);
  route();
  refreshCount(true);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') refreshCount(true); });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
