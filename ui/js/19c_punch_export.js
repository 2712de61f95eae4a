// The punch export page (log/export): the automatic export into a folder, the
// 701-style or CSV format shared by every export, and manual downloads.
var PEX = { loaded: false, settings: null, auto: null, factory: null, options: null, devices: [], source: 'default',
  savedDir: '', last: null, dirty: false, status: null, busy: false, quick: '' };

var PEX_TRIGGER = { realtime: '即時轉存', daily: '每日定時', interval: '固定間隔', manual: '手動寫入', save: '設定生效立即轉存',
  catchup: '開機自動補轉', retry: '手動補轉' };
var PEX_SOURCE = { saved: '使用已儲存的轉出格式。', default: '使用 701 出廠設定（這台電腦沒有 701Vuzodo 設定）。' };
var PEX_SEP_CHARS = [' ', ',', ';', '', '\t', '!', '#', '=', ':', '>', '<', '@', '*'];
var PEX_ENCODING_PILLS = { utf8: 'UTF-8', utf8_bom: 'UTF-8 BOM', ansi: 'Big5' };
var PEX_FILE_PILLS = { day: '每日一檔', month: '每月一檔', fixed: '固定檔名' };
var PEX_SAMPLE_VALS = { 2: '01', 3: '001', 4: '00123:45678', 5: 'A001', 7: '00001', 8: 'A123456789', 9: '小明', 10: '王小明',
  11: '文字1', 12: '文字2', 13: '文字3', 14: '文字4', 15: '文字5', 16: '2', 17: '研發部', 18: '一課', 19: '00', 20: '台北市',
  21: 'A', 23: '01', 24: 'ABC-1234', 25: '一般組', 26: '001', 27: '大門', 28: '36.5' };

function pexSkip() { return PEX.options ? PEX.options.skip_field : 6; }
function pexCleanOrder(order) { return (order || []).filter(function (f) { return f !== pexSkip(); }); }
function pexFormat() {
  var r = document.querySelector('input[name="pex-format"]:checked');
  return r ? r.value : 'software';
}
function pexDayMode() {
  var r = document.querySelector('input[name="pex-day-mode"]:checked');
  return r ? r.value : 'off';
}
function pexIsSystem() { return hasPermission('system'); }
function pexThousands(n) { return Number(n || 0).toLocaleString('en-US'); }
function pexClamp(text, fallback, lo, hi) {
  var n = parseInt(text, 10);
  if (!n) n = fallback;
  return Math.min(hi, Math.max(lo, n));
}

function pexMarkDirty() {
  PEX.dirty = true;
  $('pex-dirty').hidden = false;
}
function pexClearPreview() {
  PEX.last = null;
  $('pex-preview-box').hidden = true;
}
function pexChanged() {
  pexMarkDirty();
  pexClearPreview();
  pexDrawSummary();
  pexDrawSample();
  pexSyncLocks();
}

function pexFileMode() { return $('pex-file-mode').value; }

function pexReadForm() {
  var s = JSON.parse(JSON.stringify(PEX.settings));
  s.date_format = $('pex-date-format').selectedIndex;
  s.time_format = $('pex-time-format').selectedIndex;
  s.separator = $('pex-separator').selectedIndex;
  s.encoding = $('pex-encoding').value;
  s.month_file = pexFileMode() === 'month';
  s.fixed_file_name = pexFileMode() === 'fixed' ? ($('pex-fixed-name').value.trim() || 'PUNCH.TXT') : '';
  s.file_prefix = $('pex-prefix').value;
  s.include_mobile = $('pex-inc-mobile').checked;
  s.mobile_node = pexClamp($('pex-mobile-node').value, 900, 1, 9999);
  s.include_corrections = $('pex-inc-corr').checked;
  s.correction_node = pexClamp($('pex-corr-node').value, 901, 1, 9999);
  s.devices = Array.prototype.map.call(document.querySelectorAll('#pex-devices input:checked'), function (b) { return b.value; });
  s.order = pexCleanOrder(PEX.settings.order);
  return s;
}

