// Shared by the administration page and the self-service page: element lookup,
// HTML escaping, the one way to call the server, CSRF posts and the toast.
var AUTH = null;
var CLIENT_VERSION = '';
var DISMISSED_VERSION = '';
// The self-service page replaces these with its own dictionary texts.
var API_TEXTS = {
  session: function () { return '登入已失效'; },
  tunnel: function (status) {
    return '連不到這台主機（HTTP ' + status + '）：遠端連線可能暫時中斷。請稍後重試，或在主機上改用本機網址操作。';
  },
};

function $(id) { return document.getElementById(id); }

function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function currentReturnTarget() {
  return location.pathname + location.search + location.hash;
}

function checkVersionHeader(res) {
  var v = (res.headers.get('x-veko-version') || '').trim();
  if (!/^\d+\.\d+\.\d+$/.test(v)) return;
  if (!CLIENT_VERSION) { CLIENT_VERSION = v; return; }
  if (v === CLIENT_VERSION || v === DISMISSED_VERSION) return;
  var own = $('update-reload');
  if (own && own.offsetParent !== null) return;
  var banner = $('version-banner');
  if (!banner) return;
  $('version-banner-text').textContent =
    '後端已更新至 ' + v + '（目前畫面 ' + CLIENT_VERSION + '），建議重新整理以載入新版介面。';
  banner.dataset.version = v;
  banner.hidden = false;
}

function initVersionBanner() {
  var reload = $('version-banner-reload'), dismiss = $('version-banner-dismiss');
  if (reload) reload.addEventListener('click', function () { location.reload(); });
  if (dismiss) dismiss.addEventListener('click', function () {
    DISMISSED_VERSION = $('version-banner').dataset.version || '';
    $('version-banner').hidden = true;
  });
}

async function apiFetch(path, options) {
  var res = await fetch(path, Object.assign({ credentials: 'same-origin' }, options || {}));
  if (res.status === 401) {
    location.href = '/login?return=' + encodeURIComponent(currentReturnTarget());
    throw new Error(API_TEXTS.session());
  }
  if (String(path).indexOf('/api/') === 0) {
    var type = (res.headers.get('content-type') || '').toLowerCase();
    if (type.indexOf('text/html') >= 0 || (res.status >= 520 && res.status <= 530)) {
      throw new Error(API_TEXTS.tunnel(res.status));
    }
    if (res.ok) checkVersionHeader(res);
  }
  return res;
}

async function getJson(path) {
  var res = await apiFetch(path);
  return res.json();
}

function csrfToken() { return (AUTH && AUTH.csrf) || ''; }

function formBody(data) {
  var p = new URLSearchParams();
  Object.keys(data || {}).forEach(function (k) {
    var v = data[k];
    p.append(k, v === null || v === undefined ? '' : String(v));
  });
  return p.toString();
}

async function post(path, data) {
  var res = await apiFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-CSRF-Token': csrfToken() },
    body: formBody(data),
  });
  return res.json();
}

async function pexPost(path, object) {
  var res = await apiFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrfToken() },
    body: JSON.stringify(object || {}),
  });
  try {
    return await res.json();
  } catch (e) {
    return { ok: false, msg: '伺服器回應異常（HTTP ' + res.status + '）' };
  }
}

var TOAST_TIMER = 0;
function toast(message, ok) {
  var el = $('toast');
  if (!el) return;
  var good = ok !== false;
  clearTimeout(TOAST_TIMER);
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.classList.remove('ok', 'bad');
  el.classList.add('show', good ? 'ok' : 'bad');
  el.setAttribute('role', good ? 'status' : 'alert');
  if (el.hasAttribute('popover')) {
    el.setAttribute('aria-live', good ? 'polite' : 'assertive');
    try { if (el.matches(':popover-open')) el.hidePopover(); el.showPopover(); } catch (e) { /* older browsers */ }
  }
  TOAST_TIMER = setTimeout(function () {
    el.classList.remove('show');
    if (el.hasAttribute('popover')) { try { el.hidePopover(); } catch (e) { /* already hidden */ } }
  }, good ? 3000 : 5200);
}
