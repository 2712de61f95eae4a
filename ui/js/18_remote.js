// The remote door screen (roveva/remote): a wall of door cards by area, read every
// 5 s while on view, and door commands that pass a confirmation and go out once
// per door, one door after another, never repeated by the screen.
var RM = { devices: [], status: {}, pick: {}, area: '', token: 0, timer: 0, loop: 0, pending: null, busy: null, monitor: null, bound: false, branches: {} };
var RM_LABELS = { hold: '常開', close: '關門', arm: '警戒', disarm: '解除警戒' };
var RM_NOTES = {
  '': '這會立即開啟實體門鎖（單次脈衝，依開門時間自動復歸）。確定要開門？',
  hold: '門會一直保持開啟，不會自動結束；要上鎖請再按「關門」。確定要常開？',
  close: '結束常開，門鎖恢復上鎖。確定要關門？',
  arm: '卡機進入警戒狀態，之後門被打開可能觸發警報。確定要警戒？',
  disarm: '解除卡機警戒狀態。確定要解除？',
};
var RM_COLLATOR = new Intl.Collator('zh-TW-u-co-stroke');
var RM_DIR_ORDER = { in: 0, single: 1, out: 2 };

function rmSupported(d) { return !!d && (d.model === 'E' || d.model === 'H') && !d.retired_at; }
function rmDevice(key) { return RM.devices.find(function (d) { return d.key === key; }) || null; }
function rmDoorName(d) { return d.door_name || d.name || d.key; }
function rmDoorLabel(d) { var w = d.direction === 'in' ? '進' : d.direction === 'out' ? '出' : ''; return rmDoorName(d) + (w ? ' ' + w : ''); }
function rmLabel(action) { return RM_LABELS[action] || '開門'; }
function rmLink(d) { return rmBranchDown(d) ? 'offline' : deviceLinkState(d, RM.monitor); }
// Controllers behind a branch host ("b{id}/IP:port@node") go through its link.
function rmBranchId(d) { var m = /^b(\d+)\//.exec((d && d.key) || ''); return m ? Number(m[1]) : 0; }
function rmBranch(d) { var id = rmBranchId(d); return id ? RM.branches[id] || { name: '分店 ' + id, online: false } : null; }
function rmBranchDown(d) { var b = rmBranch(d); return !!b && !b.online; }
function rmBranchNote(d) { var b = rmBranch(d); return b ? '分店「' + b.name + '」' + (b.online ? '' : '（分店主機離線）') : ''; }
function rmOnView() { return ROUTE.m === 'roveva' && ROUTE.p === 'remote'; }
function rmHoldBanner() { if (typeof loadHoldBanner === 'function') loadHoldBanner(); }

async function rmLoadDevices() {
  var r = await getJson('/api/devices/overview');
  if (!r || !r.ok) throw new Error((r && r.msg) || '無法讀取卡機');
  RM.devices = r.devices || [];
  RM.branches = {};
  if (RM.devices.some(rmBranchId)) {
    try {
      var br = await getJson('/api/branches');
      ((br && br.ok && br.branches) || []).forEach(function (b) { RM.branches[b.id] = b; });
    } catch (e) { /* shown as offline branches */ }
  }
  var at = parseServerTime(r.monitor_at);
  RM.monitor = { state: !at ? 'unknown' : Date.now() - at.getTime() <= 300000 ? 'ok' : 'stale' };
  Object.keys(RM.pick).forEach(function (k) { if (!rmSupported(rmDevice(k))) delete RM.pick[k]; });
  var areas = Array.from(new Set(RM.devices.filter(function (d) { return !d.retired_at && d.area; }).map(function (d) { return d.area; }))).sort();
  if (areas.indexOf(RM.area) < 0) RM.area = '';
  $('rm-area').innerHTML = '<option value="">全部區域</option>' + areas.map(function (a) {
    return '<option' + (a === RM.area ? ' selected' : '') + '>' + esc(a) + '</option>';
  }).join('');
  $('rm-area').hidden = !areas.length;
}

function rmShown() {
  return RM.devices.filter(function (d) { return !d.retired_at && (!RM.area || d.area === RM.area); });
}

function rmCardCompare(a, b) {
  var dir = function (d) { var o = RM_DIR_ORDER[d.direction]; return o === undefined ? 1 : o; };
  return RM_COLLATOR.compare(rmDoorName(a), rmDoorName(b)) || dir(a) - dir(b) || Number(a.node) - Number(b.node);
}

function rmChip(text, kind, title) {
  return '<span class="rm-chip' + (kind ? ' ' + kind : '') + '"' + (title ? ' title="' + esc(title) + '"' : '') + '>' + esc(text) + '</span>';
}

function rmChips(d) {
  var s = RM.status[d.key];
  if (!s && rmBranchDown(d)) return rmChip('分店主機離線，未讀取狀態', 'mut');
  if (!s) return rmChip(rmLink(d) === 'offline' ? '離線，未讀取狀態' : '讀取狀態中…', 'mut');
  if (s.error) return rmChip('狀態讀取失敗', 'warn', s.error);
  var st = s.data || {};
  if (st.h) return rmChip(st.latched ? '常開中' : '未常開', st.latched ? 'on' : '') + (st.armed ? rmChip('警戒中', 'warn') : '');
  return rmChip(st.main_relay ? '上鎖' : '開門中', st.main_relay ? '' : 'on') + (st.main_armed ? rmChip('警戒中', 'warn') : '') +
    rmChip('門磁 ' + (st.main_sensor ? 'Active' : 'Inactive'), '', '門磁訊號的開／關對應尚未在現場驗證');
}

function rmTime(at) {
  var d = new Date(at);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) { return String(n).padStart(2, '0'); }).join(':');
}