function pexReadAuto() {
  var mode = pexDayMode();
  return {
    dir: pexIsSystem() ? $('pex-dir').value.trim() : PEX.savedDir,
    realtime: mode === 'realtime',
    daily: $('pex-daily').checked,
    daily_time: $('pex-daily-time').value || '00:10',
    interval: mode === 'interval',
    interval_minutes: pexClamp($('pex-interval').value, 10, 1, 1440),
  };
}

function pexFillSelect(id, items, selected) {
  $(id).innerHTML = items.map(function (t, i) {
    return '<option value="' + i + '"' + (i === selected ? ' selected' : '') + '>' + esc(t) + '</option>';
  }).join('');
}

function pexFillForm() {
  var s = PEX.settings, o = PEX.options;
  pexFillSelect('pex-date-format', o.date_formats, s.date_format);
  pexFillSelect('pex-time-format', o.time_formats, s.time_format);
  pexFillSelect('pex-separator', o.separators, s.separator);
  $('pex-encoding').value = s.encoding;
  $('pex-file-mode').value = (s.fixed_file_name || '').trim() ? 'fixed' : (s.month_file ? 'month' : 'day');
  $('pex-fixed-name').value = s.fixed_file_name || '';
  $('pex-prefix').value = s.file_prefix || '';
  $('pex-inc-mobile').checked = s.include_mobile !== false;
  $('pex-inc-corr').checked = s.include_corrections !== false;
  $('pex-mobile-node').value = s.mobile_node || 900;
  $('pex-corr-node').value = s.correction_node || 901;
  $('pex-source-note').textContent = PEX_SOURCE[PEX.source] || '';
  $('pex-source-note').classList.toggle('pex-dim', PEX.source !== 'saved');
  pexDrawFileMode();
  pexDrawColumns();
  pexDrawDevices();
}

function pexFillAuto(status) {
  var a = PEX.auto || {};
  $('pex-dir').value = PEX.source === 'saved' ? (a.dir || '') : '';
  var mode = a.realtime ? 'realtime' : (a.interval ? 'interval' : 'off');
  document.querySelector('input[name="pex-day-mode"][value="' + mode + '"]').checked = true;
  $('pex-daily').checked = !!a.daily;
  $('pex-daily-time').value = a.daily_time || '00:10';
  $('pex-interval').value = a.interval_minutes || 10;
  pexRenderAutoStatus(status);
  PEX.dirty = false;
  $('pex-dirty').hidden = true;
  pexSyncLocks();
}

function pexDrawFileMode() {
  $('pex-fixed-wrap').hidden = pexFileMode() !== 'fixed';
}

function pexDrawSummary() {
  var pills;
  if (pexFormat() === 'excel') {
    pills = ['CSV 固定格式', 'UTF-8 BOM', '單一檔案'];
  } else {
    var o = PEX.options;
    pills = [o.date_formats[$('pex-date-format').selectedIndex] || '', o.time_formats[$('pex-time-format').selectedIndex] || '',
      (o.separators[$('pex-separator').selectedIndex] || '').split(' ')[0], PEX_ENCODING_PILLS[$('pex-encoding').value] || '',
      PEX_FILE_PILLS[pexFileMode()] || '', pexCleanOrder(PEX.settings.order).length + ' 欄'];
  }
  $('pex-summary').innerHTML = pills.map(function (p) { return '<span class="pex-pill">' + esc(p) + '</span>'; }).join('');
}

function pexSampleDate() {
  var p = PEX.options.date_formats[$('pex-date-format').selectedIndex] || 'YYMMDD';
  return p.replace(/YYYY/g, '2026').replace(/YY/g, '26').replace(/MM/g, '11').replace(/DD/g, '24').replace(/HH/g, '08').replace(/mm/g, '30');
}
function pexSampleTime() {
  var p = PEX.options.time_formats[$('pex-time-format').selectedIndex] || 'HHMM';
  return p.replace(/HH/g, '08').replace(/MM/g, '30').replace(/SS/g, '15');
}

function pexDrawSample() {
  var order = pexCleanOrder(PEX.settings.order);
  if (pexFormat() !== 'software' || !order.length) {
    $('pex-sample').textContent = '';
    return;
  }
  var sep = PEX_SEP_CHARS[$('pex-separator').selectedIndex] || '';
  $('pex-sample').textContent = order.map(function (f) {
    if (f === 0 || f === 22) return pexSampleDate();
    if (f === 1) return pexSampleTime();
    return PEX_SAMPLE_VALS[f] || '';
  }).join(sep);
}

