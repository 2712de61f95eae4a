// The access log's row actions, the "為什麼？" explanation, the exports and the
// page's events.

// ---- explanation ----

function lgWhyHead(row) {
  return '<div class="lg-why-head"><strong>為什麼進不去：' + esc(row.name || '未登記卡片') + ' ' + esc(row.time || '') +
    '</strong> <button type="button" class="btn ghost small" data-lg-why-close>關閉</button></div>';
}

function lgWhyShow(i, body, answer) {
  var row = LG.rows[i];
  var ev = row.event || '', bar = ev.indexOf('｜');
  LG.why = { i: i, row: row, answer: answer || null, html: lgWhyHead(row) + '<div>卡機回報：' + esc(bar >= 0 ? ev.slice(bar + 1) : ev) + '</div>' + body };
  var box = $('lg-why');
  if (box) box.innerHTML = LG.why.html; else lgRender([]);
}

async function lgExplain(i) {
  var row = LG.rows[i];
  if (!row.source_device) { lgWhyShow(i, '<p>事件沒有可辨識的卡機，無法進一步檢查。</p>'); return; }
  lgWhyShow(i, '<p class="mut">唯讀檢查中…</p>');
  var answer = row.id ? null : { ok: true, case: 'other', text: '' };
  if (!answer) {
    try { answer = await getJson('/api/roveva/why?id=' + encodeURIComponent(row.id)); } catch (e) { answer = null; }
  }
  if (!LG.why || LG.why.row !== row) return;
  if (!answer) { lgWhyShow(i, '<p class="bad">沒有取得結果；請重新整理後再看一次。</p>'); return; }
  if (!answer.ok) { lgWhyShow(i, '<p class="bad">' + esc(answer.msg || '無法判斷') + '</p>'); return; }
  var body = answer.text ? '<p class="' + (answer.case === 'fixed' ? 'ok' : '') + '">' + esc(answer.text) + '</p>' : '';
  body += hasPermission('roveva') ? lgWhyAction(answer.action) : '';
  body += '<div id="lg-why-more"></div>';
  lgWhyShow(i, body, answer);
  if (answer.case === 'other' && row.user_no >= 1) lgDiagnose(row);
}

function lgWhyAction(a) {
  if (!a) return '';
  var b = function (act, label) { return '<button type="button" class="btn small" data-lg-why="' + act + '">' + esc(label) + '</button> '; };
  if (a.kind === 'new_person') return b('new', '新增人員');
  if (a.kind === 'person') return b('person', '查看人員設定');
  if (a.kind === 'apply') return b('apply', '同步到「' + (a.device_name || a.device) + '」');
  if (a.kind === 'add_group') return b('add', '把「' + (a.device_name || a.device) + '」加入門組…');
  return '';
}

async function lgDiagnose(row) {
  var more = $('lg-why-more');
  more.innerHTML = '<p class="mut">唯讀檢查中…</p>';
  var at = (row.time || '').slice(0, 16).replace(' ', 'T');
  var p = new URLSearchParams({ user_no: String(row.user_no), device: row.source_device, door: '1', at: at });
  var r = null;
  try { r = await getJson('/api/roveva/diagnose?' + p); } catch (e) { r = null; }
  more = $('lg-why-more');
  if (!more) return;
  if (!r || !r.ok) { more.innerHTML = '<p class="bad">' + esc((r && r.msg) || '無法檢查') + '</p>'; return; }
  var states = { blocked: '阻擋', ok: '符合', unknown: '無法確認' };
  more.innerHTML = '<ul>' + (r.items || []).map(function (it) {
    return '<li>' + esc((states[it.status] || states.unknown) + '｜' + it.label + '：' + it.detail) + '</li>';
  }).join('') + '</ul>' + (r.conclusion ? '<p><strong>' + esc(r.conclusion) + '</strong></p>' : '');
  LG.why.html = $('lg-why').innerHTML;
}

function lgWhyAddChoices(a) {
  var more = $('lg-why-more');
  more.innerHTML = '<p>' + esc('「' + (a.device_name || a.device) + '」將開放給門組「' + a.group_name + '」共 ' + a.members + ' 人，不只這一位。') + '</p>' +
    '<button type="button" class="btn small" data-lg-why="add-apply">加入並同步到這台卡機</button> ' +
    '<button type="button" class="btn ghost small" data-lg-why="add-only">只加入門組</button> ' +
    '<button type="button" class="btn ghost small" data-lg-why="person">改這個人的門組</button><div id="lg-why-result"></div>';
}

