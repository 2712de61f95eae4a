// The account editor of the accounts page (new and existing accounts): group,
// bound person, password, approval scope and approver, and the save.
var ACC_PASSWORD_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789';
var ACC_EMAIL_PERMISSIONS = ['roveva', 'people', 'system', 'devices', 'remote'];

// 228 = 4 × 57: a byte is kept only below it, so every character is equally likely.
function accGeneratePassword() {
  var out = '', n = ACC_PASSWORD_ALPHABET.length, limit = Math.floor(256 / n) * n;
  while (out.length < 14) {
    var bytes = crypto.getRandomValues(new Uint8Array(32));
    for (var i = 0; i < bytes.length && out.length < 14; i++) {
      if (bytes[i] < limit) out += ACC_PASSWORD_ALPHABET[bytes[i] % n];
    }
  }
  return out;
}

function accIsEmail(text) {
  var s = String(text || '');
  if (/\s/.test(s)) return false;
  var parts = s.split('@');
  if (parts.length !== 2 || !parts[0]) return false;
  var labels = parts[1].split('.');
  return labels.length >= 2 && labels.every(function (l) { return l.length > 0; });
}

function accBoundElsewhere(a) {
  var out = {};
  ACP.accounts.forEach(function (x) {
    if (x.person_user_no !== null && x.person_user_no !== undefined && (!a || x.id !== a.id)) out[String(x.person_user_no)] = true;
  });
  return out;
}

function accPersonOptions(a) {
  var own = a && a.person_user_no !== null && a.person_user_no !== undefined ? String(a.person_user_no) : '';
  var taken = accBoundElsewhere(a);
  var list = ACP.people.filter(function (p) { return p.employment_status === 'active' || String(p.user_no) === own; });
  if (own && !list.some(function (p) { return String(p.user_no) === own; })) list.unshift({ user_no: a.person_user_no, name: a.person_name });
  return '<option value="">不綁定</option>' + list.map(function (p) {
    var no = String(p.user_no), busy = !!taken[no];
    return '<option value="' + esc(no) + '"' + (no === own ? ' selected' : '') + (busy ? ' disabled' : '') + '>' +
      esc(p.name || '未命名') + ' · ' + esc(no) + (busy ? '（已綁定其他帳號）' : '') + '</option>';
  }).join('');
}

function accGroupOptions(a) {
  var preset = a ? (a.groups && a.groups.length ? String(a.groups[0]) : '') : (apGroup(ACP.sel) ? ACP.sel : '');
  return ACP.groups.map(function (g) {
    return '<option value="' + esc(g.id) + '"' + (String(g.id) === preset ? ' selected' : '') + '>' + esc(g.name) + '</option>';
  }).join('') + '<option value=""' + (preset === '' ? ' selected' : '') + '>員工（只有員工專區）</option>';
}

function accEditorRow(a) {
  var own = !!a && accIsSelf(a);
  var form = '<form class="acc-form" id="acc-form" novalidate>' +
    '<label>登入帳號<input id="acc-username" maxlength="80" placeholder="Email、員工編號或自訂" required value="' + esc(a ? a.username : '') + '"' +
    (a ? ' readonly' : '') + '></label>' +
    '<label>Email<input id="acc-email" type="email" maxlength="120" value="' + esc(a ? a.email : '') + '"></label>' +
    '<label>群組<select id="acc-group">' + accGroupOptions(a) + '</select></label>' +
    '<label>綁定員工<select id="acc-person">' + accPersonOptions(a) + '</select></label>' +
    '<label class="acc-check"><input type="checkbox" id="acc-enabled"' + (!a || a.enabled ? ' checked' : '') + '> 啟用帳號</label>' +
    (a && !own ? '<button type="button" class="btn ghost small" id="acc-reset">重設密碼</button>' : '') +
    '<div class="acc-pw" id="acc-pw"' + (a ? ' hidden' : '') + '>' +
    '<label>登入密碼（至少 12 字）<input id="acc-pass" type="password" minlength="12" maxlength="128" autocomplete="new-password"></label>' +
    '<label>再次輸入<input id="acc-pass2" type="password" minlength="12" maxlength="128" autocomplete="new-password"></label>' +
    '<div class="acc-gen"><button type="button" class="btn ghost small" id="acc-gen">產生一組密碼</button> <span class="mono" id="acc-gen-shown"></span></div></div>' +
    '<div id="acc-scope"></div>' +
    '<p class="bad-text small" id="acc-email-warn" hidden>這個群組可以管理門禁、人員或系統，必須填 Email（外網登入驗證碼、忘記密碼都寄到這裡）。填好才能儲存。</p>' +
    (own ? '<p class="mut small">修改自己的密碼請用右上角的「變更密碼」。</p>' : '') +
    '<p class="ok-text" id="acc-created" hidden></p>' +
    '<div class="acc-actions"><button type="button" class="btn ghost" id="acc-cancel">取消</button><button type="submit" class="btn" id="acc-save">儲存</button></div>' +
    '<div class="feedback" id="acc-msg" role="status"></div></form>';
  return '<tr class="acc-editor-row"><td colspan="' + accColumns() + '">' + form + '</td></tr>';
}