function pexMoveColumn(from, to) {
  var order = pexCleanOrder(PEX.settings.order);
  if (to < 0 || to >= order.length) return;
  var f = order.splice(from, 1)[0];
  order.splice(to, 0, f);
  PEX.settings.order = order;
  pexDrawColumns();
  pexChanged();
  var chip = document.querySelector('#pex-chips .pex-chip[data-index="' + to + '"]');
  if (chip) chip.focus();
}

function pexRemoveColumn(index) {
  var order = pexCleanOrder(PEX.settings.order);
  order.splice(index, 1);
  PEX.settings.order = order;
  pexDrawColumns();
  pexChanged();
}

function pexDrawColumns() {
  var order = pexCleanOrder(PEX.settings.order), labels = PEX.options.fields;
  var frozen = pexFormat() === 'excel';
  $('pex-count').textContent = ' ' + order.length + ' / 10';
  $('pex-chips').innerHTML = order.length ? order.map(function (f, i) {
    return '<span class="pex-chip" tabindex="0" draggable="' + !frozen + '" data-index="' + i + '"><b>' + (i + 1) + '</b> ' + esc(labels[f]) +
      ' <button type="button" class="btn ghost small" data-move="' + (i - 1) + '"' + (i === 0 || frozen ? ' disabled' : '') + ' aria-label="左移">←</button>' +
      '<button type="button" class="btn ghost small" data-move="' + (i + 1) + '"' + (i === order.length - 1 || frozen ? ' disabled' : '') + ' aria-label="右移">→</button>' +
      '<button type="button" class="btn ghost small" data-remove="1"' + (frozen ? ' disabled' : '') + ' aria-label="移除">×</button></span>';
  }).join('') : '<span class="mut">至少要勾一個欄位</span>';
  var full = order.length >= 10;
  $('pex-pool').innerHTML = labels.map(function (label, f) {
    if (f === pexSkip()) return '';
    var at = order.indexOf(f);
    return '<label class="pex-radio pex-pool-item"><input type="checkbox" value="' + f + '"' + (at >= 0 ? ' checked' : '') +
      ((full && at < 0) || frozen ? ' disabled' : '') + '> ' + esc(label) + (at >= 0 ? ' <span class="mut small">' + (at + 1) + '</span>' : '') + '</label>';
  }).join('');
  $('pex-pool-full').hidden = !full;
  $('pex-zone-tip').hidden = !(order.indexOf(21) >= 0 && pexFormat() === 'software');
  $('pex-clear-cols').disabled = frozen || !order.length;
  pexDrawSample();
}

function pexDrawDevices() {
  var chosen = PEX.settings.devices || [];
  var list = PEX.devices.filter(function (d) { return !d.retired_at || chosen.indexOf(d.key) >= 0; });
  $('pex-devices').innerHTML = list.length ? list.map(function (d) {
    return '<label class="pex-radio"><input type="checkbox" value="' + esc(d.key) + '"' + (chosen.indexOf(d.key) >= 0 ? ' checked' : '') + '> ' +
      esc((d.node === null || d.node === undefined ? '' : d.node) + '-' + (d.name || '未命名卡機')) + (d.retired_at ? ' <span class="mut small">已停用</span>' : '') + '</label>';
  }).join('') : '<span class="mut">尚未設定卡機，將匯出所有紀錄。</span>';
}

