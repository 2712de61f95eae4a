// The drawer of the devices screen: one controller's live state, retire, restore
// and delete, the 60-ping stability test, and the parameters pane as its door and
// advanced tabs (the pane follows the drawer's controller).
var CD_PING = { run: 0 };

function cdWait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function cdSetAddress(key, tab) {
  var q = new URLSearchParams();
  if (tab && tab !== 'list') q.set('tab', tab);
  if (key) q.set('device', key);
  var hash = fragmentFor('roveva', 'settings', q.toString());
  history.replaceState(null, '', location.pathname + location.search + hash);
  LAST_HASH = hash;
}

function cdOpenDrawer(key, tab) {
  if (!cdDevice(key)) return;
  if (CD.drawer !== key) cdStopPing(true);
  CD.drawer = key;
  CD.tab = tab || 'list';
  REMEMBERED_TAB['roveva/settings'] = CD.tab;
  cdSetAddress(key, CD.tab);
  setFeedback('cd-dr-msg', '');
  $('cd-drawer').hidden = false;
  document.body.classList.add('cd-drawer-open');
  cdDrawDrawer();
  lfDrawerEntry(cdDevice(key));
  if (CD.tab !== 'list') cdShowParams(key);
}

function cdCloseDrawer() {
  cdStopPing(true);
  if (!CD.drawer && $('cd-drawer').hidden) return;
  CD.drawer = '';
  $('cd-drawer').hidden = true;
  $('cd-params-host').hidden = true;
  document.body.classList.remove('cd-drawer-open');
  if (ROUTE.m === 'roveva' && ROUTE.p === 'settings') cdSetAddress('', 'list');
  REMEMBERED_TAB['roveva/settings'] = 'list';
}

function cdShowParams(key) {
  if (typeof loadParams !== 'function') return;
  if (!PM.bound || !PM.list.length) return loadParams();
  if (PM.list.some(function (x) { return x && x.device === key; })) return pmSelect(key);
  pmRead(key).then(function () { pmSelect(key); });
}

function cdDirectionWord(d) { return d.direction === 'in' ? '進' : d.direction === 'out' ? '出' : '單機'; }

function cdCellsHtml(d, live) {
  var loss = cdLoss(live), state = cdLinkState(live);
  var clock = !live || live.drift === null || live.drift === undefined ? '—'
    : Math.abs(live.drift) <= 2 ? '一致' : (live.drift > 0 ? '快 ' : '慢 ') + Math.abs(live.drift) + ' 秒';
  var sync = !live ? '—' : live.failed ? live.failed + ' 位未完成' : live.pending ? live.pending + ' 位待套用' : '已同步';
  var cell = function (label, value, extra) {
    return '<div class="cd-cell"' + (extra || '') + '><span class="mut small">' + label + '</span><b>' + esc(value) + '</b></div>';
  };
  return cell('連線', d.retired_at ? '已停用' : state === 'online' ? '在線' : state === 'offline' ? '離線' : '未確認') +
    '<button type="button" class="cd-cell cd-loss" id="cd-dr-loss" title="清除這台的損失率統計"><span class="mut small">損失率</span><b>' +
    esc(loss ? loss.text : '0%') + '</b></button>' + cell('時鐘', clock) + cell('同步', sync);
}

