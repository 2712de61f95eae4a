// The notification bell of both pages: badge, panel, floating cards, the title
// counter, desktop notices and chime (once per browser for a given key), and the
// switch that subscribes this browser to background push. It shows the state the
// approvals script hands to notifyApply and polls only through its refresh hook.
var NOTIFY = {
  config: {
    texts: {
      bell: '通知', pending: '待簽核', updates: '申請結果', empty: '目前沒有通知',
      pendingTitle: '{n} 筆申請待簽核', pendingBody: '有新的申請待簽核', updatesTitle: '{n} 筆申請有結果',
      desktop: '桌面通知', sound: '提示音', push: '手機／背景推播', pushTest: '測試推播', close: '關閉',
      locked: {
        demo: '展示環境不提供背景推播',
        remote: '需透過遠端 HTTPS 網址開啟才能啟用背景推播；內網自動使用站內即時提醒',
        ios: '請先將本系統加入主畫面，再從主畫面開啟以啟用背景推播',
        support: '此瀏覽器不支援背景推播',
        denied: '瀏覽器已封鎖通知，請在網站設定中允許',
      },
      keyMissing: '無法取得推播驗證金鑰', pushOn: '已開啟手機／背景推播', pushOff: '已關閉此裝置背景推播',
      testSent: '已發送測試推播',
    },
    routes: { pending: 'self/approvals', updates: 'self/attendance' },
    refresh: null,   // the approvals script's fetch; called with true for a forced refresh
    canSee: function () { return true; },
    navigate: function (page, section) {
      if (page === 'self') location.href = '/self#' + section;
      else location.hash = '#' + page + (section ? '/' + section : '');
    },
  },
  state: null, seenKeys: {}, cards: [], push: { key: '', count: 0, devices: [], endpoint: '', busy: false },
  lastHidden: 0, built: false,
};

function notifyConfigure(options) {
  var c = NOTIFY.config;
  Object.keys(options || {}).forEach(function (k) {
    if (k === 'texts' || k === 'routes') c[k] = Object.assign({}, c[k], options[k]);
    else c[k] = options[k];
  });
}

function notifyText(name, n) { return String(NOTIFY.config.texts[name] || '').replace('{n}', String(n)); }

function notifyStore(key, value) {
  try {
    if (value === undefined) return localStorage.getItem(key);
    localStorage.setItem(key, value);
  } catch (e) { /* private mode: nothing kept */ }
  return null;
}

function notifyTotal(s) { return s ? (Number(s.count) || 0) + (s.self_updates ? s.self_updates.length : 0) : 0; }

function notifyBuild() {
  var wrap = document.getElementById('notify-wrap');
  if (!wrap || NOTIFY.built) return wrap;
  NOTIFY.built = true;
  wrap.innerHTML = '<button type="button" class="notify-bell" id="notify-bell" aria-haspopup="dialog" aria-expanded="false">' +
    '<svg aria-hidden="true" width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">' +
    '<path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9"/><path d="M10.3 21a1.94 1.94 0 0 0 3.4 0"/></svg><span class="notify-badge" id="notify-badge" hidden></span></button>' +
    '<div class="notify-panel" id="notify-panel" role="dialog" hidden></div>';
  wrap.hidden = false;
  // The administration page shows its top bar only when something is in it.
  var bar = document.getElementById('topbar');
  if (bar && bar.contains(wrap)) bar.hidden = false;
  document.getElementById('notify-bell').setAttribute('aria-label', notifyText('bell'));
  document.getElementById('notify-bell').addEventListener('click', function () { notifyPanel(document.getElementById('notify-panel').hidden); });
  document.addEventListener('click', function (e) { if (!wrap.contains(e.target)) notifyPanel(false); });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') notifyPanel(false); });
  return wrap;
}

function notifyPanel(open) {
  var panel = document.getElementById('notify-panel');
  if (!panel) return;
  panel.hidden = !open;
  document.getElementById('notify-bell').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) { notifyDrawPanel(); notifyLoadPush(); }
}

function notifyDrawBadge() {
  var total = notifyTotal(NOTIFY.state), badge = document.getElementById('notify-badge');
  if (badge) {
    badge.hidden = total === 0;
    badge.textContent = total > 99 ? '99+' : String(total);
  }
  var brand = document.title.replace(/^\(\d+\+?\)\s*/, '');
  document.title = NOTIFY.config.canSee() && total > 0 ? '(' + (total > 99 ? '99+' : total) + ') ' + brand : brand;
}