function pexRenderAutoStatus(s) {
  var box = $('pex-status');
  if (!s) {
    box.textContent = '讀取自動轉存狀態中…';
    return;
  }
  PEX.status = s;
  var a = PEX.auto || {};
  var dir = s.dir !== undefined ? s.dir : PEX.savedDir;
  var realtime = s.realtime !== undefined ? s.realtime : a.realtime;
  var daily = s.daily !== undefined ? s.daily : a.daily;
  var interval = s.interval !== undefined ? s.interval : a.interval;
  var minutes = s.interval_minutes !== undefined ? s.interval_minutes : a.interval_minutes;
  var dailyTime = s.daily_time !== undefined ? s.daily_time : a.daily_time;
  var active = s.enabled !== undefined ? s.enabled : !!((dir || '').trim() && (realtime || daily || interval));
  var failed = active && s.status === 'failed';
  var badge = failed ? ['bad', '自動轉存失敗'] : active ? ['ok', '自動轉存運作中'] : (dir || '').trim() ? ['warn', '僅手動寫入（未開排程）'] : ['idle', '尚未啟用自動轉存'];
  var html = '<div class="pex-badge"><span class="pex-lamp ' + badge[0] + '"></span><b>' + esc(badge[1]) + '</b>' +
    ((dir || '').trim() ? ' <code>' + esc(dir) + '</code>' : '') + '</div>';
  var parts = [];
  if (realtime || interval || daily) {
    var sched = [];
    if (realtime) sched.push('即時轉存');
    if (interval) sched.push('每 ' + minutes + ' 分鐘');
    if (daily) sched.push('每日 ' + dailyTime + ' 補轉');
    parts.push('排程：' + sched.join(' ＋ ') + ' · ');
  }
  if (s.last_run_at) {
    var files = s.last_files || [];
    var fileText = files.length ? files.slice(0, 5).join('、') + (files.length > 5 ? ' 等 ' + files.length + ' 檔' : '') : '無新檔案';
    var trig = s.last_trigger ? (PEX_TRIGGER[s.last_trigger] || s.last_trigger) : '—';
    parts.push('最後執行：' + s.last_run_at + '（' + trig + '） · 寫入 ' + pexThousands(s.last_rows) + ' 列（' + fileText + '）');
  } else {
    parts.push('尚未執行過自動或資料夾寫入。');
  }
  html += '<div class="mut small">' + esc(parts.join('')) + '</div>';
  if (failed && s.detail) {
    html += '<div class="bad-text small">' + esc('失敗原因：' + s.detail +
      ((s.pending_days || []).length ? ' · 待補轉日期：' + s.pending_days.join('、') : '')) + '</div>';
  }
  if (failed) html += '<button class="btn small" type="button" id="pex-retry">立即補轉</button>';
  box.innerHTML = html;
}

async function pexRefreshStatus() {
  var s;
  try {
    s = await getJson('/api/punch-export/status');
  } catch (e) {
    return;
  }
  if (!s || !s.ok) return;
  if (PEX.source === 'saved' || s.enabled || (s.dir || '').trim()) {
    PEX.savedDir = (s.dir || '').trim();
    if (PEX.source === 'saved') {
      PEX.auto = { dir: s.dir, realtime: s.realtime, daily: s.daily, daily_time: s.daily_time, interval: s.interval,
        interval_minutes: s.interval_minutes };
    }
  }
  pexRenderAutoStatus(s);
  pexSyncLocks();
}

function pexRangeError() {
  var from = $('pex-from').value, to = $('pex-to').value;
  if (!from || !to) return '請選擇起迄日期';
  if (to < from) return '「到」不能早於「從」';
  return '';
}

function pexDrawRange() {
  var err = pexRangeError();
  if (err) {
    $('pex-range-note').textContent = err;
    return;
  }
  var days = Math.round((Date.parse($('pex-to').value) - Date.parse($('pex-from').value)) / 86400000) + 1;
  $('pex-range-note').textContent = days > 365 ? '共 ' + pexThousands(days) + ' 天（約 ' + (days / 365.25).toFixed(1) + ' 年）' : '共 ' + days + ' 天';
}

function pexSetQuick(kind) {
  var p = twParts(), today = twToday(), from = today, to = today;
  if (kind === 'month') from = p.year + '-' + twPad(p.month + 1) + '-01';
  if (kind === 'year') from = p.year + '-01-01';
  if (kind === 'last') {
    var y = p.month === 0 ? p.year - 1 : p.year, m = p.month === 0 ? 12 : p.month;
    from = y + '-' + twPad(m) + '-01';
    to = y + '-' + twPad(m) + '-' + twPad(new Date(Date.UTC(y, m, 0)).getUTCDate());
  }
  $('pex-from').value = from;
  $('pex-to').value = to;
  PEX.quick = kind;
  pexMarkQuick();
  pexClearPreview();
  pexDrawRange();
  pexSyncLocks();
}

