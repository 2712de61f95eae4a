// Screen hooks, community wording, the account menu and the shared dialogs.
var VekoMod = (function () {
  var hooks = [];
  return {
    register: function (hook) { if (hook) hooks.push(hook); },
    run: function (kind, args) {
      var list = hooks.slice();
      if (kind === 'canLeave') {
        return list.every(function (h) { return typeof h.canLeave !== 'function' || h.canLeave.apply(h, args) !== false; });
      }
      list.forEach(function (h) {
        if (typeof h[kind] === 'function') {
          try { h[kind].apply(h, args); } catch (e) { console.error(e); }
        }
      });
      return true;
    },
  };
})();

// Residential words for the same data in community and lodging sites.
var COMMUNITY_TERMS = [
  ['例如：業務部', '例如：A棟 5F-1'], ['例如：SALES', '例如：A5F1'], ['例如：行政專員', '例如：住戶'],
  ['比照同事', '比照其他人員'], ['部門與職務', '戶別與身分'], ['部門與職稱', '戶別與身分'], ['組織與任職', '戶別與身分'],
  ['部門職稱', '戶別身分'], ['部門職務', '戶別身分'], ['員工任職資料', '人員戶別資料'], ['通行與任職', '通行與居住'],
  ['任職異動', '戶別異動'], ['任職狀態', '居住狀態'], ['任職資料', '戶別資料'], ['任職日期', '入住日期'],
  ['任職', '戶別與身分'], ['職務', '身分'], ['職稱', '身分'], [/部門(?!碼)/g, '戶別'], ['到職生效日', '入住日'],
  ['到職日', '入住日'], ['到職', '入住'], ['離職日', '遷出日'], ['離職', '遷出'], ['在職', '居住中'],
  ['員工編號', '編號'], ['工號', '編號'], ['公司名稱', '社區名稱'], ['公司資料', '社區資料'],
];
var LODGING_TERMS = [
  ['例如：A棟 5F-1', '例如：301'], ['例如：A5F1', '例如：301'], ['例如：住戶', '例如：房客'], ['住戶', '房客'],
  ['通行與居住', '通行與住宿'], ['居住狀態', '住宿狀態'], ['居住中', '住宿中'], ['待遷出', '待退房'],
  ['已遷出', '已退房'], ['遷出日', '退房日'], ['遷出', '退房'], ['戶別', '房號'], ['社區名稱', '旅宿名稱'],
  ['社區資料', '旅宿資料'], ['社區', '旅宿'],
];
var TERMS_LIST = null;
var TERMS_OBSERVER = null;

function communityText(s) {
  var out = s;
  TERMS_LIST.forEach(function (pair) {
    out = typeof pair[0] === 'string' ? out.split(pair[0]).join(pair[1]) : out.replace(pair[0], pair[1]);
  });
  return out;
}

function termsSkipped(node) {
  for (var el = node.nodeType === 1 ? node : node.parentElement; el; el = el.parentElement) {
    if (el.hasAttribute('data-terms-off')) return true;
    var tag = el.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEXTAREA') return true;
    if (el.classList && el.classList.contains('mono')) return true;
  }
  return false;
}

function applyCommunityTerms(root) {
  if (!TERMS_LIST || !root) return;
  if (root.nodeType === 3) {
    if (!termsSkipped(root)) {
      var t = communityText(root.nodeValue);
      if (t !== root.nodeValue) root.nodeValue = t;
    }
    return;
  }
  if (root.nodeType !== 1 || termsSkipped(root)) return;
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  var n;
  while ((n = walker.nextNode())) {
    if (termsSkipped(n)) continue;
    var v = communityText(n.nodeValue);
    if (v !== n.nodeValue) n.nodeValue = v;
  }
  [root].concat(Array.prototype.slice.call(root.querySelectorAll('[placeholder],[title],[aria-label]'))).forEach(function (el) {
    if (termsSkipped(el)) return;
    ['placeholder', 'title', 'aria-label'].forEach(function (a) {
      if (!el.hasAttribute(a)) return;
      var v = communityText(el.getAttribute(a));
      if (v !== el.getAttribute(a)) el.setAttribute(a, v);
    });
  });
}

