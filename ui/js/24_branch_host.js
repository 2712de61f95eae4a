// The branch-host screen: a host paired with a head office only relays its
// branch's controllers, so the whole page becomes the link status with pairing
// and unpairing; everything else stays hidden.
var BH = { timer: 0, busy: false };
var BH_PHASES = { connected: '已連線', connecting: '連線中', retry: '重新連線中', refused: '總公司不接受', off: '準備連線' };

function bhTime(unix) {
  if (!unix) return '—';
  var p = twParts(unix * 1000);
  return p.year + '-' + twPad(p.month + 1) + '-' + twPad(p.day) + ' ' + twPad(p.hour) + ':' + twPad(p.minute);
}

function bhSince(unix) {
  var s = Math.max(0, Math.floor(Date.now() / 1000) - unix);
  if (s < 60) return s + ' 秒';
  if (s < 3600) return Math.floor(s / 60) + ' 分鐘';
  return Math.floor(s / 3600) + ' 小時 ' + Math.floor((s % 3600) / 60) + ' 分鐘';
}

function bhDetail(st) {
  if (st.phase === 'connected')
    return esc('已連到總公司 ' + bhSince(st.since)) + (st.rtt_ms !== null && st.rtt_ms !== undefined ? esc('，來回 ' + st.rtt_ms + ' 毫秒') : '');
  if (st.phase === 'refused') return '<b>' + esc(st.detail) + '</b>';
  return esc(st.detail || '');
}

function bhRender(st) {
  $('bh-badge').textContent = BH_PHASES[st.phase] || st.phase;
  $('bh-badge').className = 'bh-badge bh-' + esc(st.phase);
  $('bh-name').textContent = st.branch_name || '—';
  $('bh-hq').textContent = st.hq || '—';
  $('bh-paired').textContent = bhTime(st.paired_at);
  $('bh-detail').innerHTML = bhDetail(st);
}

function bhScreen() {
  var box = document.createElement('main');
  box.id = 'branch-host';
  box.className = 'bh-screen';
  box.innerHTML =
    '<div class="card bh-card"><h1>分店主機</h1>' +
    '<p class="mut small">這台只負責把分店卡機的通訊轉送給總公司，不在這裡管理卡機。</p>' +
    '<div class="bh-row"><span id="bh-badge" class="bh-badge"></span> <b id="bh-name"></b></div>' +
    '<dl class="bh-facts"><dt>總公司</dt><dd id="bh-hq"></dd><dt>配對時間</dt><dd id="bh-paired"></dd></dl>' +
    '<div id="bh-detail" class="small"></div>' +
    '<div class="pm-row"><button type="button" class="btn danger" id="bh-unpair">解除配對</button>' +
    '<button type="button" class="btn ghost" id="bh-logout">登出</button></div></div>';
  document.body.innerHTML = '';
  document.body.appendChild(box);
  var t = document.createElement('div');
  t.id = 'toast';
  t.className = 'toast';
  t.setAttribute('popover', 'manual');
  document.body.appendChild(t);
  $('bh-unpair').addEventListener('click', bhUnpair);
  $('bh-logout').addEventListener('click', function () { logout(); });
}

async function bhRefresh() {
  var st;
  try { st = await getJson('/api/branch-host'); } catch (e) { return; }
  if (!st || !st.ok) return;
  if (!st.paired) { location.reload(); return; }
  bhRender(st);
}

async function bhUnpair() {
  if (BH.busy) return;
  if (!window.confirm('解除配對？這台會立刻和總公司斷線，要重新配對才能再連。')) return;
  BH.busy = true;
  var r = null;
  try { r = await post('/api/branch-host/unpair', {}); } catch (e) { r = null; }
  BH.busy = false;
  if (r && r.ok) { location.reload(); return; }
  toast((r && r.msg) || '連線失敗', false);
}

// The pairing box of the system screens, for a host that is not paired yet.
async function bhPair(text, feedbackId) {
  setFeedback(feedbackId, '正在向總公司配對…', true);
  var r = null;
  try { r = await post('/api/branch-host/pair', { text: text }); } catch (e) { r = null; }
  setFeedback(feedbackId, (r && r.msg) || '連線失敗', !!(r && r.ok));
  if (r && r.ok) await detectBranchHost();
  return r;
}

// Called by the boot script: true when this host is a paired branch host and the
// page has become the branch-host screen.
async function detectBranchHost() {
  var st;
  try { st = AUTH && AUTH.branch_host ? AUTH.branch_host : await getJson('/api/branch-host'); } catch (e) { return false; }
  if (!st || !st.ok || !st.paired) return false;
  bhScreen();
  bhRender(st);
  clearInterval(BH.timer);
  BH.timer = setInterval(bhRefresh, 3000);
  return true;
}
