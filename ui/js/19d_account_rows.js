// The accounts table of the accounts page: rows of the selected entry or of a
// search across all, enabling and disabling, and where the editor opens.
var ACC_FLAG = { email_missing: '缺 Email', person_inactive: '綁定的員工已離職', never_logged_in: '建立超過 30 天未登入',
  no_approver: '沒有主管，申請由考勤人員審核' };

function accIsSelf(a) { return !!AUTH && String(a.id) === String(AUTH.id); }
function accById(id) { return ACP.accounts.find(function (a) { return String(a.id) === String(id); }) || null; }

function accMatches(a, q) {
  return [a.username, a.person_name, a.person_user_no === null || a.person_user_no === undefined ? '' : String(a.person_user_no)]
    .some(function (t) { return String(t || '').toLowerCase().indexOf(q) >= 0; });
}

function accVisible() {
  var q = ACP.q.toLowerCase();
  return ACP.accounts.filter(function (a) {
    if (!a.enabled && !ACP.showOff) return false;
    return q ? accMatches(a, q) : apEntryOf(a) === ACP.sel;
  });
}

function accFlagsCell(a) {
  var flags = a.flags || [];
  var other = flags.filter(function (f) { return f !== 'email_missing' && ACC_FLAG[f]; }).map(function (f) { return ACC_FLAG[f]; });
  return (flags.indexOf('email_missing') >= 0 ? '<b class="bad-text">' + ACC_FLAG.email_missing + '</b> ' : '') +
    (other.length ? '<span class="acc-warn">' + esc(other.join('、')) + '</span>' : '');
}

function accPersonCell(a) {
  if (a.person_user_no === null || a.person_user_no === undefined) return '<span class="mut">未綁定員工</span>';
  return esc(a.person_name || '未命名') + ' <span class="mut">#' + esc(a.person_user_no) + '</span>' +
    ((a.manager_user_nos || []).length ? ' <span class="ev-badge info">主管</span>' : '');
}

function accRow(a) {
  var open = String(ACP.edit) === String(a.id);
  return '<tr class="acc-row' + (open ? ' open' : '') + (a.enabled ? '' : ' off') + '" data-acc-row="' + esc(a.id) + '">' +
    '<td><b>' + esc(a.username) + '</b>' + (accIsSelf(a) ? '（你）' : '') + (a.enabled ? '' : ' <span class="ev-badge bad">停用</span>') +
    '<div class="small">' + accFlagsCell(a) + '</div></td>' +
    '<td>' + accPersonCell(a) + '</td>' +
    (ACP.q ? '<td class="mut">' + esc(apEntryName(apEntryOf(a))) + '</td>' : '') +
    '<td class="mut small">' + (a.last_login_at ? esc(ago(a.last_login_at)) : '從未登入') + '</td>' +
    '<td><button type="button" class="btn ghost small" data-acc-toggle="' + esc(a.id) + '">' + (a.enabled ? '停用' : '啟用') + '</button></td></tr>' +
    (open ? accEditorRow(a) : '');
}

function accEmptyText() {
  if (ACP.q) return '沒有符合的帳號';
  if (ACP.sel === 'employee') return '還沒有員工帳號。按「新增帳號」並綁定員工，或在人員頁建立登入帳號。';
  return '這個群組還沒有帳號';
}

function accColumns() { return ACP.q ? 5 : 4; }

function renderAccRows() {
  if (ACP.sel === 'new') return;
  var rows = accVisible();
  $('acc-title').textContent = ACP.q ? '搜尋結果' : '帳號';
  $('acc-count').textContent = String(rows.length);
  var body = ACP.edit === 'new' ? accEditorRow(null) : '';
  body += rows.length ? rows.map(accRow).join('') : '<tr><td colspan="' + accColumns() + '" class="mut">' + esc(accEmptyText()) + '</td></tr>';
  $('acc-rows').innerHTML = body;
  if (ACP.edit !== null) accEditorOpened();
  var batch = $('acc-batch');
  lockCtl(batch, hasPermission('system') ? '' : '只有系統管理者能批次建立帳號');
}

function accOpen(id) {
  ACP.edit = String(ACP.edit) === String(id) ? null : id;
  ACP.created = null;
  renderAccRows();
}

async function accToggle(id) {
  var a = accById(id);
  if (!a) return;
  var disabling = !!a.enabled;
  if (disabling && !(await uiConfirm('停用「' + a.username + '」？會立即登出，之後可以再啟用。'))) return;
  var r;
  try { r = await post('/api/auth/accounts/batch', { action: disabling ? 'disable' : 'enable', ids: a.id, group_id: '' }); } catch (e) { r = null; }
  if (!r) { setFeedback('acc-feedback', '未取得結果，請重新整理核對帳號', false); return; }
  toast(r.msg, r.ok);
  if (!r.ok) { setFeedback('acc-feedback', r.msg, false); return; }
  setFeedback('acc-feedback', '');
  if (disabling && accIsSelf(a)) { location.href = '/login'; return; }
  await loadAccounts();
}

async function accNew() {
  if (ACP.edit === 'new') return;
  ACP.edit = 'new';
  ACP.created = null;
  renderAccRows();
}

function initAccRows() {
  $('ap-q').addEventListener('input', function (e) {
    ACP.q = e.target.value.trim();
    ACP.edit = null;
    renderAccRows();
  });
  $('acc-show-off').addEventListener('change', function (e) { ACP.showOff = e.target.checked; renderAccRows(); });
  $('acc-new').addEventListener('click', accNew);
  $('acc-rows').addEventListener('click', function (e) {
    var t = e.target.closest('[data-acc-toggle]');
    if (t) { accToggle(t.dataset.accToggle); return; }
    var row = e.target.closest('[data-acc-row]');
    if (row && !e.target.closest('button, a, input, select, label')) accOpen(row.dataset.accRow);
  });
}