function startCommunityTerms(scenario) {
  if (scenario !== 'community' && scenario !== 'lodging') return;
  TERMS_LIST = COMMUNITY_TERMS.concat(scenario === 'lodging' ? LODGING_TERMS : []);
  ['system/devices', 'roveva/params', 'roveva/ledger', 'system/migration', 'system/audit', 'system/modules', 'log/list', 'rooms/list']
    .forEach(function (key) {
      var v = document.querySelector('section[data-view="' + key + '"]');
      if (v) v.setAttribute('data-terms-off', '');
    });
  applyCommunityTerms(document.body);
  TERMS_OBSERVER = new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === 'characterData') applyCommunityTerms(r.target);
      else if (r.type === 'attributes') applyCommunityTerms(r.target);
      else r.addedNodes.forEach(applyCommunityTerms);
    });
  });
  TERMS_OBSERVER.observe(document.body, { subtree: true, childList: true, characterData: true,
    attributes: true, attributeFilter: ['placeholder', 'title', 'aria-label'] });
}

// Confirmation and input dialog.
var CONFIRM_STATE = null;
var CONFIRM_VERBS = [['永久刪除'], ['從系統刪除', '刪除'], ['刪除'], ['停用'], ['清除'], ['清空'], ['清理'], ['移除'],
  ['解除配對'], ['解除', '解除配對'], ['撤銷'], ['回收'], ['關閉'], ['切換'], ['取消', '確定取消'], ['產生'],
  ['換', '換新'], ['再建立', '建立']];

function confirmVerb(title) {
  for (var i = 0; i < CONFIRM_VERBS.length; i++) {
    if (title.indexOf(CONFIRM_VERBS[i][0]) === 0) return CONFIRM_VERBS[i][1] || CONFIRM_VERBS[i][0];
  }
  return '確定';
}

function openConfirm(message, options, prompt) {
  options = options || {};
  if (CONFIRM_STATE) CONFIRM_STATE.finish(null);
  var dlg = $('ui-confirm-dialog');
  var text = String(message || '');
  var cut = text.indexOf('\n\n');
  var title = options.title || (cut >= 0 ? text.slice(0, cut) : text);
  var body = options.title ? text : (cut >= 0 ? text.slice(cut + 2) : '');
  var verb = prompt ? '確定' : (options.okText || confirmVerb(title));
  $('ui-confirm-title').textContent = title;
  $('ui-confirm-body').textContent = body;
  $('ui-confirm-ok').textContent = verb;
  $('ui-confirm-ok').classList.toggle('danger', !prompt && options.danger !== false);
  $('ui-confirm-cancel').textContent = options.cancelText || (verb === '確定取消' ? '先不要' : '取消');
  var input = $('ui-confirm-input');
  input.hidden = !prompt;
  input.value = prompt ? String(options.defaultValue === undefined ? '' : options.defaultValue) : '';
  var returnFocus = document.activeElement;
  return new Promise(function (resolve) {
    var state = {
      finish: function (value) {
        if (CONFIRM_STATE !== state) return;
        CONFIRM_STATE = null;
        if (dlg.open) dlg.close();
        if (returnFocus && returnFocus.focus) returnFocus.focus();
        resolve(value);
      },
    };
    CONFIRM_STATE = state;
    dlg.showModal();
    if (prompt) { input.focus(); input.select(); } else { $('ui-confirm-cancel').focus(); }
  });
}

function uiConfirm(message, options) {
  return openConfirm(message, options, false).then(function (v) { return v === true; });
}

function uiPrompt(message, defaultValue, options) {
  return openConfirm(message, Object.assign({}, options || {}, { defaultValue: defaultValue }), true)
    .then(function (v) { return v === null ? null : v; });
}