async function lgWhyPost(path, data) {
  var out = $('lg-why-result') || $('lg-why-more');
  var r = null;
  try { r = await post(path, data); } catch (e) { r = null; }
  if (!r) { out.innerHTML = '<p class="bad">沒有取得結果；請重新整理後再看一次。</p>'; return; }
  out.innerHTML = '<p class="' + (r.ok ? 'ok' : 'bad') + '">' + esc(r.msg || '') + '</p>' +
    (r.job ? '<button type="button" class="btn ghost small" data-lg-job="' + esc(r.job) + '">查看同步結果</button>' : '');
  LG.why.html = $('lg-why').innerHTML;
}

function lgWhyChoice(act) {
  var a = (LG.why && LG.why.answer && LG.why.answer.action) || {};
  var row = LG.why.row;
  if (act === 'new') return lgOpenPerson(0, row.card);
  if (act === 'person') return lgOpenPerson(a.user_no || row.user_no);
  if (act === 'add') return lgWhyAddChoices(a);
  if (act === 'apply') return lgWhyPost('/api/apply/device', { device: a.device, users: String(a.user_no || row.user_no) });
  if (act === 'add-apply' || act === 'add-only') {
    return lgWhyPost('/api/roveva/group/add-device', { group_id: a.group_id, device: a.device, apply: act === 'add-apply' ? '1' : '0' });
  }
}

// ---- row actions ----

function lgOpenPerson(userNo, card) {
  var q = userNo ? 'user_no=' + userNo : (card && card !== '—' ? 'new=1&card=' + encodeURIComponent(card) : 'new=1');
  location.hash = '#people/list?' + q;
}

function lgOpenSync(row, purge) {
  if (purge) AP.purgePreset = { no: row.user_no, door: row.door_name || row.device_name };
  else AP.preset = { device: row.source_device, user_no: row.user_no, name: row.name, door: row.door_name || row.device_name };
  go('roveva', 'sync');
}

function lgRowAction(act, i) {
  var row = LG.rows[i];
  if (act === 'why' || act === 'group') return lgExplain(i);
  if (act === 'new') return lgOpenPerson(0, row.card);
  if (act === 'person') return lgOpenPerson(row.user_no);
  if (act === 'sync') return lgOpenSync(row, false);
  if (act === 'purge') return lgOpenSync(row, true);
  if (act === 'devices') return go('system', 'devices');
  if (act === 'snap') return lgOpenSnapshots(i);
}

// ---- exports ----

function lgDescription() {
  var r = lgRange();
  var parts = [r.from === r.to ? r.from : r.from + '～' + r.to];
  if (lgActive('people')) parts.push('人員：' + lgChosenNames('people').join('、'));
  var pf = $('lg-pos-from').value.trim(), pt = $('lg-pos-to').value.trim();
  if (pf || pt) parts.push('用戶位置 ' + pf + '～' + pt);
  if (lgActive('depts')) parts.push(lgLabel('dept') + '：' + lgChosenNames('depts').join('、'));
  if (lgActive('doors')) parts.push('門：' + lgChosenNames('doors').join('、'));
  var dir = $('lg-direction').value, res = $('lg-result').value, q = $('lg-q').value.trim();
  if (dir) parts.push('方向：' + (dir === 'in' ? '進' : '出'));
  if (res) parts.push('結果：' + (res === 'allow' ? '通過' : '拒絕'));
  if (q) parts.push('關鍵字：' + q);
  if (LG.exclude.length) parts.push('不含：' + LG.exclude.map(function (k) { return LG_KINDS.find(function (x) { return x[0] === k; })[1]; }).join('、'));
  return parts.join('；');
}

async function lgExportXlsx() {
  var p = lgParams(false);
  p.set('cols', (LG.cols || LG_DEFAULT_COLS).join(','));
  p.set('desc', lgDescription());
  $('lg-xlsx').disabled = true;
  try {
    var r = await getJson('/api/roveva/log/xlsx?' + p);
    if (!r || !r.ok) { toast((r && r.msg) || '匯出失敗', false); return; }
    downloadB64(r.name, r.b64, r.mime);
    toast('已匯出 ' + Number(r.count).toLocaleString('en-US') + ' 筆');
  } catch (e) {
    toast('匯出失敗', false);
  } finally {
    $('lg-xlsx').disabled = !LG.total;
  }
}