function pexMarkQuick() {
  Array.prototype.forEach.call(document.querySelectorAll('#pex-quick [data-range]'), function (b) {
    b.classList.toggle('active', b.dataset.range === PEX.quick);
  });
}

function pexSyncLocks() {
  var lock = punchExportLockReason();
  var rangeBad = !!pexRangeError();
  lockCtl('pex-preview', lock);
  if (!lock) $('pex-preview').disabled = rangeBad || PEX.busy;
  lockCtl('pex-write-dir', lock);
  if (!lock) $('pex-write-dir').disabled = rangeBad || !PEX.savedDir || PEX.busy;
  $('pex-write-note').textContent = !lock && !PEX.savedDir ? '尚未設定並儲存轉存資料夾，請先在上方選擇資料夾並按「儲存設定」。' : '';
  var system = pexIsSystem(), remote = !!(AUTH && AUTH.remote);
  $('pex-dir').disabled = !!lock || !system;
  $('pex-dir-test').disabled = !!lock || !system;
  $('pex-dir-pick').disabled = !!lock || !system || remote;
  $('pex-dir-note').textContent = !system ? '變更或瀏覽轉存路徑需要系統管理員權限' : (remote ? '瀏覽主機資料夾只能在內網操作' : '');
  var modesLocked = !!lock || (!system && !PEX.savedDir);
  Array.prototype.forEach.call(document.querySelectorAll('input[name="pex-day-mode"]'), function (r) { r.disabled = modesLocked; });
  $('pex-daily').disabled = modesLocked;
  $('pex-mode-note').textContent = !lock && !system && !PEX.savedDir ? '請先由系統管理員設定轉存路徑後，才能啟用背景自動轉存' : '';
  $('pex-interval').disabled = modesLocked || pexDayMode() !== 'interval';
  $('pex-daily-time').disabled = modesLocked || !$('pex-daily').checked;
  $('pex-save').disabled = !!lock || PEX.busy;
  $('pex-fixed-tip').hidden = !(pexFormat() === 'software' && pexFileMode() === 'fixed' && (pexDayMode() !== 'off' || $('pex-daily').checked));

  var excel = pexFormat() === 'excel';
  ['pex-date-format', 'pex-time-format', 'pex-encoding', 'pex-separator', 'pex-file-mode', 'pex-fixed-name', 'pex-prefix', 'pex-factory']
    .forEach(function (id) { $(id).disabled = excel; });
  $('pex-format-note').textContent = excel ? '「Excel 好讀」的日期、時間、編碼、分檔與欄位格式是固定的；資料來源與指定卡機仍可調整。' : '';
  var att = moduleOn('attendance');
  ['pex-inc-mobile', 'pex-inc-corr', 'pex-mobile-node', 'pex-corr-node'].forEach(function (id) { $(id).disabled = !att; });
  $('pex-att-note').hidden = att;
  $('pex-mobile-node-wrap').classList.toggle('pex-dim', !att || !$('pex-inc-mobile').checked);
  $('pex-corr-node-wrap').classList.toggle('pex-dim', !att || !$('pex-inc-corr').checked);
}

async function testAutoExportPath(silent) {
  var dir = $('pex-dir').value.trim();
  var out = $('pex-dir-result');
  if (!dir) {
    setFeedback(out, '請先選擇或填寫轉存資料夾路徑', false);
    return;
  }
  setFeedback(out, '正在測試寫入權限…', true);
  try {
    var r = await pexPost('/api/punch-export/test-path', { dir: dir });
    var msg = r.msg || (r.ok ? '可寫入' : '測試失敗');
    setFeedback(out, (r.ok ? '✓ ' : '✕ ') + msg + (r.ok && PEX.dirty ? '（請按下方「儲存設定」生效）' : ''), !!r.ok);
    if (!silent) toast(r.msg || (r.ok ? '測試成功' : '測試失敗'), !!r.ok);
  } catch (e) {
    setFeedback(out, '✕ ' + e.message, false);
  }
}

