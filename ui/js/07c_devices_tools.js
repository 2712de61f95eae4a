// Toolbox dialogs of the devices screen: the subnet scan that fills new rows, the
// stability test of every controller host and the reset of the loss statistics.
var CD_SCAN = { results: [] };
var CD_PINGALL = { run: 0 };

function cdHostOf(address) { return cdParseAddress(address).host; }

function cdScanTaken(f) {
  var key = f.address + '@' + f.node;
  if (f.existing || cdDevice(key)) return true;
  return cdDraftIds().filter(cdIsNew).some(function (id) { return cdTargetKey(cdValues(id)) === key; });
}

function cdScanDraw() {
  $('cd-scan-list').innerHTML = CD_SCAN.results.map(function (f, i) {
    var taken = cdScanTaken(f);
    return '<label class="cd-scan-row"><input type="checkbox" data-scan="' + i + '"' + (taken ? ' disabled' : '') + '> ' +
      esc(f.address) + ' · 站號 ' + esc(f.node) + ' · ' + esc(cdModelText(f.model)) + ' · ' + esc(f.info || '') +
      (taken ? ' <span class="mut small">已設定</span>' : '') + '</label>';
  }).join('');
}

async function cdScan() {
  var b = $('cd-scan-go');
  b.disabled = true;
  setFeedback('cd-scan-msg', '掃描中…（每個 IP 最多幾秒）', true);
  try {
    var r = await post('/api/devices/scan', { subnet: $('cd-scan-subnet').value.trim(), port: $('cd-scan-port').value.trim(),
      node_from: $('cd-scan-from').value.trim(), node_to: $('cd-scan-to').value.trim() });
    if (!r.ok) { setFeedback('cd-scan-msg', r.msg, false); return; }
    $('cd-scan-subnet').value = r.subnet;
    CD_SCAN.results = r.results || [];
    setFeedback('cd-scan-msg', '掃描完成：網段 ' + r.subnet + '，找到 ' + r.count + ' 台', true);
    cdScanDraw();
  } catch (e) {
    setFeedback('cd-scan-msg', '未取得掃描結果，請再試一次。', false);
  } finally {
    b.disabled = false;
  }
}

function cdScanImport() {
  var picked = Array.prototype.map.call(document.querySelectorAll('#cd-scan-list [data-scan]:checked'), function (box) {
    return CD_SCAN.results[Number(box.dataset.scan)];
  });
  picked.forEach(function (f) {
    var a = cdParseAddress(f.address), last = /(\d+)$/.exec(a.host);
    CD.drafts['new:' + (++CD.seq)] = { transport: 'tcp', branch: '', host: a.host, port: a.port, com: '', node: String(f.node),
      model: f.model === 'H' ? 'H' : 'E', name: (last ? last[1] : a.host) + '-' + f.node, door: '', direction: 'single', area: '' };
  });
  cdRender();
  cdScanDraw();
  if (picked.length) setFeedback('cd-msg', '已匯入 ' + picked.length + ' 列，確認設備名稱後按「儲存全部變更」。', true);
  $('cd-scan-dlg').close();
}

// ---- stability of every controller host ----

function cdPingHosts() {
  var hosts = [];
  CD.devices.forEach(function (d) {
    if (d.retired_at || /^b\d+\//.test(d.address)) return;
    var h = cdHostOf(d.address);
    if (hosts.indexOf(h) < 0) hosts.push(h);
  });
  return hosts.sort(CD_NATURAL.compare);
}

function cdPingAllVerdict(s) {
  if (!s.got) return '沒有回應';
  if (!s.lost) return '穩定';
  return s.lost * 100 / s.sent < 5 ? '偶爾掉封包' : '網路不穩';
}

function cdPingAllDraw(hosts, stats) {
  $('cd-pingall-rows').innerHTML = '<tr><th>IP</th><th>這次</th><th>遺失</th><th>平均</th><th>最長</th><th>判定</th></tr>' +
    hosts.map(function (h) {
      var s = stats[h], avg = s.got ? Math.round(s.sum / s.got) + ' ms' : '—';
      return '<tr data-host="' + esc(h) + '"><td>' + esc(h) + '</td><td>' + (s.sent ? cdPingCell(s.last) : '') + '</td><td>' +
        s.lost + '/' + s.sent + '（' + cdPercent(s.lost, s.sent) + '%）</td><td>' + avg + '</td><td>' +
        (s.got ? s.max + ' ms' : '—') + '</td><td>' + (s.sent ? esc(cdPingAllVerdict(s)) : '') + '</td></tr>';
    }).join('');
}

async function cdPingAll() {
  var run = ++CD_PINGALL.run, hosts = cdPingHosts(), stats = {};
  hosts.forEach(function (h) { stats[h] = { sent: 0, got: 0, lost: 0, sum: 0, max: 0, last: null }; });
  cdPingAllDraw(hosts, stats);
  setFeedback('cd-pingall-msg', hosts.length ? '測試中…' : '沒有可測試的卡機 IP。', !!hosts.length);
  for (var i = 0; i < 60 && hosts.length; i++) {
    var r;
    try { r = await post('/api/devices/ping', {}); } catch (e) { r = { ok: false, msg: '未取得 ping 結果，測試已停止。' }; }
    if (run !== CD_PINGALL.run) return;
    if (!r.ok) return setFeedback('cd-pingall-msg', r.msg, false);
    (r.results || []).forEach(function (x) {
      var s = stats[x.host];
      if (!s) return;
      s.sent++;
      s.last = x.reply ? Number(x.ms) : null;
      if (x.reply) { s.got++; s.sum += Number(x.ms); s.max = Math.max(s.max, Number(x.ms)); } else s.lost++;
    });
    cdPingAllDraw(hosts, stats);
    if (i < 59) await cdWait(1000);
    if (run !== CD_PINGALL.run) return;
  }
  if (!hosts.length) return;
  var lossy = hosts.filter(function (h) { return stats[h].lost; }).length;
  setFeedback('cd-pingall-msg', lossy ? '測試完成：' + lossy + ' 個 IP 有掉封包' : '測試完成：全部 ' + hosts.length + ' 個 IP 都沒有掉封包', !lossy);
}

function cdBindTools() {
  // A chosen tool folds the toolbox again.
  document.querySelector('.cd-tools').addEventListener('click', function (e) {
    if (e.target.closest('button')) this.open = false;
  });
  $('cd-scan-open').addEventListener('click', function () {
    $('cd-scan-dlg').showModal();
    cdScanDraw();
  });
  $('cd-scan-go').addEventListener('click', cdScan);
  $('cd-scan-import').addEventListener('click', cdScanImport);
  $('cd-scan-close').addEventListener('click', function () { $('cd-scan-dlg').close(); });
  $('cd-pingall-open').addEventListener('click', function () {
    $('cd-pingall-dlg').showModal();
    cdPingAll();
  });
  $('cd-pingall-close').addEventListener('click', function () { $('cd-pingall-dlg').close(); });
  // Closing the dialog, or leaving the page, ends the test.
  $('cd-pingall-dlg').addEventListener('close', function () { CD_PINGALL.run++; });
  VekoMod.register({ leave: function () { CD_PINGALL.run++; if ($('cd-pingall-dlg').open) $('cd-pingall-dlg').close(); } });
  $('cd-loss-clear').addEventListener('click', function () {
    cdClearLoss('', '清除所有卡機的損失率統計，從現在重新計算？');
  });
}
