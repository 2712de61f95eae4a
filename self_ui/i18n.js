// Texts of the self-service page in Traditional Chinese and English; screens that
// load later add their own keys with addI18n.
var I18N = {
  'zh-Hant': {
    'lang.switch': 'English', 'shell.portal': '員工端', 'shell.nav': '主要功能', 'shell.loading': '載入中…',
    'menu.share': '分享網址', 'menu.password': '變更密碼', 'menu.admin': '返回管理端', 'menu.logout': '登出', 'menu.account': '帳號選單',
    'menu.theme.dark': '切換深色主題', 'menu.theme.light': '切換淺色主題',
    'unbound.title': '此帳號尚未綁定人員資料', 'unbound.body': '請洽人事或系統管理員把帳號綁定到你的人員資料，才能使用員工端。',
    'pwd.current': '目前密碼', 'pwd.new': '新密碼（至少 12 字）', 'pwd.confirm': '再次輸入新密碼', 'pwd.submit': '更新密碼',
    'pwd.first': '首次登入：請先更改密碼', 'pwd.change': '變更登入密碼',
    'pwd.first_note': '管理者提供的是初始密碼。更改後才可使用系統其他功能。',
    'pwd.change_note': '輸入目前密碼驗證，並設定至少 12 個字元的新密碼。', 'pwd.mismatch': '兩次輸入的新密碼不一致。',
    'pwd.failed': '密碼更新失敗。', 'pwd.done': '密碼已更新',
    'common.cancel': '取消', 'common.close': '關閉', 'common.retry': '重試', 'common.loading': '讀取中…', 'common.copy': '複製',
    'common.copied': '已複製', 'common.copy_manual': '已選取網址，請按 Ctrl+C 複製',
    'common.planned': '規劃中 · 尚未實作',
    'share.none': '目前沒有可分享的網址，請洽系統管理者。', 'share.remote': '雲端網址：在外面也能開。',
    'share.lan': '內網網址：同一個網路裡才能開（第一次要依說明安裝憑證）。', 'share.own': '對方用自己的帳號登入。',
    'share.scan': '手機相機掃描即可開啟。', 'share.failed': '無法讀取分享網址',
    'err.session': '登入已失效', 'err.network': '連不到這台主機，請稍後重試。', 'err.request': '{msg}',
    'nav.attendance': '我的出勤', 'nav.approvals': '待我簽核', 'nav.log': '進出紀錄', 'nav.payslips': '我的薪資單',
    'tab.attendance': '出勤', 'tab.approvals': '簽核', 'tab.log': '紀錄', 'tab.payslips': '薪資',
    'week.0': '日', 'week.1': '一', 'week.2': '二', 'week.3': '三', 'week.4': '四', 'week.5': '五', 'week.6': '六',
  },
  en: {
    'lang.switch': '繁體中文', 'shell.portal': 'Self Portal', 'shell.nav': 'Main navigation', 'shell.loading': 'Loading…',
    'menu.share': 'Share link', 'menu.password': 'Change password', 'menu.admin': 'Back to admin', 'menu.logout': 'Sign out',
    'menu.account': 'Account menu', 'menu.theme.dark': 'Dark theme', 'menu.theme.light': 'Light theme',
    'unbound.title': 'This account is not linked to an employee',
    'unbound.body': 'Ask HR or your system administrator to link this account to your employee record.',
    'pwd.current': 'Current password', 'pwd.new': 'New password (12+ characters)', 'pwd.confirm': 'Confirm new password',
    'pwd.submit': 'Update password', 'pwd.first': 'First sign-in: please change your password', 'pwd.change': 'Change password',
    'pwd.first_note': 'You were given an initial password. Change it before using the system.',
    'pwd.change_note': 'Enter your current password and choose a new one with at least 12 characters.',
    'pwd.mismatch': 'The new passwords do not match.', 'pwd.failed': 'Could not update the password.', 'pwd.done': 'Password updated',
    'common.cancel': 'Cancel', 'common.close': 'Close', 'common.retry': 'Retry', 'common.loading': 'Loading…', 'common.copy': 'Copy',
    'common.copied': 'Copied', 'common.copy_manual': 'Link selected. Press Ctrl+C to copy.',
    'common.planned': 'Coming soon',
    'share.none': 'No shareable link yet. Ask your administrator to turn on the remote link or LAN access.',
    'share.remote': 'Cloud link: works from anywhere.',
    'share.lan': 'Local link: only on the same network (install the certificate the first time).',
    'share.own': 'Others sign in with their own account.', 'share.scan': 'Scan with a phone camera to open.',
    'share.failed': 'Could not load the share link',
    'err.session': 'Your session has expired', 'err.network': 'Cannot reach the server. Please try again later.',
    'err.request': 'Request failed: {msg}',
    'nav.attendance': 'Attendance', 'nav.approvals': 'Approvals', 'nav.log': 'Roveva Log', 'nav.payslips': 'Payslips',
    'tab.attendance': 'Attendance', 'tab.approvals': 'Approvals', 'tab.log': 'Log', 'tab.payslips': 'Payslips',
    'week.0': 'Sun', 'week.1': 'Mon', 'week.2': 'Tue', 'week.3': 'Wed', 'week.4': 'Thu', 'week.5': 'Fri', 'week.6': 'Sat',
    'code.AUTH_INVALID_CREDENTIALS': 'Incorrect username or password.',
    'code.AUTH_LOCKED': 'Too many attempts. Please wait a few minutes and try again.',
    'code.AUTH_CODE_INVALID': 'The verification code is incorrect.',
    'code.AUTH_CODE_EXPIRED': 'The verification code has expired. Please request a new one.',
    'code.PWD_TOO_SHORT': 'The password must be at least 12 characters.',
    'code.PWD_CURRENT_WRONG': 'The current password is incorrect.',
  },
};