async function saveAutoExportSettings() {
  var software = pexReadForm(), auto = pexReadAuto();
  if (pexFormat() === 'software' && !software.order.length) {
    setFeedback('pex-save-result', '至少要勾一個輸出欄位（請展開「進階格式」）', false);
    return;
  }
  if ((auto.realtime || auto.daily || auto.interval) && !auto.dir) {
    setFeedback('pex-save-result', '啟用自動轉存前，請先選擇或填寫轉存資料夾路徑', false);
    return;
  }
  setFeedback('pex-save-result', '儲存中…', true);
  PEX.busy = true;
  pexSyncLocks();
  try {
    var r = await pexPost('/api/punch-export/settings', { format: pexFormat(), software: software, auto: auto });
    if (!r.ok) throw new Error(r.msg || '無法儲存設定');
    PEX.source = 'saved';
    PEX.auto = r.settings.auto;
    PEX.savedDir = (PEX.auto.dir || '').trim();
    PEX.settings = r.settings.software;
    $('pex-source-note').textContent = PEX_SOURCE.saved;
    $('pex-source-note').classList.remove('pex-dim');
    PEX.busy = false;
    pexFillAuto(r.auto_status);
    var running = PEX.savedDir && (PEX.auto.realtime || PEX.auto.daily || PEX.auto.interval);
    setFeedback('pex-save-result', running ? '設定已儲存，背景正在立即補轉昨日與今日檔案…' : '設定已儲存', true);
    if (running) setTimeout(pexRefreshStatus, 2200);
    toast('設定已儲存', true);
  } catch (e) {
    setFeedback('pex-save-result', e.message, false);
  } finally {
    PEX.busy = false;
    pexSyncLocks();
  }
}

function pexRequest() {
  return { from: $('pex-from').value, to: $('pex-to').value, format: pexFormat(), settings: pexReadForm() };
}

function pexManualCheck() {
  var err = pexRangeError();
  if (!err && pexFormat() === 'software' && !pexCleanOrder(PEX.settings.order).length) err = '至少要勾一個欄位（在上方「進階格式」裡）';
  if (err) setFeedback('pex-run-result', err, false);
  return !err;
}

async function runPunchExport() {
  if (!pexManualCheck()) return;
  var req = pexRequest();
  setFeedback('pex-run-result', '產生預覽中…', true);
  PEX.busy = true;
  pexSyncLocks();
  try {
    var r = await pexPost('/api/punch-export/preview', req);
    if (!r.ok) throw new Error(r.msg || '無法產生預覽');
    PEX.last = req;
    var files = (r.files || []).length;
    $('pex-preview-summary').textContent = r.rows
      ? req.from + ' ～ ' + req.to + '，共 ' + pexThousands(r.rows) + ' 列、' + files + ' 個檔' + (files > 1 ? '（下載時包成一個 zip）' : '') + '。'
      : req.from + ' ～ ' + req.to + ' 沒有刷卡紀錄。';
    var warn = [];
    if (r.people_without_emp_id > 0) warn.push('有 ' + r.people_without_emp_id + ' 人沒有員工編號，考勤軟體可能對不到人；請到人員頁補上員工編號。');
    if (r.replaced_chars > 0) warn.push('Big5 編不出 ' + r.replaced_chars + ' 個字，已改成「?」；要保留原字請在進階改用 UTF-8。');
    $('pex-preview-warn').textContent = warn.join(' ');
    $('pex-preview-lines').textContent = (r.lines || []).length ? r.lines.map(function (l) { return l.line; }).join('\n') : '（沒有資料）';
    $('pex-preview-box').hidden = false;
    lockCtl('pex-download', r.rows ? '' : '這段期間沒有可匯出的刷卡紀錄');
    setFeedback('pex-run-result', '', true);
  } catch (e) {
    setFeedback('pex-run-result', e.message, false);
  } finally {
    PEX.busy = false;
    pexSyncLocks();
  }
}

async function downloadPunchExport() {
  if (!PEX.last) return;
  try {
    var r = await pexPost('/api/punch-export/download', PEX.last);
    if (!r.ok) throw new Error(r.msg || '無法匯出');
    downloadB64(r.name, r.b64, r.mime);
    toast('已匯出 ' + r.count + ' 列（' + r.name + '）', true);
  } catch (e) {
    toast('匯出失敗：' + e.message, false);
  }
}