function notifyItem(label, sub, go) {
  return '<button type="button" class="notify-item" data-go="' + go + '"><b>' + esc(label) + '</b><span>' + esc(sub) + '</span></button>';
}

function notifyDrawPanel() {
  var panel = document.getElementById('notify-panel'), s = NOTIFY.state || {}, html = '';
  if (!panel || panel.hidden) return;
  (s.pending_items || []).forEach(function (p) {
    html += notifyItem(p.name + ' ' + p.kind_label, [p.date, p.step_name].filter(Boolean).join(' · '), 'pending');
  });
  (s.self_updates || []).forEach(function (u) { html += notifyItem(u.label, u.status_label + (u.note ? ' · ' + u.note : ''), 'updates'); });
  if (!html) html = '<p class="notify-empty">' + esc(notifyText('empty')) + '</p>';
  var on = function (k) { return notifyStore(k) === '1' ? ' checked' : ''; };
  html += '<div class="notify-switches">' +
    '<label><input type="checkbox" id="notify-desktop"' + on('veko-notify-desktop') + '> ' + esc(notifyText('desktop')) + '</label>' +
    '<label><input type="checkbox" id="notify-sound"' + on('veko-notify-sound') + '> ' + esc(notifyText('sound')) + '</label>' +
    '<label><input type="checkbox" id="notify-push"> ' + esc(notifyText('push')) + '</label>' +
    '<p class="notify-lock" id="notify-lock" hidden></p>' +
    '<button type="button" class="btn" id="notify-push-test" hidden>' + esc(notifyText('pushTest')) + '</button>' +
    '<p class="notify-msg" id="notify-msg" aria-live="polite"></p></div>';
  panel.innerHTML = html;
  panel.querySelectorAll('[data-go]').forEach(function (b) {
    b.addEventListener('click', function () { notifyGo(b.getAttribute('data-go')); });
  });
  document.getElementById('notify-desktop').addEventListener('change', function (e) { notifyDesktopSwitch(e.target); });
  document.getElementById('notify-sound').addEventListener('change', function (e) { notifyStore('veko-notify-sound', e.target.checked ? '1' : '0'); });
  document.getElementById('notify-push').addEventListener('change', function (e) { notifyPushSwitch(e.target.checked); });
  document.getElementById('notify-push-test').addEventListener('click', notifyPushTest);
  notifyDrawPush();
}

async function notifyDesktopSwitch(box) {
  if (box.checked && 'Notification' in window && Notification.permission === 'default') {
    try { await Notification.requestPermission(); } catch (e) { /* stays default */ }
  }
  notifyStore('veko-notify-desktop', box.checked ? '1' : '0');
}

function notifyGo(which) {
  notifyPanel(false);
  if (which === 'updates') notifySeen();
  var route = NOTIFY.config.routes[which] || '';
  var parts = route.split('/');
  NOTIFY.config.navigate(parts[0], parts.slice(1).join('/'));
}

async function notifySeen() {
  try { await post('/api/self/notifications/seen', {}); } catch (e) { /* the next feed still lists them */ }
}

function notifyCard(title, body, go, tone) {
  var stack = document.getElementById('notify-toast-stack');
  if (!stack) return;
  var card = document.createElement('div');
  card.className = 'notify-card' + (tone ? ' notify-' + tone : '');
  card.setAttribute('role', 'status');
  card.innerHTML = '<button type="button" class="notify-card-body"><b>' + esc(title) + '</b><span>' + esc(body) + '</span></button>' +
    '<button type="button" class="notify-card-close" aria-label="' + esc(notifyText('close')) + '">×</button>';
  var remove = function () { card.remove(); NOTIFY.cards = NOTIFY.cards.filter(function (c) { return c !== card; }); };
  card.querySelector('.notify-card-close').addEventListener('click', remove);
  card.querySelector('.notify-card-body').addEventListener('click', function () { remove(); notifyGo(go); });
  NOTIFY.cards.push(card);
  while (NOTIFY.cards.length > 3) NOTIFY.cards.shift().remove();
  stack.appendChild(card);
  setTimeout(remove, 10000);
}

// Several open tabs see the same change: only the first within 10 s speaks.
function notifySignal(key, title, body) {
  var last = null;
  try { last = JSON.parse(notifyStore('veko-notify-last-fired') || 'null'); } catch (e) { last = null; }
  if (last && last.key === key && Date.now() - Number(last.ts) < 10000) return;
  notifyStore('veko-notify-last-fired', JSON.stringify({ key: key, ts: Date.now() }));
  if ('Notification' in window && window.isSecureContext && Notification.permission === 'granted' &&
      notifyStore('veko-notify-desktop') === '1') {
    try { new Notification(title, { body: body, tag: key }); } catch (e) { /* some browsers only notify from a worker */ }
  }
  if (notifyStore('veko-notify-sound') === '1') notifyChime();
}

