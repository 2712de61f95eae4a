// The sync screen (roveva/sync): tick controllers, write the access data to them
// and follow each controller's outcome of the job. AP is shared so other
// screens can prepare a preset before opening the page.
var AP = window.AP || { devices: [], job: null, run: null, ran: false, err: '', shownJob: null, order: [], open: {},
  timer: null, busy: false, preset: null, purgePreset: null, rangeKey: '', area: '' };
window.AP = AP;

var AP_KINDS = { timezones: '時段', holidays: '假日', lift: '樓層' };

function apLabel(d) {
  var dir = d.direction === 'in' ? '進' : d.direction === 'out' ? '出' : '';
  return (d.door_name || d.name || d.key) + dir;
}
function apAddressParts(d) {
  var i = d.address.lastIndexOf(':');
  return i < 0 ? [d.address, ''] : [d.address.slice(0, i), d.address.slice(i + 1)];
}
function apCompareAddress(a, b) {
  return a.localeCompare(b, 'en', { numeric: true });
}
function apSort(devices) {
  return devices.slice().sort(function (a, b) { return (a.node - b.node) || apCompareAddress(a.address, b.address); });
}
function apShown() {
  return AP.devices.filter(function (d) { return !AP.area || d.area === AP.area; });
}
function apRunOf(key) {
  if (!AP.run || !AP.run.devices) return null;
  return AP.run.devices.filter(function (r) { return r.device === key; })[0] || null;
}
function apRunning() {
  return !!(AP.run && AP.run.devices && AP.run.devices.some(function (r) { return r.running > 0; }));
}

// The run state of one controller, or null when the run says nothing for it.
function apRunState(r) {
  if (!r) return null;
  if (r.status === 'offline') return { text: '離線，已略過；恢復連線後再同步' };
  if (r.running > 0) return { text: (r.total - r.running) + '／' + r.total + ' 筆', progress: (r.total - r.running) / r.total, running: true };
  if (r.offline > 0) return { text: '途中離線，' + r.offline + ' 筆還沒寫入；恢復連線後再同步' };
  var bad = r.review + r.failed + r.paused + r.skipped;
  if (bad > 0) return { text: bad + ' 筆沒寫成功（完成 ' + r.verified + '/' + r.total + '）', problem: true };
  if (r.resolved > 0) return { text: '已由後續同步解除 ' + r.resolved + ' 筆問題' };
  if (r.total === 0) return { text: r.msg ? '本次無變更（' + r.msg + '）' : '本次無變更', done: true };
  if (r.verified - r.unchanged === 0) return { text: '本次無變更', done: true };
  return { text: '已完成 ' + r.verified + '/' + r.total, done: true };
}

function apWaitingTags(d) {
  var tags = [];
  var persons = (d.pending || 0) + (d.failed || 0);
  if (persons) tags.push('人員 ' + persons + ' 位');
  if (d.removals) tags.push('移除 ' + d.removals + ' 位');
  (d.config_pending || []).forEach(function (k) { if (AP_KINDS[k]) tags.push(AP_KINDS[k]); });
  return tags;
}

