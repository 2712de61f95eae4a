// The camera screen (roveva/cameras): camera cards with their doors and test
// shots, the camera editor with ONVIF test shots and NVR channels, the network
// scan and the photo storage limits.
var CAM = { cameras: [], devices: [], presets: null, storage: null, shots: {}, scan: [], bound: false, editing: null,
  kind: 'onvif' };

var CAM_MODES = [['abnormal', '異常拍'], ['all', '全拍'], ['off', '停用']];

async function camPost(path, data) {
  var res = await apiFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrfToken() },
    body: JSON.stringify(data || {}),
  });
  return res.json();
}

function camDoorLabel(d) {
  var text = d.node + '-' + (d.name || '卡機');
  return d.door_name ? text + '（' + d.door_name + '）' : text;
}
function camDoorFor(key) {
  return CAM.devices.filter(function (d) { return d.key === key; })[0];
}

function camLamp(c) {
  if (!c.enabled) return ['off', '已停用'];
  if (c.last_error) return ['bad', '連線異常'];
  if (c.last_ok_at) return ['ok', (c.last_latency_ms || 0) + ' ms'];
  return ['off', '待測試'];
}
function camTarget(c) {
  if (c.brand === 'custom') return c.snapshot_url || c.host;
  return c.host + ':' + c.port + (c.channel > 1 ? ' CH' + c.channel : '');
}

function camCard(c) {
  var shot = CAM.shots[c.id];
  var lamp = camLamp(c);
  var doors = c.doors.length
    ? '<div class="cam-badges">' + c.doors.map(function (k) {
      var d = camDoorFor(k);
      return '<span class="cam-badge">' + esc(d ? camDoorLabel(d) : k) + '</span>';
    }).join('') + '</div>'
    : '<button class="btn ghost small warn" type="button" data-cam-doors="' + c.id + '">尚未綁定門點，點此設定</button>';
  var retry = c.last_error && /已暫停自動抓拍|秒後再試/.test(c.last_error)
    ? ' <button class="btn ghost small" type="button" data-cam-shot="' + c.id + '">重拍</button>' : '';
  var current = c.enabled ? c.mode : 'off';
  return '<div class="card cam-card" data-cam="' + c.id + '">' +
    '<button class="cam-thumb" type="button" data-cam-shot="' + c.id + '">' +
    (shot ? '<img alt="' + esc(c.name) + '" src="' + shot + '">' : '點這裡拍一張，查看即時畫面') + '</button>' +
    '<div class="cam-title"><b>' + esc(c.name) + '</b><span class="cam-tag">' + (c.brand === 'onvif' ? 'ONVIF' : '自訂網址') +
    '</span><span class="cam-lamp ' + lamp[0] + '">' + esc(lamp[1]) + '</span></div>' +
    '<div class="cam-target">' + esc(camTarget(c)) + '</div>' + doors +
    (c.last_error ? '<div class="cam-error">' + esc(c.last_error) + retry + '</div>' : '') +
    '<div class="cam-actions"><span class="cam-modes">' + CAM_MODES.map(function (m) {
      return '<button type="button" data-cam-mode="' + m[0] + '" class="' + (current === m[0] ? 'on' : '') + '">' + m[1] + '</button>';
    }).join('') + '</span>' +
    '<button class="btn ghost small" type="button" data-cam-edit="' + c.id + '">編輯</button>' +
    '<button class="btn ghost small" type="button" data-cam-delete="' + c.id + '">刪除</button></div></div>';
}

function camDrawStorage() {
  var s = CAM.storage || { used_mb: 0, max_mb: 2048, count: 0, retention_days: 60 };
  $('cam-storage-text').textContent = '已用 ' + s.used_mb + ' MB / ' + s.max_mb + ' MB，共 ' + s.count + ' 張照片，保留 ' +
    s.retention_days + ' 天';
  var pct = s.max_mb ? Math.min(100, (s.used_mb / s.max_mb) * 100) : 0;
  var bar = $('cam-storage-bar');
  bar.style.width = pct + '%';
  bar.className = pct >= 80 ? 'warn' : '';
}

function camDraw() {
  camDrawStorage();
  $('cam-list').innerHTML = CAM.cameras.length ? CAM.cameras.map(camCard).join('')
    : '<div class="card mut">尚未設定攝影機。按「新增攝影機」或「掃描區網」開始。</div>';
}

