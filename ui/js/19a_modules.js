// The general settings page (system/modules): usage scenario and feature
// modules, controller user capacity, card number format and the theme.
var MODP = { current: null, capacity: null };
var MODP_SCENARIOS = [['company', '公司企業'], ['community', '社區大樓'], ['lodging', '旅宿飯店'], ['member', '會員場館']];
var MODP_TERMS = {
  member: '會員情境：人員可分員工與會員，考勤薪資只算員工',
  lodging: '用詞改為旅宿版：部門→房號、職務→身分、入住／退房',
  community: '用詞改為社區版：部門→戶別、職務→身分、到職／離職→入住／遷出',
  company: '用詞改回公司版：房號／戶別→部門、身分→職務、入住／遷出／退房→到職／離職' };
// key, box id, on line, off line
var MODP_SWITCHES = [
  ['attendance', 'mod-attendance', '開啟考勤：顯示考勤選單、我的出勤、我的團隊與請假加班補登', '關閉考勤：隱藏考勤選單、我的出勤、我的團隊與請假加班補登（資料保留）'],
  ['payroll', 'mod-payroll', '開啟薪資：顯示薪資選單', '關閉薪資：隱藏薪資選單（資料保留）'],
  ['members', 'mod-members', '開啟會員：人員底下多「會員」（發 QR、延長、撤銷、回收）', '關閉會員：隱藏「人員 → 會員」與分享連結（資料保留；已發的 QR 到期照樣自動撤銷）'],
  ['mobile_keys', 'mod-mobile-keys', '開啟住戶手機鑰匙：可為人員產生手機開門連結／QR', '關閉住戶手機鑰匙：隱藏產生入口，既有手機鑰匙暫時失效'],
  ['cameras', 'mod-cameras', '開啟攝影機與刷卡抓拍：顯示「門禁 → 攝影機」，支援自動抓拍存證', '關閉攝影機與刷卡抓拍：隱藏攝影機選單並暫停抓拍（歷史照片保留）']];
var MODP_CAPACITY_NOTES = { 1023: 'AR-721H 等 H 系列卡機', 5000: '一般用量（預設）', 16000: 'E 系列卡機最多約 16,000 人' };

function modpMsg(id, text, ok) {
  var el = $(id);
  el.textContent = text || '';
  el.classList.toggle('bad', ok === false);
}

function modpScenario() {
  var r = document.querySelector('input[name="mod-scenario"]:checked');
  return r ? r.value : '';
}

function modpChosen() {
  var out = { scenario: modpScenario() };
  MODP_SWITCHES.forEach(function (s) { out[s[0]] = $(s[1]).checked; });
  if (!out.attendance) out.payroll = false;
  return out;
}

function modpChanges() {
  var cur = MODP.current, next = modpChosen(), lines = [];
  if (next.scenario && next.scenario !== cur.scenario) lines.push(MODP_TERMS[next.scenario]);
  MODP_SWITCHES.forEach(function (s) {
    if (!!cur[s[0]] !== next[s[0]]) lines.push(next[s[0]] ? s[2] : s[3]);
  });
  return lines;
}

function modpSyncPayroll() {
  var on = $('mod-attendance').checked;
  if (!on) $('mod-payroll').checked = false;
  $('mod-payroll').disabled = !on;
  $('mod-payroll-note').hidden = on;
  modpMsg('mod-msg', '');
  $('mod-changes').innerHTML = modpChanges().map(function (l) { return '<li>' + esc(l) + '</li>'; }).join('');
}

function modpRenderModules(m) {
  $('mod-scenarios').innerHTML = MODP_SCENARIOS.map(function (s) {
    return '<label class="mod-scenario"><input type="radio" name="mod-scenario" value="' + s[0] + '"' + (m.scenario === s[0] ? ' checked' : '') +
      '><img src="/assets/scenario-' + s[0] + '.webp" alt="" loading="lazy"><b>' + esc(s[1]) + '</b></label>';
  }).join('');
  MODP_SWITCHES.forEach(function (s) { $(s[1]).checked = !!m[s[0]]; });
  $('mod-cameras-row').hidden = m.cameras_supported === false;
  modpSyncPayroll();
}

function modpPreset(scenario) {
  $('mod-attendance').checked = scenario === 'company';
  $('mod-payroll').checked = scenario === 'company';
  $('mod-members').checked = scenario === 'member';
  modpSyncPayroll();
}

async function modpSaveModules() {
  var next = modpChosen();
  if (!next.scenario) { modpMsg('mod-msg', '請選擇使用情境。', false); return; }
  var lines = modpChanges();
  if (!lines.length) { modpMsg('mod-msg', '沒有變更。'); return; }
  if (!confirm('確認儲存使用情境與功能？\n' + lines.map(function (l) { return '・' + l; }).join('\n') + '\n刷卡事件與門禁不受影響。儲存後頁面會重新載入。')) return;
  var form = { scenario: next.scenario };
  MODP_SWITCHES.forEach(function (s) { form[s[0]] = next[s[0]] ? 'on' : 'off'; });
  var r;
  try { r = await post('/api/modules/save', form); } catch (e) { modpMsg('mod-msg', '未取得結果，請重新整理核對設定。', false); return; }
  modpMsg('mod-msg', r.msg, r.ok);
  if (r.ok) setTimeout(function () { location.reload(); }, 600);
}