function apStatusCell(d) {
  var r = apRunOf(d.key), st = apRunState(r);
  if (st && st.running)
    return esc(st.text) + '<div class="ap-progress"><span style="width:' + Math.round(st.progress * 100) + '%"></span></div>' +
      (r.now ? '<div class="mut small">' + esc(r.now) + '</div>' : '');
  if (st && st.problem) {
    var html = '<span class="ap-problem">' + esc(st.text) + '</span> <button class="btn ghost small" type="button" data-why="' +
      esc(d.key) + '">查看原因</button>';
    if (d.review > 0 && AP.job) html += ' <button class="btn ghost small" type="button" data-recheck="' + esc(d.key) + '">再確認一次</button>';
    if (AP.open[d.key]) html += (r.problems || []).map(function (p) {
      var who = p.name ? p.name + ' #' + p.user_no : '#' + p.user_no;
      return '<div class="small ap-problem">' + esc(who + ' — ' + p.msg) + '</div>';
    }).join('');
    return html;
  }
  var waiting = (d.pending || 0) + (d.failed || 0);
  if (d.link === 'offline') return esc(waiting ? '待同步 ' + waiting + ' 位，恢復連線後再同步' : '離線，恢復連線後再同步');
  if (d.no_group && (!st || st.done))
    return '<b>未加入門組</b> <span class="mut small">所有人刷卡都會被拒絕</span> <button class="btn ghost small" type="button" data-groups>到門組加入</button>';
  var tags = apWaitingTags(d);
  if (tags.length)
    return tags.map(function (t) { return '<span class="ap-tag">' + esc(t) + '</span>'; }).join('') +
      (d.apply_target ? '' : '<span class="mut small">沒打勾，不會同步</span>');
  if (st && r.resolved > 0) return esc(st.text);
  if (st && AP.ran) return esc('已完成 ' + r.total + ' 筆') + (r.last && r.last.indexOf('已清除卡機上') === 0 ? '<div class="mut small">' + esc(r.last) + '</div>' : '');
  return '已同步';
}

function apDrawTable() {
  var rows = apShown();
  var hasArea = AP.devices.some(function (d) { return d.area; });
  var ticked = rows.filter(function (d) { return d.apply_target; }).length;
  $('ap-thead').innerHTML = '<tr><th><input type="checkbox" id="ap-all-box"' + (rows.length && ticked === rows.length ? ' checked' : '') + '></th>' +
    '<th>站號</th><th>門</th>' + (hasArea ? '<th>區域</th>' : '') + '<th>IP</th><th>Port</th><th>型號</th><th>連線</th><th>狀態</th></tr>';
  var box = $('ap-all-box');
  box.indeterminate = ticked > 0 && ticked < rows.length;
  if (!rows.length) {
    $('ap-rows').innerHTML = '<tr><td colspan="9" class="mut">' + (AP.devices.length ? '這個區域沒有卡機。' : '尚未設定卡機。') + '</td></tr>';
    return;
  }
  $('ap-rows').innerHTML = rows.map(function (d) {
    var ip = apAddressParts(d);
    var model = d.model === 'H' && d.power_saver ? '節電器' : (d.model || '—');
    var link = d.link === 'online' ? '在線' : d.link === 'offline' ? '離線' : '尚未連線';
    return '<tr data-key="' + esc(d.key) + '"><td><input type="checkbox" data-tick="' + esc(d.key) + '"' + (d.apply_target ? ' checked' : '') + '></td>' +
      '<td>' + d.node + '</td><td>' + esc(apLabel(d)) + '</td>' + (hasArea ? '<td>' + esc(d.area || '') + '</td>' : '') +
      '<td>' + esc(ip[0]) + '</td><td>' + esc(ip[1]) + '</td><td>' + esc(model) + '</td><td>' + link + '</td><td>' + apStatusCell(d) + '</td></tr>';
  }).join('');
}