function initConfirmDialog() {
  var dlg = $('ui-confirm-dialog');
  $('ui-confirm-form').addEventListener('submit', function (e) {
    e.preventDefault();
    if (CONFIRM_STATE) CONFIRM_STATE.finish($('ui-confirm-input').hidden ? true : $('ui-confirm-input').value);
  });
  $('ui-confirm-cancel').addEventListener('click', function () { if (CONFIRM_STATE) CONFIRM_STATE.finish(null); });
  $('ui-confirm-input').addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.isComposing) e.preventDefault();
  });
  // The close event comes later than close(): a dialog opened again meanwhile is not the one that closed.
  dlg.addEventListener('close', function () { if (CONFIRM_STATE && !dlg.open) CONFIRM_STATE.finish(null); });
}

// Password dialog; forced mode cannot be closed.
var PASSWORD_FORCED = false;
function openPasswordDialog(required) {
  PASSWORD_FORCED = !!required;
  $('password-title').textContent = required ? '首次登入：請先更改密碼' : '變更登入密碼';
  $('password-note').textContent = required ? '管理者提供的是初始密碼。更改後才可使用系統其他功能。' : '輸入目前密碼驗證，並設定至少 12 個字元的新密碼。';
  $('pwd-close').hidden = !!required;
  $('password-username').value = (AUTH && AUTH.username) || '';
  setFeedback('pwd-feedback', '');
  $('password-dialog').showModal();
  $('pwd-current').focus();
}

function initPasswordDialog() {
  var dlg = $('password-dialog');
  dlg.addEventListener('cancel', function (e) { if (PASSWORD_FORCED) e.preventDefault(); });
  $('pwd-close').addEventListener('click', function () { dlg.close(); });
  $('password-form').addEventListener('submit', async function (e) {
    e.preventDefault();
    var cur = $('pwd-current'), nw = $('pwd-new'), cf = $('pwd-confirm');
    if (nw.value !== cf.value) { setFeedback('pwd-feedback', '兩次輸入的新密碼不一致。', false); return; }
    $('pwd-submit').disabled = true;
    try {
      var r = await post('/api/auth/password/change', { current_password: cur.value, new_password: nw.value });
      if (r && r.ok) {
        if (r.csrf && AUTH) AUTH.csrf = r.csrf;
        if (AUTH) AUTH.must_change_password = false;
        PASSWORD_FORCED = false;
        dlg.close();
        toast(r.msg || '密碼已更新', true);
        if (location.pathname === '/' && !location.hash) location.reload(); else location.href = '/';
      } else {
        setFeedback('pwd-feedback', (r && r.msg) || '密碼更新失敗。', false);
      }
    } catch (err) {
      setFeedback('pwd-feedback', err.message || '密碼更新失敗。', false);
    } finally {
      cur.value = ''; nw.value = ''; cf.value = '';
      $('pwd-submit').disabled = false;
    }
  });
}

// E-mail dialog: at start for remote sessions, or before an action that needs it.
var EMAIL_NEXT = null;
function openEmailDialog(forced, message, next) {
  EMAIL_NEXT = next || null;
  $('email-title').textContent = forced ? '請先填你的 Email' : '請填你的 Email';
  $('email-note').textContent = forced ? '外網登入的驗證碼和重設密碼的信會寄到這裡。'
    : (message || '') + '這個 Email 會收外網登入驗證碼和重設密碼，請填客戶本人的。';
  $('email-second').textContent = forced ? '登出' : '取消';
  $('email-save').textContent = '儲存並繼續';
  $('email-dialog').dataset.forced = forced ? '1' : '';
  setFeedback('email-feedback', '');
  $('email-dialog').showModal();
  $('email-input').focus();
}

function askEmailThen(message, continuation) { openEmailDialog(false, message, continuation); }

