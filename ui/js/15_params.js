// The parameters pane (roveva/params): one controller's parameter record, the
// writes that change it (each read back by the server), snapshots, the person
// slots read back into the program and the door-option template.
var PM = { list: [], key: '', devices: [], bound: false, slots: null, reads: 0, loads: 0 };

var PM_TYPES = { 192: 'AR-881E', 193: 'AR-725Ev2', 194: 'AR-829Ev5/837E', 195: 'AR-837-EF/821EFv5' };
var PM_OPTIONS = [['antipassback', '一進一出（反潛回）'], ['entry', '設為進入門（否＝外出門）'], ['force_open_alarm', '強迫開門警報'],
  ['egress_button', '啟用開門按鈕'], ['skip_pin', '卡+密碼時略過密碼'], ['auto_lock', '關門自動上鎖'], ['attendance', '納入考勤'],
  ['inhibit_keypad', '停用鍵盤'], ['fp_only', '僅指紋通行'], ['egress_beep', '開門按鈕提示音']];
var PM_CONFIRM = {
  master: '確定要覆寫三張主卡設定？',
  editpw: '改 Edit 密碼會影響由鍵盤進入設定模式，確定套用？',
  options: '套用進階選項會改動整台卡機的門禁行為，確定套用？',
};

function pmRecord() { return PM.list.filter(function (r) { return r && r.device === PM.key; })[0] || null; }
function pmIsH(rec) { return !!rec && rec.family === 'H'; }
function pmDevice(key) { return PM.devices.filter(function (d) { return d.key === key; })[0] || null; }
function pmName(key) { var d = pmDevice(key); return d && d.name ? d.name : key; }
function pmTypeName(t) { return PM_TYPES[t] || 'type 0x' + Number(t).toString(16); }
function pmOnOff(b) { return b ? '開' : '關'; }
function pmSetText(b) { return b ? '已設定' : '未設定'; }

function pmClockText(rec) {
  if (!rec.clock) return '時鐘讀取失敗';
  var d = rec.clock_drift, text = '卡機 ' + rec.clock;
  if (d === null || d === undefined) return text + '（時間無效）';
  if (Math.abs(d) <= 2) return text + ' · 與主機一致';
  return text + ' · 比主機' + (d > 0 ? '快' : '慢') + ' ' + Math.abs(d) + ' 秒';
}

function pmHeadHtml(rec) {
  if (!rec.ok) return '<div class="bad-text">' + esc('讀取失敗：' + rec.msg) + '</div>';
  if (pmIsH(rec))
    return '<b>H 系列（AR-721H／727H）</b><div class="mut small">' + esc('H 系列的操作模式與主密碼目前只顯示、不開放修改：' +
      '操作模式 ' + rec.op_mode + ' · 主密碼 ' + pmSetText(rec.edit_password_set)) + '</div>';
  return '<b>' + esc([pmTypeName(rec.ctrl_type), 'UART2／生物模組設定：' + (rec.biometric_mode || '無法判定'),
    '主門 ' + rec.main_door + '／WG ' + rec.wg_door, '反潛回（主門）' + pmOnOff(rec.antipassback_main),
    'Egress' + pmOnOff(rec.egress_main), '一般密碼 ' + pmSetText(rec.general_password_set)].join(' · ')) + '</b>';
}