function apDrawSummary() {
  var head = '', sub = '', hot = false, red = false;
  var ticked = AP.devices.filter(function (d) { return d.apply_target; });
  var run = AP.run && AP.run.devices ? AP.run.devices : [];
  if (apRunning()) {
    var done = run.filter(function (r) { return r.running === 0; }).length;
    head = '同步中… 已完成 ' + done + '／' + run.length + ' 台';
    sub = '逐一讀卡機比對，不同的才寫入，寫入後再讀回核對。';
  } else if (AP.ran && run.some(function (r) { var s = apRunState(r); return s && s.problem; })) {
    var bad = run.filter(function (r) { var s = apRunState(r); return s && s.problem; });
    var n = bad.reduce(function (t, r) { return t + r.review + r.failed + r.paused + r.skipped; }, 0);
    head = (run.length - bad.length) + ' 台完成，' + bad.length + ' 台有 ' + n + ' 筆沒寫成功';
    red = true;
    var off = run.filter(function (r) { return r.status === 'offline'; }).map(function (r) { return apLabel({ door_name: r.door_name, name: r.name, key: r.device, direction: r.direction }); });
    if (off.length) sub = off.join('、') + '離線，已略過；恢復連線後再同步。';
  } else {
    var reach = ticked.filter(function (d) { return d.link !== 'offline'; });
    var waiting = reach.filter(function (d) { return apWaitingTags(d).length; });
    var offTicked = ticked.length - reach.length;
    if (waiting.length) {
      hot = true;
      head = waiting.length + ' 台卡機有變更還沒寫入';
      var persons = 0, removals = 0, kinds = { timezones: 0, holidays: 0, lift: 0 };
      waiting.forEach(function (d) {
        persons += (d.pending || 0) + (d.failed || 0);
        removals += d.removals || 0;
        (d.config_pending || []).forEach(function (k) { if (k in kinds) kinds[k]++; });
      });
      var parts = [];
      if (persons) parts.push('人員 ' + persons + ' 位');
      if (removals) parts.push('移除 ' + removals + ' 位');
      if (kinds.timezones) parts.push('時段 ' + kinds.timezones + ' 台');
      if (kinds.holidays) parts.push('假日 ' + kinds.holidays + ' 台');
      if (kinds.lift) parts.push('樓層 ' + kinds.lift + ' 台');
      var others = [];
      if (offTicked) others.push(offTicked + ' 台離線');
      var unticked = AP.devices.filter(function (d) { return !d.apply_target && apWaitingTags(d).length; }).length;
      if (unticked) others.push(unticked + ' 台沒打勾');
      sub = parts.join('、') + (others.length ? '；另有 ' + others.join('、') + '，這次不會寫入' : '');
    } else {
      head = ticked.length && !reach.length ? '勾選的 ' + ticked.length + ' 台卡機都離線'
        : offTicked ? '在線的卡機上次核對都相符' : '所有卡機上次核對都相符';
      sub = (offTicked ? offTicked + ' 台離線，恢復連線後再同步 · ' : '') + '已選 ' + ticked.length + ' 台／共 ' + AP.devices.length + ' 台' +
        (AP.run && AP.run.created_at ? ' · 最近一次同步：' + localTimestamp(AP.run.created_at) : '');
    }
  }
  $('ap-head').textContent = head;
  $('ap-head').classList.toggle('ap-problem', red);
  $('ap-sub').textContent = sub;
  $('ap-err').textContent = AP.err;
  var running = apRunning();
  $('ap-main').textContent = running ? '同步中…' : '全部自動同步';
  $('ap-main').classList.toggle('ap-main-hot', hot && !running);
  Array.prototype.forEach.call(document.querySelectorAll('#ap-bar button[data-item]'), function (b) { b.disabled = running || AP.busy; });
  $('ap-stop').hidden = !running;
  $('ap-lift').hidden = !AP.devices.some(function (d) { return d.is_lift; });
}

function apDrawAreas() {
  var areas = AP.devices.map(function (d) { return d.area; }).filter(Boolean).filter(function (a, i, all) { return all.indexOf(a) === i; }).sort();
  var sel = $('ap-area');
  sel.hidden = areas.length < 2;
  sel.innerHTML = '<option value="">全部區域</option>' + areas.map(function (a) {
    return '<option' + (a === AP.area ? ' selected' : '') + '>' + esc(a) + '</option>';
  }).join('');
}

function apDraw() {
  apDrawAreas();
  apDrawTable();
  apDrawSummary();
  apDrawRangeText();
  apDrawPreset();
}

