// The lift page's exchanges: saving the working copy, writing the persons' floors
// to the lift controller and following the job, reading them back for a
// comparison, the legacy floor file out and in, and deleting a car.

function lfDrawPanel() {
  var p = LF.panel, el = $('lf-panel');
  el.hidden = !p;
  if (!p) { el.innerHTML = ''; return; }
  if (p.kind === 'read') el.innerHTML = lfReadPanel(p);
  else if (p.kind === 'import') el.innerHTML = lfImportPanel(p);
  else el.innerHTML = '<p><b>刪除電梯「' + esc(LF.w.name) + '」？</b></p><p class="mut small">只刪電腦上的設定；卡機上的樓層不會清除，人員的樓層保留。</p>' +
    '<button type="button" class="btn danger" data-panel="delete"' + (p.running ? ' disabled' : '') + '>刪除</button> <button type="button" class="btn ghost" data-panel="close">取消</button>';
}

// Saving: labels trimmed, then checked, then only the changed people sent.
async function lfSave() {
  var w = LF.w;
  lfTrimLabels();
  if (LF.rename) { LF.rename = false; lfDrawGrid(); }
  var name = String(w.name || '').trim();
  if (!name) return lfFail('請填電梯名稱。');
  if (!w.key) return lfFail('請選電梯卡機。');
  var seen = {}, floors = [];
  for (var r = 1; r <= lfTotal(); r++) {
    if (seen[w.labels[r]]) return lfFail('「' + w.labels[r] + '」重複了，每一路的名稱要不一樣。');
    seen[w.labels[r]] = true;
    floors.push({ name: w.labels[r], relay: r });
  }
  var saved = lfSaved(), changed = lfChanged(), users = {};
  changed.forEach(function (p) { users[p] = lfRelays(p).map(function (x) { return w.labels[x]; }); });
  var offer = (w.id === null || saved.key !== w.key ? Object.keys(w.sel).map(Number) : changed)
    .filter(function (p) { return lfUser(p); }).sort(function (a, b) { return a - b; });
  var doc = { id: w.id, name: name, device_key: w.key, boards: w.boards, floors: floors, users: users };
  LF.busy = true; LF.ask = null; lfDrawFoot();
  var res = null;
  try { res = await post('/api/lifts/save', { data: JSON.stringify(doc) }); } catch (e) { res = null; }
  LF.busy = false;
  if (!res) return lfFail('未取得結果，請重新整理確認');
  if (!res.ok) return lfFail(res.msg || '儲存失敗');
  var e = lfSeries() === 'E';
  LF.sel = res.id;
  LF.w = null;
  await lfLoad();
  lfOpenCar(lfCar(res.id) || (LF.data.cars || [])[0]);
  if (!LF.w) return;
  if (e) LF.msg = '已儲存（只存電腦；E 系列樓層寫入尚未驗證）。';
  else if (offer.length) LF.ask = offer;
  else LF.msg = '已儲存。';
  lfDrawFoot();
}

function lfFail(text) { LF.busy = false; LF.msg = '!' + text; lfDrawFoot(); }

// Writes the positions and follows the job (1 s polls; any progress restarts the 180).
async function lfWrite(list) {
  LF.ask = null;
  if (lfDirty()) return lfFail('有未儲存的變更，請先按「儲存」。');
  if (!list.length) return;
  var who = lfWho(list), car = LF.w.id;
  LF.busy = true; LF.msg = '寫入 ' + who + ' 中…'; lfDrawFoot();
  var out = await lfRunWrite(car, list[0], list[list.length - 1], list.join(','), function (t) {
    if (!t || !LF.w || LF.w.id !== car) return;
    LF.msg = '寫入 ' + who + ' 中… ' + t;
    lfDrawMsg();
  });
  LF.busy = false;
  if (!LF.w) return;
  if (LF.w.id !== car) return lfDrawFoot();
  if (out.ok) {
    var blocked = list.filter(function (p) { return !lfCanRide(p); });
    if (blocked.length) out.msg += '；' + (list.length === 1 ? '這位' : '其中 ' + blocked.length + ' 位') + '的門組沒有這部電梯，卡機上是無樓層';
  }
  LF.msg = (out.ok ? '' : '!') + out.msg;
  lfDrawFoot();
}