function pmFill(rec) {
  var v = function (id, value) { $(id).value = value === null || value === undefined ? '' : value; };
  v('pm-relay-main', rec.relay_main); v('pm-relay-alarm', rec.relay_alarm);
  if (pmIsH(rec)) return v('pm-close-delay', rec.close_delay);
  v('pm-relay-wg', rec.relay_wg); v('pm-relay-lift', rec.relay_lift);
  v('pm-pin-mode', rec.roveva_mode); v('pm-capacity', rec.capacity_mode);
  $('pm-free-main').checked = !!rec.free_main; $('pm-free-wg').checked = !!rec.free_wg; $('pm-black').checked = !!rec.black_uid;
  (rec.masters || []).forEach(function (m, i) { v('pm-m' + i, m); });
  v('pm-pw', '');
  var o = rec.options;
  $('pm-options-btn').disabled = !o;
  ['main', 'wg'].forEach(function (door) {
    $('pm-opt-' + door).innerHTML = PM_OPTIONS.map(function (opt) {
      return '<label class="pm-check"><input type="checkbox" data-opt="' + door + '_' + opt[0] + '"' +
        (o && o[door][opt[0]] ? ' checked' : '') + '> ' + esc(opt[1]) + '</label>';
    }).join('');
  });
  if (!o) return;
  v('pm-main-close-delay', o.main_close_delay); v('pm-wg-close-delay', o.wg_close_delay);
  v('pm-arm-delay', o.arm_delay); v('pm-alarm-delay', o.alarm_delay);
  v('pm-duress', o.duress_code); v('pm-max-error', o.max_error_lock);
}

function pmDrawPicker() {
  $('pm-dev').innerHTML = PM.list.filter(Boolean).map(function (r) {
    return '<option value="' + esc(r.device) + '"' + (r.device === PM.key ? ' selected' : '') + '>' +
      esc(pmName(r.device) + ' · ' + r.device + (r.ok ? '' : '（讀取失敗）')) + '</option>';
  }).join('');
}

function pmDraw() {
  pmDrawPicker();
  var rec = pmRecord();
  $('pm-body').hidden = !rec;
  if (!rec) return;
  $('pm-head').innerHTML = pmHeadHtml(rec);
  var h = pmIsH(rec), ok = !!rec.ok;
  document.querySelectorAll('#pm-body [data-e]').forEach(function (el) { el.hidden = h || !ok; });
  document.querySelectorAll('#pm-body [data-h]').forEach(function (el) { el.hidden = !h || !ok; });
  $('pm-relay').hidden = !ok;
  $('pm-clock').textContent = ok ? pmClockText(rec) : '';
  if (ok) pmFill(rec);
  if (rec.ok && !h && rec.biometric_mode === 'Fingerprint 9000' && AUTH && AUTH.hw && !AUTH.hw.fingerprints) refreshAuthMe();
  pmDrawTemplate();
}

// Resets the panels that belong to one controller when another is chosen.
function pmSelect(key) {
  // The same controller again (a second open of the view) keeps what is typed.
  if (key === PM.key && pmRecord()) return;
  PM.key = key;
  PM.slots = null;
  PM.reads++;
  pmResetTables();
  $('pm-slots').innerHTML = '';
  $('pm-tpl-results').innerHTML = '';
  document.querySelectorAll('#pm-body .feedback').forEach(function (el) { setFeedback(el, ''); });
  pmDraw();
}

async function pmLoadDevices() {
  try {
    var r = await getJson('/api/devices');
    PM.devices = (r && r.devices) || [];
  } catch (e) { /* names fall back to the keys */ }
}

// Reads one controller (merged into the list) or all of them.
async function pmRead(key) {
  var r;
  try {
    r = await getJson('/api/params' + (key ? '?device=' + encodeURIComponent(key) : ''));
  } catch (e) {
    setFeedback('pm-load', '卡機參數讀取失敗，請稍後重試。', false);
    return false;
  }
  if (!r || !r.ok) {
    PM.list = key ? PM.list.filter(function (x) { return x && x.device !== key; }) : [];
    setFeedback('pm-load', (r && r.msg) || '卡機參數讀取失敗，請稍後重試。', false);
    return false;
  }
  var got = (r.controllers || []).filter(Boolean);
  if (!key) PM.list = got;
  else got.forEach(function (rec) {
    var i = PM.list.findIndex(function (x) { return x && x.device === rec.device; });
    if (i < 0) PM.list.push(rec); else PM.list[i] = rec;
  });
  return true;
}

async function pmReload() {
  await pmRead(PM.key);
  pmDraw();
}

