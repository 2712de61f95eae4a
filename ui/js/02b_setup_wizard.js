// The first-run wizard (system/wizard): site data, old data, controller
// switch-over. Progress is one record on the server, replaced whole on each save.
var WIZ = { state: null, company: null, cloud: null, step: 1 };
var WIZ_LAST = 3;
var WIZ_STEPS = ['案場資料', '匯入資料', '切換並試刷'];
// value, title, description, name label, sample name
var WIZ_SCENARIOS = [
  ['company', '公司企業', '員工刷卡進出、考勤與薪資', '公司或學校名稱', '例如：東昇科技股份有限公司'],
  ['community', '社區大樓', '住戶與訪客進出、戶別管理', '社區名稱', '例如：河岸花園社區'],
  ['lodging', '旅宿飯店', '房客入住、退房與房門', '旅宿名稱', '例如：港灣商旅'],
  ['member', '會員場館', '會員入場、方案與到期', '場館名稱', '例如：城東運動中心']];

function wizScenario(value) {
  return WIZ_SCENARIOS.find(function (s) { return s[0] === value; }) || WIZ_SCENARIOS[0];
}

function wizStepOf(state) {
  var data = state.data || {};
  var step = Number(state.step) || 1;
  if (data.wizard_version === '2') return Math.min(Math.max(step, 1), WIZ_LAST);
  return step <= 3 ? 1 : step <= 6 ? 2 : 3;
}

function wizFeedback(text, ok) {
  var el = $('wiz-msg');
  el.textContent = text || '';
  el.classList.toggle('bad', ok === false);
}

async function loadSetupWizard() {
  var got = await Promise.all([
    getJson('/api/setup-wizard/state'),
    getJson('/api/setup-wizard/detect-701').catch(function () { return {}; }),
    getJson('/api/setup-wizard/company')]);
  WIZ.cloud = await getJson('/api/cloud').catch(function () { return null; });
  var state = got[0], company = got[2] || {};
  var data = Object.assign({}, state.data || {});
  WIZ.step = wizStepOf(state);
  data.wizard_version = '2';
  if (!data.company_name) data.company_name = company.company_name || (WIZ.cloud && WIZ.cloud.local_company_name) || '';
  if (!data.attendance_day_cutoff) data.attendance_day_cutoff = company.attendance_day_cutoff || '03:59';
  if (!data.usage_scenario) data.usage_scenario = modulesState().scenario || '';
  WIZ.state = { completed: !!state.completed, step: WIZ.step, data: data };
  WIZ.company = { company_name: company.company_name || '', attendance_day_cutoff: company.attendance_day_cutoff || '03:59' };
  wizFeedback('');
  wizRender();
}

function wizRender() {
  var done = WIZ.state.completed;
  $('wiz-badge').textContent = done ? '已完成（可重新設定）' : '第 ' + WIZ.step + ' 步／' + WIZ_LAST + ' 步';
  $('wiz-steps').innerHTML = WIZ_STEPS.map(function (label, i) {
    var n = i + 1, current = n === WIZ.step, checked = !current && (done || n < WIZ.step);
    return '<li class="' + (current ? 'current' : '') + (checked ? ' done' : '') + '"' + (current ? ' aria-current="step"' : '') +
      '><span class="wiz-dot">' + (checked ? '✓' : n) + '</span>' + esc(label) + '</li>';
  }).join('');
  if (typeof SW_HOST !== 'undefined') SW_HOST = null;
  var body = $('wiz-body');
  if (WIZ.step === 1) body.innerHTML = wizStepOne();
  else if (WIZ.step === 2) body.innerHTML = wizStepTwo();
  else wizStepThree(body);
  if (WIZ.step === 1) wizSyncScenario();
  $('wiz-prev').disabled = WIZ.step === 1;
  $('wiz-next').textContent = WIZ.step === WIZ_LAST ? '完成設定' : '下一步';
}

