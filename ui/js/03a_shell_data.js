// Data the shell loads for every screen: the access catalogue, the account data
// refresh and the installer's brand.
var CATALOG_PROMISE = null;

// Groups and controllers, loaded once on the first visit of people, access or rooms.
function ensureCatalog() {
  if (!(hasPermission('roveva') || hasPermission('people'))) return Promise.resolve(CATALOG);
  if (!CATALOG_PROMISE) {
    CATALOG_PROMISE = ensureBundle('people').then(function () {
      return typeof loadCatalog === 'function' ? loadCatalog() : CATALOG;
    }).catch(function (e) {
      CATALOG_PROMISE = null;
      throw e;
    });
  }
  return CATALOG_PROMISE;
}

async function refreshAuthMe() {
  try {
    var me = await getJson('/api/auth/me');
    if (!me || !me.ok || !AUTH) return;
    AUTH.hw = me.hw;
    AUTH.power_savers = me.power_savers;
    renderNav();
  } catch (e) { /* the menus keep their state */ }
}

function brandLogoUrl(brand, kind) {
  return '/api/brand/image?kind=' + kind + '&v=' + encodeURIComponent(brand.v || '');
}

function vendorCardHtml(brand) {
  var contact = brand.phone || brand.email || brand.line || brand.line_qr;
  if (!brand.name && !contact && !brand.logo) return '';
  var html = '<div class="vendor-card">';
  if (brand.logo) html += '<img class="vendor-logo" alt="" src="' + esc(brandLogoUrl(brand, 'logo')) + '">';
  html += '<div class="small mut">安裝廠商</div><strong>' + esc(brand.name || '{{BRAND}}') + '</strong>';
  if (brand.phone) html += '<div><a href="tel:' + esc(String(brand.phone).replace(/[^0-9+#*,]/g, '')) + '">' + esc(brand.phone) + '</a></div>';
  if (brand.email) html += '<div><a href="mailto:' + esc(brand.email) + '">' + esc(brand.email) + '</a></div>';
  if (brand.line) {
    html += /^https:/.test(brand.line)
      ? '<div><a href="' + esc(brand.line) + '" target="_blank" rel="noopener">' + esc(brand.line) + '</a></div>'
      : '<div>' + esc(brand.line) + '</div>';
  }
  if (brand.line_qr) html += '<img class="vendor-qr" alt="LINE QR" width="96" height="96" src="' + esc(brandLogoUrl(brand, 'line_qr')) + '">';
  return html + '</div>';
}

async function loadBrand() {
  var brand;
  try { brand = await getJson('/api/brand'); } catch (e) { return; }
  if (!brand || !brand.ok) return;
  var name = brand.name || '{{BRAND}}';
  $('brand-name').textContent = name;
  document.title = name;
  if (brand.logo) {
    $('brand-logo').src = brandLogoUrl(brand, 'logo');
    $('brand-logo').hidden = false;
  }
  var card = vendorCardHtml(brand);
  Array.prototype.forEach.call(document.querySelectorAll('.vendor-slot'), function (el) { el.innerHTML = card; });
  var fields = ['name', 'phone', 'email', 'line', 'logo', 'line_qr'];
  if (!fields.some(function (f) { return brand[f]; })) document.documentElement.setAttribute('data-factory-brand', '');
}

var APPROVALS = { count: 0, overdue: 0, days: 2, at: 0 };
async function refreshApprovalCount(force) {
  if (!(linkedPerson() || isManager()) || !moduleOn('attendance')) return APPROVALS;
  if (!force && Date.now() - APPROVALS.at < 15000) return APPROVALS;
  APPROVALS.at = Date.now();
  try {
    var r = await getJson('/api/self/approvals/count');
    if (r && r.ok !== false) {
      APPROVALS.count = Number(r.count) || 0;
      APPROVALS.overdue = Number(r.overdue) || 0;
      APPROVALS.days = Number(r.overdue_days) || 2;
    }
  } catch (e) { /* keep the last count */ }
  return APPROVALS;
}

function addInstallLinks() {
  if (!AUTH || !AUTH.remote || document.querySelector('link[rel="manifest"]')) return;
  var m = document.createElement('link');
  m.rel = 'manifest';
  m.href = '/manifest.webmanifest';
  document.head.appendChild(m);
  var a = document.createElement('link');
  a.rel = 'apple-touch-icon';
  a.href = '/apple-touch-icon.png';
  a.setAttribute('sizes', '180x180');
  document.head.appendChild(a);
}

// The doors held open, as a banner above every screen.
function holdTimeText(at) {
  var s = String(at || '');
  var time = s.slice(11, 16);
  return s.slice(0, 10) === twToday() ? time : s.slice(5, 10) + ' ' + time;
}

function holdDoorText(d) {
  var name = d.door_name || d.name || '';
  if (d.at) return name + '（' + holdTimeText(d.at) + ' 由 ' + (d.actor || '本系統') + ' 設定' + (d.confirmed ? '' : '・未確認') + '）';
  return name + (d.confirmed ? '（卡機讀回）' : '');
}

async function loadHoldBanner() {
  if (!hasPermission('remote')) return;
  var r;
  try { r = await getJson('/api/door/held'); } catch (e) { return; }
  if (!r || !r.ok) return;
  var doors = r.doors || [];
  $('hold-doors').textContent = doors.map(holdDoorText).join('、');
  $('hold-banner').hidden = !doors.length;
}

// Summary cards under the to-do panel: rooms, members and approvals.
var HOME_MEMBERS = { at: 0, data: null };

async function homeMembers() {
  if (!canSee('people', 'members')) return null;
  if (Date.now() - HOME_MEMBERS.at < 60000) return HOME_MEMBERS.data;
  HOME_MEMBERS.at = Date.now();
  try {
    var r = await getJson('/api/members?filter=none');
    if (r && r.ok) HOME_MEMBERS.data = r.counts || null;
  } catch (e) { /* keep the last counts */ }
  return HOME_MEMBERS.data;
}

function homeCard(cls, body, route, linkText) {
  return '<div class="card home-card ' + cls + '"><div>' + body + '</div><a class="home-card-go" href="' + esc(route) + '">' + esc(linkText) + '</a></div>';
}

function roomsCardHtml(rooms) {
  if (!rooms || !rooms.total || !keyVisible('rooms')) return '';
  return homeCard('home-rooms', '<strong>房間　用電中 ' + (rooms.occupied || 0) + '／共 ' + rooms.total + '</strong>' +
    (rooms.offline ? ' <span class="bad-text">離線 ' + rooms.offline + '</span>' : ''), '#rooms/list', '查看各樓層 →');
}

function membersCardHtml(c) {
  if (!c) return '';
  var word = (AUTH.members && AUTH.members.terms && AUTH.members.terms.member) || '會員';
  var extra = [['時間到未寫入卡機', c.revoke_pending], ['1 小時內到期', c.within_hour], ['7 天內到期', c.expiring], ['可回收', c.recyclable]]
    .filter(function (x) { return Number(x[1]) > 0; }).map(function (x) { return x[0] + ' ' + x[1]; }).join(' · ');
  return homeCard('home-members', '<strong>' + esc(word) + '　今日到訪 ' + (c.today || 0) + '／有效 ' + ((c.active || 0) + (c.expiring || 0)) + '</strong>' +
    (extra ? '<div class="small">' + esc(extra) + '</div>' : ''), '#people/members', '查看 →');
}

function approvalsCardHtml(a) {
  if (!(linkedPerson() || isManager()) || !moduleOn('attendance')) return '';
  return homeCard('home-approvals', '<strong>待我簽核 ' + a.count + '</strong>' +
    (a.overdue ? '<div class="bad-text small">' + a.overdue + ' 張已等超過 ' + a.days + ' 天</div>' : ''), '/self#approvals', '前往簽核 →');
}

async function renderHomeCards() {
  var box = $('home-cards');
  if (!box) return;
  var rooms = HOME_TODO.data && HOME_TODO.data.rooms;
  var members = await homeMembers();
  var approvals = await refreshApprovalCount(false);
  box.innerHTML = roomsCardHtml(rooms) + membersCardHtml(members) + approvalsCardHtml(approvals);
}

// A door held open or let go changes the banner and the rooms card.
VekoMod.register({
  homeCards: function () {
    loadHoldBanner();
    if (typeof loadHomeTodo === 'function') loadHomeTodo();
  },
});
