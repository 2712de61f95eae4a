// The person editor's further fields and panels: the fold, lift floors, the
// second time zone, position and assignment date, profile, attendance plan,
// login account, QR card, photo, the last swipes and the employment history.
var PER_MORE_KEY = 'veko.person.more';
var PERX = { lifts: null, profile: null, login: null, attPlan: '', attOk: false };

function perFlag(id) { return $(id).checked ? '1' : '0'; }

async function perMoreOptions() {
  $('per-zone2').innerHTML = $('per-zone').innerHTML;
  $('per-pos').innerHTML = '<option value="">未指派</option>';
  $('per-pos-wrap').hidden = $('per-assign-wrap').hidden = $('per-org-row').hidden = !hasPermission('people');
  $('per-profile-box').hidden = !hasPermission('people');
  if (hasPermission('people')) {
    try {
      var org = await loadPeopleOrg();
      $('per-pos').innerHTML += (org.positions || []).filter(function (p) { return p.active; })
        .map(function (p) { return '<option value="' + p.id + '">' + esc(p.name) + '</option>'; }).join('');
    } catch (e) { /* no choice */ }
  }
  if (PERX.lifts === null) {
    PERX.lifts = [];
    try {
      var r = await getJson('/api/lifts');
      PERX.liftCars = r && r.ok ? r.cars : [];
      (r && r.ok ? r.cars : []).forEach(function (c) {
        (c.floors || []).forEach(function (f) { if (PERX.lifts.indexOf(f.name) < 0) PERX.lifts.push(f.name); });
      });
    } catch (e) { /* no lifts */ }
  }
  $('per-lift-wrap').hidden = !PERX.lifts.length;
  $('per-lift').innerHTML = PERX.lifts.map(function (n) {
    return '<label><input type="checkbox" value="' + esc(n) + '"> ' + esc(n) + '</label>';
  }).join('');
  await perAttOptions();
}

// The attendance plan comes from the schedule workbench; until it answers the
// panel says so instead of guessing.
async function perAttOptions() {
  var on = moduleOn('attendance') && hasPermission('attendance');
  $('per-att-wrap').hidden = !on;
  if (!on) return;
  PERX.attOk = false;
  var cfg = await loadAttendancePlans(), plans = cfg.plans;
  $('per-att').disabled = !plans;
  $('per-att').innerHTML = '<option value="">不變更</option>' + (plans || []).map(function (p) {
    return '<option value="' + esc(p.id) + '">' + esc(p.name) + '</option>';
  }).join('');
  $('per-att-hint').textContent = plans ? '' : '考勤組別：' + cfg.msg;
  PERX.attOk = !!plans;
}

function perMoreFill(u) {
  u = u || {};
  PERX.profile = null;
  PERX.login = null;
  $('per-login').value = '';
  $('per-alias').value = u.alias || '';
  $('per-card-only').checked = PER.isNew || !!u.card_fp_omit;
  $('per-fp-only').checked = PER.isNew || !!u.fp_card_omit;
  $('per-apb').checked = !!u.antipassback;
  $('per-expire-on').checked = !!u.expire_enable;
  $('per-expire').value = perExpireText(u);
  $('per-zone2').value = String(u.zone2 || 0);
  var floors = String(u.lift_floors || '').split(',').map(function (s) { return s.trim(); });
  Array.prototype.forEach.call($('per-lift').querySelectorAll('input'), function (i) { i.checked = floors.indexOf(i.value) >= 0; });
  $('per-pos').value = '';
  $('per-assign-from').value = '';
  ['per-gender', 'per-birthday', 'per-nid', 'per-phone', 'per-email', 'per-address', 'per-car'].forEach(function (id) { $(id).value = ''; });
  $('per-att').value = '';
  $('per-leave-wrap').hidden = !PER.isNew;
  $('per-leave-est').checked = false;
  var focusPin = routeQuery().get('focus') === 'pin';
  $('per-more').open = perStored(PER_MORE_KEY) === '1' || (u.roveva_mode >= 2) || focusPin;
  if (focusPin) setTimeout(function () { $('per-pin').focus(); }, 0);
  $('per-org').disabled = !u.user_no;
  $('per-panels').hidden = !u.user_no;
  $('per-copy').hidden = !u.user_no || !(hasPermission('people') || hasPermission('roveva'));
  $('per-sync').hidden = !u.user_no || !hasPermission('roveva');
  perZoneHint();
  if (PERX.liftCars) lfPersonDraw();
}

function perZoneHint() {
  var out = [];
  [['per-zone', '通行時段'], ['per-zone2', '第二時段']].forEach(function (pair) {
    var z = Number($(pair[0]).value);
    if (!z) { if (pair[0] === 'per-zone') out.push(pair[1] + '：不限時間'); return; }
    var t = (CATALOG.timezones || []).find(function (x) { return Number(x.idx) === z; });
    out.push(pair[1] + '：' + (!t || t.retired ? '這個時段已移除，請改選其他時段' : zoneName(z)));
  });
  $('per-zone-hint').textContent = out.join(' · ');
}