function accEditing() { return ACP.edit === 'new' ? null : accById(ACP.edit); }
function accChosenPerson() { return $('acc-person') ? $('acc-person').value : ''; }

function accLedDepartments(no) {
  var out = [];
  ACP.departments.forEach(function (d) {
    if (String(d.manager_user_no) === no) out.push([d.name, '部門主管']);
    else if ((d.approvers || []).some(function (u) { return String(u) === no; })) out.push([d.name, '共同審核']);
  });
  return out;
}

function accApproverText(a, no) {
  if (!a || String(a.person_user_no) !== no) return '儲存後依部門自動計算';
  var names = (a.approvers || []).map(function (x) { return x.username; });
  return names.length ? names.join('、') : '⚠ 沒有主管，由有考勤權限的人審核';
}

function accPicker(kind, title) {
  return '<div class="acc-picker-box"><b class="small">' + title + '</b><input type="search" id="picker-' + kind +
    '-q" placeholder="搜尋工號或姓名" aria-label="' + title + '"><div class="acc-picker" id="picker-' + kind + '"></div></div>';
}

function accRenderScope() {
  var no = accChosenPerson(), a = accEditing(), box = $('acc-scope');
  if (!no) { box.innerHTML = ''; return; }
  var led = accLedDepartments(no);
  var others = ACP.accounts.filter(function (x) { return x.enabled && (!a || x.id !== a.id); });
  var override = a && a.approver_override !== null && a.approver_override !== undefined ? String(a.approver_override) : '';
  box.innerHTML = '<div class="acc-scope"><b>負責部門</b> ' +
    (led.length ? esc(led.map(function (d) { return d[0] + '・' + d[1]; }).join('、')) : '<span class="mut">沒有負責部門</span>') +
    (hasPermission('people') ? ' <a href="#people/departments">部門設定</a>' : ' <span class="mut small">（在「人員 → 部門」設定）</span>') +
    '<details id="acc-people"' + (PICKER.team.length || PICKER.excl.length ? ' open' : '') + '><summary>個別加入或排除人員</summary>' +
    accPicker('team', '個別加入（例如跨部門）') + accPicker('excl', '從負責部門排除') + '</details></div>' +
    '<div class="acc-approver"><b>這個人的申請由誰審核</b> <span id="acc-approvers">' + esc(accApproverText(a, no)) + '</span>' +
    '<label>指定例外審核人（選填）<select id="acc-override"><option value="">依部門自動決定</option>' + others.map(function (x) {
      return '<option value="' + esc(x.id) + '"' + (String(x.id) === override ? ' selected' : '') + '>' + esc(x.username) + '</option>';
    }).join('') + '</select></label></div>';
  PICKER.blocked = { team: no, excl: no };
  renderAccountTeamPicker();
}

function accEmailCheck() {
  var g = apGroup($('acc-group').value);
  var needs = !!g && (g.permissions || []).some(function (p) { return ACC_EMAIL_PERMISSIONS.indexOf(p) >= 0; });
  var missing = needs && !accIsEmail($('acc-username').value.trim()) && !accIsEmail($('acc-email').value.trim());
  $('acc-email-warn').hidden = !missing;
  $('acc-save').disabled = missing;
}

