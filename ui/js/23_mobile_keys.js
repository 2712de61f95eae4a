// Mobile keys in the people screens: the key box of the person editor, the
// dialog that shows a new link once, and the batch CSV button of the list.
// A link's token lives only in the open dialog or the downloaded file.
var MOBILE_KEYS = null;
var MOBILE_KEY_SHARE = { remote_ok: false, reason: '' };
var MK = { link: '', busy: false };

function mkEnabled() { return moduleOn('mobile_keys') && hasPermission('roveva'); }

function mkLockReason() {
  if (!hasPermission('roveva')) return '需要門禁權限';
  if (!MOBILE_KEY_SHARE.remote_ok) return MOBILE_KEY_SHARE.reason || '尚未啟用遠端網址';
  return '';
}

function mkKeyOf(n) { return MOBILE_KEYS && MOBILE_KEYS[String(n)] ? MOBILE_KEYS[String(n)] : null; }

async function loadMobileKeys() {
  if (!mkEnabled()) { MOBILE_KEYS = null; mkRender(); return; }
  var r = null;
  try { r = await getJson('/api/mobile-keys'); } catch (e) { r = null; }
  if (r && r.ok) {
    MOBILE_KEYS = r.keys || {};
    MOBILE_KEY_SHARE = { remote_ok: !!r.remote_ok, reason: r.share_reason || '' };
  }
  mkRender();
}

function mkRender() {
  mkRenderBox();
  mkRenderBatch();
}

async function mkPost(path, body) {
  try { return await pexPost(path, body); } catch (e) { return null; }
}

// Person box

function mkBoxMarkup() {
  return '<h2>手機鑰匙</h2><p class="mk-status" id="person-mk-status"></p>' +
    '<div><button type="button" class="btn small ghost" id="person-mk-toggle" aria-expanded="false" aria-controls="person-mk-menu">手機鑰匙 ▾</button>' +
    '<div class="mk-menu" id="person-mk-menu" hidden>' +
    '<button type="button" class="btn small" id="person-mk-issue">產生連結</button>' +
    '<button type="button" class="btn small ghost danger" id="person-mk-revoke" hidden>撤銷</button></div></div>' +
    '<p class="small mut" id="person-mk-note"></p>';
}

function mkStatusText(key) {
  if (!key) return '尚未發放';
  var used = key.last_used_at ? ' · 最近開門 ' + String(key.last_used_at).slice(0, 16) : ' · 尚未開門';
  return '已發放 · 建立 ' + String(key.created_at || '').slice(0, 16) + used;
}

function mkRenderBox() {
  var box = $('person-mk-box');
  if (!box) return;
  box.hidden = !mkEnabled() || MOBILE_KEYS === null;
  if (box.hidden) return;
  if (!$('person-mk-status')) box.innerHTML = mkBoxMarkup();
  var saved = !!(PER.row && PER.row.user_no), key = saved ? mkKeyOf(PER.row.user_no) : null, lock = mkLockReason();
  $('person-mk-status').textContent = saved ? mkStatusText(key) : '尚未儲存人員';
  $('person-mk-issue').textContent = key ? '換發連結' : '產生連結';
  $('person-mk-issue').disabled = !saved || !!lock || MK.busy;
  $('person-mk-revoke').hidden = !key;
  $('person-mk-note').textContent = !saved ? '請先儲存人員後再產生手機鑰匙' : lock;
}

