// Data the people screens share: the access catalogue (groups, controllers, time
// zones, capacity), the organisation, the scenario's words and the card rule.
var PEOPLE_ORG = null;

async function loadCatalog() {
  try {
    var r = await getJson('/api/roveva');
    if (r && r.ok) {
      CATALOG.groups = r.groups || [];
      CATALOG.devices = r.devices || [];
      CATALOG.timezones = r.timezones || [];
      CATALOG.capacity = Number(r.user_capacity) || 65535;
    }
  } catch (e) { /* screens show what they have */ }
  return CATALOG;
}

// Departments and positions; loaded once per page visit, again after a change.
async function loadPeopleOrg(force) {
  if (PEOPLE_ORG && !force) return PEOPLE_ORG;
  if (!hasPermission('people')) return { departments: [], positions: [], members: [] };
  var r = await getJson('/api/hr/organization?page=1');
  if (!r || !r.ok) throw new Error((r && r.msg) || '讀不到部門資料');
  PEOPLE_ORG = r;
  return r;
}

function scenarioName() { return modulesState().scenario || 'company'; }
function deptWord() {
  var s = scenarioName();
  if (s === 'lodging') return '房號';
  if (s === 'community') return '戶別';
  return '部門';
}

// Full-width digits and separators read like their plain forms.
function halfWidth(text) {
  return String(text || '').replace(/[０-９]/g, function (c) { return String.fromCharCode(c.charCodeAt(0) - 0xFEE0); });
}

// The card number of a typed text: null for empty, NaN when refused.
function readCardNumber(text, format) {
  var s = halfWidth(text).trim();
  if (!s) return null;
  var m = /^(\d{1,5})\s*[:：\s,，\-－]\s*(\d{1,5})$/.exec(s);
  var v = NaN;
  if (m && Number(m[1]) <= 65535 && Number(m[2]) <= 65535) v = Number(m[1]) * 65536 + Number(m[2]);
  else if (!m && /^\d+$/.test(s)) {
    if (format === 'aba10') v = Number(s);
    else if (s.length === 10 && Number(s.slice(0, 5)) <= 65535 && Number(s.slice(5)) <= 65535) v = Number(s.slice(0, 5)) * 65536 + Number(s.slice(5));
  }
  return v >= 1 && v <= 4294967294 ? v : NaN;
}

// The form the server is always given: site, a colon, the card in five digits.
function cardSiteText(value) {
  return Math.floor(value / 65536) + ':' + String(value % 65536).padStart(5, '0');
}

function cardFormat() { return (AUTH && AUTH.card_format) === 'aba10' ? 'aba10' : 'wg34'; }

// Attendance plans of the schedule workbench; `plans` is null while the
// workbench does not answer (then `msg` says why, "尚未提供" by default).
async function loadAttendancePlans() {
  var r = null;
  try { r = await getJson('/api/attendance/workbench/config'); } catch (e) { r = null; }
  if (!r || !r.ok || !Array.isArray(r.plans)) return { plans: null, revision: null, msg: (r && r.msg) || '尚未提供' };
  return { plans: r.plans.filter(function (p) { return !p.archived_at; }), revision: r.revision, msg: '' };
}
// One assignment request of up to 500 persons, against the revision just read.
async function assignAttendancePlan(userNos, planId, from, reason) {
  var cfg = await loadAttendancePlans();
  if (!cfg.plans) return { ok: false, msg: cfg.msg };
  var data = { revision: cfg.revision, user_nos: userNos.map(Number), plan_id: Number(planId), from: from, to: null, reason: reason };
  try { return await post('/api/attendance/workbench/assign', { data: JSON.stringify(data) }); } catch (e) { return null; }
}