// The fields stored for a saved person are loaded after the form is filled,
// then the form's snapshot is taken again so they do not count as changes.
async function perMoreLoad(u) {
  if (!u) return;
  var n = u.user_no, jobs = [perHistory(n), perSwipes(n), perPhoto(n), perLogin(n), perQrButton()];
  if (hasPermission('people')) jobs.push(perProfile(n));
  await Promise.all(jobs.map(function (p) { return p.catch(function () { /* panel stays empty */ }); }));
  if (PER.row && PER.row.user_no === n) PER.snap = perSnapshot();
}

async function perProfile(n) {
  var r = await getJson('/api/people/profile?user_no=' + n);
  if (!r || !r.ok || !PER.row || PER.row.user_no !== n) return;
  PERX.profile = r;
  var p = r.profile || {};
  $('per-gender').value = p.gender === null || p.gender === undefined ? '' : String(p.gender);
  $('per-birthday').value = p.birthday || '';
  $('per-nid').value = p.national_id || '';
  $('per-phone').value = p.phone || '';
  $('per-email').value = p.email || '';
  $('per-address').value = p.address || '';
  $('per-car').value = p.car_no || '';
  var a = r.assignment || {};
  $('per-pos').value = a.position_id ? String(a.position_id) : '';
  $('per-assign-from').value = a.effective_from || '';
}

function perMoreForm(f) {
  var u = PER.row || {};
  f.alias = $('per-alias').value.trim();
  f.zone2 = $('per-zone2').value || '0';
  f.card_fp_omit = perFlag('per-card-only');
  f.fp_card_omit = perFlag('per-fp-only');
  f.antipassback = perFlag('per-apb');
  f.expire_enable = perFlag('per-expire-on');
  f.expire_until = $('per-expire-on').checked ? $('per-expire').value : '';
  if (PERX.lifts && PERX.lifts.length) {
    f.lift_floors = Array.prototype.filter.call($('per-lift').querySelectorAll('input'), function (i) { return i.checked; })
      .map(function (i) { return i.value; }).join(',');
  }
  if (!hasPermission('people') || (!PER.isNew && !PERX.profile)) return f;
  var a = (PERX.profile && PERX.profile.assignment) || {};
  var deptChanged = String(u.department_id || '') !== $('per-dept').value;
  var posChanged = String(a.position_id || '') !== $('per-pos').value;
  if (PER.isNew ? $('per-dept').value || $('per-pos').value : deptChanged || posChanged) {
    f.assign = '1';
    f.department_id = $('per-dept').value;
    f.position_id = $('per-pos').value;
    f.assign_from = $('per-assign-from').value || $('per-start').value || '';
  } else { delete f.assign; delete f.department_id; }
  f.profile = '1';
  f.gender = $('per-gender').value;
  f.birthday = $('per-birthday').value;
  f.national_id = $('per-nid').value.trim();
  f.phone = $('per-phone').value.trim();
  f.email = $('per-email').value.trim();
  f.address = $('per-address').value.trim();
  f.car_no = $('per-car').value.trim();
  return f;
}
function perMoreCheck() {
  if ($('per-expire-on').checked && !$('per-expire').value) return '請選擇指定期限的日期。';
  return '';
}

// After the person is saved: the login account, then the attendance plan, then
// the leave estimate; each adds its outcome to the save message.
async function perAfterSave(n, wasNew, login) {
  var notes = [];
  if (login !== null && !(await perLoginSave(n, login, true))) notes.push('；登入帳號未儲存，請看「系統登入帳號」下的說明');
  if (PERX.attOk && $('per-att').value) {
    var r = await assignAttendancePlan([n], $('per-att').value, $('per-start').value || localDateInput(), '於人員資料設定考勤組別');
    if (!r || !r.ok) notes.push('；考勤組別指派失敗，請至班表排班確認');
  }
  if (wasNew && $('per-leave-est').checked && $('per-status').value === 'active' && $('per-start').value) {
    var e = null;
    try { e = await post('/api/attendance/leave-balances/auto-annual', { users: String(n), year: localDateInput().slice(0, 4) }); } catch (x) { e = null; }
    notes.push('；假別額度：' + ((e && e.msg) || '尚未提供'));
  }
  return notes.join('');
}