function lgCsvCell(col, row) {
  if (col === 'result') return lgResult(row)[0] === '通過' || lgResult(row)[0] === '拒絕' ? lgResult(row)[0] : '';
  if (col === 'event') return row.event || '';
  var div = document.createElement('div');
  div.innerHTML = lgCell(col, row);
  return div.textContent;
}

async function lgFetchPage(p, page) {
  p.set('page', String(page));
  var r = null;
  try { r = await getJson('/api/roveva/log?' + p); } catch (e) { r = null; }
  if (!r || !r.ok) throw new Error((r && r.msg) || '第 ' + page + ' 頁讀取失敗');
  return r;
}

async function lgExportCsv() {
  var err = lgRangeError();
  if (err) { toast(err, false); return; }
  var p = lgParams(false), cols = LG.cols || LG_DEFAULT_COLS;
  $('lg-csv').disabled = true;
  try {
    var first = await lgFetchPage(p, 1);
    if (first.total > 100000) throw new Error('符合資料超過 100,000 筆單次匯出上限，請縮小範圍。');
    var rows = first.rows || [];
    var pages = Math.ceil(first.total / (first.page_size || 100));
    for (var page = 2; page <= pages; page++) rows = rows.concat((await lgFetchPage(p, page)).rows || []);
    var r = lgRange();
    var name = '進出紀錄_' + r.from.replace(/-/g, '') + (r.to !== r.from ? '-' + r.to.replace(/-/g, '') : '') + '.csv';
    saveCsv(name, cols.map(lgLabel), rows.map(function (row) { return cols.map(function (c) { return lgCsvCell(c, row); }); }));
    toast('已匯出 ' + rows.length.toLocaleString('en-US') + ' 筆');
  } catch (e) {
    toast(e.message || '匯出失敗', false);
  } finally {
    $('lg-csv').disabled = false;
  }
}

// ---- page ----

function lgReloadSoon(ms) {
  clearTimeout(LG.debounce);
  LG.debounce = setTimeout(function () { lgLoad(1); }, ms);
}

function lgSetMode(mode) {
  LG.mode = mode;
  try { localStorage.setItem('veko-access-log-mode', mode); } catch (e) { /* private mode */ }
  if (mode === 'range' && !LG.rangeSeen && !$('lg-from').value) {
    var week = lgQuickRanges()[2];
    $('lg-from').value = week[1];
    $('lg-to').value = week[2];
  }
  LG.rangeSeen = LG.rangeSeen || mode === 'range';
  lgRenderMode();
  lgLoad(1);
}

function lgSetDay(day) {
  LG.day = day > twToday() ? twToday() : day;
  lgRenderMode();
  lgLoad(1);
}

async function loadAccessLog() {
  if (!LG.day) LG.day = twToday();
  var stored = '';
  try { stored = localStorage.getItem('veko-access-log-mode') || ''; } catch (e) { /* private mode */ }
  LG.mode = stored === 'range' ? 'range' : 'day';
  if (LG.mode === 'range' && !$('lg-from').value) {
    var week = lgQuickRanges()[2];
    $('lg-from').value = week[1];
    $('lg-to').value = week[2];
    LG.rangeSeen = true;
  }
  $('lg-punch').hidden = !canPunchExport();
  try {
    var o = await getJson('/api/roveva/log/options');
    if (o && o.ok) LG.opts = o;
  } catch (e) { /* the filters stay hidden */ }
  try {
    var pref = await getJson('/api/prefs?key=roveva_log_columns');
    var cols = pref && pref.ok && pref.value ? String(pref.value).split(',').filter(function (c) { return LG_LABELS[c]; }) : [];
    LG.cols = cols.length ? cols : null;
  } catch (e) { LG.cols = null; }
  lgRenderMode();
  await lgLoad(1);
  if (!LG.timer) LG.timer = setInterval(lgPoll, 5000);
}