var LANG = (function () {
  try {
    var v = localStorage.getItem('veko-lang');
    if (v === 'en' || v === 'zh-Hant') return v;
  } catch (e) { /* no stored choice */ }
  return /^zh/i.test(navigator.language || '') ? 'zh-Hant' : 'en';
})();

function isEn() { return LANG === 'en'; }

function t(key, values) {
  var s = I18N[LANG][key];
  if (s === undefined) s = I18N['zh-Hant'][key];
  if (s === undefined) s = key;
  return String(s).replace(/\{([a-zA-Z_]+)\}/g, function (all, k) {
    return values && values[k] !== undefined ? values[k] : all;
  });
}

function setLangLocal(lang) {
  if (lang !== 'zh-Hant' && lang !== 'en') return;
  LANG = lang;
  try { localStorage.setItem('veko-lang', lang); } catch (e) { /* the choice lasts this visit */ }
  document.documentElement.lang = lang;
}

function applyI18n(root) {
  var r = root || document;
  Array.prototype.forEach.call(r.querySelectorAll('[data-i18n]'), function (el) { el.textContent = t(el.dataset.i18n); });
  Array.prototype.forEach.call(r.querySelectorAll('[data-i18n-aria]'), function (el) { el.setAttribute('aria-label', t(el.dataset.i18nAria)); });
}

function addI18n(dict) {
  ['zh-Hant', 'en'].forEach(function (lang) { Object.assign(I18N[lang], (dict && dict[lang]) || {}); });
}

function errText(answer, fallback) {
  var code = answer && answer.code;
  var msg = answer && answer.msg;
  var entry = code ? I18N[LANG]['code.' + code] || I18N['zh-Hant']['code.' + code] : undefined;
  if (entry && (isEn() || !msg)) return entry;
  if (msg) return isEn() && /[\u3400-\u9fff]/.test(msg) ? t('err.request', { msg: msg }) : msg;
  return fallback;
}

var MONTHS_EN = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
function fmtDateLong(date) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date || ''));
  if (!m) return String(date || '');
  var wd = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3])).getUTCDay();
  if (isEn()) return t('week.' + wd) + ', ' + MONTHS_EN[+m[2] - 1] + ' ' + (+m[3]) + ', ' + m[1];
  return m[1] + '/' + m[2] + '/' + m[3] + '（' + t('week.' + wd) + '）';
}

function fmtStamp(text) { return String(text || '').slice(0, 16).replace('T', ' '); }