// Login account
async function perLogin(n) {
  var box = $('per-login-box');
  box.hidden = !(hasPermission('people') || hasPermission('system'));
  $('per-otp').hidden = true;
  if (box.hidden) return;
  var r = await getJson('/api/people/login?user_no=' + n);
  if (!PER.row || PER.row.user_no !== n) return;
  PERX.login = r && r.ok ? r : null;
  $('per-login').value = PERX.login && PERX.login.username ? PERX.login.username : '';
  $('per-login').disabled = $('per-login-save').disabled = !!(PERX.login && PERX.login.manageable === false);
  $('per-login-reset').hidden = !(PERX.login && PERX.login.username);
  setFeedback('per-login-state', r && r.ok ? (PERX.login.username && !PERX.login.enabled ? '帳號已停用' : '') : ((r && r.msg) || ''), !!(r && r.ok));
}
function perLoginChanged() {
  var stored = PERX.login && PERX.login.username ? PERX.login.username : '';
  return PERX.login && $('per-login').value.trim() !== stored ? $('per-login').value.trim() : null;
}
async function perLoginSave(n, login, quiet) {
  if (!login && !(await uiConfirm('清空登入帳號會停用這個人的登入，確定？'))) return false;
  var r = null;
  try { r = await post('/api/people/login/save', { user_no: n, login: login }); } catch (e) { r = null; }
  perShowOtp(r);
  if (!quiet || !r || !r.ok) setFeedback('per-login-state', r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
  if (r && r.ok) await perLogin(n).then(function () { perShowOtp(r); });
  return !!(r && r.ok);
}
function perShowOtp(r) {
  var otp = r && r.ok && r.one_time_password;
  $('per-otp').hidden = !otp;
  $('per-otp-text').textContent = otp || '';
  if (otp) setFeedback('per-login-state', r.msg, true);
}
async function perLoginReset() {
  var r = null;
  try { r = await post('/api/people/login/reset', { user_no: PER.row.user_no }); } catch (e) { r = null; }
  setFeedback('per-login-state', r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
  perShowOtp(r);
}

// QR card
async function perQrButton() {
  var people = hasPermission('people'), v = perCardValue();
  $('per-qr-box').hidden = !people;
  $('per-qr').innerHTML = '';
  setFeedback('per-qr-state', '', true);
  var qrOnly = typeof v === 'number' && !isNaN(v) && Math.floor(v / 65536) >= 65000;
  $('per-qr-number').hidden = !(v === null || qrOnly);
  $('per-qr-number').textContent = qrOnly ? '換發 QR 卡號' : '產生 QR 專用卡號';
}
async function perQrNumber() {
  var v = perCardValue();
  if (typeof v === 'number' && !isNaN(v) && !(await uiConfirm('換發後舊的 QR 卡號就不能再開門，確定換發？', { okText: '換發', danger: false }))) return;
  var r = null;
  try { r = await post('/api/people/qr-card-number', {}); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('per-qr-state', (r && r.msg) || '未取得結果，請重新整理確認。', false); return; }
  perShowCard(readCardNumber(r.card, 'wg34'));
  perCheckCard();
  setFeedback('per-qr-state', '已填入 QR 卡號 ' + r.card + '；按「儲存」才會存。', true);
}
async function perQrShow() {
  var r = null;
  try { r = await getJson('/api/people/card-qr?user_no=' + PER.row.user_no); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('per-qr-state', (r && r.msg) || '讀不到 QR Code', false); return; }
  var warn = [];
  if (PER.row.reminder === 1 || PER.row.reminder === 2) warn.push('卡號還沒寫入卡機，寫入前刷 QR 無法開門。');
  if (Number(PER.row.roveva_mode) === 0) warn.push('目前不可通行。');
  $('per-qr').innerHTML = '<div class="per-qr-svg">' + r.svg + '</div><p class="small">' + esc(r.card) + '</p>' +
    (warn.length ? '<p class="small mem-bad">' + esc(warn.join(' ')) + '</p>' : '') +
    '<button type="button" class="btn small ghost" id="per-qr-png">下載 PNG</button>';
  $('per-qr-png').addEventListener('click', function () { perQrPng(r.svg, r.name || PER.row.name || ''); });
}
// 600×600 code with a 90-pixel band carrying the name underneath.
function perQrPng(svg, name) {
  var img = new Image();
  img.onload = function () {
    var c = document.createElement('canvas');
    c.width = 600; c.height = 690;
    var g = c.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 600, 690);
    g.drawImage(img, 0, 0, 600, 600);
    g.fillStyle = '#000'; g.font = '40px sans-serif'; g.textAlign = 'center'; g.textBaseline = 'middle';
    g.fillText(name, 300, 645, 580);
    var a = document.createElement('a');
    a.href = c.toDataURL('image/png');
    a.download = 'QR-' + name + '.png';
    a.click();
  };
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

// Photo: scaled in the browser to a 256-pixel JPEG and a 64-pixel thumbnail.
async function perPhoto(n) {
  var r = await getJson('/api/people/photo?user_no=' + n);
  var on = !!(r && r.ok && r.enabled);
  $('per-photo-box').hidden = !on;
  if (!on || !PER.row || PER.row.user_no !== n) return;
  $('per-photo-img').hidden = !r.photo;
  $('per-photo-none').hidden = !!r.photo;
  $('per-photo-delete').hidden = !r.photo;
  if (r.photo) $('per-photo-img').src = r.photo;
}
function perScaled(img, size, quality) {
  var c = document.createElement('canvas'), s = Math.min(1, size / Math.max(img.width, img.height));
  c.width = Math.max(1, Math.round(img.width * s)); c.height = Math.max(1, Math.round(img.height * s));
  c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
  return c.toDataURL('image/jpeg', quality).split(',')[1];
}
async function perPhotoPick() {
  var file = $('per-photo-file').files[0];
  $('per-photo-file').value = '';
  if (!file) return;
  if (file.size > 15 * 1024 * 1024) { setFeedback('per-photo-state', '照片超過 15 MB，請換一張。', false); return; }
  var img = new Image(), url = URL.createObjectURL(file);
  try {
    await new Promise(function (ok, bad) { img.onload = ok; img.onerror = bad; img.src = url; });
  } catch (e) { setFeedback('per-photo-state', '讀不到這張圖片。', false); return; } finally { URL.revokeObjectURL(url); }
  var n = PER.row.user_no, r = null;
  try { r = await post('/api/people/photo', { user_no: n, photo: perScaled(img, 256, 0.85), thumb: perScaled(img, 64, 0.8) }); } catch (e) { r = null; }
  setFeedback('per-photo-state', r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
  if (r && r.ok) await perPhoto(n);
}
async function perPhotoDelete() {
  if (!(await uiConfirm('刪除這位人員的照片？'))) return;
  var n = PER.row.user_no, r = null;
  try { r = await post('/api/people/photo/delete', { user_no: n }); } catch (e) { r = null; }
  setFeedback('per-photo-state', r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
  if (r && r.ok) await perPhoto(n);
}

async function perSwipes(n) {
  var from = new Date(Date.parse(localDateInput() + 'T00:00:00Z') - 30 * 86400000).toISOString().slice(0, 10);
  $('per-swipes-link').href = '#roveva/log?user_no=' + n + '&from=' + from;
  var r = await getJson('/api/roveva/log?user_no=' + n + '&from=' + from + '&origin=card');
  $('per-swipes-box').hidden = !(r && r.ok);
  if (!r || !r.ok || !PER.row || PER.row.user_no !== n) return;
  var rows = (r.rows || []).slice(0, 10);
  $('per-swipes').innerHTML = rows.length ? rows.map(function (e) {
    return '<li><span>' + esc(e.time) + '</span> <span>' + esc(e.door_name || e.device_name || '') + '</span> <span class="mut">' + esc(e.event || '') + '</span></li>';
  }).join('') : '<li class="mut">近 30 天沒有刷卡紀錄</li>';
}

async function perHistory(n) {
  var r = await getJson('/api/user/employment-history?user_no=' + n);
  if (!PER.row || PER.row.user_no !== n) return;
  var rows = r && r.ok ? r.history : [];
  $('per-history').innerHTML = rows.length ? rows.map(function (h) {
    return '<li><span class="mut">' + esc(h.at) + '</span> 到職日：' + esc(h.old_start || '—') + ' → ' + esc(h.new_start || '—') +
      ' · 離職日：' + esc(h.old_end || '—') + ' → ' + esc(h.new_end || '—') + '</li>';
  }).join('') : '<li class="mut">沒有任職異動</li>';
}

function perOrgJump() {
  if (personDirty()) { toast('請先儲存目前的人員修改，再設定部門與職務。', false); return; }
  location.hash = '#people/departments?dept=' + (PER.row && PER.row.department_id ? PER.row.department_id : 0);
}

(function initPersonMore() {
  $('per-more').addEventListener('toggle', function () { perStore(PER_MORE_KEY, $('per-more').open ? '1' : '0'); });
  $('per-mode').addEventListener('change', function () { if (Number($('per-mode').value) >= 2) $('per-more').open = true; });
  ['per-zone', 'per-zone2'].forEach(function (id) { $(id).addEventListener('change', perZoneHint); });
  $('per-org').addEventListener('click', perOrgJump);
  $('per-login-save').addEventListener('click', function () { perLoginSave(PER.row.user_no, $('per-login').value.trim(), false); });
  $('per-login-reset').addEventListener('click', perLoginReset);
  $('per-otp-print').addEventListener('click', function () { window.print(); });
  $('per-qr-number').addEventListener('click', perQrNumber);
  $('per-qr-show').addEventListener('click', perQrShow);
  $('per-photo-file').addEventListener('change', perPhotoPick);
  $('per-photo-delete').addEventListener('click', perPhotoDelete);
})();
