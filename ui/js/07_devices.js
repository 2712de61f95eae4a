// The devices screen (roveva/settings, view system/devices): the one table where
// controllers are registered and edited. Edits stay in the browser as drafts per
// row until "儲存全部變更" sends them one by one (07a); the drawer and the
// toolbox dialogs live in 07b, 07c and 07d.
var CD = { devices: [], live: [], branches: [], drafts: {}, errs: {}, tests: {}, seq: 0, saving: false, timer: 0,
  bound: false, drawer: '', tab: 'list', monitor: null, serial: false };
var CD_MODELS = [['E', 'E 系列'], ['H', 'H 系列'], ['HPS', 'H 節電器']];
var CD_DIRECTIONS = [['single', '單機'], ['in', '進'], ['out', '出']];
var CD_ENDPOINT = ['transport', 'branch', 'host', 'port', 'com', 'node'];
var CD_FIELDS = CD_ENDPOINT.concat(['model', 'name', 'door', 'direction', 'area']);
var CD_NATURAL = new Intl.Collator('zh-TW', { numeric: true });

function cdParseAddress(address) {
  var s = String(address || ''), branch = '';
  var b = /^b(\d+)\/(.*)$/.exec(s);
  if (b) { branch = b[1]; s = b[2]; }
  var m = /^\[([^\]]+)\]:(\d+)$/.exec(s) || /^([^:]+):(\d+)$/.exec(s);
  return { branch: branch, host: m ? m[1] : s, port: m ? m[2] : '' };
}

// The row values of a stored controller; '' as model means not confirmed.
function cdStored(d) {
  var a = cdParseAddress(d.address);
  return { transport: 'tcp', branch: a.branch, host: a.host, port: a.port, com: '', node: String(d.node),
    model: !d.model_confirmed ? '' : d.power_saver ? 'HPS' : d.model, name: d.name || '', door: d.door_name || '',
    direction: d.direction || 'single', area: d.area || '' };
}

function cdDevice(id) { return CD.devices.find(function (d) { return d.key === id; }) || null; }
function cdLive(id) { return CD.live.find(function (d) { return d.key === id; }) || null; }
function cdValues(id) { var d = cdDevice(id); return Object.assign({}, d ? cdStored(d) : {}, CD.drafts[id] || {}); }
function cdIsNew(id) { return String(id).indexOf('new:') === 0; }
function cdDraftIds() { return Object.keys(CD.drafts); }
function cdModelText(m) { return m === 'HPS' ? 'H 節電器' : m ? m + ' 系列' : '? 未確認'; }

function cdSame(a, b) {
  return CD_FIELDS.every(function (f) { return String(a[f] === undefined ? '' : a[f]) === String(b[f] === undefined ? '' : b[f]); });
}

// Built like the server's key: branch prefix, host (IPv6 in lower-case brackets), port, station.
function cdTargetKey(v) {
  var host = String(v.host || '').trim();
  if (host.indexOf(':') >= 0) host = '[' + host.toLowerCase() + ']';
  var branch = v.branch && v.branch !== '0' ? 'b' + v.branch + '/' : '';
  return branch + host + ':' + (String(v.port || '').trim() || '1621') + '@' + Number(String(v.node).trim());
}

function cdEndpointSig(v) { return CD_ENDPOINT.map(function (f) { return String(v[f] || '').trim(); }).join('|'); }

function cdRowCompare(a, b) {
  var va = cdValues(a), vb = cdValues(b);
  return (Number(va.node) - Number(vb.node)) || CD_NATURAL.compare(va.host + ':' + va.port, vb.host + ':' + vb.port);
}

function cdMatches(id) {
  if (CD.drafts[id]) return true;
  var v = cdValues(id), q = $('cd-q').value.trim().toLowerCase(), area = $('cd-area').value;
  if (area && v.area !== area) return false;
  if (!q) return true;
  return [v.name, v.door, v.host + ':' + v.port, v.node, v.area].some(function (t) { return String(t).toLowerCase().indexOf(q) >= 0; });
}

// ---- status ----

function cdLoss(live) {
  if (!live) return null;
  var ok = Number(live.poll_ok) || 0, fail = Number(live.poll_fail) || 0;
  if (!fail) return null;
  var rate = fail * 100 / (ok + fail);
  var text = rate < 0.1 ? '<0.1%' : rate >= 99.95 ? '100%' : rate.toFixed(1) + '%';
  return { rate: rate, text: text, level: rate > 5 || live.link === 'transport_error' ? 'bad' : rate > 1 ? 'warn' : '' };
}