async function camLoad() {
  try {
    var calls = [getJson('/api/cameras')];
    if (!CAM.presets) calls.push(getJson('/api/cameras/presets'));
    var r = await Promise.all(calls);
    if (!r[0] || !r[0].ok) throw new Error((r[0] && r[0].msg) || '讀取失敗');
    if (r[1]) CAM.presets = r[1].presets || [];
    CAM.cameras = r[0].cameras;
    CAM.devices = r[0].devices;
    CAM.storage = r[0].storage;
    setFeedback('cam-feedback', '', true);
    camDraw();
  } catch (e) {
    setFeedback('cam-feedback', '無法載入攝影機設定：' + e.message, false);
  }
}

async function camShoot(id) {
  var r = await getJson('/api/cameras/preview?id=' + id);
  if (r && r.ok) {
    CAM.shots[id] = r.image_data_url;
    setFeedback('cam-feedback', '已拍照，延遲 ' + r.latency_ms + ' ms', true);
  } else {
    setFeedback('cam-feedback', (r && r.msg) || '拍照失敗', false);
  }
  await camLoad();
  return !!(r && r.ok);
}

async function camShootAll() {
  var ids = CAM.cameras.filter(function (c) { return c.enabled; }).map(function (c) { return c.id; });
  if (!ids.length) return setFeedback('cam-feedback', '沒有啟用中的攝影機', false);
  var ok = 0, bad = 0, next = 0;
  async function worker() {
    while (next < ids.length) {
      var id = ids[next++];
      var r = await getJson('/api/cameras/preview?id=' + id).catch(function () { return null; });
      if (r && r.ok) { CAM.shots[id] = r.image_data_url; ok++; } else bad++;
      setFeedback('cam-feedback', '重拍中 ' + (ok + bad) + ' / ' + ids.length, true);
    }
  }
  await Promise.all([worker(), worker(), worker()]);
  await camLoad();
  setFeedback('cam-feedback', '重拍完成：成功 ' + ok + ' 支，失敗 ' + bad + ' 支', bad === 0);
}

// The editor.
function camSetKind(kind) {
  CAM.kind = kind;
  Array.prototype.forEach.call($('cam-kinds').children, function (b) { b.classList.toggle('on', b.dataset.kind === kind); });
  $('cam-onvif-fields').hidden = kind !== 'onvif';
  $('cam-custom-fields').hidden = kind === 'onvif';
  $('cam-multi-row').hidden = kind !== 'onvif' || !!CAM.editing;
  camEntryChanged();
}
function camIsNvr() {
  var r = document.querySelector('input[name="cam-entry"]:checked');
  return CAM.kind === 'onvif' && !CAM.editing && r && r.value === 'nvr';
}
function camEntryChanged() { $('cam-channels').hidden = !camIsNvr(); }

function camOpenEditor(c, focusDoors) {
  CAM.editing = c || null;
  $('cam-editor-title').textContent = c ? '編輯攝影機' : '新增攝影機';
  $('cam-kinds').innerHTML = (CAM.presets || []).map(function (p) {
    return '<button class="btn ghost small" type="button" data-kind="' + esc(p.id) + '" title="' + esc(p.note) + '">' + esc(p.label) + '</button>';
  }).join('');
  $('cam-name').value = c ? c.name : '';
  $('cam-host').value = c ? c.host : '';
  $('cam-url').value = c && c.brand === 'custom' ? c.snapshot_url : '';
  $('cam-found-url').value = c && c.brand === 'onvif' ? c.snapshot_url : '';
  $('cam-user').value = c ? c.username : 'admin';
  $('cam-pass').value = '';
  $('cam-pass').placeholder = c && c.has_password ? '已儲存密碼；留空表示不變' : '';
  $('cam-clear-row').hidden = !(c && c.has_password);
  $('cam-clear').checked = false;
  $('cam-mode').value = c ? (c.enabled ? c.mode : 'off') : 'abnormal';
  $('cam-port').value = c ? c.port : 80;
  $('cam-channel').value = c ? c.channel : 1;
  $('cam-delay').value = c ? c.delay_ms : 0;
  $('cam-tls').checked = c ? c.allow_insecure_tls : false;
  $('cam-advanced').open = !!c && (c.port !== 80 || c.channel !== 1 || c.delay_ms !== 0 || c.allow_insecure_tls);
  var chosen = c ? c.doors : (CAM.devices.length === 1 ? [CAM.devices[0].key] : []);
  $('cam-doors').innerHTML = CAM.devices.length ? CAM.devices.map(function (d) {
    return '<label class="pex-radio"><input type="checkbox" value="' + esc(d.key) + '"' + (chosen.indexOf(d.key) >= 0 ? ' checked' : '') + '> ' +
      esc(camDoorLabel(d)) + '</label>';
  }).join('') : '<span class="mut">尚無卡機</span>';
  $('cam-channel-grid').innerHTML = Array.from({ length: 16 }, function (_, i) {
    return '<label class="pex-radio"><input type="checkbox" value="' + (i + 1) + '"' + (i < 4 ? ' checked' : '') + '> CH' + (i + 1) + '</label>';
  }).join('');
  document.querySelector('input[name="cam-entry"][value="single"]').checked = true;
  $('cam-shot').hidden = true;
  setFeedback('cam-editor-msg', '', true);
  setFeedback('cam-pass-msg', '', true);
  camSetKind(c ? c.brand : 'onvif');
  $('cam-editor').showModal();
  if (focusDoors) $('cam-doors').scrollIntoView();
}