function notifyChime() {
  var Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return;
  try {
    var ctx = new Ctx();
    [[660, 0, 0.14], [880, 0.14, 0.22]].forEach(function (t) {
      var osc = ctx.createOscillator(), gain = ctx.createGain(), at = ctx.currentTime + t[1];
      osc.type = 'sine';
      osc.frequency.value = t[0];
      gain.gain.setValueAtTime(0.0001, at);
      gain.gain.exponentialRampToValueAtTime(0.08, at + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + t[2]);
      osc.connect(gain).connect(ctx.destination);
      osc.start(at);
      osc.stop(at + t[2]);
    });
  } catch (e) { /* no sound */ }
}

function notifyRing() {
  var bell = document.getElementById('notify-bell');
  if (!bell) return;
  bell.classList.remove('notify-ring');
  void bell.offsetWidth;
  bell.classList.add('notify-ring');
  setTimeout(function () { bell.classList.remove('notify-ring'); }, 1000);
}

function notifyApply(state, silent) {
  notifyBuild();
  var before = NOTIFY.state;
  NOTIFY.state = state || {};
  notifyDrawBadge();
  notifyDrawPanel();
  var s = NOTIFY.state, count = Number(s.count) || 0;
  var fresh = (s.self_updates || []).filter(function (u) { return !NOTIFY.seenKeys['self:' + u.key]; });
  var newPending = before && (count > (Number(before.count) || 0) ||
    (s.latest_key && s.latest_key !== before.latest_key && !NOTIFY.seenKeys['pending:' + s.latest_key]));
  if (before && !silent) {
    if (newPending) {
      var title = notifyText('pendingTitle', count), body = s.latest_label || notifyText('pendingBody');
      notifyRing();
      notifyCard(title, body, 'pending');
      notifySignal('pending:' + (s.latest_key || count), title, body);
    }
    if (fresh.length) {
      var first = fresh[0], t = fresh.length === 1 ? first.status_label : notifyText('updatesTitle', fresh.length);
      notifyCard(t, first.label, 'updates', first.status === 'approved' ? 'ok' : 'bad');
      notifySignal('self:' + first.key + ':' + first.at, t, first.label);
    }
  }
  if (s.latest_key) NOTIFY.seenKeys['pending:' + s.latest_key] = true;
  (s.self_updates || []).forEach(function (u) { NOTIFY.seenKeys['self:' + u.key] = true; });
}

// Why this browser cannot take background push, or '' when it can.
function notifyPushLock() {
  var L = NOTIFY.config.texts.locked, ua = navigator.userAgent || '';
  if (document.documentElement.hasAttribute('data-demo')) return L.demo;
  if (!(AUTH && AUTH.remote) || location.protocol !== 'https:') return L.remote;
  var ios = /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1);
  if (ios && !(window.navigator.standalone || matchMedia('(display-mode: standalone)').matches)) return L.ios;
  if (!('serviceWorker' in navigator) || !('PushManager' in window)) return L.support;
  if ('Notification' in window && Notification.permission === 'denied') return L.denied;
  return '';
}

function notifyDrawPush() {
  var box = document.getElementById('notify-push');
  if (!box) return;
  var lock = notifyPushLock(), p = NOTIFY.push;
  var mine = !!p.endpoint && p.devices.some(function (d) { return d.endpoint === p.endpoint; });
  box.checked = !lock && mine;
  box.disabled = !!lock || p.busy;
  document.getElementById('notify-lock').hidden = !lock;
  document.getElementById('notify-lock').textContent = lock;
  document.getElementById('notify-push-test').hidden = !!lock || !mine;
}

function notifyMessage(text) { var m = document.getElementById('notify-msg'); if (m) m.textContent = text; }

async function notifyBrowserSubscription() {
  if (!('serviceWorker' in navigator)) return null;
  var reg = await navigator.serviceWorker.getRegistration('/');
  return reg && reg.pushManager ? reg.pushManager.getSubscription() : null;
}