function cdLinkState(live) { return live ? deviceLinkState(live, CD.monitor) : 'unknown'; }

function cdStatus(id) {
  var d = cdDevice(id), live = cdLive(id);
  if (cdIsNew(id)) return ['新列，尚未儲存', ''];
  if (CD.drafts[id]) return ['未存變更', 'warn'];
  if (d && d.retired_at) return [d.model_confirmed ? '已停用' : '已停用 · 型號未確認', ''];
  if (!live) return ['讀取中…', ''];
  var state = cdLinkState(live), loss = cdLoss(live);
  if (live.hold) return ['收取暫停：' + live.hold, 'bad'];
  if (state === 'offline') return [/其他軟體|701Savelo/.test(live.link_detail || live.probe_detail || '') ? '被其他程式佔用' : '離線', 'bad'];
  if (live.no_group) return ['未加入門組，刷卡會被拒', 'warn'];
  if (loss && loss.level) return ['損失率 ' + loss.text, loss.level];
  if (state === 'online' && live.drift !== null && Math.abs(live.drift) > 60)
    return ['時鐘' + (live.drift > 0 ? '快' : '慢') + ' ' + Math.abs(live.drift) + ' 秒', 'warn'];
  if (live.failed) return [live.failed + ' 位未完成', 'bad'];
  if (live.pending) return [live.pending + ' 位待套用', 'warn'];
  if (d && !d.model_confirmed) return ['型號未確認', 'warn'];
  if (state === 'online') return [(live.held ? '收取中・已獨佔' : '在線') + (loss ? ' · 損失 ' + loss.text : ''), 'ok'];
  return [state === 'stale' ? '狀態過期' : '未確認', ''];
}

function cdLamp(id) {
  var d = cdDevice(id);
  if (!d || d.retired_at) return '';
  var s = cdLinkState(cdLive(id));
  return s === 'online' ? 'online' : s === 'offline' ? 'offline' : '';
}

function cdStatusHtml(id) {
  var s = cdStatus(id), t = CD.tests[id], err = CD.errs[id];
  return '<span class="cd-st ' + s[1] + '">' + esc(s[0]) + '</span>' +
    (t ? '<div class="small ' + (t.ok ? 'ok-text' : t.busy ? 'mut' : 'bad-text') + '" data-test-text>' + esc(t.text) + '</div>' : '') +
    (err ? '<div class="small bad-text" data-err>' + esc(err) + '</div>' : '');
}

// ---- table ----

function cdInput(id, f, value, attrs) {
  return '<input data-row="' + esc(id) + '" data-f="' + f + '" value="' + esc(value) + '" ' + (attrs || '') + '>';
}

function cdSelect(id, f, value, options) {
  return '<select data-row="' + esc(id) + '" data-f="' + f + '">' + options.map(function (o) {
    return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(value) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
  }).join('') + '</select>';
}

function cdRowHtml(id) {
  var v = cdValues(id), d = cdDevice(id), models = CD_MODELS.slice();
  if (d && !d.model_confirmed && !cdIsNew(id)) models.unshift(['', '? 未確認']);
  var cells = ['<span class="ao-lamp ' + cdLamp(id) + '"></span>', cdInput(id, 'node', v.node, 'inputmode="numeric" class="cd-n" aria-label="站號"'),
    cdSelect(id, 'model', v.model, models)];
  if (CD.branches.length)
    cells.push(cdSelect(id, 'branch', v.branch, [['', '本機']].concat(CD.branches.map(function (b) { return [String(b.id), b.name]; }))));
  cells.push(cdInput(id, 'host', v.host, 'class="cd-ip" aria-label="IP 位址"'), cdInput(id, 'port', v.port, 'inputmode="numeric" class="cd-n" aria-label="連接埠"'),
    cdInput(id, 'name', v.name, 'aria-label="設備名稱"'));
  if (CD.extra)
    cells.push(cdInput(id, 'door', v.door, 'aria-label="門名"'), cdSelect(id, 'direction', v.direction, CD_DIRECTIONS),
      cdInput(id, 'area', v.area, 'aria-label="區域"'));
  var actions = '<button class="btn ghost small" type="button" data-test="' + esc(id) + '">測試</button>' + (cdIsNew(id)
    ? '<button class="btn ghost small" type="button" data-remove="' + esc(id) + '" aria-label="移除這列">✕</button>'
    : '<button class="btn ghost small" type="button" data-open="' + esc(id) + '">設定</button>');
  cells.push('<div data-status="' + esc(id) + '">' + cdStatusHtml(id) + '</div>', actions);
  return '<tr data-id="' + esc(id) + '"' + (CD.drafts[id] ? ' class="cd-edited"' : '') + '>' +
    cells.map(function (c) { return '<td>' + c + '</td>'; }).join('') + '</tr>';
}