function pmFields(kind) {
  var val = function (id) { return $(id).value.trim(); };
  var flag = function (id) { return $(id).checked ? '1' : '0'; };
  if (kind === 'relay') return { main: val('pm-relay-main'), wg: val('pm-relay-wg'), alarm: val('pm-relay-alarm'), lift: val('pm-relay-lift') };
  if (kind === 'closedelay') return { close_delay: val('pm-close-delay') };
  if (kind === 'roveva')
    return { pin_mode: $('pm-pin-mode').value, capacity: $('pm-capacity').value, free_main: flag('pm-free-main'),
      free_wg: flag('pm-free-wg'), black_uid: flag('pm-black') };
  if (kind === 'master') return { m0: val('pm-m0'), m1: val('pm-m1'), m2: val('pm-m2') };
  if (kind === 'editpw') return { pw: val('pm-pw') };
  var f = { main_close_delay: val('pm-main-close-delay'), wg_close_delay: val('pm-wg-close-delay'), arm_delay: val('pm-arm-delay'),
    alarm_delay: val('pm-alarm-delay'), duress_code: val('pm-duress'), max_error_lock: val('pm-max-error') };
  document.querySelectorAll('#pm-body [data-opt]').forEach(function (box) { f[box.dataset.opt] = box.checked ? '1' : '0'; });
  return f;
}

async function pmApply(kind, button) {
  var out = document.querySelector('#pm-body [data-msg="' + kind + '"]');
  if (!PM.key) return toast('未選卡機', false);
  var fields = pmFields(kind);
  // The password is never shown; only a typed value is written.
  if (kind === 'editpw' && !fields.pw) return setFeedback(out, '請輸入新的 Edit 密碼', false);
  if (PM_CONFIRM[kind] && !confirm(PM_CONFIRM[kind])) return;
  button.disabled = true;
  setFeedback(out, '套用並讀回核對中…', true);
  try {
    var r = await post('/api/params/apply', Object.assign({ device: PM.key, kind: kind }, fields));
    setFeedback(out, r.msg, !!r.ok);
    toast(r.msg, !!r.ok);
  } catch (e) {
    setFeedback(out, '未取得結果，請重新讀取核對卡機參數。', false);
  }
  await pmReload();
  button.disabled = kind === 'options' && !(pmRecord() && pmRecord().options);
}

async function pmClockSync() {
  if (!PM.key) return toast('未選卡機', false);
  var b = $('pm-clock-sync');
  b.disabled = true;
  setFeedback('pm-clock-msg', '校時並讀回核對中…', true);
  try {
    var r = await post('/api/clock/sync', { device: PM.key });
    setFeedback('pm-clock-msg', r.msg, !!r.ok);
  } catch (e) {
    setFeedback('pm-clock-msg', '未取得結果，請重新讀取核對卡機時間。', false);
  }
  await pmReload();
  b.disabled = false;
}

function pmBind() {
  $('pm-dev').addEventListener('change', function () { pmSelect(this.value); });
  $('pm-refresh').addEventListener('click', async function () {
    setFeedback('pm-load', '重新讀取中…', true);
    if (await pmRead(PM.key)) setFeedback('pm-load', '已重新讀取', true);
    if (!pmRecord()) PM.key = (PM.list.filter(Boolean)[0] || {}).device || '';
    pmDraw();
  });
  $('pm-clock-sync').addEventListener('click', pmClockSync);
  $('pm-body').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-apply]');
    if (b) pmApply(b.dataset.apply, b);
  });
  pmBindReadback();
  pmBindTemplate();
  pmBindTables();
}

async function loadParams() {
  if (!PM.bound) {
    pmBind();
    PM.bound = true;
  }
  setFeedback('pm-load', '讀取卡機參數中…', true);
  await pmLoadDevices();
  pmLoadSnapshots();
  // The page is usable before slow controllers answer; only the newest load chooses.
  var load = ++PM.loads;
  pmRead('').then(function (ok) {
    if (load !== PM.loads) return;
    if (ok) setFeedback('pm-load', '');
    var want = routeQuery().get('device') || PM.key;
    if (!PM.list.some(function (x) { return x && x.device === want; })) want = (PM.list.filter(Boolean)[0] || {}).device || '';
    pmSelect(want);
  });
}

OPENERS['roveva/params'] = loadParams;
