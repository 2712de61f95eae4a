// The audit log page (system/audit): search and page through the rows, export
// the current selection as CSV, and set how long routine rows stay.
var AUD = { offset: 0, rows: [] };
var AUD_PAGE = 100, AUD_EXPORT_PAGE = 500, AUD_EXPORT_MAX = 100000;
var AUD_ACTIONS = {
  punch_export: '下載刷卡紀錄', punch_export_settings: '儲存刷卡匯出設定', punch_export_write_dir: '刷卡紀錄寫入資料夾',
  punch_export_retry: '刷卡轉存補轉', punch_export_test_path: '測試刷卡轉存路徑', mobile_key_open: '手機鑰匙開門',
  mobile_key_issue: '產生手機鑰匙', mobile_key_reissue: '換發手機鑰匙', mobile_key_revoke: '撤銷手機鑰匙',
  self_mobile_ip_punch: '手機 IP 打卡', self_mobile_ip_rejected: '手機 IP 打卡被拒', approval_step_reassign: '簽核關卡轉派',
  leave_balance_adjust: '假別額度調整', attachment_purge: '附件清理', approval_workflow_save: '簽核流程設定',
  approval_workflow_delete: '刪除簽核流程', leave_types_save: '假別設定', attachment_import: '匯入附件檔',
  attachment_backup_download: '下載附件檔', leave_attachment_download: '下載假單附件',
  attendance_report_signoff_save: '報表核章欄設定', login_remote: '外網登入', account_save: '帳號設定',
  self_service_save: '員工自助設定', approval_flow_save: '審核流程設定', lan_https_save: '內網存取設定',
  local_port_save: '變更管理頁連接埠', lan_https_regenerate: '重新產生內網憑證', person_login_create: '建立登入帳號',
  person_login_update: '變更登入帳號', person_login_disable: '停用登入帳號', person_login_reset: '重設登入密碼',
  account_offboarding_disable: '離職自動停用', account_offboarding_enable: '復職自動啟用', account_batch: '批次帳號操作',
  group_delete: '刪除群組', todo_snooze: '暫緩待辦', todo_unsnooze: '恢復待辦提醒', password_change: '變更密碼',
  permission_denied: '權限拒絕', setup: '首次設定', audit_retention_save: '紀錄保留期限設定', request: '系統操作',
  result: '系統操作結果', login: '登入', logout: '登出', group_save: '群組設定' };
var AUD_OUTCOMES = { ok: '成功', denied: '拒絕', code_sent: '已寄出驗證碼', code_denied: '驗證碼錯誤', email_missing: '缺少 Email',
  mail_failed: '寄送驗證信失敗' };
var AUD_FILTER = ['login', 'login_remote', 'logout', 'account_save', 'password_change', 'permission_denied', 'audit_retention_save',
  'self_mobile_ip_punch', 'approval_step_reassign', 'leave_balance_adjust', 'attachment_purge'];

function auditActionName(action) { return AUD_ACTIONS[action] || action; }

function audQuery(limit, offset) {
  var p = new URLSearchParams({ q: $('aud-q').value.trim(), action: $('aud-action').value, from: $('aud-from').value,
    to: $('aud-to').value, limit: String(limit), offset: String(offset) });
  return '/api/auth/audit?' + p.toString();
}

async function loadAudit(offset) {
  AUD.offset = Math.max(0, offset || 0);
  $('aud-status').textContent = '讀取中…';
  var r;
  try { r = await getJson(audQuery(AUD_PAGE, AUD.offset)); } catch (e) { r = null; }
  if (!r || !r.ok) { $('aud-status').textContent = '讀取操作紀錄失敗，請稍後重試。'; return; }
  AUD.rows = r.rows || [];
  $('aud-rows').innerHTML = AUD.rows.length ? AUD.rows.map(function (x) {
    return '<tr><td class="mono">' + esc(x.created_at) + '</td><td>' + esc(x.actor) + '</td><td>' + esc(auditActionName(x.action)) +
      '</td><td class="aud-target">' + esc(x.target || '—') + '</td><td>' + esc(AUD_OUTCOMES[x.outcome] || x.outcome) + '</td></tr>';
  }).join('') : '<tr><td colspan="5" class="mut">沒有符合的紀錄。</td></tr>';
  $('aud-page').textContent = '第 ' + (AUD.offset / AUD_PAGE + 1) + ' 頁 · ' + AUD.rows.length + ' 筆';
  $('aud-prev').disabled = AUD.offset === 0;
  $('aud-next').disabled = AUD.rows.length < AUD_PAGE;
  $('aud-status').textContent = '';
}