function cdOrder() {
  var active = CD.devices.filter(function (d) { return !d.retired_at; }).map(function (d) { return d.key; }).sort(cdRowCompare);
  var fresh = cdDraftIds().filter(cdIsNew).sort(function (a, b) { return Number(a.slice(4)) - Number(b.slice(4)); });
  var retired = CD.devices.filter(function (d) { return d.retired_at; }).map(function (d) { return d.key; }).sort(cdRowCompare);
  return { active: active, fresh: fresh, retired: retired };
}

function cdRender() {
  var heads = ['', '站號', '型號'].concat(CD.branches.length ? ['分店'] : [], ['IP 位址', '連接埠', '設備名稱'],
    CD.extra ? ['門名', '方向', '區域'] : [], ['狀態', '']);
  $('cd-head').innerHTML = '<tr>' + heads.map(function (h) { return '<th>' + esc(h) + '</th>'; }).join('') + '</tr>';
  var o = cdOrder(), cols = heads.length;
  var html = o.active.concat(o.fresh).filter(cdMatches).map(cdRowHtml).join('');
  if (o.retired.length) {
    html += '<tr class="cd-sep"><td colspan="' + cols + '">已停用（' + o.retired.length + ' 台）· 暫停輪詢，門組與人員設定保留</td></tr>' +
      o.retired.filter(cdMatches).map(cdRowHtml).join('');
  }
  $('cd-rows').innerHTML = html || '<tr><td colspan="' + cols + '" class="mut">尚未設定卡機。按「新增一列」開始。</td></tr>';
  cdSummary();
  cdSaveBar();
  var areas = Array.from(new Set(CD.devices.map(function (d) { return d.area || ''; }).filter(Boolean))).sort();
  var chosen = $('cd-area').value;
  $('cd-area').innerHTML = '<option value="">全部區域</option>' + areas.map(function (a) {
    return '<option' + (a === chosen ? ' selected' : '') + '>' + esc(a) + '</option>';
  }).join('');
  $('cd-area').hidden = !areas.length;
  if (CD.drawer) cdDrawDrawer();
}

function cdSummary() {
  var active = CD.devices.filter(function (d) { return !d.retired_at; });
  var online = active.filter(function (d) { return cdLinkState(cdLive(d.key)) === 'online'; }).length;
  var lossy = active.filter(function (d) { return cdLoss(cdLive(d.key)); }).length;
  var retired = CD.devices.length - active.length;
  $('cd-summary').textContent = '在線 ' + online + '／' + active.length + ' 台' + (lossy ? ' · ' + lossy + ' 台有通訊損失' : '') +
    (retired ? ' · 已停用 ' + retired + ' 台' : '');
}

function cdSaveBar() {
  var n = cdDraftIds().length;
  $('cd-savebar').hidden = !n;
  $('cd-save-count').textContent = n ? n + ' 列未儲存' : '';
  $('cd-save').disabled = CD.saving;
}

function cdRefreshRow(id) {
  var box = document.querySelector('[data-status="' + CSS.escape(id) + '"]');
  if (box) box.innerHTML = cdStatusHtml(id);
  var tr = document.querySelector('#cd-rows tr[data-id="' + CSS.escape(id) + '"]');
  if (tr) tr.classList.toggle('cd-edited', !!CD.drafts[id]);
  cdSaveBar();
  if (CD.drawer === id) cdDrawDrawer();
}

// An address typed or pasted with its port fills both fields.
function cdSplitHostPort(v) {
  var m = /^(\d{1,3}(?:\.\d{1,3}){3}|\[[0-9A-Fa-f:.]+\]):(\d{1,5})$/.exec(String(v.host).trim());
  if (!m) return false;
  v.host = m[1].replace(/^\[|\]$/g, '');
  v.port = m[2];
  return true;
}