function wizStepOne() {
  var d = WIZ.state.data, mods = modulesState();
  var payroll = mods.scenario !== 'company' || !!mods.payroll;
  var html = '<h2>案場資料</h2><div class="wiz-scenarios" role="radiogroup" aria-label="使用情境">' +
    WIZ_SCENARIOS.map(function (s) {
      return '<label class="wiz-choice"><input type="radio" name="usage_scenario" data-wiz value="' + s[0] + '"' +
        (d.usage_scenario === s[0] ? ' checked' : '') + '><b>' + esc(s[1]) + '</b><span class="mut small">' + esc(s[2]) + '</span></label>';
    }).join('') + '</div>' +
    '<label class="wiz-payroll" id="wiz-payroll-row"><input type="checkbox" name="payroll" data-wiz' + (payroll ? ' checked' : '') +
    '> 也用這套系統算薪資</label>' +
    '<label class="wiz-field"><span id="wiz-name-label"></span><input id="wiz-name" name="company_name" data-wiz maxlength="100" value="' +
    esc(d.company_name || '') + '"></label>';
  if (moduleOn('attendance')) {
    html += '<details class="wiz-more"><summary>進階：考勤換日時間（預設 03:59）</summary><label class="wiz-field">換日時間' +
      '<input type="time" id="wiz-cutoff" name="attendance_day_cutoff" data-wiz value="' + esc(d.attendance_day_cutoff) + '"></label></details>';
  } else {
    html += '<input type="hidden" name="attendance_day_cutoff" data-wiz value="' + esc(d.attendance_day_cutoff) + '">';
  }
  if (AUTH && AUTH.remote) {
    html += '<p class="mut small">分店配對只能在內網操作。</p>';
  } else {
    html += '<details class="wiz-more"><summary>這台是分店主機？</summary><label class="wiz-field">配對碼<input id="bh-text" autocomplete="off"></label>' +
      '<button class="btn ghost small" id="bh-pair" type="button">設成分店主機</button><div class="feedback" id="bh-pair-msg"></div></details>';
  }
  return html;
}

function wizSyncScenario() {
  var picked = document.querySelector('#wiz-body input[name="usage_scenario"]:checked');
  var s = wizScenario(picked ? picked.value : 'company');
  $('wiz-name-label').textContent = s[3];
  $('wiz-name').placeholder = s[4];
  $('wiz-payroll-row').hidden = !picked || picked.value !== 'company';
}

function wizStepTwo() {
  if (WIZ.state.data.import_done === 'none') {
    return '<h2>匯入資料</h2><p>先空白開始</p><button class="btn ghost" type="button" data-wiz-import="undo">改成匯入舊資料</button>';
  }
  return '<h2>有舊資料要帶進來嗎？</h2><p class="mut">這台主機不會自動尋找 701Vuzodo／701Savelo；請選擇舊資料的來源。</p>' +
    '<div class="wiz-imports">' +
    '<a class="wiz-choice" href="#system/migration" data-go="system/migration"><b>701 資料夾（從舊電腦拷貝來的）</b></a>' +
    '<a class="wiz-choice" href="#system/migration" data-go="system/migration"><b>CSV 或 Default.usr 人員檔</b></a>' +
    '<button class="wiz-choice" type="button" data-wiz-import="none"><b>沒有舊資料，空白開始</b></button></div>';
}

function wizStepThree(body) {
  body.innerHTML = '<h2>切換並試刷</h2><div id="wiz-switch"></div>';
  if (typeof loadSwitch === 'function' && typeof SW_HOST !== 'undefined') {
    SW_HOST = $('wiz-switch');
    loadSwitch();
  } else {
    $('wiz-switch').innerHTML = '<p class="mut">卡機切換畫面還沒提供；可先完成設定，之後到「系統設定 → 切換到 Veko」切換並試刷。</p>';
  }
}

function readWizardData() {
  var data = Object.assign({}, WIZ.state.data), seen = {};
  Array.prototype.forEach.call(document.querySelectorAll('#wiz-body [data-wiz]'), function (el) {
    // A group with nothing selected reads as empty, as the screen shows it.
    if (el.type === 'radio') { if (el.checked) data[el.name] = el.value; else if (!(el.name in seen)) data[el.name] = ''; seen[el.name] = 1; }
    else if (el.type === 'checkbox') data[el.name] = el.checked ? 'on' : 'off';
    else data[el.name] = el.value.trim();
  });
  data.wizard_version = '2';
  return data;
}