function initEmailDialog() {
  var dlg = $('email-dialog');
  dlg.addEventListener('cancel', function (e) { if (dlg.dataset.forced) e.preventDefault(); else EMAIL_NEXT = null; });
  $('email-second').addEventListener('click', function () {
    if (dlg.dataset.forced) { logout(); return; }
    EMAIL_NEXT = null;
    dlg.close();
  });
  $('email-form').addEventListener('submit', async function (e) {
    e.preventDefault();
    try {
      var r = await post('/api/auth/my-email', { email: $('email-input').value.trim() });
      if (!r || !r.ok) { setFeedback('email-feedback', (r && r.msg) || 'Email 儲存失敗。', false); return; }
      if (AUTH) AUTH.email_missing = false;
      var next = EMAIL_NEXT;
      EMAIL_NEXT = null;
      dlg.close();
      if (next) next(); else location.reload();
    } catch (err) {
      setFeedback('email-feedback', err.message || 'Email 儲存失敗。', false);
    }
  });
}

// Share dialog.
async function copyText(input) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(input.value);
      return true;
    }
  } catch (e) { /* fall back to selection */ }
  input.focus();
  input.select();
  try { return document.execCommand('copy'); } catch (e) { return false; }
}

// A QR drawing from the server: an SVG document is parsed as SVG (never as HTML),
// anything else is taken as a picture address.
function placeQr(box, drawing) {
  if (!drawing) return;
  if (/^<svg[\s>]/.test(String(drawing))) {
    var doc = new DOMParser().parseFromString(String(drawing), 'image/svg+xml');
    if (doc.documentElement && doc.documentElement.tagName === 'svg') box.appendChild(document.importNode(doc.documentElement, true));
  } else {
    var img = document.createElement('img');
    img.alt = '';
    img.src = String(drawing);
    box.appendChild(img);
  }
}

async function openShareDialog(texts) {
  var t = Object.assign({
    loading: '讀取中…', remote: '雲端網址：在外面也能開。', lan: '內網網址：同一個網路裡才能開（第一次要依說明安裝憑證）。',
    own: '對方用自己的帳號登入。', scan: '手機相機掃描即可開啟。', copy: '複製', copied: '已複製',
    manual: '已選取網址，請按 Ctrl+C 複製', failed: '無法讀取分享網址', reason: function (r) { return r.reason || ''; },
    error: function (r, fb) { return (r && r.msg) || fb; },
  }, texts || {});
  var body = $('share-body');
  body.textContent = t.loading;
  $('share-dialog').showModal();
  try {
    var r = await getJson('/api/share');
    if (!r || !r.ok) { body.textContent = t.error(r, t.failed); return; }
    if (!r.url) { body.textContent = t.reason(r); return; }
    body.innerHTML = '<p>' + esc(r.kind === 'remote' ? t.remote : t.lan) + '</p><p>' + esc(t.own) + '</p>' +
      '<div class="share-url"><input type="text" readonly id="share-url" value="' + esc(r.url) + '">' +
      '<button type="button" class="btn small" id="share-copy">' + esc(t.copy) + '</button></div>' +
      '<div class="share-qr" id="share-qr"></div><p class="small mut">' + esc(t.scan) + '</p>';
    placeQr($('share-qr'), r.qr);
    $('share-copy').addEventListener('click', async function () {
      toast((await copyText($('share-url'))) ? t.copied : t.manual, true);
    });
  } catch (err) {
    body.textContent = err.message || t.failed;
  }
}

// Signing out: end this browser's push subscription first, then the session.
async function logout() {
  var endpoint = '';
  try {
    if (typeof notifyUnsubscribeOnLogout === 'function') endpoint = (await notifyUnsubscribeOnLogout()) || '';
  } catch (e) { /* sign out regardless */ }
  try {
    await post('/api/auth/logout', endpoint ? { push_endpoint: endpoint } : {});
  } catch (e) { /* sign out regardless */ }
  location.href = '/login';
}

