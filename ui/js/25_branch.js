// The head office's branch dialog (門禁設定 → 分店): branch link switch, the
// branch list with its row actions, and a pairing code shown once after it is
// made. A host that is not a head office can also pair itself as a branch host.
var BR = { data: null, busy: false };

function brTime(unix) {
  var p = twParts(unix * 1000);
  return twPad(p.hour) + ':' + twPad(p.minute);
}

function brDay(unix) {
  var p = twParts(unix * 1000);
  return (p.month + 1) + '/' + p.day + ' ' + twPad(p.hour) + ':' + twPad(p.minute);
}

function brStatus(b, now) {
  if (!b.enabled) return '已停用';
  if (b.online) return '在線';
  if (!b.paired && b.pair_code_valid_until > now) return '等待配對（配對碼 ' + brTime(b.pair_code_valid_until) + ' 前有效）';
  if (!b.paired) return '未配對';
  return '離線';
}

function brLock(d) {
  if (AUTH && AUTH.remote) return '分店連線的開關只能在內網操作。';
  if (!d.registered) return '這台還沒註冊雲端服務，請先到「系統 → 雲端服務」註冊，才能開啟分店連線。';
  return '';
}

function brStateLine(d) {
  if (d.enabled && d.active && d.host) return '分店連線已開啟：分店主機連到 ' + d.host;
  if (d.enabled) return '分店連線啟動中（或尚未取得授權、遠端網址）';
  return '分店連線已關閉';
}

function brRow(b, now) {
  var seen = b.online ? '現在（' + brDay(b.online_since) + ' 起）' : b.last_seen ? brDay(b.last_seen) : '—';
  var act = function (a, label, cls) {
    return '<button type="button" class="btn small ' + (cls || 'ghost') + '" data-br="' + a + '" data-id="' + b.id + '">' + label + '</button>';
  };
  return '<tr data-branch="' + b.id + '"><td><b>' + esc(b.name) + '</b></td><td>' + esc(brStatus(b, now)) + '</td>' +
    '<td class="small">' + esc(seen) + '</td><td class="small">' + esc(b.app_version || '—') + '</td><td class="pm-row">' +
    act('rename', '改名') + act('code', '產生配對碼') + act('enable', b.enabled ? '停用' : '啟用') +
    (b.paired ? act('unpair', '解除配對') : '') + act('delete', '刪除', 'danger') + '</td></tr>';
}

function brRender() {
  var d = BR.data, now = Math.floor(Date.now() / 1000);
  var lock = brLock(d);
  $('br-switch').checked = !!d.enabled;
  $('br-switch').disabled = !!lock;
  $('br-lock').textContent = lock;
  $('br-lock').hidden = !lock;
  $('br-state').textContent = brStateLine(d);
  var online = d.branches.filter(function (b) { return b.online; }).length;
  $('br-summary').textContent = '在線 ' + online + ' / 共 ' + d.branches.length + ' 家';
  $('br-rows').innerHTML = d.branches.length ? d.branches.map(function (b) { return brRow(b, now); }).join('')
    : '<tr><td colspan="5" class="mut">還沒有分店。</td></tr>';
  $('br-pair-box').hidden = !!d.enabled || d.branches.length > 0;
}

async function brLoad() {
  var r = await getJson('/api/branches');
  if (!r || !r.ok) { toast((r && r.msg) || '無法讀取分店', false); return; }
  BR.data = r;
  brRender();
}

function brShowCode(r) {
  var box = $('br-code');
  box.hidden = false;
  box.innerHTML = '<p><b>請在 ' + esc(r.valid_minutes || 30) + ' 分鐘內，到分店主機輸入這串配對碼：</b></p>' +
    '<div class="pm-row"><code id="br-code-text" class="br-code-text">' + esc(r.pair) + '</code>' +
    '<button type="button" class="btn small ghost" id="br-copy">複製</button></div>' +
    '<p class="small mut">配對碼只顯示這一次，關掉就看不到了。</p>' +
    (BR.data && BR.data.host ? '' : '<p class="small bad">總公司還沒有遠端網址：請先開啟分店連線，再產生新的配對碼。</p>');
  $('br-copy').addEventListener('click', function () {
    if (navigator.clipboard) navigator.clipboard.writeText(r.pair).then(function () { toast('已複製'); }, function () {});
  });
}

async function brSend(path, data) {
  if (BR.busy) return null;
  BR.busy = true;
  var r = null;
  try { r = await post(path, data); } catch (e) { r = { ok: false, msg: e.message }; }
  BR.busy = false;
  toast((r && r.msg) || '連線失敗', !!(r && r.ok));
  return r;
}

