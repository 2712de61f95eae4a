// Shell state and the display helpers every administration screen uses.
var ROUTE = { m: '', p: '' };
var LAST_HASH = '';
var CATALOG = { groups: [], devices: [], timezones: [] };
var ROVEVA_MODE_NAMES = ['不可通行', '讀卡即可', '讀卡或密碼', '讀卡加密碼'];

// Line icons of the menus and buttons, drawn on a 24-pixel grid.
var ICONS = {
  log: '<path d="M4 6h16M4 12h16M4 18h10"/>',
  rooms: '<path d="M3 21V7l9-4 9 4v14"/><path d="M9 21v-6h6v6"/>',
  roveva: '<rect x="5" y="3" width="14" height="18" rx="2"/><circle cx="15" cy="12" r="1.2"/>',
  people: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20c.8-3.6 3.4-5.5 6.5-5.5s5.7 1.9 6.5 5.5"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14.7c1.8.8 3 2.6 3.5 5.3"/>',
  attendance: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  payroll: '<rect x="3" y="6" width="18" height="12" rx="2"/><circle cx="12" cy="12" r="2.5"/>',
  self: '<circle cx="12" cy="8" r="4"/><path d="M4 21c1-4 4.2-6 8-6s7 2 8 6"/>',
  system: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-3.5-3.5"/>',
  cloud: '<path d="M7 18a5 5 0 1 1 .9-9.9A6 6 0 0 1 19 10a4 4 0 0 1-1 8z"/>',
  shield: '<path d="M12 3 4 6v6c0 5 3.5 8 8 9 4.5-1 8-4 8-9V6z"/>',
  database: '<ellipse cx="12" cy="5" rx="8" ry="3"/><path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"/>',
  wifi: '<path d="M2 8.8a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r=".8"/>',
};

function icon(name) {
  var body = ICONS[name] || ICONS.log;
  return '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">' + body + '</svg>';
}

// Server times: a text without a zone is UTC.
function parseServerTime(value) {
  var s = String(value || '').trim().replace(/ UTC$/, '');
  if (!s) return null;
  if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?$/.test(s)) s = s.replace(' ', 'T') + 'Z';
  var d = new Date(s);
  return isNaN(d.getTime()) ? null : d;
}

function localTimestamp(value) {
  var s = String(value === null || value === undefined ? '' : value).trim().replace(/ UTC$/, '');
  if (!s) return '—';
  var d = parseServerTime(s);
  if (!d) return s;
  return d.toLocaleString('zh-TW', { timeZone: 'Asia/Taipei', hour12: false });
}

function ago(timestamp) {
  var d = parseServerTime(timestamp);
  if (!d) return '';
  var s = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (s < 10) return '剛剛';
  if (s < 90) return Math.floor(s) + ' 秒前';
  if (s < 5400) return Math.round(s / 60) + ' 分鐘前';
  return Math.round(s / 3600) + ' 小時前';
}

function fmtShortDates(dates) {
  var list = (dates || []).filter(Boolean);
  if (!list.length) return '';
  var year = list[0].slice(0, 4);
  var same = list.every(function (d) { return d.slice(0, 4) === year; });
  return list.map(function (d) {
    return same ? d.slice(5, 7) + '/' + d.slice(8, 10) : d.slice(0, 4) + '/' + d.slice(5, 7) + '/' + d.slice(8, 10);
  }).join('、');
}

function cardText(card) {
  var s = String(card === null || card === undefined ? '' : card);
  if (!AUTH || AUTH.card_format !== 'aba10') return s;
  var m = /^(\d{1,5}):(\d{1,5})$/.exec(s);
  if (!m) return s;
  var value = Number(m[1]) * 65536 + Number(m[2]);
  if (value < 1 || value > 4294967294) return s;
  return String(value).padStart(10, '0');
}

function doorLabel(bits) {
  var b = Number(bits) || 0;
  if (b === 65535) return '全門';
  if (b === 0) return '不開放任何門';
  var doors = [];
  for (var i = 0; i < 16; i++) if (b & (1 << i)) doors.push(i + 1);
  return '門號 ' + doors.join('、');
}

function stateMessage(kind, title, detail) {
  var role = kind === 'error' ? ' role="alert" aria-live="assertive"' : '';
  return '<div class="state ' + esc(kind) + '"' + role + '><strong>' + esc(title) + '</strong>' +
    (detail ? '<div class="small">' + esc(detail) + '</div>' : '') + '</div>';
}

function setFeedback(id, message, ok) {
  var el = typeof id === 'string' ? $(id) : id;
  if (!el) return;
  el.textContent = message || '';
  el.classList.remove('ok', 'bad');
  if (message) el.classList.add(ok ? 'ok' : 'bad');
}

function lockCtl(control, reason) {
  var el = typeof control === 'string' ? $(control) : control;
  if (!el) return;
  var note = el.nextElementSibling && el.nextElementSibling.classList.contains('lock-reason') ? el.nextElementSibling : null;
  if (!reason) {
    el.disabled = false;
    if (note) note.remove();
    return;
  }
  el.disabled = true;
  if (!note) {
    note = document.createElement('span');
    note.className = 'lock-reason';
    el.insertAdjacentElement('afterend', note);
  }
  note.textContent = reason;
}

function lockHide(control, reason) { lockCtl(control, reason); }

function lockedBtnHtml(label, reason) {
  return '<button type="button" class="btn small" disabled>' + esc(label) + '</button><span class="lock-reason">' + esc(reason) + '</span>';
}

