// Start of the administration page, once every script has loaded.
var BOOT_TIMERS = [];

function accountTooltip() {
  if (isManager()) return '權限：主管';
  if (linkedPerson() && !perms().length) return '權限：員工自助';
  if (!perms().length) return '權限：唯讀檢視者';
  return '權限：' + perms().map(function (p) { return PERMISSION_NAMES[p] || p; }).join('、');
}

function showAccount() {
  var name = (AUTH && AUTH.username) || '';
  $('session-info').textContent = name;
  $('account-avatar').textContent = name ? name.charAt(0).toUpperCase() : '?';
  $('account-btn').title = accountTooltip();
}

function showSupportBanner() {
  $('support-actor').textContent = String(AUTH.username || '').replace(/^廠商遠端協助：/, '');
  $('support-scope').textContent = '客戶開放的權限：' + (AUTH.support_group || '全部功能') +
    (AUTH.support_lan ? '' : '（部分設定只能由客戶在內網修改）');
  $('support-banner').hidden = false;
  $('password-open').hidden = true;
  BOOT_TIMERS.push(setInterval(function () {
    getJson('/api/auth/me').then(function (me) { if (me && me.ok) AUTH = Object.assign(AUTH, me); }).catch(function () {});
  }, 10000));
}

function whenVisibleEvery(ms, f) {
  BOOT_TIMERS.push(setInterval(function () { if (document.visibilityState === 'visible') f(); }, ms));
}

async function wizardPending() {
  if (typeof AUTH.setup_wizard_completed === 'boolean') return !AUTH.setup_wizard_completed;
  try {
    var st = await getJson('/api/setup-wizard/state');
    return !(st && st.completed);
  } catch (e) {
    return false;
  }
}

async function boot() {
  initVersionBanner();
  initConfirmDialog();
  initPasswordDialog();
  initEmailDialog();
  initAccountMenu();
  initHostDirPicker();
  initNav();
  try {
    var me = await getJson('/api/auth/me');
    if (!me || !me.ok) {
      location.href = '/login?return=' + encodeURIComponent(currentReturnTarget());
      return;
    }
    AUTH = me;
    document.body.classList.toggle('remote-session', !!AUTH.remote);
    document.body.classList.toggle('support-lan', !!AUTH.support_lan);
    if (AUTH.support) showSupportBanner();
    document.body.classList.toggle('mod-att-off', !moduleOn('attendance'));
    document.body.classList.toggle('mod-pay-off', !moduleOn('payroll'));
    startCommunityTerms(modulesState().scenario);
    showAccount();
    addInstallLinks();
    await loadBrand();
    if (hasPermission('system') && !AUTH.remote && typeof detectBranchHost === 'function') {
      if (await detectBranchHost()) return;
    }
    renderNav();
    if (AUTH.must_change_password) { openPasswordDialog(true); return; }
    if (AUTH.email_missing && AUTH.remote && !AUTH.support) { openEmailDialog(true); return; }
    ['people', 'roveva', 'system', 'payroll', 'devices', 'remote'].forEach(function (p) {
      document.body.classList.toggle('can-' + p, hasPermission(p));
    });
    var frag = parseFragment(location.hash);
    if (!perms().length && (isManager() || linkedPerson())) {
      if (!frag.m && isManager()) {
        var c = await refreshApprovalCount(true);
        if (c.count > 0) { location.replace('/self#approvals'); return; }
      }
      await go(frag.m || 'log', frag.m ? frag.p : 'list', true, frag.m ? location.hash : '');
      whenVisibleEvery(60000, function () { if (ROUTE.m === 'log' && typeof loadHomeTodo === 'function') loadHomeTodo(); });
      return;
    }
    var view = new URLSearchParams(location.search).get('view') || '';
    var route = view ? parseFragment(view) : frag;
    var requested = view ? '' : location.hash;
    if (!route.m && hasPermission('system') && (await wizardPending())) {
      route = { m: 'system', p: 'wizard', query: '' };
    }
    if (!route.m) route = { m: 'log', p: 'list', query: '' };
    if (route.m !== 'log' && route.m !== 'overview') { try { await ensureCatalog(); } catch (e) { /* retried later */ } }
    await go(route.m, route.p, true, view ? fragmentFor(route.m, route.p, route.query) : requested);
    whenVisibleEvery(30000, function () { if (ROUTE.m === 'log' && typeof loadHomeTodo === 'function') loadHomeTodo(); });
    if (hasPermission('remote') && typeof loadHoldBanner === 'function') {
      loadHoldBanner();
      whenVisibleEvery(30000, loadHoldBanner);
    }
    refreshApprovalCount(true);
    window.addEventListener('hashchange', function () { refreshApprovalCount(false); });
  } catch (e) {
    toast('設定載入失敗，請重新整理。', false);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