// The user range.
function apRange() {
  var from = $('ap-from').value.trim(), to = $('ap-to').value.trim(), purge = $('ap-purge').checked;
  if ((from && !/^\d+$/.test(from)) || (to && !/^\d+$/.test(to))) return { error: '用戶範圍請填數字。' };
  if (from && to && Number(from) > Number(to)) return { error: '用戶範圍「從」不能大於「到」。' };
  if (purge && (!from || !to)) return { error: '要刪除軟體沒有的用戶，用戶範圍「從」和「到」都要填。' };
  return { from: from, to: to, purge: purge };
}
function apDrawRangeText() {
  var r = apRange();
  $('ap-range-text').textContent = r.error || (!r.from && !r.to ? '' :
    '用戶範圍 ' + (r.from || '最小') + '～' + (r.to || '最大') + (r.purge ? '，刪除軟體沒有的用戶' : ''));
}
function apSaveRange() {
  var r = apRange();
  if (!r.error && r.from && r.to) localStorage.setItem(AP.rangeKey, r.from + ':' + r.to);
}
function apRestoreRange() {
  AP.rangeKey = 'veko.applyRange.' + ((AUTH && AUTH.id) || '');
  var saved = (localStorage.getItem(AP.rangeKey) || '').split(':');
  if (saved.length === 2 && /^\d+$/.test(saved[0]) && /^\d+$/.test(saved[1]) && Number(saved[0]) <= Number(saved[1]) &&
      Number(saved[1]) <= 4294967295) {
    $('ap-from').value = saved[0];
    $('ap-to').value = saved[1];
  }
}

function apDrawPreset() {
  var box = $('ap-preset');
  if (AP.preset) {
    var who = AP.preset.name || '#' + AP.preset.user_no;
    box.innerHTML = esc('從進出紀錄：' + who + ' 的卡片還沒寫到「' + (AP.preset.door || '這台卡機') + '」。') +
      ' <button class="btn small" type="button" id="ap-preset-go">只同步這位到這台卡機</button>' +
      ' <button class="btn ghost small" type="button" id="ap-preset-close">關閉</button>';
    box.hidden = false;
  } else if (AP.purgePreset) {
    box.textContent = '卡機上的位置 ' + AP.purgePreset.no + ' 只有卡機有：勾選「' + (AP.purgePreset.door || '這台卡機') +
      '」後按「卡片」，會刪除這一位並讀回核對。';
    box.hidden = false;
  } else {
    box.hidden = true;
  }
}

// Requests.
async function apLoadStatus() {
  var r = await getJson('/api/apply/status');
  if (!r || !r.ok) throw new Error((r && r.msg) || '讀取失敗');
  AP.devices = apSort(r.devices);
  if (!AP.job && r.last_job) AP.job = r.last_job;
}

async function apPoll() {
  clearTimeout(AP.timer);
  if (!AP.job) return apDraw();
  try {
    var r = await getJson('/api/apply/run?job=' + AP.job);
    if (r && r.ok) AP.run = r;
  } catch (e) {
    if (ROUTE.m + '/' + ROUTE.p === 'roveva/sync') AP.timer = setTimeout(apPoll, 3000);
    return;
  }
  if (apRunning()) {
    apDraw();
    if (ROUTE.m + '/' + ROUTE.p === 'roveva/sync') AP.timer = setTimeout(apPoll, 1500);
    return;
  }
  await apLoadStatus().catch(function () {});
  apDraw();
}

async function apSaveTargets(keys) {
  try {
    var r = await post('/api/apply/targets', { keys: keys.join(',') });
    if (!r || !r.ok) AP.err = (r && r.msg) || '勾選未儲存';
    else AP.err = '';
  } catch (e) {
    AP.err = '勾選未儲存；請重新整理核對。';
  }
  await apLoadStatus().catch(function () {});
  apDraw();
}
function apTicked() { return AP.devices.filter(function (d) { return d.apply_target; }).map(function (d) { return d.key; }); }

async function apStart(item) {
  if (!apTicked().length) return apNote('請先勾選要同步的卡機。');
  var range = apRange();
  if (range.error) return apNote(range.error);
  apSaveRange();
  AP.busy = true;
  apDrawSummary();
  try {
    var r = await post('/api/apply/run', { item: item, pos_from: range.from, pos_to: range.to, purge: range.purge ? '1' : '' });
    if (r && r.ok) {
      AP.job = r.job;
      AP.ran = true;
      AP.err = '';
    } else {
      AP.err = (r && r.msg) || '未建立同步工作';
    }
  } catch (e) {
    AP.err = '未取得回應；請重新整理查看逐台結果。';
  }
  AP.busy = false;
  await apPoll();
}
function apNote(text) {
  AP.err = text;
  apDrawSummary();
}