function audCell(v) { return v === null || v === undefined ? '' : String(v).replace(/[\r\n]+/g, ' '); }

async function exportAudit() {
  var btn = $('aud-export');
  btn.disabled = true;
  try {
    var rows = [];
    for (var offset = 0; offset < AUD_EXPORT_MAX; offset += AUD_EXPORT_PAGE) {
      var r;
      try { r = await getJson(audQuery(AUD_EXPORT_PAGE, offset)); } catch (e) { r = null; }
      if (!r || !r.ok) { $('aud-status').textContent = '匯出失敗，請稍後重試。'; return; }
      (r.rows || []).forEach(function (x) {
        rows.push([x.created_at, x.actor, x.action, x.target, x.outcome].map(audCell));
      });
      if ((r.rows || []).length < AUD_EXPORT_PAGE) break;
    }
    saveCsv('操作紀錄.csv', ['時間', '操作者', '操作', '對象', '結果'], rows);
    $('aud-status').textContent = '已匯出 ' + rows.length + ' 筆符合條件的紀錄。' + (rows.length === AUD_EXPORT_MAX ? '已達單次匯出上限。' : '');
  } finally {
    btn.disabled = false;
  }
}

async function loadAuditRetention() {
  try {
    var r = await getJson('/api/auth/audit/retention');
    var forever = r.days === 0;
    $('aud-forever').checked = forever;
    $('aud-days').value = forever ? (r.default_days || 365) : (r.days || 365);
    $('aud-days').disabled = forever;
  } catch (e) {
    $('aud-retention-msg').textContent = '無法讀取保留期限設定';
  }
}

async function saveAuditRetention() {
  var forever = $('aud-forever').checked, text = $('aud-days').value.trim();
  var days = forever ? 0 : Number(text);
  if (!forever && !(/^\d+$/.test(text) && days >= 30 && days <= 3650)) {
    $('aud-retention-msg').textContent = '保留天數請填 30～3650 天，或勾選永久保留';
    return;
  }
  var btn = $('aud-retention-save');
  btn.disabled = true;
  try {
    var r = await post('/api/auth/audit/retention', { days: String(days) });
    $('aud-retention-msg').textContent = r.msg || '';
    if (r.ok) loadAudit(0);
  } catch (e) {
    $('aud-retention-msg').textContent = '未取得結果，請重新整理核對';
  } finally {
    btn.disabled = false;
  }
}

function initAuditPage() {
  $('aud-action').innerHTML = '<option value="">全部操作</option>' + AUD_FILTER.map(function (a) {
    return '<option value="' + a + '">' + esc(auditActionName(a)) + '</option>';
  }).join('');
  $('aud-search').addEventListener('click', function () { loadAudit(0); });
  $('aud-prev').addEventListener('click', function () { loadAudit(AUD.offset - AUD_PAGE); });
  $('aud-next').addEventListener('click', function () { loadAudit(AUD.offset + AUD_PAGE); });
  $('aud-export').addEventListener('click', exportAudit);
  $('aud-forever').addEventListener('change', function () { $('aud-days').disabled = $('aud-forever').checked; });
  $('aud-retention-save').addEventListener('click', saveAuditRetention);
}

initAuditPage();
OPENERS['system/audit'] = function () { return Promise.all([loadAudit(0), loadAuditRetention()]); };