function lgOnClick(e) {
  var t = e.target.closest('button');
  if (!t || !t.closest('section[data-view="log/list"]')) return;
  var d = t.dataset;
  if (t.id === 'lg-prev') return lgSetDay(lgShiftDate(LG.day, -1));
  if (t.id === 'lg-next') return lgSetDay(lgShiftDate(LG.day, 1));
  if (t.id === 'lg-today') return lgSetDay(twToday());
  if (t.id === 'lg-query') return lgLoad(1);
  if (t.id === 'lg-older') return lgLoad(LG.page - 1);
  if (t.id === 'lg-newer') return lgLoad(LG.page + 1);
  if (t.id === 'lg-new') return lgLoad(1000000);
  if (t.id === 'lg-xlsx') return lgExportXlsx();
  if (t.id === 'lg-csv') return lgExportCsv();
  if (d.lgQuick !== undefined) {
    var q = lgQuickRanges()[Number(d.lgQuick)];
    $('lg-from').value = q[1];
    $('lg-to').value = q[2];
    return lgLoad(1);
  }
  if (d.lgSort) {
    if (LG.order === d.lgSort) LG.sort = LG.sort === 'asc' ? 'desc' : 'asc';
    else { LG.order = d.lgSort; LG.sort = 'asc'; }
    return lgLoad(1);
  }
  if (d.lgKind) {
    var k = d.lgKind, ex = LG.exclude.indexOf(k) >= 0;
    if (!ex && LG.exclude.length >= LG_KINDS.length - 1) { toast('至少要顯示一種事件。', false); return; }
    LG.exclude = ex ? LG.exclude.filter(function (x) { return x !== k; }) : LG.exclude.concat([k]);
    lgRenderFilters();
    return lgReloadSoon(400);
  }
  if (d.lgUntag) {
    if (d.lgUntag === 'all') lgTags().forEach(function (tag) { lgClearTag(tag[0]); });
    else lgClearTag(d.lgUntag);
    return lgLoad(1);
  }
  if (d.lgPick) { LG.pick = LG.pick === d.lgPick ? null : d.lgPick; return lgRenderFilters(); }
  var pop = t.closest('.lg-pop');
  if (pop) {
    var kind = pop.dataset.kind;
    if (d.lgAll !== undefined) LG[kind] = lgPickers()[kind].items.map(function (it) { return it.id; });
    if (d.lgNone !== undefined) LG[kind] = [];
    if (d.lgDone !== undefined) { LG.pick = null; return lgRenderFilters(); }
    lgRenderFilters();
    return lgReloadSoon(400);
  }
  if (d.lgAct) return lgRowAction(d.lgAct, Number(d.i));
  if (d.lgWhyClose !== undefined) { LG.why = null; return lgRender([]); }
  if (d.lgWhy) return lgWhyChoice(d.lgWhy);
  if (d.lgJob) { AP.job = Number(d.lgJob) || d.lgJob; return go('roveva', 'sync'); }
}

function lgOnInput(e) {
  var t = e.target;
  if (!t.closest || !t.closest('section[data-view="log/list"]')) return;
  if (t.id === 'lg-q') return lgReloadSoon(350);
  if (t.id === 'lg-pick-q') {
    lgRenderFilters();
    var q = $('lg-pick-q');
    q.focus();
    q.setSelectionRange(q.value.length, q.value.length);
    return;
  }
  if (t.id === 'lg-pos-from' || t.id === 'lg-pos-to') { t.value = t.value.replace(/\D/g, ''); return lgReloadSoon(400); }
}

function lgOnChange(e) {
  var t = e.target;
  if (!t.closest || !t.closest('section[data-view="log/list"]')) return;
  if (t.id === 'lg-mode') return lgSetMode(t.value);
  if (t.id === 'lg-day') return t.value && lgSetDay(t.value);
  if (t.id === 'lg-direction' || t.id === 'lg-result') return lgLoad(1);
  if (t.id === 'lg-photo') { LG.photo = t.checked; return lgLoad(1); }
  if (t.dataset.lgItem !== undefined) {
    var kind = t.closest('.lg-pop').dataset.kind, id = t.dataset.lgItem;
    LG[kind] = LG[kind].filter(function (x) { return x !== id; });
    if (t.checked) LG[kind].push(id);
    lgRenderTags();
    return lgReloadSoon(400);
  }
}

document.addEventListener('click', lgOnClick);
document.addEventListener('input', lgOnInput);
document.addEventListener('change', lgOnChange);
OPENERS['log/list'] = loadAccessLog;