// Account menu of the administration page.
function setAccountMenu(open, focusButton) {
  var menu = $('account-menu'), btn = $('account-btn');
  menu.hidden = !open;
  btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) $('share-open').focus();
  else if (focusButton) btn.focus();
}

function initAccountMenu() {
  $('account-btn').addEventListener('click', function () { setAccountMenu($('account-menu').hidden); });
  document.addEventListener('click', function (e) {
    if (!$('account-menu').hidden && !$('account').contains(e.target)) setAccountMenu(false);
  });
  $('account-menu').addEventListener('click', function (e) { if (e.target.closest('button')) setAccountMenu(false); });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && !$('account-menu').hidden) setAccountMenu(false, true);
  });
  $('share-open').addEventListener('click', function () { openShareDialog(); });
  $('share-close').addEventListener('click', function () { $('share-dialog').close(); });
  $('password-open').addEventListener('click', function () { openPasswordDialog(false); });
  $('self-portal-open').addEventListener('click', function () { location.href = '/self'; });
  $('system-open').addEventListener('click', function () {
    var first = firstSystemPage();
    if (first) go('system', first);
  });
  $('logout').addEventListener('click', logout);
  $('terms-close').addEventListener('click', function () { $('terms-dialog').close(); });
}

// Host folder picker.
var HOST_DIR = { seq: 0, opts: null, current: '', selected: '', parent: '', canCreate: false, why: '' };

function openHostDirPicker(opts) {
  HOST_DIR.opts = opts || {};
  HOST_DIR.selected = '';
  $('host-dir-title').textContent = HOST_DIR.opts.title || '選擇主機資料夾';
  var quick = [{ label: '此主機磁碟', path: '' }];
  if (HOST_DIR.opts.initialPath) quick.push({ label: '目前路徑', path: HOST_DIR.opts.initialPath });
  (HOST_DIR.opts.shortcuts || []).forEach(function (s) { quick.push(s); });
  var seen = {};
  $('host-dir-quick').innerHTML = quick.filter(function (q) {
    if (seen[q.path]) return false;
    seen[q.path] = true;
    return true;
  }).map(function (q) {
    return '<button type="button" class="btn small ghost" data-hd-path="' + esc(q.path) + '">' + esc(q.label) + '</button>';
  }).join('');
  hostDirChoose('');
  $('host-dir-dialog').showModal();
  hostDirBrowse(HOST_DIR.opts.initialPath || '');
}

function hostDirChoose(path) {
  HOST_DIR.selected = path;
  $('host-dir-chosen').textContent = path ? '已選：' + path : '請點選或進入一個資料夾';
  $('host-dir-select').disabled = !path;
  Array.prototype.forEach.call($('host-dir-list').querySelectorAll('.hd-item'), function (b) {
    b.classList.toggle('sel', b.dataset.path === path);
  });
}