function rmMenu(d) {
  var e = d.model === 'E', main = e ? ' <small>主門</small>' : '';
  return '<details class="rm-menu"><summary title="工具箱">⋯</summary><div class="rm-menu-list">' +
    (e ? '<button type="button" class="btn ghost small" data-rm-open="' + esc(d.key) + '" data-port="1"' + (RM.busy ? ' disabled' : '') + '>開 WG 門（短暫）</button>' : '') +
    ['hold', 'close', 'arm', 'disarm'].map(function (a) {
      return '<button type="button" class="btn ghost small" data-rm-open="' + esc(d.key) + '" data-action="' + a + '"' + (RM.busy ? ' disabled' : '') + '>' + RM_LABELS[a] + main + '</button>';
    }).join('') + '</div></details>';
}

function rmCardHtml(d) {
  var ok = rmSupported(d), link = rmLink(d), s = RM.status[d.key];
  var sending = RM.busy && RM.busy.indexOf(d.key) >= 0;
  var word = link === 'online' ? '在線' : link === 'offline' ? '離線' : '狀態未確認';
  var dir = d.direction === 'in' ? '進' : d.direction === 'out' ? '出' : '';
  return '<div class="rm-card card" data-card="' + esc(d.key) + '">' +
    '<label class="rm-pick"><input type="checkbox" data-rm-pick="' + esc(d.key) + '"' + (RM.pick[d.key] ? ' checked' : '') +
    (ok ? '' : ' disabled') + ' aria-label="' + esc('選取 ' + rmDoorLabel(d)) + '"> <b>' + esc(rmDoorName(d)) + '</b>' +
    (dir ? ' <span class="rm-dir">' + dir + '</span>' : '') + '</label>' +
    '<div class="small mut"><span class="ao-lamp ' + (link === 'online' || link === 'offline' ? link : '') + '"></span>' + word +
    ' · ' + esc(d.node) + ' · ' + esc(d.name) + ' · ' + esc(d.model || '?') + ' 系列</div>' +
    (rmBranch(d) ? '<div class="small rm-branch">' + esc(rmBranchNote(d)) + '</div>' : '') +
    '<div class="rm-chips">' + rmChips(d) + '</div>' +
    '<div class="small mut">' + (s && s.at ? '狀態 ' + rmTime(s.at) : '') + '</div>' +
    (ok ? '<div class="pm-row"><button type="button" class="btn small" data-rm-open="' + esc(d.key) + '" data-port="0"' +
      (RM.busy ? ' disabled' : '') + '>' + (sending ? '送出中…' : '開門') + '</button>' + rmMenu(d) + '</div>'
      : '<div class="small mut">此型號尚未支援</div>') + '</div>';
}