function cdEdit(id, f, value) {
  var v = cdValues(id), d = cdDevice(id);
  v[f] = value;
  if (f === 'host' && cdSplitHostPort(v)) {
    var row = document.querySelector('#cd-rows tr[data-id="' + CSS.escape(id) + '"]');
    row.querySelector('[data-f="host"]').value = v.host;
    row.querySelector('[data-f="port"]').value = v.port;
  }
  if (CD_ENDPOINT.indexOf(f) >= 0) delete CD.tests[id];
  delete CD.errs[id];
  if (d && cdSame(v, cdStored(d))) delete CD.drafts[id]; else CD.drafts[id] = v;
  cdRefreshRow(id);
}

// ---- adding rows ----

function cdLastRow() {
  var o = cdOrder();
  if (o.fresh.length) return o.fresh[o.fresh.length - 1];
  return o.active.length ? o.active[o.active.length - 1] : '';
}

function cdAddRow(sameHost) {
  var last = cdLastRow();
  var v = { transport: 'tcp', branch: '', host: '', port: '1621', com: '', node: '1', model: 'E', name: '', door: '', direction: 'single', area: '' };
  if (last) {
    var from = cdValues(last);
    v = Object.assign({}, from, { door: '', direction: 'single', model: from.model || 'E' });
    var node = Number(from.node) || 0;
    if (node >= 254) return toast('站號已到 254，不能再往下加。', false);
    v.node = String(node + 1);
    var ip = /^(\d{1,3}\.\d{1,3}\.\d{1,3}\.)(\d{1,3})$/.exec(from.host);
    if (!sameHost && ip) {
      if (Number(ip[2]) >= 254) return toast('IP 末碼已到 254，不能再往下加。', false);
      v.host = ip[1] + (Number(ip[2]) + 1);
    }
    var lastNumber = /(\d+)$/.exec(v.host);
    v.name = (lastNumber ? lastNumber[1] : v.host) + '-' + v.node;
  }
  CD.drafts['new:' + (++CD.seq)] = v;
  cdRender();
}

// ---- testing a row ----

async function cdTest(id) {
  var v = cdValues(id), d = cdDevice(id), host = String(v.host || '').trim();
  if (!host) { CD.tests[id] = { text: '請先填 IP 位址。', ok: false }; return cdRefreshRow(id); }
  var sig = cdEndpointSig(v);
  CD.tests[id] = { text: '正在測試 ' + host + ' · 站號 ' + v.node + '…', busy: true };
  cdRefreshRow(id);
  var r;
  try {
    r = await post('/api/device/test', { transport: v.transport || 'tcp', branch: v.branch || '', node: String(v.node).trim(), host: host,
      port: String(v.port || '').trim() || '1621', record: !d || cdTargetKey(v) !== d.key ? '0' : '1' });
  } catch (e) {
    r = { ok: false, msg: '未取得測試結果，請再試一次。' };
  }
  if (cdEndpointSig(cdValues(id)) !== sig) return;
  if (!r.ok) { CD.tests[id] = { text: r.msg || '測試失敗', ok: false }; return cdRefreshRow(id); }
  var text = '連線成功 · 站號 ' + r.node + ' · ' + (r.info || cdModelText(r.model));
  var now = cdValues(id), series = now.model === 'HPS' ? 'H' : now.model;
  if (r.model && series !== r.model) {
    text += ' · 型號已填成 ' + cdModelText(r.model) + '，儲存後生效';
    var sel = document.querySelector('#cd-rows tr[data-id="' + CSS.escape(id) + '"] [data-f="model"]');
    if (sel) sel.value = r.model;
    cdEdit(id, 'model', r.model);
  }
  CD.tests[id] = { text: text, ok: true };
  cdRefreshRow(id);
}

// ---- loading ----

async function cdLoadLive() {
  try {
    var r = await getJson('/api/devices/overview?hours=' + encodeURIComponent($('cd-hours').value));
    if (r && r.ok) {
      CD.live = r.devices || [];
      var at = parseServerTime(r.monitor_at);
      CD.monitor = { state: !at ? 'unknown' : Date.now() - at.getTime() <= 300000 ? 'ok' : 'stale' };
    }
  } catch (e) { /* the rows keep their last state */ }
}