async function writeDirPunchExport() {
  if (!pexManualCheck()) return;
  setFeedback('pex-run-result', '寫入資料夾中…', true);
  PEX.busy = true;
  pexSyncLocks();
  try {
    var r = await pexPost('/api/punch-export/write-dir', pexRequest());
    if (!r.ok) throw new Error(r.msg || '寫入失敗');
    setFeedback('pex-run-result', r.msg || '已寫入指定資料夾', true);
    toast(r.msg || '已寫入指定資料夾', true);
    pexRenderAutoStatus(r.auto_status);
  } catch (e) {
    setFeedback('pex-run-result', e.message, false);
    pexRefreshStatus();
  } finally {
    PEX.busy = false;
    pexSyncLocks();
  }
}

async function retryAutoExportNow(button) {
  button.textContent = '補轉中…';
  button.disabled = true;
  try {
    var r = await pexPost('/api/punch-export/retry', {});
    if (!r.ok) throw new Error(r.msg || '補轉失敗');
    pexRenderAutoStatus(r.auto_status);
    toast(r.msg || '已完成補轉', true);
  } catch (e) {
    toast('補轉失敗：' + e.message, false);
    pexRefreshStatus();
  }
}

function pexRestoreFactory() {
  var keep = PEX.settings;
  var s = JSON.parse(JSON.stringify(PEX.factory));
  ['include_mobile', 'include_corrections', 'mobile_node', 'correction_node', 'devices'].forEach(function (k) { s[k] = keep[k]; });
  PEX.settings = s;
  pexFillForm();
  pexChanged();
  toast('已還原成 701 出廠值，按「儲存設定」後套用', true);
}

function pexDropIndex(event) {
  var chips = Array.prototype.slice.call(document.querySelectorAll('#pex-chips .pex-chip'));
  var over = event.target.closest ? event.target.closest('.pex-chip') : null;
  if (over) {
    var r = over.getBoundingClientRect(), i = Number(over.dataset.index);
    return event.clientX < r.left + r.width / 2 ? i : i + 1;
  }
  if (!chips.length) return 0;
  var first = chips[0].getBoundingClientRect();
  if (event.clientY < first.top || (event.clientY <= first.bottom && event.clientX < first.left)) return 0;
  return chips.length;
}

