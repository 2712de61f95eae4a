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