async function hostDirBrowse(path) {
  var seq = ++HOST_DIR.seq;
  var list = $('host-dir-list');
  list.innerHTML = '<p class="mut">正在讀取主機資料夾…（網路共用路徑可能需要幾秒）</p>';
  try {
    var r = await pexPost('/api/system/browse-dirs', { path: path });
    if (seq !== HOST_DIR.seq) return;
    if (!r || !r.ok) { list.innerHTML = '<p class="bad-text">' + esc((r && r.msg) || '無法讀取資料夾') + '</p>'; return; }
    HOST_DIR.current = r.current || '';
    HOST_DIR.parent = r.parent || '';
    HOST_DIR.canCreate = r.can_create === undefined ? !!r.selectable : !!r.can_create;
    HOST_DIR.why = r.can_create_why || '';
    $('host-dir-path').value = HOST_DIR.current;
    $('host-dir-new').disabled = !HOST_DIR.canCreate;
    $('host-dir-new').title = HOST_DIR.canCreate ? '' : (HOST_DIR.why || '請先進入允許的磁碟或資料夾，再新增資料夾');
    $('host-dir-crumbs').innerHTML = (r.breadcrumbs || []).map(function (b) {
      return '<button type="button" class="btn small ghost" data-hd-path="' + esc(b.path) + '">' + esc(b.label) + '</button>';
    }).join(' › ') + (r.warn ? '<span class="bad-text small">' + esc(r.warn) + '</span>' : '');
    var entries = r.entries || [];
    var html = entries.map(function (e) {
      var badge = e.kind === 'drive_network' ? ' <span class="ev-badge warn">建議改用 UNC</span>' : '';
      return '<button type="button" class="hd-item" role="option" data-path="' + esc(e.path) + '">' + esc(e.name) + badge +
        (e.warn ? ' <span class="small bad-text">' + esc(e.warn) + '</span>' : '') + '</button>';
    }).join('');
    if (!entries.length) {
      if (r.selectable) html = '<p class="mut">此資料夾內目前沒有子資料夾。可直接選擇這個資料夾，或新增一個。</p>';
      else if (HOST_DIR.canCreate) html = '<p class="mut">此磁碟內目前沒有子資料夾。可新增一個資料夾。</p>';
      else html = '<p class="mut">目前沒有可用的項目。</p>';
    }
    if (r.truncated) html += '<p class="small mut">子資料夾超過 500 個，已顯示前 500 筆；請直接在上方輸入完整路徑。</p>';
    list.innerHTML = html;
    hostDirChoose(r.selectable ? HOST_DIR.current : '');
  } catch (err) {
    if (seq !== HOST_DIR.seq) return;
    list.innerHTML = '<p class="bad-text">無法連線到主機：' + esc(err.message) + '</p><p class="mut">讀取失敗，請重試。</p>';
  }
}

function initHostDirPicker() {
  var dlg = $('host-dir-dialog');
  dlg.addEventListener('click', function (e) {
    var q = e.target.closest('[data-hd-path]');
    if (q) { hostDirBrowse(q.dataset.hdPath); return; }
    var item = e.target.closest('.hd-item');
    if (item) hostDirChoose(item.dataset.path);
  });
  dlg.addEventListener('dblclick', function (e) {
    var item = e.target.closest('.hd-item');
    if (item) hostDirBrowse(item.dataset.path);
  });
  $('host-dir-list').addEventListener('keydown', function (e) {
    var item = e.target.closest('.hd-item');
    if (item && e.key === 'Enter') { e.preventDefault(); hostDirBrowse(item.dataset.path); }
  });
  $('host-dir-open').addEventListener('click', function () { if (HOST_DIR.selected) hostDirBrowse(HOST_DIR.selected); });
  $('host-dir-up').addEventListener('click', function () { hostDirBrowse(HOST_DIR.parent); });
  $('host-dir-go').addEventListener('click', function () { hostDirBrowse($('host-dir-path').value); });
  $('host-dir-path').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); hostDirBrowse($('host-dir-path').value); }
  });
  $('host-dir-cancel').addEventListener('click', function () { dlg.close(); });
  $('host-dir-select').addEventListener('click', function () {
    var path = HOST_DIR.selected;
    dlg.close();
    if (path && HOST_DIR.opts && HOST_DIR.opts.onSelect) HOST_DIR.opts.onSelect(path);
  });
  $('host-dir-new').addEventListener('click', async function () {
    var name = await uiPrompt('新資料夾名稱', '', { title: '＋ 新增資料夾' });
    if (name === null) return;
    name = name.trim().slice(0, 120);
    if (!name) { toast('請輸入新資料夾名稱', false); return; }
    try {
      var r = await pexPost('/api/system/create-dir', { parent: HOST_DIR.current, name: name });
      if (r && r.ok) { toast('已建立資料夾', true); hostDirBrowse(r.path); }
      else toast((r && r.msg) || '無法建立資料夾', false);
    } catch (err) {
      toast(err.message || '無法建立資料夾', false);
    }
  });
}