// One write job: {ok, msg}; `progress` gets the percent text while it runs.
async function lfRunWrite(car, from, to, users, progress) {
  var r = null;
  try { r = await post('/api/lifts/write', { id: car, from: from, to: to, remember: '0', users: users }); } catch (e) { r = null; }
  if (!r) return { ok: false, none: true, msg: '未取得結果，請到「同步卡機」查看結果' };
  if (!r.ok || !r.queued) return { ok: false, msg: r.msg || '寫入失敗' };
  var seen = '';
  for (var n = 0; n < 180; n++) {
    await new Promise(function (done) { setTimeout(done, 1000); });
    var run = null;
    try { run = await getJson('/api/apply/run?job=' + encodeURIComponent(r.job)); } catch (e) { run = null; }
    var d = run && run.ok && (run.devices || [])[0];
    if (!d) continue;
    if (d.running > 0) {
      if (d.now && d.now !== seen) {
        seen = d.now;
        n = -1;
        var pct = /(\d+)\s*%/.exec(d.now);
        progress(pct ? pct[1] + '%' : '');
      }
      continue;
    }
    if ((d.problems || []).length) return { ok: false, msg: d.problems[0].msg };
    if (d.offline > 0) return { ok: false, msg: '電梯卡機離線，未寫入；連線後再寫入' };
    return { ok: d.verified > 0, msg: d.last || d.msg || '已完成' };
  }
  return { ok: false, msg: '還在寫入中；請稍後到「同步卡機」查看結果' };
}

function lfMaskLabels(mask) {
  var out = [];
  for (var r = 1; r <= 32; r++) if (mask & (1 << (r - 1))) out.push(LF.w.labels[r] || lfDefault(r));
  return out.length ? out.join(' ') : '（無）';
}

function lfMaskRelays(mask) {
  var out = [];
  for (var r = 1; r <= 32; r++) if (mask & (1 << (r - 1))) out.push(r);
  return out;
}

async function lfRead() {
  if (lfDirty()) return lfFail('有未儲存的變更，請先按「儲存」再讀回比對。');
  var list = lfTargets();
  if (!list.length) return;
  var who = lfWho(list), car = LF.w.id;
  LF.busy = true; LF.msg = '讀回 ' + who + ' 中…'; LF.panel = null; lfDrawPanel(); lfDrawFoot();
  var r = null;
  try { r = await post('/api/lifts/read', { id: car, from: list[0], to: list[list.length - 1], remember: '0' }); } catch (e) { r = null; }
  LF.busy = false;
  if (!LF.w || LF.w.id !== car) return;
  if (!r) return lfFail('未取得結果，請再試一次');
  if (!r.ok) return lfFail(r.msg || '讀回失敗');
  var rows = (r.rows || []).filter(function (x) { return list.indexOf(x.user_no) >= 0; });
  LF.diff = {};
  rows.forEach(function (x) { LF.diff[x.user_no] = lfMaskRelays((x.pc ^ x.device) >>> 0); });
  if (!rows.length) {
    LF.msg = '讀回 ' + who + '：卡機和電腦' + (list.length > 1 ? '全部' : '') + '相符。';
  } else {
    LF.msg = '';
    LF.panel = { kind: 'read', rows: rows, targets: list };
  }
  lfDrawPanel();
  lfRedraw();
}

function lfReadPanel(p) {
  var one = p.targets.length === 1;
  return '<h3>讀回</h3><p>' + (one ? '用戶 ' + lfPos(p.targets[0]) : '勾選的 ' + p.targets.length + ' 位') + '：卡機和電腦' +
    (one ? '不同' : '有 ' + p.rows.length + ' 位不同') + '</p>' +
    '<div class="lf-diff-wrap"><table class="lf-diff"><thead><tr><th>用戶</th><th>電腦</th><th>卡機</th></tr></thead><tbody>' +
    p.rows.map(function (x) {
      return '<tr><td><button type="button" class="btn small ghost" data-jump="' + x.user_no + '">' + lfPos(x.user_no) + ' ' + esc(x.name || '') + '</button></td>' +
        '<td>' + esc(lfMaskLabels(x.pc)) + '</td><td class="lf-odd">' + esc(lfMaskLabels(x.device)) + '</td></tr>';
    }).join('') + '</tbody></table></div>' +
    '<p class="mut small">按「寫入」把電腦的設定寫到卡機；讀回不會改電腦的資料。點用戶可以跳過去看，不同的格子有黃框。</p>' +
    '<button type="button" class="btn ghost" data-panel="close">關閉</button>';
}

