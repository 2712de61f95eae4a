// The LAN access and local port page (system/lan): moves the loopback page to
// another port, switches the LAN HTTPS listener and shows how devices reach it.
var LAN = { timer: 0 };
var LAN_NO_ANSWER = '未取得結果，請重新整理核對';

// The shell's own errors carry a text for the user; a broken connection does not.
function lanErrorText(e) { return e && e.name === 'Error' ? e.message : ''; }

function lanPageShown() { return ROUTE.m === 'system' && ROUTE.p === 'lan'; }

function lanStatusText(r) {
  if (!r.enabled) return '已關閉：只有這台主機能開啟管理頁。';
  var text = r.listening ? '已開啟：內網裝置可用 HTTPS 連線（連接埠 ' + r.port + '）。' : r.error ? '開啟失敗：' + r.error : '啟動中…';
  if (r.cert_current === false) text += ' 主機名稱或 IP 已改變，請按「重新產生伺服器憑證」。';
  return text;
}

function lanDrawUrls(r) {
  var box = $('lan-urls'), qr = r.qr || [];
  box.innerHTML = '';
  (r.urls || []).forEach(function (url, i) {
    var fig = document.createElement('figure');
    fig.className = 'lan-url';
    var pic = document.createElement('div');
    pic.className = 'lan-qr';
    placeQr(pic, qr[i]);
    var cap = document.createElement('figcaption');
    cap.innerHTML = '<code class="mono">' + esc(url) + '</code>';
    fig.append(pic, cap);
    box.appendChild(fig);
  });
  var foot = document.createElement('p');
  foot.className = 'small mut';
  foot.innerHTML = '用手機相機掃描 QR code 即可開啟。<a href="/lan/help" target="_blank" rel="noopener">在本機預覽安裝說明頁 →</a>';
  box.appendChild(foot);
}

async function loadLan() {
  clearTimeout(LAN.timer);
  var status = $('lan-status'), r;
  try { r = await getJson('/api/lan'); } catch (e) { r = { msg: lanErrorText(e) }; }
  if (!r || !r.ok) {
    status.textContent = (r && r.msg) || '無法讀取內網存取設定';
    status.classList.add('warn');
    return;
  }
  $('lan-enabled').checked = !!r.enabled;
  $('lan-port').value = r.port;
  ['lan-enabled', 'lan-port', 'lan-save'].forEach(function (id) { $(id).disabled = !!r.headless; });
  $('lan-headless-lock').hidden = !r.headless;
  status.textContent = lanStatusText(r);
  status.classList.toggle('warn', !!r.enabled && (!r.listening || r.cert_current === false));
  lanDrawUrls(r);
  $('lan-fp').textContent = r.ca_sha256 || '（開啟後產生）';
  $('lan-regen').disabled = !r.enabled;
  // The listener starts on its own within a few seconds; follow it while the page is open.
  if (r.enabled && !r.listening && !r.error) {
    LAN.timer = setTimeout(function () { if (lanPageShown()) loadLan(); }, 2000);
  }
}

async function loadLocalPort() {
  var r;
  try { r = await getJson('/api/local-port'); } catch (e) { r = { msg: lanErrorText(e) }; }
  if (!r || !r.ok) { setFeedback('lp-feedback', (r && r.msg) || '無法讀取連接埠設定', false); return; }
  $('lp-url').textContent = r.url || 'http://127.0.0.1:' + r.port + '/';
  $('lp-port').value = r.port;
  $('lp-port').disabled = !!r.fixed;
  $('lp-save').disabled = !!r.fixed;
  var notice = r.fixed ? '這次啟動時以命令列指定了位址，連接埠不能在這裡修改。' : r.notice || '';
  $('lp-notice').textContent = notice;
  $('lp-notice').hidden = !notice;
}

// Only a page on plain loopback HTTP can follow the listener to its new port.
function lanFollowsPort(port) {
  var host = location.hostname;
  return location.protocol === 'http:' && (host === '127.0.0.1' || host === 'localhost') &&
    String(port) !== (location.port || '80');
}

async function saveLocalPort() {
  var port = $('lp-port').value.trim();
  if (!window.confirm('把本機管理頁改到連接埠 ' + port + '？書籤與捷徑請改用新網址；系統列圖示會自動跟上。')) return;
  var btn = $('lp-save');
  btn.disabled = true;
  try {
    var r = await post('/api/local-port/save', { port: port });
    if (r.ok && lanFollowsPort(r.port)) {
      setFeedback('lp-feedback', r.msg + '，正在換到新網址…', true);
      var next = 'http://' + location.hostname + ':' + r.port + '/' + location.hash;
      setTimeout(function () { location.href = next; }, 1200);
      return;
    }
    setFeedback('lp-feedback', r.msg, !!r.ok);
    if (r.ok) loadLocalPort();
  } catch (e) {
    setFeedback('lp-feedback', LAN_NO_ANSWER, false);
  } finally {
    btn.disabled = false;
  }
}

async function saveLan() {
  var on = $('lan-enabled').checked;
  if (on && !(await uiConfirm('開啟後，公司內網的裝置可以連到這台主機的登入頁。確定開啟？', { danger: false }))) return;
  var btn = $('lan-save');
  btn.disabled = true;
  try {
    var r = await post('/api/lan/save', { enabled: on ? '1' : '0', port: $('lan-port').value.trim() });
    setFeedback('lan-feedback', r.msg, !!r.ok);
    // The listener reads its settings every few seconds.
    if (r.ok) { clearTimeout(LAN.timer); LAN.timer = setTimeout(function () { if (lanPageShown()) loadLan(); }, 1500); }
  } catch (e) {
    setFeedback('lan-feedback', LAN_NO_ANSWER, false);
  } finally {
    btn.disabled = false;
  }
}

async function regenerateLanCertificate() {
  if (!(await uiConfirm('依目前的主機名稱與 IP 重新產生伺服器憑證？已安裝的根憑證不受影響。', { danger: false }))) return;
  try {
    var r = await post('/api/lan/regenerate', {});
    setFeedback('lan-feedback', r.msg, !!r.ok);
    loadLan();
  } catch (e) {
    setFeedback('lan-feedback', LAN_NO_ANSWER, false);
  }
}

function initLanPage() {
  $('lp-save').addEventListener('click', saveLocalPort);
  $('lan-save').addEventListener('click', saveLan);
  $('lan-regen').addEventListener('click', regenerateLanCertificate);
}

initLanPage();
OPENERS['system/lan'] = function () {
  if (lanLocked()) return;
  return Promise.all([loadLocalPort(), loadLan()]);
};
