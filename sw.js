// Service worker of the installed app: shows push notifications and opens their
// page. It never intercepts or caches pages or API requests.
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (event) { event.waitUntil(self.clients.claim()); });

function vekoTarget(url) {
  var u = typeof url === 'string' ? url.trim() : '';
  return u.charAt(0) === '/' && u.charAt(1) !== '/' ? u : '/self#approvals';
}

function vekoText(v) { return typeof v === 'string' && v !== '' ? v : ''; }

self.addEventListener('push', function (event) {
  var data = {};
  if (event.data) {
    try {
      data = event.data.json() || {};
    } catch (e) {
      try { data = { body: event.data.text() }; } catch (e2) { data = {}; }
    }
  }
  if (typeof data !== 'object' || data === null) data = {};
  var title = vekoText(data.title) || 'Veko Roveva';
  var body = vekoText(data.body) || 'New notification. 您有新的通知，請開啟系統查看。';
  var tag = vekoText(data.tag) || 'veko-push';
  event.waitUntil(self.registration.showNotification(title, {
    body: body, tag: tag, icon: '/app-icon-192.png', badge: '/app-icon-192.png', renotify: true,
    data: { url: vekoTarget(data.url) },
  }));
});

self.addEventListener('notificationclick', function (event) {
  event.notification.close();
  var target = vekoTarget(event.notification.data && event.notification.data.url);
  event.waitUntil(self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then(function (list) {
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      var origin;
      try { origin = new URL(c.url).origin; } catch (e) { continue; }
      if (origin === self.location.origin) {
        c.postMessage({ type: 'veko-push-open', url: target });
        return c.focus();
      }
    }
    return self.clients.openWindow(target);
  }));
});