function avatar(userNo, name) {
  var letter = String(name || '?').trim().charAt(0) || '?';
  return '<span class="avatar" data-avatar-user="' + esc(userNo) + '">' + esc(letter) + '</span>';
}

async function hydrateAvatars() {
  if (typeof photoSetting === 'function' && !(await photoSetting())) return;
  var els = Array.prototype.slice.call(document.querySelectorAll('[data-avatar-user]:not([data-avatar-done])'));
  var users = Array.from(new Set(els.map(function (e) { return e.dataset.avatarUser; }).filter(Boolean)));
  for (var i = 0; i < users.length; i += 200) {
    var chunk = users.slice(i, i + 200);
    try {
      var r = await getJson('/api/people/photos?users=' + encodeURIComponent(chunk.join(',')));
      var photos = (r && r.photos) || {};
      els.forEach(function (e) {
        var src = photos[e.dataset.avatarUser];
        if (src && chunk.indexOf(e.dataset.avatarUser) >= 0) {
          e.innerHTML = '<img alt="" src="' + esc(src) + '">';
          e.dataset.avatarDone = '1';
        }
      });
    } catch (e) { /* placeholders stay */ }
  }
}

function downloadB64(name, base64, type) {
  var bin = atob(base64 || '');
  var bytes = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  var url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
  var a = document.createElement('a');
  a.href = url;
  a.download = name || 'download';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

function routeQuery() {
  var h = location.hash || '';
  var q = h.indexOf('?');
  return new URLSearchParams(q >= 0 ? h.slice(q + 1) : '');
}

function deviceDisplayLabel(d) {
  if (!d) return '';
  var label = d.node + '-' + (d.name || '未命名卡機');
  var twin = (CATALOG.devices || []).some(function (o) {
    return o !== d && o.key !== d.key && !o.retired && String(o.node) === String(d.node);
  });
  if (twin) label += '（' + (d.ip || String(d.key || '').split('@')[0]) + '）';
  return label;
}

function deviceLabelForKey(key) {
  var d = (CATALOG.devices || []).find(function (x) { return x.key === key; });
  return d ? deviceDisplayLabel(d) : key;
}

function eventDeviceDisplayLabel(ev) {
  if (!ev.source_key) return '站號 ' + ev.node + '（來源端點未記錄）';
  var d = (CATALOG.devices || []).find(function (x) { return x.key === ev.source_key; });
  if (d) return deviceDisplayLabel(d);
  return deviceDisplayLabel({ key: ev.source_key, node: ev.node, name: ev.device_name || '未命名設備', ip: String(ev.source_key).split('@')[0] });
}

function zoneName(n) {
  var z = Number(n) || 0;
  if (z === 0) return '全天';
  var two = twPad(z);
  var tz = (CATALOG.timezones || []).find(function (t) { return Number(t.idx) === z; });
  if (tz && tz.retired) return '已移除時段 ' + two;
  if (tz && tz.name) return tz.name + ' · ' + two;
  return '卡機既有時段 ' + two;
}

function deviceLinkState(d, monitor) {
  var now = Date.now(), fiveMin = 5 * 60 * 1000;
  var probe = parseServerTime(d.probe_at), checked = parseServerTime(d.checked_at);
  if (probe && now - probe.getTime() <= fiveMin && (!checked || probe >= checked)) {
    return d.probe_state === 'response' ? 'online' : 'offline';
  }
  if (d.hold || (monitor && monitor.state === 'stale')) return 'unknown';
  if (!d.link) return 'unknown';
  if (d.link === 'transport_error') return 'offline';
  if (!checked || now - checked.getTime() > fiveMin) return 'stale';
  return 'online';
}

function eventBadge(text) {
  var t = String(text || '');
  if (!t) return '<span class="ev-badge info">其他事件</span>';
  var head = t.split('｜')[0];
  var tone = 'info';
  if (head === '本系統') tone = /已回覆$/.test(t) ? 'info' : 'warn';
  else if (head === '允許') tone = 'good';
  else if (head === '拒絕' || head === '警報' || head === '故障') tone = 'bad';
  else if (head === '求助' || head === '設備') tone = 'warn';
  return '<span class="ev-badge ' + tone + '">' + esc(t) + '</span>';
}

function eventCardCell(ev) {
  var card = ev.card ? cardText(ev.card) : '';
  if (!card) return '—';
  var m = /^(\d{1,5}):(\d{1,5})$/.exec(String(ev.card));
  var value = m ? Number(m[1]) * 65536 + Number(m[2]) : 0;
  if (Number(ev.func) === 3 && m && value >= 1 && value <= 4294967294) {
    if (ev.card_holder) return esc(card) + '<div class="small mut">已有人員資料</div>';
    if (hasPermission('people')) {
      return '<button type="button" class="btn small ghost" data-new-card="' + esc(ev.card) + '" data-new-at="' + esc(ev.at || '') +
        '" aria-label="無效卡 ' + esc(card) + '，新增人員">' + esc(card) + ' · ＋新增人員</button>';
    }
  }
  return esc(card);
}

function eventSource(ev) {
  if (ev.source_key) {
    return esc(eventDeviceDisplayLabel(ev)) + '<div class="small mono mut">' + esc(ev.source_key) + '</div>';
  }
  return '站號 ' + esc(ev.node) + '<div class="small mut">來源端點未記錄</div>';
}