function rmRender() {
  var shown = rmShown();
  if (!RM.devices.length) {
    $('rm-walls').innerHTML = '<p class="mut">尚未設定卡機。請到「門禁設定 ＞ 卡機清單」新增。</p>';
  } else {
    var areas = Array.from(new Set(shown.map(function (d) { return d.area || ''; })));
    areas.sort(function (a, b) { return (a === '') - (b === '') || RM_COLLATOR.compare(a, b); });
    $('rm-walls').innerHTML = areas.map(function (a) {
      var cards = shown.filter(function (d) { return (d.area || '') === a; }).sort(rmCardCompare);
      var head = areas.length > 1 || a ? '<h2 class="rm-area-head">' + esc(a || '未分區域') + ' ' + cards.length + ' 扇</h2>' : '';
      return '<section class="rm-area" data-area="' + esc(a) + '">' + head + '<div class="rm-wall">' + cards.map(rmCardHtml).join('') + '</div></section>';
    }).join('');
  }
  var n = Object.keys(RM.pick).length;
  $('rm-batch').hidden = !n;
  $('rm-batch-count').textContent = '已選 ' + n + ' 扇門';
  document.querySelectorAll('#rm-batch button').forEach(function (b) { b.disabled = !!RM.busy && b.id !== 'rm-unpick'; });
}

function rmRedrawCard(key) {
  var el = document.querySelector('#rm-walls [data-card="' + CSS.escape(key) + '"]');
  var d = rmDevice(key);
  if (!el || !d || el.querySelector('details[open]')) return;
  el.outerHTML = rmCardHtml(d);
}

// ---- polling ----

function rmStop() {
  RM.token++;
  clearTimeout(RM.timer);
  RM.timer = 0;
}

function rmTargets() {
  return rmShown().filter(function (d) { return rmSupported(d) && rmLink(d) !== 'offline'; });
}

function rmLive(token) { return token === RM.token && rmOnView() && document.visibilityState === 'visible'; }

async function rmPass(token) {
  var targets = rmTargets();
  for (var i = 0; i < targets.length; i++) {
    if (!rmLive(token)) return;
    var key = targets[i].key, r;
    try {
      r = await getJson('/api/door/status?device=' + encodeURIComponent(key));
      RM.status[key] = r && r.ok ? { data: r.status, at: Date.now() } : { error: (r && r.msg) || '讀取失敗', at: Date.now() };
    } catch (e) {
      RM.status[key] = { error: '讀取失敗' };
    }
    if (token !== RM.token) return;
    rmRedrawCard(key);
  }
  rmHoldBanner();
  if (++RM.loop % 6 === 0) {
    try { await rmLoadDevices(); } catch (e) { /* the wall keeps the last list */ }
    if (token === RM.token) rmRender();
  }
}

async function rmTick(token) {
  if (token !== RM.token || !rmOnView()) return;
  if (document.visibilityState === 'visible') await rmPass(token);
  if (token === RM.token) RM.timer = setTimeout(function () { rmTick(token); }, 5000);
}

function rmStartPolling() {
  rmStop();
  rmTick(RM.token);
}

// ---- commands ----

function rmAsk(keys, port, action) {
  keys = keys.filter(function (k) { return rmSupported(rmDevice(k)); });
  if (!keys.length) return;
  RM.pending = { keys: keys, port: port, action: action };
  var label = rmLabel(action), devices = keys.map(rmDevice);
  $('rm-title').textContent = '遠端' + label + ' · 確認';
  $('rm-confirm').textContent = '確認' + label;
  var lines = keys.length > 1 ? ['共 ' + keys.length + ' 扇門（逐台送出一次）：'] : [];
  devices.forEach(function (d) {
    lines.push('・' + rmDoorLabel(d) + '（' + d.node + ' · ' + d.name + (rmBranch(d) ? ' · ' + rmBranchNote(d) : '') + '）' +
      (port === '1' ? ' WG 門' : ' 主門'));
  });
  if (action && devices.some(function (d) { return d.model === 'E'; })) {
    lines.push('E 系列只送主門' + (action === 'arm' || action === 'disarm'
      ? '；警戒狀態讀不回來，送出後請看進出紀錄是否出現「保全｜' + (action === 'arm' ? '啟用' : '解除') + '」' : '') + '。');
  }
  if (!action && devices.some(function (d) { return d.model === 'H'; })) lines.push('H 系列開門不回讀門鎖狀態；請確認現場安全。');
  $('rm-dlg-body').textContent = lines.join('\n');
  $('rm-dlg-note').textContent = RM_NOTES[action || ''];
  $('rm-dialog').showModal();
  $('rm-cancel').focus();
}