function camChosenDoors() {
  return Array.prototype.map.call(document.querySelectorAll('#cam-doors input:checked'), function (b) { return b.value; });
}
function camForm(channel, url) {
  var mode = $('cam-mode').value;
  return {
    id: CAM.editing ? CAM.editing.id : '', name: $('cam-name').value.trim(), brand: CAM.kind, host: $('cam-host').value.trim(),
    port: $('cam-port').value || 80, channel: channel || $('cam-channel').value || 1,
    snapshot_url: url !== undefined ? url : (CAM.kind === 'onvif' ? $('cam-found-url').value : $('cam-url').value.trim()),
    username: $('cam-user').value, password: $('cam-pass').value, clear_password: $('cam-clear').checked,
    allow_insecure_tls: $('cam-tls').checked, mode: mode, delay_ms: $('cam-delay').value || 0, enabled: mode !== 'off',
    doors: camChosenDoors(),
  };
}
function camShowProbeError(msg) {
  if (/密碼/.test(msg)) setFeedback('cam-pass-msg', msg, false);
  else setFeedback('cam-editor-msg', msg, false);
}

async function camProbe(channel) {
  var f = camForm(channel, CAM.kind === 'onvif' ? '' : undefined);
  return camPost('/api/cameras/probe', { id: f.id, brand: f.brand, host: f.host, port: f.port, channel: f.channel,
    snapshot_url: f.snapshot_url, username: f.username, password: f.password, allow_insecure_tls: f.allow_insecure_tls });
}

async function camTestShot() {
  setFeedback('cam-editor-msg', '拍照中…', true);
  setFeedback('cam-pass-msg', '', true);
  var r = await camProbe();
  if (!r || !r.ok) return camShowProbeError((r && r.msg) || '拍照失敗');
  $('cam-shot').hidden = false;
  $('cam-shot-img').src = r.image_data_url;
  $('cam-shot-info').textContent = r.latency_ms + ' ms，' + Math.round(r.size_bytes / 102.4) / 10 + ' KB，' + r.resolved_url;
  if (CAM.kind === 'onvif') $('cam-found-url').value = r.resolved_url;
  if (!$('cam-name').value.trim()) {
    var d = camDoorFor(camChosenDoors()[0]);
    $('cam-name').value = d ? (d.door_name || d.name) + '鏡頭' : '鏡頭 ' + $('cam-host').value.trim();
  }
  setFeedback('cam-editor-msg', '拍照成功', true);
}

async function camSaveNvr() {
  var channels = Array.prototype.map.call(document.querySelectorAll('#cam-channel-grid input:checked'), function (b) { return Number(b.value); });
  if (!channels.length) return setFeedback('cam-editor-msg', '請至少勾選一個通道', false);
  var base = $('cam-name').value.trim() || 'ONVIF NVR';
  var items = [];
  for (var i = 0; i < channels.length; i++) {
    setFeedback('cam-editor-msg', '測試 CH' + channels[i] + '…', true);
    var r = await camProbe(channels[i]);
    if (!r || !r.ok) return setFeedback('cam-editor-msg', 'CH' + channels[i] + '：' + ((r && r.msg) || '拍照失敗'), false);
    var item = camForm(channels[i], r.resolved_url);
    item.name = base + ' CH' + channels[i];
    items.push(item);
  }
  var saved = await camPost('/api/cameras/batch-import', { items: items });
  if (!saved || !saved.ok) return setFeedback('cam-editor-msg', (saved && saved.msg) || '匯入失敗', false);
  $('cam-editor').close();
  setFeedback('cam-feedback', saved.msg, true);
  await camLoad();
}