function modpRenderCapacity(st) {
  var h = st.h_devices || [];
  $('mod-capacity').innerHTML = (st.options || []).map(function (v) {
    var low = v < st.max_user_no, off = (h.length && v !== 1023) || low;
    return '<label class="mod-cap' + (off ? ' off' : '') + '"><input type="radio" name="mod-capacity" value="' + v + '"' +
      (v === st.effective ? ' checked' : '') + (off ? ' disabled' : '') + '> ' + v.toLocaleString('en-US') + ' 人' +
      (MODP_CAPACITY_NOTES[v] ? ' <span class="mut small">' + esc(MODP_CAPACITY_NOTES[v]) + '</span>' : '') +
      (low ? ' <span class="mut small">（已有人在 #' + st.max_user_no + '，請先改到 ' + v + ' 以內）</span>' : '') + '</label>';
  }).join('');
  $('mod-capacity-h').hidden = !h.length;
  $('mod-capacity-h').textContent = h.length ? '系統有 H 系列卡機（' + h.join('、') + '），上限固定 1,023。' : '';
  $('mod-capacity-save').disabled = h.length > 0;
  var card = document.querySelector('input[name="mod-card"][value="' + (st.card_format === 'aba10' ? 'aba10' : 'wg34') + '"]');
  if (card) card.checked = true;
}

async function modpLoadCapacity() {
  try {
    var st = await getJson('/api/settings/capacity');
    if (!st.ok) { $('mod-capacity').textContent = st.msg || '讀取失敗'; return; }
    MODP.capacity = st;
    modpRenderCapacity(st);
  } catch (e) {
    $('mod-capacity').textContent = '讀取失敗';
  }
}

async function modpSaveCapacity() {
  var r = document.querySelector('input[name="mod-capacity"]:checked');
  if (!r) return;
  try {
    var a = await post('/api/settings/capacity/save', { value: r.value });
    modpMsg('mod-capacity-msg', a.msg, a.ok);
    if (a.ok) modpLoadCapacity();
  } catch (e) {
    modpMsg('mod-capacity-msg', '儲存失敗', false);
  }
}

async function modpSaveCard(value) {
  var radios = document.querySelectorAll('input[name="mod-card"]');
  var previous = AUTH && AUTH.card_format === 'aba10' ? 'aba10' : 'wg34';
  radios.forEach(function (x) { x.disabled = true; });
  var a = null;
  try { a = await post('/api/settings/card_display/save', { aba: value === 'aba10' ? '1' : '0' }); } catch (e) { a = null; }
  radios.forEach(function (x) { x.disabled = false; });
  if (a && a.ok) {
    if (AUTH) AUTH.card_format = value;
    if (typeof renderPeople === 'function') renderPeople();
    modpMsg('mod-card-msg', a.msg);
  } else {
    modpMsg('mod-card-msg', (a && a.msg) || '儲存失敗', false);
    document.querySelector('input[name="mod-card"][value="' + previous + '"]').checked = true;
  }
}

function modpApplyTheme(theme) {
  document.documentElement.dataset.theme = theme;
}

async function loadModulesPage() {
  MODP.current = Object.assign({ cameras_supported: true }, modulesState());
  modpRenderModules(MODP.current);
  modpMsg('mod-msg', '');
  var theme = localStorage.getItem('veko-theme') === 'dark' ? 'dark' : 'glass';
  document.querySelector('input[name="mod-theme"][value="' + theme + '"]').checked = true;
  await modpLoadCapacity();
}

function initModulesPage() {
  $('mod-scenarios').addEventListener('change', function (e) { if (e.target.name === 'mod-scenario') modpPreset(e.target.value); });
  MODP_SWITCHES.forEach(function (s) { $(s[1]).addEventListener('change', modpSyncPayroll); });
  $('mod-save').addEventListener('click', modpSaveModules);
  $('mod-capacity-save').addEventListener('click', modpSaveCapacity);
  document.querySelectorAll('input[name="mod-card"]').forEach(function (x) {
    x.addEventListener('change', function () { modpSaveCard(x.value); });
  });
  document.querySelectorAll('input[name="mod-theme"]').forEach(function (x) {
    x.addEventListener('change', function () {
      localStorage.setItem('veko-theme', x.value);
      modpApplyTheme(x.value);
      toast(x.value === 'dark' ? '已切換為「極光暗黑」主題。' : '已切換為「晶透毛玻璃」主題。');
    });
  });
}

initModulesPage();
OPENERS['system/modules'] = loadModulesPage;