function cdDrawDrawer() {
  var d = cdDevice(CD.drawer);
  if (!d) return cdCloseDrawer();
  var v = cdStored(d), live = cdLive(d.key);
  $('cd-dr-title').innerHTML = '<span class="ao-lamp ' + cdLamp(d.key) + '"></span>' + esc(d.door_name || d.name || d.key);
  $('cd-dr-sub').textContent = [d.name, '站號 ' + d.node, d.address, cdModelText(v.model), cdDirectionWord(d), d.area].filter(Boolean).join(' · ');
  $('cd-dr-cells').innerHTML = cdCellsHtml(d, live);
  var retired = $('cd-dr-retired');
  retired.textContent = d.retired_at ? '已於 ' + localTimestamp(d.retired_at) + '停用：暫停輪詢；門組與人員設定保留，歷史不變。' +
    (d.model_confirmed ? '' : '型號未確認：重新啟用前請先在表格按「測試」偵測型號，或手選型號並儲存。') : '';
  $('cd-dr-retire').textContent = d.retired_at ? '重新啟用' : '停用此設備';
  $('cd-dr-delete').hidden = !d.retired_at;
  var lock = CD.drafts[d.key] ? '請先儲存或放棄這台的變更' : '';
  lockCtl('cd-dr-retire', lock);
  if (!$('cd-dr-delete').hidden) lockCtl('cd-dr-delete', lock);
  $('cd-dr-ping-box').hidden = !!v.branch;
  document.querySelectorAll('[data-cd-tab]').forEach(function (b) {
    var on = b.dataset.cdTab === CD.tab;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  $('cd-dr-basic').hidden = CD.tab !== 'list';
  $('cd-params-host').hidden = CD.tab === 'list';
}

async function cdRetire() {
  var d = cdDevice(CD.drawer);
  if (!d) return;
  var restore = !!d.retired_at;
  var ok = await uiConfirm(restore ? '重新啟用後會恢復輪詢，原有門組與人員設定仍保留。確定？'
    : '停用後暫停輪詢，門組與人員設定保留，歷史不變；卡機本身記憶體不會被清除。確定停用？', { okText: restore ? '重新啟用' : '停用' });
  if (!ok) return;
  var r = null;
  try {
    r = await post('/api/device/retire', { key: d.key, action: restore ? 'restore' : 'retire' });
  } catch (e) { /* told below, after the reload */ }
  // The answer is shown once the table shows the reloaded state.
  await cdLoad();
  cdRender();
  if (r) setFeedback('cd-dr-msg', r.msg, !!r.ok);
  else setFeedback('cd-dr-msg', '未取得結果，請重新載入確認設備狀態。', false);
}

async function cdDelete() {
  var d = cdDevice(CD.drawer);
  if (!d || !d.retired_at) return;
  var ok = await uiConfirm('刪除設備設定「' + (d.door_name || d.name) + '」？\n\n' + d.address + ' · 站號 ' + d.node +
    '\n刪除前會先建立並驗證一份備份；通行與開門歷史保留；卡機本身記憶體不會被清除。', { okText: '刪除' });
  if (!ok) return;
  var r;
  try {
    r = await post('/api/device/delete', { key: d.key });
  } catch (e) {
    return setFeedback('cd-dr-msg', '未取得刪除結果，請重新載入設備與備份清單確認。', false);
  }
  if (!r.ok) return setFeedback('cd-dr-msg', r.msg, false);
  cdCloseDrawer();
  await cdLoad();
  cdRender();
  setFeedback('cd-msg', r.msg, true);
}

async function cdClearLoss(device, question) {
  if (!(await uiConfirm(question, { okText: '清除' }))) return;
  var r = null;
  try { r = await post('/api/devices/loss/clear', device ? { device: device } : {}); } catch (e) { /* told below */ }
  await cdLoadLive();
  cdRender();
  toast(r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
}

// ---- ping test of one controller ----

function cdPingCell(ms) {
  return '<span class="cd-ping' + (ms === null ? ' lost' : '') + '">' + (ms === null ? '沒有回應' : ms < 1 ? '<1' : esc(ms)) + '</span>';
}

function cdPingVerdict(sent, lost) {
  if (sent && lost === sent) return '沒有回應：請確認卡機電源、網路線與 IP 位址。';
  if (!lost) return '穩定：測試期間沒有掉封包。';
  if (lost * 100 / sent < 5) return '偶爾掉封包：大致可用，若刷卡紀錄常延遲再檢查網路。';
  return '網路不穩：請檢查網路線、交換器連接埠與電源。';
}

function cdPercent(part, whole) { return whole ? Number((part * 100 / whole).toFixed(1)) : 0; }

function cdPingSummary(times) {
  var got = times.filter(function (t) { return t !== null; }), lost = times.length - got.length;
  var text = '已測 ' + times.length + ' 次，收到 ' + got.length + ' 次，遺失 ' + lost + ' 次（' + cdPercent(lost, times.length) + '%）';
  if (got.length) {
    var sum = got.reduce(function (a, b) { return a + b; }, 0);
    var ms = function (t) { return (t < 1 ? '<1' : t) + ' ms'; };
    text += '；最短 ' + ms(Math.min.apply(null, got)) + '，平均 ' + ms(Math.round(sum / got.length)) + '，最長 ' + ms(Math.max.apply(null, got));
  }
  return text;
}

function cdStopPing(silent) {
  CD_PING.run++;
  $('cd-dr-ping').dataset.running = '';
  $('cd-dr-ping').textContent = '開始測試（60 次，每秒一次）';
  if (!silent) setFeedback('cd-dr-ping-msg', '已停止', false);
}

async function cdPingOne() {
  if ($('cd-dr-ping').dataset.running === '1') return cdStopPing(false);
  var run = ++CD_PING.run, key = CD.drawer, times = [];
  $('cd-dr-ping').dataset.running = '1';
  $('cd-dr-ping').textContent = '停止測試';
  $('cd-dr-ping-cells').innerHTML = '';
  $('cd-dr-ping-sum').textContent = '';
  setFeedback('cd-dr-ping-msg', '');
  for (var i = 0; i < 60 && run === CD_PING.run; i++) {
    var r;
    try { r = await post('/api/device/ping', { device: key }); } catch (e) { r = { ok: false, msg: '未取得 ping 結果，測試已停止。' }; }
    if (run !== CD_PING.run) return;
    if (!r.ok) { setFeedback('cd-dr-ping-msg', r.msg, false); break; }
    times.push(r.reply ? Number(r.ms) : null);
    $('cd-dr-ping-cells').insertAdjacentHTML('beforeend', cdPingCell(times[times.length - 1]));
    $('cd-dr-ping-sum').textContent = cdPingSummary(times);
    if (i < 59) await cdWait(1000);
  }
  if (run !== CD_PING.run) return;
  $('cd-dr-ping').dataset.running = '';
  $('cd-dr-ping').textContent = '開始測試（60 次，每秒一次）';
  if (times.length === 60) setFeedback('cd-dr-ping-msg', cdPingVerdict(60, times.filter(function (t) { return t === null; }).length),
    !times.some(function (t) { return t === null; }));
}

function cdBindDrawer() {
  $('cd-dr-close').addEventListener('click', cdCloseDrawer);
  $('cd-dr-retire').addEventListener('click', cdRetire);
  $('cd-dr-delete').addEventListener('click', cdDelete);
  $('cd-dr-ping').addEventListener('click', cdPingOne);
  $('cd-drawer').addEventListener('click', function (e) {
    var tab = e.target.closest('[data-cd-tab]');
    if (tab) return cdOpenDrawer(CD.drawer, tab.dataset.cdTab);
    if (e.target.closest('#cd-dr-loss')) {
      var d = cdDevice(CD.drawer);
      cdClearLoss(d.key, '清除「' + (d.door_name || d.name) + '」的損失率統計，從現在重新計算？');
    }
  });
  // The pane's own picker moves the drawer to the chosen controller.
  var pick = $('pm-dev');
  if (pick) pick.addEventListener('change', function () { if (CD.drawer && cdDevice(this.value)) cdOpenDrawer(this.value, CD.tab); });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && CD.drawer && !document.querySelector('dialog[open]')) cdCloseDrawer();
  });
}