async function cdLoad() {
  var list = getJson('/api/devices').then(function (r) {
    if (!r || !r.ok) throw new Error((r && r.msg) || '無法讀取卡機');
    CD.devices = r.devices || [];
    CD.serial = !!r.serial_supported;
  });
  var branches = getJson('/api/branches').then(function (r) { CD.branches = (r && r.ok && r.branches) || []; })
    .catch(function () { CD.branches = []; });
  await Promise.all([list.catch(function (e) { setFeedback('cd-msg', e.message, false); }), cdLoadLive(), branches]);
}

function cdReloadCatalog() {
  if (typeof loadCatalog !== 'function') return;
  CATALOG_PROMISE = null;
  ensureCatalog().catch(function () { /* screens retry */ });
}

function cdFocusInTable() { var a = document.activeElement; return !!a && !!a.closest && !!a.closest('#cd-rows'); }

// The live rows refresh while nobody is editing, saving or typing in the table.
async function cdTick() {
  if (ROUTE.m !== 'roveva' || ROUTE.p !== 'settings' || document.visibilityState !== 'visible') return;
  if (cdDraftIds().length || CD.saving || cdFocusInTable()) return;
  await cdLoadLive();
  if (!cdDraftIds().length && !cdFocusInTable()) cdRender();
}

function cdBind() {
  var host = $('cd-params-host'), pane = document.querySelector('section[data-view="roveva/params"]');
  if (pane) host.appendChild(pane);
  $('cd-extra').checked = localStorage.getItem('veko_cd_extra') === '1';
  CD.extra = $('cd-extra').checked;
  var hours = localStorage.getItem('veko_cd_loss_hours');
  $('cd-hours').value = ['1', '24', '168', '720'].indexOf(hours) >= 0 ? hours : '24';
  $('cd-extra').addEventListener('change', function () {
    CD.extra = this.checked;
    localStorage.setItem('veko_cd_extra', this.checked ? '1' : '0');
    cdRender();
  });
  $('cd-hours').addEventListener('change', async function () {
    localStorage.setItem('veko_cd_loss_hours', this.value);
    await cdLoadLive();
    cdRender();
  });
  $('cd-q').addEventListener('input', cdRender);
  $('cd-area').addEventListener('change', cdRender);
  $('cd-rows').addEventListener('input', function (e) {
    var el = e.target.closest('[data-f]');
    if (el) cdEdit(el.dataset.row, el.dataset.f, el.value);
  });
  $('cd-rows').addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.test) cdTest(b.dataset.test);
    else if (b.dataset.open) cdOpenDrawer(b.dataset.open, 'list');
    else if (b.dataset.remove) { delete CD.drafts[b.dataset.remove]; delete CD.errs[b.dataset.remove]; cdRender(); }
  });
  $('cd-add').addEventListener('click', function () { cdAddRow(false); });
  $('cd-add-node').addEventListener('click', function () { cdAddRow(true); });
  $('cd-save').addEventListener('click', cdSave);
  $('cd-discard').addEventListener('click', cdDiscard);
  cdBindDrawer();
  cdBindTools();
  cdBindSettings();
  VekoMod.register({
    canLeave: function (from, to) {
      if (from.m !== 'roveva' || from.p !== 'settings' || (to.m === 'roveva' && to.p === 'settings') || !cdDraftIds().length) return true;
      return confirm('卡機表格有尚未儲存的變更，確定離開？');
    },
    leave: function (from, to) { if (to.m !== 'roveva' || to.p !== 'settings') cdCloseDrawer(); },
  });
  window.addEventListener('beforeunload', function (e) {
    if (cdDraftIds().length) { e.preventDefault(); e.returnValue = ''; }
  });
  CD.timer = setInterval(cdTick, 15000);
}

async function cdOpen() {
  if (!CD.bound) { cdBind(); CD.bound = true; }
  await cdLoad();
  cdRender();
  var want = routeQuery().get('device') || '';
  var tab = REMEMBERED_TAB['roveva/settings'] || 'list';
  if (!want && tab !== 'list') want = (cdOrder().active[0] || '');
  if (want) focusDevice(want, tab);
  else cdCloseDrawer();
}

// Opens the drawer of a controller named by key or display name.
function focusDevice(name, tab) {
  var d = cdDevice(name) || CD.devices.find(function (x) { return x.door_name === name || x.name === name; });
  if (d) cdOpenDrawer(d.key, tab || REMEMBERED_TAB['roveva/settings'] || 'list');
}

OPENERS['roveva/settings'] = cdOpen;