async function brRowAction(action, id) {
  var b = BR.data.branches.find(function (x) { return x.id === id; });
  if (!b) return;
  var data = { id: id };
  if (action === 'rename') {
    var name = await uiPrompt('分店改名\n\n新的名稱：', b.name);
    if (name === null) return;
    data.name = name;
  } else if (action === 'enable') {
    data.enabled = b.enabled ? '0' : '1';
    if (b.enabled && !(await uiConfirm('停用分店「' + b.name + '」？\n\n分店主機會立刻斷線，啟用前都不能連線或配對。'))) return;
  } else if (action === 'code' && b.paired) {
    if (!(await uiConfirm('產生「' + b.name + '」的新配對碼？\n\n新的分店主機一配對，現在這台分店主機就不能再連線。'))) return;
  } else if (action === 'unpair') {
    if (!(await uiConfirm('解除配對「' + b.name + '」？\n\n分店主機會立刻斷線，要重新配對才能再連。'))) return;
  } else if (action === 'delete') {
    if (!(await uiConfirm('刪除分店「' + b.name + '」？\n\n分店主機會立刻斷線，這家分店的卡機從此連不上。'))) return;
  }
  var r = await brSend('/api/branches/' + action, data);
  if (r && r.ok && r.pair) brShowCode(r);
  await brLoad();
}

function brDialog() {
  var dlg = document.createElement('dialog');
  dlg.id = 'br-dialog';
  dlg.className = 'br-dialog';
  dlg.innerHTML = '<h2>分店</h2>' +
    '<label class="pm-check"><input type="checkbox" id="br-switch"> 分店連線</label>' +
    '<p class="small mut" id="br-lock" hidden></p><p class="small" id="br-state"></p><p class="small" id="br-summary"></p>' +
    '<div id="br-code" class="card br-code" hidden></div>' +
    '<div class="pm-row"><input id="br-name" placeholder="分店名稱" maxlength="40" aria-label="分店名稱">' +
    '<button type="button" class="btn" id="br-add">新增分店</button></div>' +
    '<div class="table-wrap"><table class="br-table"><thead><tr><th>分店</th><th>狀態</th><th>最後連線</th><th>版本</th><th></th></tr></thead>' +
    '<tbody id="br-rows"></tbody></table></div>' +
    '<div id="br-pair-box" class="card" hidden><b>這台要當分店主機？</b>' +
    '<p class="small mut">貼上總公司畫面上的整串配對碼。</p><div class="pm-row">' +
    '<input id="br-pair-text" placeholder="總公司網址/ABCD-EFGH" aria-label="配對碼">' +
    '<button type="button" class="btn" id="br-pair">配對</button></div><div id="br-pair-msg" class="small"></div></div>' +
    '<div class="pm-row"><button type="button" class="btn ghost" id="br-close">關閉</button></div>';
  document.body.appendChild(dlg);
  $('br-close').addEventListener('click', function () { dlg.close(); });
  $('br-switch').addEventListener('change', async function () {
    var r = await brSend('/api/branches/switch', { enabled: this.checked ? '1' : '0' });
    await brLoad();
    if (r && r.ok) {
      if (typeof renderNav === 'function') renderNav();
      setTimeout(brLoad, 4000);
    }
  });
  $('br-add').addEventListener('click', async function () {
    var r = await brSend('/api/branches/create', { name: $('br-name').value });
    if (r && r.ok) { $('br-name').value = ''; brShowCode(r); }
    await brLoad();
  });
  $('br-rows').addEventListener('click', function (e) {
    var btn = e.target.closest('[data-br]');
    if (btn) brRowAction(btn.getAttribute('data-br'), Number(btn.getAttribute('data-id')));
  });
  $('br-pair').addEventListener('click', function () { bhPair($('br-pair-text').value, 'br-pair-msg'); });
  return dlg;
}

async function openBranchDialog() {
  var dlg = $('br-dialog') || brDialog();
  $('br-code').hidden = true;
  $('br-code').innerHTML = '';
  if (!dlg.open) dlg.showModal();
  await brLoad();
}

// The entry in the device settings' top row.
(function addBranchButton() {
  var top = document.querySelector('section[data-view="system/devices"] .cd-top');
  if (!top || $('br-open') || !hasPermission('system')) return;
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn ghost small';
  btn.id = 'br-open';
  btn.textContent = '分店';
  btn.addEventListener('click', openBranchDialog);
  top.appendChild(btn);
})();