async function camSave() {
  if (camIsNvr()) return camSaveNvr();
  var r = await camPost('/api/cameras/save', camForm());
  if (!r || !r.ok) return setFeedback('cam-editor-msg', (r && r.msg) || '儲存失敗', false);
  $('cam-editor').close();
  setFeedback('cam-feedback', r.msg, true);
  await camLoad();
}

// The scan.
function camScanRow(d, i) {
  var known = CAM.cameras.some(function (c) { return c.host === d.ip; });
  var name = d.model || 'ONVIF (' + d.ip + ')';
  var doors = '<option value="">暫不綁定門點</option>' + CAM.devices.map(function (x) {
    return '<option value="' + esc(x.key) + '"' + (CAM.devices.length === 1 ? ' selected' : '') + '>' + esc(camDoorLabel(x)) + '</option>';
  }).join('');
  return '<div class="cam-scan-row" data-row="' + i + '"><input type="checkbox"' + (known ? '' : ' checked') + '>' +
    '<input class="cam-scan-name" value="' + esc(name) + '"><span>' + esc(d.ip + ':' + d.port) + (known ? ' 已匯入' : '') + '</span>' +
    '<select>' + doors + '</select><button class="btn ghost small" type="button" data-scan-shot="' + i + '">測拍</button></div>';
}

async function camScan() {
  $('cam-scan-dialog').showModal();
  $('cam-scan-rows').innerHTML = '';
  setFeedback('cam-scan-msg', '', true);
  $('cam-scan-status').textContent = '正在掃描區網 ONVIF 設備（約 1.5 秒）…';
  var r = await camPost('/api/cameras/scan', {}).catch(function () { return null; });
  if (!r || !r.ok) {
    $('cam-scan-status').textContent = '掃描失敗，請重試。';
    return;
  }
  CAM.scan = r.devices.map(function (d) { return { device: d, url: '', ok: false }; });
  $('cam-scan-status').textContent = r.count
    ? '找到 ' + r.count + ' 台設備，請填寫共用帳號密碼後測拍。'
    : '找到 0 台設備。常見原因：攝影機在其他網段、主機有多張網卡、攝影機未開啟 ONVIF。';
  $('cam-scan-rows').innerHTML = r.devices.map(camScanRow).join('');
}

async function camScanShot(i) {
  var d = CAM.scan[i].device;
  var r = await camPost('/api/cameras/probe', { brand: 'onvif', host: d.ip, port: d.port, xaddr: d.xaddr, channel: 1,
    snapshot_url: '', username: $('cam-scan-user').value, password: $('cam-scan-pass').value, allow_insecure_tls: false });
  var row = document.querySelector('.cam-scan-row[data-row="' + i + '"]');
  CAM.scan[i].ok = !!(r && r.ok);
  CAM.scan[i].url = r && r.ok ? r.resolved_url : '';
  if (row) row.classList.toggle('bad', !CAM.scan[i].ok);
  return CAM.scan[i].ok;
}

async function camScanImport() {
  var rows = Array.prototype.filter.call(document.querySelectorAll('.cam-scan-row'), function (row) {
    return row.querySelector('input[type="checkbox"]').checked;
  }).map(function (row) { return Number(row.dataset.row); });
  var todo = rows.filter(function (i) { return !CAM.scan[i].ok; }), next = 0;
  async function worker() { while (next < todo.length) await camScanShot(todo[next++]); }
  await Promise.all([worker(), worker(), worker()]);
  var items = rows.filter(function (i) { return CAM.scan[i].ok; }).map(function (i) {
    var row = document.querySelector('.cam-scan-row[data-row="' + i + '"]');
    var d = CAM.scan[i].device, door = row.querySelector('select').value;
    return { name: row.querySelector('.cam-scan-name').value.trim(), brand: 'onvif', host: d.ip, port: d.port || 80, channel: 1,
      snapshot_url: CAM.scan[i].url, username: $('cam-scan-user').value, password: $('cam-scan-pass').value,
      allow_insecure_tls: false, mode: 'abnormal', delay_ms: 0, enabled: true, doors: door ? [door] : [] };
  });
  if (!items.length) return setFeedback('cam-scan-msg', '勾選的攝影機都測拍失敗，請確認帳密後重試', false);
  var r = await camPost('/api/cameras/batch-import', { items: items });
  setFeedback('cam-scan-msg', (r && r.msg) || '匯入失敗', !!(r && r.ok));
  await camLoad();
}