function accEditorOpened() {
  var a = accEditing();
  PICKER.people = ACP.people.map(function (p) { return { user_no: p.user_no, name: p.name, status: p.employment_status }; });
  PICKER.team = a ? (a.scope_include || []).map(String) : [];
  PICKER.excl = a ? (a.scope_exclude || []).map(String) : [];
  ACP.generated = '';
  accRenderScope();
  accEmailCheck();
  if (ACP.created && a && String(ACP.created.id) === String(a.id)) {
    $('acc-save').hidden = true;
    $('acc-created').hidden = false;
    $('acc-created').textContent = '帳號已建立。初始密碼只顯示這一次：' + ACP.created.password + '　請交給本人，首次登入時會要求修改。';
  }
}

function accFormData(a) {
  var no = accChosenPerson(), group = $('acc-group').value;
  var led = no ? accLedDepartments(no) : [];
  var role = !no ? 'general' : PICKER.team.length || led.length ? 'manager' : 'employee';
  // The save route reads an empty id as a bad id, so a new account sends none.
  var data = {
    username: $('acc-username').value.trim(), role: role, person_user_no: no,
    manager_user_nos: no ? PICKER.team.join(',') : '', scope_departments: '', scope_exclude: no ? PICKER.excl.join(',') : '',
    approver_override: no && $('acc-override') ? $('acc-override').value : '', groups: group,
    enabled: $('acc-enabled').checked ? '1' : '0', email: $('acc-email').value.trim(),
    password: $('acc-pw').hidden ? '' : $('acc-pass').value, current_password: '',
  };
  if (a) data.id = a.id;
  return data;
}

function accCheck(a, data) {
  if (!$('acc-pw').hidden && $('acc-pass').value !== $('acc-pass2').value) return '兩次密碼不一致';
  if (!a && data.password.length < 12) return '新帳號請設定至少 12 字的密碼';
  if (!data.groups && !data.person_user_no) return '「員工」帳號請綁定一位員工，或改選其他群組';
  return '';
}

async function accSave() {
  var a = accEditing(), data = accFormData(a), own = !!a && accIsSelf(a);
  var problem = accCheck(a, data);
  if (problem) { setFeedback('acc-msg', problem, false); return; }
  if (own && !(await uiConfirm('儲存後你需要重新登入，確定？', { danger: false }))) return;
  var generated = !a && !!ACP.generated && data.password === ACP.generated, r;
  try { r = await post('/api/auth/account/save', data); } catch (e) { r = null; }
  if (!r) { setFeedback('acc-msg', '未取得結果，請重新整理核對帳號狀態。', false); return; }
  setFeedback('acc-msg', r.msg, r.ok);
  if (!r.ok) { toast(r.msg, false); return; }
  if (own) { location.href = '/login'; return; }
  ACP.edit = null;
  await loadAccounts();
  if (generated) accShowCreated(data.username, data.password);
  else toast(r.msg);
}

// The new account is selected and left open with its initial password shown once.
function accShowCreated(username, password) {
  var made = ACP.accounts.find(function (x) { return x.username.toLowerCase() === username.toLowerCase(); });
  if (!made) return;
  apSelect(apEntryOf(made));
  ACP.created = { id: made.id, password: password };
  ACP.edit = made.id;
  renderAccRows();
}

function initAccEditor() {
  var rows = $('acc-rows');
  rows.addEventListener('submit', function (e) { e.preventDefault(); accSave(); });
  rows.addEventListener('click', function (e) {
    var id = e.target.id;
    if (id === 'acc-cancel') { ACP.edit = null; ACP.created = null; renderAccRows(); }
    else if (id === 'acc-reset') { $('acc-pw').hidden = false; e.target.hidden = true; }
    else if (id === 'acc-gen') {
      var pw = accGeneratePassword();
      ACP.generated = pw;
      $('acc-pass').value = pw;
      $('acc-pass2').value = pw;
      $('acc-gen-shown').textContent = pw;
    }
  });
  rows.addEventListener('input', function (e) {
    var m = /^picker-(team|excl)-q$/.exec(e.target.id);
    if (m) renderPicker(m[1]);
    else if (e.target.id === 'acc-email' || e.target.id === 'acc-username') accEmailCheck();
  });
  rows.addEventListener('change', function (e) {
    if (e.target.id === 'acc-group') accEmailCheck();
    else if (e.target.id === 'acc-person') {
      if (!e.target.value) { PICKER.team = []; PICKER.excl = []; }
      accRenderScope();
      accEmailCheck();
    }
  });
}