// Step 1's site name, cutoff and scenario; true when the modules changed (the page reloads).
async function wizApplySiteData(data) {
  var scenario = data.usage_scenario || '';
  if (!scenario) throw new Error('請選擇使用情境；之後可在「系統設定 → 一般與外觀」修改。');
  var name = data.company_name || '', cutoff = data.attendance_day_cutoff || '';
  var cutoffChanged = cutoff !== WIZ.company.attendance_day_cutoff;
  if (cutoffChanged && !name) throw new Error('要改考勤換日時間，請先填名稱。');
  if (name && (name !== WIZ.company.company_name || cutoffChanged)) {
    if (cutoffChanged && !confirm('換日時間將由 ' + WIZ.company.attendance_day_cutoff + ' 改為 ' + cutoff + '。未結算歷史資料會依新規則重算。要保存嗎？')) {
      return { cancelled: true };
    }
    var saved = await post('/api/setup-wizard/company', { company_name: name, attendance_day_cutoff: cutoff });
    if (!saved.ok) throw new Error(saved.msg || '名稱保存失敗');
    WIZ.company = { company_name: name, attendance_day_cutoff: cutoff };
  }
  var mods = modulesState(), box = data.payroll === 'on', reload = false, r;
  if (scenario === 'company' && mods.scenario === 'company' && box !== !!mods.payroll) {
    r = await post('/api/modules/save', { scenario: 'company', attendance: box || mods.attendance ? 'on' : 'off', payroll: box ? 'on' : 'off' });
    if (!r.ok) throw new Error(r.msg || '薪資設定保存失敗');
    reload = true;
  }
  if (scenario !== mods.scenario) {
    var on = scenario === 'company' ||
      (scenario === 'member' && confirm('有員工要用這套系統打卡嗎？\n\n按「確定」開啟考勤與薪資（只算員工，會員不算）；按「取消」先不開，之後可在「系統設定 → 一般與外觀」打開。'));
    r = await post('/api/modules/save', { scenario: scenario, attendance: on ? 'on' : 'off',
      payroll: on && (scenario !== 'company' || box) ? 'on' : 'off', members: scenario === 'member' ? 'on' : 'off' });
    if (!r.ok) throw new Error(r.msg || '使用情境保存失敗');
    reload = true;
  }
  return { reload: reload };
}

async function wizSaveState(step, completed, data) {
  var sent = Object.assign({}, data);
  delete sent.payroll;
  sent.wizard_version = '2';
  var r = await pexPost('/api/setup-wizard/state', { completed: completed, step: step, data: sent });
  if (!r.ok) throw new Error(r.msg || '設定進度保存失敗');
  WIZ.state = { completed: completed, step: step, data: sent };
}

function wizButtons(disabled) {
  ['wiz-prev', 'wiz-later', 'wiz-next'].forEach(function (id) { $(id).disabled = disabled; });
  if (!disabled) $('wiz-prev').disabled = WIZ.step === 1;
}

async function saveWizard(step, completed, apply, data) {
  wizButtons(true);
  wizFeedback('正在保存設定進度…');
  try {
    data = data || readWizardData();
    var applied = apply && WIZ.step === 1 ? await wizApplySiteData(data) : {};
    if (applied.cancelled) { wizFeedback('未變更公司資料。'); return false; }
    await wizSaveState(step, completed, data);
    if (applied.reload) {
      wizFeedback('使用情境已保存，重新載入中…');
      setTimeout(function () { location.reload(); }, 400);
      return true;
    }
    WIZ.step = step;
    wizRender();
    wizFeedback('進度已保存。');
    return true;
  } catch (e) {
    wizFeedback((e && e.message) || '保存失敗；請重試。', false);
    return false;
  } finally {
    wizButtons(false);
  }
}

function wizGoHome() {
  var home = homeRoute();
  go(home[0], home[1]);
}

function initSetupWizard() {
  $('wiz-body').addEventListener('change', function (e) {
    if (e.target.name === 'usage_scenario') wizSyncScenario();
  });
  $('wiz-body').addEventListener('click', function (e) {
    var b = e.target.closest('[data-wiz-import]');
    if (!b) return;
    var data = readWizardData();
    if (b.dataset.wizImport === 'none') { data.import_done = 'none'; saveWizard(3, false, false, data); }
    else { data.import_done = ''; saveWizard(2, false, false, data); }
  });
  $('wiz-prev').addEventListener('click', function () { saveWizard(Math.max(1, WIZ.step - 1), false, false); });
  $('wiz-later').addEventListener('click', async function () {
    try { await wizSaveState(WIZ.step, false, readWizardData()); } catch (e) { /* later anyway */ }
    wizGoHome();
  });
  $('wiz-next').addEventListener('click', async function () {
    if (WIZ.step < WIZ_LAST) { saveWizard(WIZ.step + 1, false, true); return; }
    if (!(await saveWizard(WIZ_LAST, true, false))) return;
    if (AUTH) AUTH.setup_wizard_completed = true;
    toast('設定完成；之後可在「系統設定 → 首次設定精靈」重新開啟。');
    wizGoHome();
  });
}

initSetupWizard();
OPENERS['system/wizard'] = loadSetupWizard;