function camBind() {
  $('cam-add').addEventListener('click', function () { camOpenEditor(null); });
  $('cam-scan').addEventListener('click', camScan);
  $('cam-shoot-all').addEventListener('click', camShootAll);
  $('cam-storage-open').addEventListener('click', function () {
    var s = CAM.storage || {};
    $('cam-days').value = s.retention_days || 60;
    $('cam-max').value = s.max_mb || 2048;
    $('cam-prune').checked = true;
    setFeedback('cam-storage-msg', '', true);
    $('cam-storage-dialog').showModal();
  });
  $('cam-storage-close').addEventListener('click', function () { $('cam-storage-dialog').close(); });
  $('cam-storage-save').addEventListener('click', async function () {
    var r = await camPost('/api/cameras/storage/save', { retention_days: $('cam-days').value, max_mb: $('cam-max').value,
      prune_now: $('cam-prune').checked });
    setFeedback('cam-storage-msg', (r && r.msg) || '儲存失敗', !!(r && r.ok));
    if (r && r.ok) await camLoad();
  });
  $('cam-list').addEventListener('click', async function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    var card = b.closest('[data-cam]');
    var id = card ? Number(card.dataset.cam) : 0;
    var cam = CAM.cameras.filter(function (c) { return c.id === id; })[0];
    if (b.dataset.camShot) return camShoot(id);
    if (b.dataset.camEdit) return camOpenEditor(cam);
    if (b.dataset.camDoors) return camOpenEditor(cam, true);
    if (b.dataset.camMode) {
      var r = await camPost('/api/cameras/mode', { id: id, mode: b.dataset.camMode });
      setFeedback('cam-feedback', (r && r.msg) || '更新失敗', !!(r && r.ok));
      return camLoad();
    }
    if (b.dataset.camDelete) {
      if (!(await uiConfirm('刪除攝影機「' + cam.name + '」？先前拍下的照片仍保留在進出紀錄。'))) return;
      var d = await camPost('/api/cameras/delete', { id: id });
      setFeedback('cam-feedback', (d && d.msg) || '刪除失敗', !!(d && d.ok));
      delete CAM.shots[id];
      return camLoad();
    }
  });
  $('cam-kinds').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-kind]');
    if (!b || b.dataset.kind === CAM.kind) return;
    $('cam-url').value = '';
    $('cam-found-url').value = '';
    camSetKind(b.dataset.kind);
  });
  ['cam-host', 'cam-port', 'cam-channel'].forEach(function (id) {
    $(id).addEventListener('input', function () { $('cam-found-url').value = ''; });
  });
  Array.prototype.forEach.call(document.querySelectorAll('input[name="cam-entry"]'), function (r) {
    r.addEventListener('change', camEntryChanged);
  });
  $('cam-channels').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-ch]');
    if (!b) return;
    var n = Number(b.dataset.ch);
    Array.prototype.forEach.call(document.querySelectorAll('#cam-channel-grid input'), function (x) { x.checked = Number(x.value) <= n; });
  });
  $('cam-probe').addEventListener('click', camTestShot);
  $('cam-save').addEventListener('click', camSave);
  $('cam-cancel').addEventListener('click', function () { $('cam-editor').close(); });
  $('cam-scan-close').addEventListener('click', function () { $('cam-scan-dialog').close(); });
  $('cam-scan-import').addEventListener('click', camScanImport);
  $('cam-scan-rows').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-scan-shot]');
    if (b) camScanShot(Number(b.dataset.scanShot));
  });
}

async function loadCameras() {
  if (!CAM.bound) {
    camBind();
    CAM.bound = true;
  }
  await camLoad();
}

OPENERS['roveva/cameras'] = loadCameras;