function mkMenu(open) {
  var menu = $('person-mk-menu');
  if (!menu) return;
  menu.hidden = !open;
  $('person-mk-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
}

async function mkIssueOne() {
  var u = PER.row;
  if (!u || !u.user_no || MK.busy) return;
  if (mkKeyOf(u.user_no) && !(await uiConfirm('此住戶已有手機鑰匙。換發後舊連結會立即失效，確定要換發嗎？', { okText: '換發' }))) return;
  MK.busy = true;
  mkRenderBox();
  var r = await mkPost('/api/mobile-keys/issue', { user_nos: [Number(u.user_no)] });
  MK.busy = false;
  mkMenu(false);
  if (!r || !r.ok || !r.items || !r.items.length) {
    mkRenderBox();
    toast((r && r.msg) || '產生手機鑰匙失敗', false);
    return;
  }
  await loadMobileKeys();
  mkShowLink(r.items[0]);
  toast(r.msg || '已產生手機鑰匙', true);
}

async function mkRevoke() {
  var u = PER.row;
  if (!u || !u.user_no) return;
  if (!(await uiConfirm('確定要撤銷這位住戶的手機鑰匙嗎？撤銷後原連結立即失效。', { okText: '撤銷' }))) return;
  var r = await mkPost('/api/mobile-keys/revoke', { user_no: Number(u.user_no) });
  mkMenu(false);
  if (!r || !r.ok) { toast((r && r.msg) || '撤銷失敗', false); return; }
  await loadMobileKeys();
  toast(r.msg || '已撤銷手機鑰匙', true);
}

// Link dialog

function mkShowLink(item) {
  var parts = [item.name || '未命名'];
  if (item.dept) parts.push(deptWord() + '：' + item.dept);
  parts.push('#' + item.user_no);
  MK.link = item.url || '';
  $('person-mk-who').textContent = parts.join(' · ');
  $('person-mk-qr').innerHTML = item.qr_svg || '';
  $('person-mk-qr').hidden = !item.qr_svg;
  $('person-mk-url').textContent = MK.link;
  $('person-mk-dialog').showModal();
}

function mkForgetLink() {
  MK.link = '';
  $('person-mk-url').textContent = '';
  $('person-mk-qr').innerHTML = '';
}

async function mkCopy() {
  var text = MK.link, done = false;
  try {
    await navigator.clipboard.writeText(text);
    done = true;
  } catch (e) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'mk-copy-area';
    $('person-mk-dialog').appendChild(area);
    area.select();
    try { done = document.execCommand('copy'); } catch (x) { done = false; }
    area.remove();
  }
  toast(done ? '已複製手機鑰匙連結' : '無法自動複製，請手動全選上方連結', done);
}

// Batch button

function mkRenderBatch() {
  var b = $('b-mobile-keys');
  if (!b) return;
  b.hidden = !mkEnabled() || MOBILE_KEYS === null;
  var lock = mkLockReason();
  b.disabled = !!lock || MK.busy;
  b.title = lock;
  var note = $('b-mobile-keys-note');
  if (note) { note.textContent = b.hidden ? '' : lock; note.hidden = b.hidden || !lock; }
}

async function mkIssueBatch() {
  var nos = pplSelected();
  if (!nos.length || MK.busy) return;
  var existing = nos.filter(function (n) { return !!mkKeyOf(n); }).length;
  var ask = existing > 0
    ? '已選 ' + nos.length + ' 位，其中 ' + existing + ' 位會換發，舊連結失效。確定要產生並下載 CSV（只會顯示這一次）嗎？'
    : '將為已選 ' + nos.length + ' 位產生手機鑰匙並下載 CSV（連結只會顯示這一次），確定要繼續嗎？';
  if (!(await uiConfirm(ask, { okText: '產生並下載', danger: false }))) return;
  MK.busy = true;
  mkRenderBatch();
  var r = await mkPost('/api/mobile-keys/issue', { user_nos: nos });
  MK.busy = false;
  if (!r || !r.ok) { mkRenderBatch(); toast((r && r.msg) || '批次產生手機鑰匙失敗', false); return; }
  var items = r.items || [];
  saveCsv('手機鑰匙連結.csv', [deptWord(), '姓名', '用戶位置', '手機鑰匙連結'],
    items.map(function (i) { return [i.dept, i.name, i.user_no, i.url]; }));
  await loadMobileKeys();
  toast(r.msg || '已產生 ' + (r.count || items.length) + ' 筆手機鑰匙', true);
}

(function initMobileKeys() {
  var box = $('person-mk-box');
  if (box) {
    box.addEventListener('click', function (e) {
      if (e.target.closest('#person-mk-toggle')) mkMenu($('person-mk-menu').hidden);
      else if (e.target.closest('#person-mk-issue')) mkIssueOne();
      else if (e.target.closest('#person-mk-revoke')) mkRevoke();
    });
    document.addEventListener('click', function (e) { if (!box.contains(e.target)) mkMenu(false); });
  }
  var dlg = $('person-mk-dialog');
  dlg.addEventListener('close', mkForgetLink);
  // A click on the backdrop lands on the dialog itself, outside its box.
  dlg.addEventListener('click', function (e) {
    if (e.target !== dlg) return;
    var r = dlg.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dlg.close();
  });
  $('person-mk-close').addEventListener('click', function () { dlg.close(); });
  $('person-mk-copy').addEventListener('click', mkCopy);
  $('b-mobile-keys').addEventListener('click', mkIssueBatch);
  VekoMod.register({
    peopleShown: loadMobileKeys,
    personShown: mkRenderBox,
    batchBarDrawn: mkRenderBatch,
  });
})();