function pexBind() {
  var view = document.querySelector('section[data-view="log/export"]');
  view.addEventListener('change', function (e) {
    var t = e.target;
    if (t.name === 'pex-format') {
      pexDrawColumns();
      pexChanged();
    } else if (t.name === 'pex-day-mode' || t.id === 'pex-daily' || t.id === 'pex-daily-time' || t.id === 'pex-interval') {
      pexMarkDirty();
      pexSyncLocks();
    } else if (t.closest('#pex-pool')) {
      var f = Number(t.value), order = pexCleanOrder(PEX.settings.order);
      if (t.checked && order.indexOf(f) < 0 && order.length < 10) order.push(f);
      if (!t.checked) order = order.filter(function (x) { return x !== f; });
      PEX.settings.order = order;
      pexDrawColumns();
      pexChanged();
    } else if (t.id === 'pex-file-mode') {
      if (pexFileMode() === 'fixed' && !$('pex-fixed-name').value.trim()) $('pex-fixed-name').value = 'PUNCH.TXT';
      pexDrawFileMode();
      pexChanged();
    } else if (t.id === 'pex-from' || t.id === 'pex-to') {
      PEX.quick = '';
      pexMarkQuick();
      pexClearPreview();
      pexDrawRange();
      pexSyncLocks();
    } else if (t.closest('#pex-advanced') || t.closest('#pex-devices')) {
      pexChanged();
    }
  });
  $('pex-dir').addEventListener('input', function () {
    pexMarkDirty();
    setFeedback('pex-dir-result', '', true);
  });
  $('pex-fixed-name').addEventListener('input', pexChanged);
  $('pex-prefix').addEventListener('input', pexChanged);
  $('pex-dir-test').addEventListener('click', function () { testAutoExportPath(false); });
  $('pex-dir-pick').addEventListener('click', function () {
    openHostDirPicker({ title: '選擇刷卡自動轉存資料夾', initialPath: $('pex-dir').value.trim(), shortcuts: [],
      onSelect: function (path) {
        $('pex-dir').value = path;
        pexMarkDirty();
        testAutoExportPath(true);
      } });
  });
  $('pex-status-refresh').addEventListener('click', pexRefreshStatus);
  $('pex-status').addEventListener('click', function (e) { if (e.target.id === 'pex-retry') retryAutoExportNow(e.target); });
  $('pex-save').addEventListener('click', saveAutoExportSettings);
  $('pex-preview').addEventListener('click', runPunchExport);
  $('pex-download').addEventListener('click', downloadPunchExport);
  $('pex-write-dir').addEventListener('click', writeDirPunchExport);
  $('pex-preview-close').addEventListener('click', pexClearPreview);
  $('pex-factory').addEventListener('click', pexRestoreFactory);
  $('pex-clear-cols').addEventListener('click', function () {
    PEX.settings.order = [];
    pexDrawColumns();
    pexChanged();
  });
  $('pex-quick').addEventListener('click', function (e) { if (e.target.dataset.range) pexSetQuick(e.target.dataset.range); });
  var chips = $('pex-chips'), dragged = -1;
  chips.addEventListener('click', function (e) {
    var chip = e.target.closest('.pex-chip');
    if (!chip || e.target.disabled) return;
    if (e.target.dataset.move !== undefined) pexMoveColumn(Number(chip.dataset.index), Number(e.target.dataset.move));
    if (e.target.dataset.remove) pexRemoveColumn(Number(chip.dataset.index));
  });
  chips.addEventListener('keydown', function (e) {
    var chip = e.target.classList && e.target.classList.contains('pex-chip') ? e.target : null;
    if (!chip || pexFormat() === 'excel') return;
    var i = Number(chip.dataset.index);
    if (e.key === 'ArrowLeft') pexMoveColumn(i, i - 1);
    else if (e.key === 'ArrowRight') pexMoveColumn(i, i + 1);
    else if (e.key === 'Delete' || e.key === 'Backspace') pexRemoveColumn(i);
    else return;
    e.preventDefault();
  });
  chips.addEventListener('dragstart', function (e) {
    var chip = e.target.closest && e.target.closest('.pex-chip');
    dragged = chip ? Number(chip.dataset.index) : -1;
  });
  chips.addEventListener('dragover', function (e) { if (dragged >= 0) e.preventDefault(); });
  chips.addEventListener('drop', function (e) {
    if (dragged < 0) return;
    e.preventDefault();
    var at = pexDropIndex(e);
    var order = pexCleanOrder(PEX.settings.order), f = order.splice(dragged, 1)[0];
    order.splice(dragged < at ? at - 1 : at, 0, f);
    PEX.settings.order = order;
    dragged = -1;
    pexDrawColumns();
    pexChanged();
  });
}

async function loadPunchExport() {
  lockCtl('pex-preview', punchExportLockReason());
  if (!$('pex-from').value || !$('pex-to').value) pexSetQuick('month');
  if (PEX.loaded) {
    pexDrawRange();
    pexRefreshStatus();
    return;
  }
  $('pex-source-note').textContent = '讀取設定中…';
  try {
    var r = await getJson('/api/punch-export/settings');
    if (!r || !r.ok) throw new Error((r && r.msg) || '無法讀取匯出設定');
    if (!PEX.bound) {
      pexBind();
      PEX.bound = true;
    }
    PEX.settings = r.settings.software;
    PEX.settings.order = pexCleanOrder(PEX.settings.order);
    PEX.auto = r.settings.auto;
    PEX.factory = r.factory;
    PEX.options = r.options;
    PEX.devices = r.options.devices || [];
    PEX.source = r.source;
    PEX.savedDir = r.source === 'saved' ? (r.settings.auto.dir || '').trim() : '';
    document.querySelector('input[name="pex-format"][value="' + r.settings.format + '"]').checked = true;
    pexFillForm();
    pexFillAuto(r.auto_status);
    pexDrawSummary();
    pexDrawRange();
    PEX.loaded = true;
    pexSyncLocks();
  } catch (e) {
    $('pex-source-note').textContent = '';
    lockCtl('pex-preview', '讀不到匯出設定：' + e.message);
  }
}

OPENERS['log/export'] = loadPunchExport;