function apBind() {
  $('ap-bar').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-item]');
    if (b) apStart(b.dataset.item);
  });
  $('ap-stop').addEventListener('click', async function () {
    try {
      await post('/api/jobs/cancel', { id: AP.job });
    } catch (e) {
      AP.err = '未取得停止結果；請重新整理查看逐台結果。';
    }
    apPoll();
  });
  $('ap-all-online').addEventListener('click', function () {
    var keep = AP.devices.filter(function (d) { return (AP.area && d.area !== AP.area) ? d.apply_target : d.link !== 'offline'; });
    apSaveTargets(keep.map(function (d) { return d.key; }));
  });
  $('ap-none').addEventListener('click', function () { apSaveTargets([]); });
  $('ap-area').addEventListener('change', function () { AP.area = this.value; apDraw(); });
  ['ap-from', 'ap-to', 'ap-purge'].forEach(function (id) { $(id).addEventListener('input', apDrawRangeText); });
  $('ap-purge').addEventListener('change', apDrawRangeText);
  $('ap-thead').addEventListener('change', function (e) {
    if (e.target.id !== 'ap-all-box') return;
    var shown = apShown().map(function (d) { return d.key; });
    var keys = apTicked().filter(function (k) { return shown.indexOf(k) < 0; });
    apSaveTargets(e.target.checked ? keys.concat(shown) : keys);
  });
  $('ap-rows').addEventListener('change', function (e) {
    var key = e.target.dataset.tick;
    if (!key) return;
    var keys = apTicked().filter(function (k) { return k !== key; });
    if (e.target.checked) keys.push(key);
    apSaveTargets(keys);
  });
  $('ap-rows').addEventListener('click', async function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.why) {
      AP.open[b.dataset.why] = !AP.open[b.dataset.why];
      return apDrawTable();
    }
    if (b.hasAttribute('data-groups')) return go('roveva', 'groups', true);
    if (b.dataset.recheck) {
      try {
        var r = await post('/api/apply/reconcile', { job: AP.job, device: b.dataset.recheck });
        toast((r && r.msg) || '已再確認', !!(r && r.ok));
      } catch (err) {
        toast('沒有取得結果；請重新整理後再看一次。', false);
      }
      apPoll();
    }
  });
  $('ap-preset').addEventListener('click', async function (e) {
    if (e.target.id === 'ap-preset-close') {
      AP.preset = null;
      return apDrawPreset();
    }
    if (e.target.id !== 'ap-preset-go') return;
    try {
      var r = await post('/api/apply/device', { device: AP.preset.device, users: AP.preset.user_no });
      if (r && r.ok) {
        AP.preset = null;
        AP.job = r.job;
        AP.ran = true;
      } else {
        AP.err = (r && r.msg) || '未建立同步工作';
      }
    } catch (err) {
      AP.err = '未取得回應；請重新整理查看逐台結果，不會自動重送。';
    }
    apPoll();
  });
}

async function loadSync() {
  if (!AP.bound) {
    apBind();
    AP.bound = true;
  }
  apRestoreRange();
  if (AP.purgePreset) {
    $('ap-from').value = $('ap-to').value = AP.purgePreset.no;
    $('ap-purge').checked = true;
  }
  var asked = Number(routeQuery().get('job')) || 0;
  if (asked > 0 && asked !== AP.job) {
    AP.job = asked;
    AP.run = null;
  }
  try {
    var before = AP.job;
    await apLoadStatus();
    if (AP.job !== before && before !== null) AP.ran = true;
    AP.err = '';
  } catch (e) {
    AP.err = e.message;
  }
  VekoMod.run('syncOpen', []);
  await apPoll();
}

OPENERS['roveva/sync'] = loadSync;