async function notifyLoadPush() {
  if (notifyPushLock()) return notifyDrawPush();
  try {
    var r = await getJson('/api/self/push/status');
    if (r && r.ok) {
      NOTIFY.push.key = r.vapid_public_key || '';
      NOTIFY.push.count = Number(r.count) || 0;
      NOTIFY.push.devices = r.devices || [];
    }
    var sub = await notifyBrowserSubscription();
    NOTIFY.push.endpoint = sub ? sub.endpoint : '';
  } catch (e) { /* the switch shows what is known */ }
  notifyDrawPush();
}

function notifyKeyBytes(text) {
  var b64 = (text + '===='.slice((text.length + 3) % 4 + 1)).replace(/-/g, '+').replace(/_/g, '/');
  var raw = atob(b64), out = new Uint8Array(raw.length);
  for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function notifyKeyText(buffer) {
  var bytes = new Uint8Array(buffer), s = '';
  for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function notifySameKey(sub, key) {
  var had = sub.options && sub.options.applicationServerKey;
  return !had || notifyKeyText(had) === notifyKeyText(key);
}

async function notifyPushSwitch(on) {
  NOTIFY.push.busy = true;
  notifyDrawPush();
  try {
    notifyMessage(on ? await notifyPushOn() : await notifyPushOff());
  } catch (e) {
    notifyMessage(e.message || String(e));
  }
  NOTIFY.push.busy = false;
  await notifyLoadPush();
}

async function notifyPushOn() {
  if (Notification.permission === 'default') await Notification.requestPermission();
  if (Notification.permission !== 'granted') throw new Error(NOTIFY.config.texts.locked.denied);
  if (!NOTIFY.push.key) await notifyLoadPush();
  if (!NOTIFY.push.key) throw new Error(notifyText('keyMissing'));
  var key = notifyKeyBytes(NOTIFY.push.key);
  var reg = await navigator.serviceWorker.register('/sw.js', { scope: '/' });
  var sub = await reg.pushManager.getSubscription();
  // A subscription made under an earlier server key no longer reaches us.
  if (sub && !notifySameKey(sub, key)) { await sub.unsubscribe(); sub = null; }
  if (!sub) sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key });
  var r = await post('/api/self/push/subscribe', {
    endpoint: sub.endpoint, p256dh: notifyKeyText(sub.getKey('p256dh')), auth: notifyKeyText(sub.getKey('auth')),
  });
  if (!r || !r.ok) throw new Error((r && r.msg) || notifyText('keyMissing'));
  return notifyText('pushOn');
}

async function notifyPushOff() {
  var sub = await notifyBrowserSubscription();
  if (sub) {
    await post('/api/self/push/unsubscribe', { endpoint: sub.endpoint });
    await sub.unsubscribe();
  }
  return notifyText('pushOff');
}

async function notifyPushTest() {
  var r = await post('/api/self/push/test', NOTIFY.push.endpoint ? { endpoint: NOTIFY.push.endpoint } : {});
  notifyMessage((r && r.msg) || notifyText('testSent'));
}

// Logout ends this browser's subscription, waiting at most 800 ms, and hands
// the endpoint back so the server can drop its row too.
async function notifyUnsubscribeOnLogout() {
  var work = (async function () {
    var sub = await notifyBrowserSubscription();
    if (!sub) return '';
    var endpoint = sub.endpoint;
    try { await sub.unsubscribe(); } catch (e) { /* the server still forgets it */ }
    return endpoint;
  })();
  var late = new Promise(function (resolve) { setTimeout(function () { resolve(''); }, 800); });
  try { return await Promise.race([work, late]); } catch (e) { return ''; }
}

function notifyOpenPushUrl(url) {
  var u = String(url || '');
  if (u.indexOf('/self') === 0) { location.href = u; return; }
  var hash = u.split('#')[1] || '', parts = hash.split('/');
  if (parts[0]) NOTIFY.config.navigate(parts[0], parts.slice(1).join('/'));
  if (NOTIFY.config.refresh) NOTIFY.config.refresh(true);
}

function notifyPoll(force) {
  if (document.hidden || document.documentElement.hasAttribute('data-demo') || !NOTIFY.config.refresh) return;
  try { NOTIFY.config.refresh(!!force); } catch (e) { /* the next round tries again */ }
}

setInterval(function () { notifyPoll(false); }, 45000);
document.addEventListener('visibilitychange', function () {
  if (document.hidden) { NOTIFY.lastHidden = Date.now(); return; }
  if (Date.now() - NOTIFY.lastHidden >= 10000) notifyPoll(true);
});
if ('serviceWorker' in navigator) {
  navigator.serviceWorker.addEventListener('message', function (e) {
    if (e.data && e.data.type === 'veko-push-open') notifyOpenPushUrl(e.data.url);
  });
}