async function lfExport() {
  var r = null;
  try { r = await getJson('/api/lifts/export?id=' + encodeURIComponent(LF.w.id)); } catch (e) { r = null; }
  if (!r || !r.ok) return lfFail((r && r.msg) || '匯出失敗');
  downloadB64(r.name, r.b64, r.mime);
  LF.msg = '已匯出 ' + r.name + '（701 格式）。';
  lfDrawMsg();
}

function lfDecode(bytes) {
  try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { return new TextDecoder('big5').decode(bytes); }
}

// The legacy floor file: {error} or {name, station, labels, users: {pos: [names]}}.
function lfParseFile(text) {
  var lines = text.split(/\r\n|\r|\n/).map(function (l) { var h = l.indexOf('#'); return (h >= 0 ? l.slice(0, h) : l).trim(); }).filter(Boolean);
  var head = lines.find(function (l) { return /^eanf,/i.test(l); });
  if (!head) return { error: '這不是 701 電梯檔（找不到 EANF 開頭的那一行）' };
  var hf = head.split(',').map(function (s) { return s.trim(); });
  var out = { name: Array.from(hf[2] || '').slice(0, 30).join(''), station: /^\d+$/.test(hf[4] || '') ? Number(hf[4]) : 0, labels: {}, users: {}, count: 0 };
  lines.forEach(function (l) {
    var f = l.split(',').map(function (s) { return s.trim(); });
    var lm = /^L(\d\d)\d\d$/i.exec(f[0]);
    if (lm) {
      var s = Number(lm[1]);
      for (var i = 1; i <= 16; i++) {
        var r = s + i - 1;
        if (f[i] && r >= 1 && r <= 64) out.labels[r] = Array.from(f[i]).slice(0, 10).join('');
      }
      return;
    }
    var um = /^U(\d+)$/i.exec(f[0]);
    if (um) {
      var pos = Number(um[1]);
      if (!out.users[pos]) out.count++;
      out.users[pos] = f.slice(1).filter(Boolean);
    }
  });
  return out;
}

function lfImportPlan(file, fileName) {
  var labels = {};
  for (var r = 1; r <= 64; r++) labels[r] = file.labels[r] || lfDefault(r);
  var byName = lfRelayOfName(labels, 64), unknown = [], missing = [], top = 0, relays = {}, change = 0;
  Object.keys(file.users).map(Number).sort(function (a, b) { return a - b; }).forEach(function (pos) {
    var list = [];
    file.users[pos].forEach(function (n) {
      if (byName[n]) { list.push(byName[n]); top = Math.max(top, byName[n]); } else if (unknown.indexOf(n) < 0) unknown.push(n);
    });
    if (!lfUser(pos)) { missing.push(pos); return; }
    list = list.filter(function (x, i) { return list.indexOf(x) === i; }).sort(function (a, b) { return a - b; });
    relays[pos] = list;
    if (!lfSame(list, lfRelays(pos))) change++;
  });
  return { fileName: fileName, file: file, labels: labels, relays: relays, unknown: unknown, missing: missing, top: top, change: change };
}