function rmFailText(label) { return '未取得' + label + '結果；命令可能已送達，請勿連續重試，先確認現場門鎖。'; }

async function rmSend() {
  var cmd = RM.pending;
  RM.pending = null;
  if ($('rm-dialog').open) $('rm-dialog').close();
  // A second confirmation while a batch is out is ignored, never queued.
  if (!cmd || RM.busy) return;
  RM.busy = cmd.keys.slice();
  rmRender();
  var label = cmd.action ? RM_LABELS[cmd.action] : '遠端開門';
  setFeedback('rm-feedback', '送出' + label + '中…（' + cmd.keys.length + ' 扇）', true);
  var fails = [], unsure = false, last = null;
  for (var i = 0; i < cmd.keys.length; i++) {
    var key = cmd.keys[i], r;
    try {
      r = await post('/api/door/open', cmd.action ? { device: key, action: cmd.action } : { device: key, port: cmd.port });
    } catch (e) {
      r = { ok: false, msg: rmFailText(rmLabel(cmd.action)) };
    }
    last = r || { ok: false };
    if (r && r.ok && r.status) RM.status[key] = { data: r.status, at: Date.now() };
    if (r && r.confirmed === false) unsure = true;
    if (!r || !r.ok) fails.push({ key: key, msg: (r && r.msg) || '失敗' });
  }
  var text;
  if (cmd.keys.length === 1) text = fails.length ? rmDoorLabel(rmDevice(cmd.keys[0])) + '：' + fails[0].msg : last.msg;
  else text = (cmd.keys.length - fails.length) + '／' + cmd.keys.length + ' 扇已送出' + (fails.length ? '；失敗：' + fails.map(function (f) {
    return rmDoorLabel(rmDevice(f.key)) + '（' + f.msg + '）';
  }).join('、') : '');
  if (!cmd.action && !fails.length) text += '。卡機回覆只代表命令送到，不等於門真的開了。';
  var good = !fails.length && !unsure;
  setFeedback('rm-feedback', text, good);
  toast(text, good);
  RM.busy = null;
  rmRender();
  rmHoldBanner();
}

function rmBind() {
  $('rm-area').addEventListener('change', function () { RM.area = this.value; rmRender(); rmStartPolling(); });
  $('rm-pick-all').addEventListener('click', function () {
    rmShown().filter(rmSupported).forEach(function (d) { RM.pick[d.key] = true; });
    rmRender();
  });
  $('rm-unpick').addEventListener('click', function () { RM.pick = {}; rmRender(); });
  $('rm-walls').addEventListener('change', function (e) {
    var box = e.target.closest('[data-rm-pick]');
    if (!box) return;
    if (box.checked) RM.pick[box.dataset.rmPick] = true; else delete RM.pick[box.dataset.rmPick];
    rmRender();
  });
  $('rm-walls').addEventListener('click', function (e) {
    var b = e.target.closest('[data-rm-open]');
    if (!b) return;
    var menu = b.closest('details');
    if (menu) menu.open = false;
    rmAsk([b.dataset.rmOpen], b.dataset.port || '0', b.dataset.action || '');
  });
  $('rm-batch').addEventListener('click', function (e) {
    var b = e.target.closest('[data-rm-batch]');
    if (b) rmAsk(Object.keys(RM.pick), '0', b.dataset.rmBatch);
  });
  $('rm-confirm').addEventListener('click', rmSend);
  $('rm-cancel').addEventListener('click', function () { RM.pending = null; $('rm-dialog').close(); });
  $('rm-dialog').addEventListener('close', function () { RM.pending = null; });
  VekoMod.register({ leave: function (from, to) { if (to.m !== 'roveva' || to.p !== 'remote') rmStop(); } });
}

async function openRemote() {
  if (!RM.bound) { rmBind(); RM.bound = true; }
  rmStop();
  setFeedback('rm-feedback', '');
  try {
    await rmLoadDevices();
  } catch (e) {
    setFeedback('rm-feedback', e.message || '無法讀取卡機', false);
    return;
  }
  if (!rmOnView()) return;
  rmRender();
  rmStartPolling();
}

OPENERS['roveva/remote'] = openRemote;