function lfImportPanel(p) {
  var series = lfSeries(), max = 16 * lfMaxBoards(series), mine = lfStation(LF.w.key), st = p.file.station;
  var text = '電梯名稱「' + (p.file.name || LF.w.name) + '」；檔案站號 ' + st +
    (st && mine && st !== mine ? '，和這部電梯的卡機（站號 ' + mine + '）不同，請確認是這部電梯' : '');
  var relays = '各路名稱：照檔案' + (p.top > max ? '；檔案用到第 ' + p.top + ' 路，' + series + ' 系列最多 ' + max + ' 路，超過的不匯入' : '');
  var users = '用戶：' + p.change + ' 位會變更（檔案共 ' + p.file.count + ' 位）';
  if (p.missing.length) {
    users += '；' + p.missing.slice(0, 10).join('、') + (p.missing.length > 10 ? ' 等 ' + p.missing.length + ' 個' : '') + ' 系統沒有這個位置，略過';
  }
  if (p.unknown.length) users += '；不認得的樓層名稱 ' + p.unknown.slice(0, 5).join('、') + '，略過';
  return '<h3>匯入預覽：' + esc(p.fileName) + '</h3><ul class="lf-preview"><li>' + esc(text) + '</li><li>' + esc(relays) + '</li><li>' + esc(users) + '</li></ul>' +
    '<p class="mut small">只改檔案裡列出的用戶；套用後按「儲存」才存。</p>' +
    '<button type="button" class="btn" data-panel="apply">套用</button> <button type="button" class="btn ghost" data-panel="close">取消</button>';
}

function lfApplyImport(p) {
  var need = p.top ? Math.ceil(p.top / 16) : 1;
  var boards = Math.min(lfMaxBoards(), Math.max(LF.w.boards, need));
  lfCutBoards(boards);
  var total = lfTotal();
  if (p.file.name) LF.w.name = p.file.name;
  for (var r = 1; r <= total; r++) LF.w.labels[r] = p.labels[r];
  Object.keys(p.relays).forEach(function (pos) { lfSetRelays(Number(pos), p.relays[pos].filter(function (x) { return x <= total; })); });
  LF.panel = null;
  LF.msg = '已匯入：' + p.change + ' 位變更，按「儲存」才存。';
  lfDraw();
}

async function lfImportFile() {
  var f = $('lf-file').files[0];
  $('lf-file').value = '';
  if (!f || !LF.w) return;
  var file = lfParseFile(lfDecode(new Uint8Array(await f.arrayBuffer())));
  if (file.error) { LF.panel = null; lfDrawPanel(); return lfFail(file.error); }
  LF.panel = Object.assign({ kind: 'import' }, lfImportPlan(file, f.name));
  lfDrawPanel();
}

async function lfDelete() {
  LF.panel.running = true;
  lfDrawPanel();
  var r = null;
  try { r = await post('/api/lifts/delete', { id: LF.w.id }); } catch (e) { r = null; }
  toast((r && r.msg) || '未取得結果，請重新整理確認', !!(r && r.ok));
  if (!r || !r.ok) { LF.panel.running = false; return lfDrawPanel(); }
  LF.w = null; LF.sel = null;
  await lfLoad();
  lfOpenCar((LF.data.cars || [])[0]);
}

function lfPanelClick(e) {
  var b = e.target.closest('[data-panel],[data-jump]');
  if (!b) return;
  if (b.dataset.jump) { LF.cur = Number(b.dataset.jump); LF.picks = {}; lfRedraw(); lfScrollToCurrent(); return; }
  var act = b.dataset.panel;
  if (act === 'close') { LF.panel = null; lfDrawPanel(); }
  else if (act === 'apply') lfApplyImport(LF.panel);
  else if (act === 'delete') lfDelete();
}

(function initLiftsIo() {
  $('lf-save').addEventListener('click', lfSave);
  $('lf-write').addEventListener('click', function () { lfWrite(lfTargets()); });
  $('lf-read').addEventListener('click', lfRead);
  $('lf-export').addEventListener('click', lfExport);
  $('lf-import').addEventListener('click', function () { $('lf-file').click(); });
  $('lf-file').addEventListener('change', lfImportFile);
  $('lf-delete').addEventListener('click', function () { LF.panel = { kind: 'delete' }; lfDrawPanel(); });
  $('lf-panel').addEventListener('click', lfPanelClick);
  $('lf-ask').addEventListener('click', function (e) {
    var b = e.target.closest('[data-ask]');
    if (!b) return;
    var list = LF.ask || [];
    LF.ask = null;
    if (b.dataset.ask === 'yes') return lfWrite(list);
    LF.msg = '已儲存（只存電腦）。之後按「寫入這位」才會寫到卡機。';
    lfDrawFoot();
  });
})();
