// The access log (log/list): one day with live updates or a range of days, filters,
// sortable columns, paging, exports and the inline "為什麼？" explanation.
var LG = { mode: 'day', day: '', from: '', to: '', rows: [], total: 0, pageSize: 100, page: 1, pages: 1,
  cols: null, order: 'seq', sort: 'asc', people: [], depts: [], doors: [], exclude: [], photo: false,
  opts: null, unseen: 0, why: null, last: '', timer: 0, debounce: 0, seq: 0, rangeSeen: false, pick: null };

var LG_DEFAULT_COLS = ['seq', 'date', 'time', 'door', 'direction', 'user_no', 'name', 'dept', 'result'];
var LG_LABELS = { seq: '流水號', date: '日期', time: '時間', area: '區域', door: '門', direction: '方向', user_no: '用戶位置',
  name: '姓名', alias: '別名', emp_id: '工號', dept: '部門', title: '職稱', card: '卡號', result: '結果', event: '事件說明',
  device: '卡機（站號）' };
var LG_SORTABLE = ['seq', 'date', 'time', 'door', 'user_no', 'name'];
var LG_KINDS = [['pass', '刷卡通行'], ['remote', '遠端開門'], ['device', '卡機狀態'], ['system', '系統']];
var LG_WEEKDAYS = '日一二三四五六';

function lgLabel(col) {
  var s = modulesState().scenario;
  if (col === 'dept' && s === 'lodging') return '房號';
  if (s === 'community' || s === 'lodging') {
    if (col === 'dept') return '戶別';
    if (col === 'title') return '身分';
    if (col === 'emp_id') return '編號';
  }
  return LG_LABELS[col];
}

function lgShiftDate(date, days) {
  var d = new Date(date + 'T00:00:00Z');
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

function lgWeekday(date) { return LG_WEEKDAYS.charAt(new Date(date + 'T00:00:00Z').getUTCDay()); }

function lgDayText(date) {
  var p = date.split('-');
  var head = Number(p[0]) === twYear() ? '' : p[0] + '/';
  return head + p[1] + '/' + p[2] + '（' + lgWeekday(date) + '）';
}

// Accounts the server limits to their own records: no permissions and not a plain
// viewer, or a group that closes "log.all".
function lgLimited() { return (!perms().length && !isLegacyViewer()) || itemDenied('log.all'); }

function lgQuickRanges() {
  var today = twToday();
  var dow = (new Date(today + 'T00:00:00Z').getUTCDay() + 6) % 7;
  var monday = lgShiftDate(today, -dow);
  var month = today.slice(0, 8) + '01';
  var lastMonthEnd = lgShiftDate(month, -1);
  return [['今天', today, today], ['昨天', lgShiftDate(today, -1), lgShiftDate(today, -1)], ['本週', monday, today],
    ['上週', lgShiftDate(monday, -7), lgShiftDate(monday, -1)], ['本月', month, today],
    ['上月', lastMonthEnd.slice(0, 8) + '01', lastMonthEnd]];
}

// ---- filters ----

function lgDoors() { return groupDoors((LG.opts && LG.opts.devices) || []); }
// A door's picker id: its area and name, joined by a character neither holds.
function lgDoorKey(door) { return door.area + '\u241f' + door.name; }

function lgPickers() {
  var o = LG.opts || { people: [], departments: [], devices: [] };
  var deptName = lgLabel('dept');
  var depts = (o.departments || []).map(function (d) { return { id: String(d.id), label: d.name, group: '' }; });
  if ((o.people || []).some(function (p) { return !p.dept; }) && depts.length) depts.push({ id: '0', label: '未設定' + deptName, group: '' });
  return {
    people: { title: '人員', items: (o.people || []).map(function (p) {
      return { id: String(p.user_no), label: (p.name || '用戶位置 ' + p.user_no) + ' #' + p.user_no, group: p.dept || '未設定' + deptName };
    }), show: !lgLimited() && (o.people || []).length > 0 },
    depts: { title: deptName, items: depts, show: !lgLimited() && (o.departments || []).length > 0 },
    doors: { title: '門', items: lgDoors().map(function (d) { return { id: lgDoorKey(d), label: d.name, group: d.area }; }),
      show: lgDoors().length >= 2 },
  };
}

function lgChosenNames(kind) {
  var items = lgPickers()[kind].items;
  return LG[kind].map(function (id) {
    var it = items.find(function (x) { return x.id === id; });
    return it ? it.label : id;
  });
}

// A picker with nothing or everything chosen is no filter.
function lgActive(kind) {
  var n = lgPickers()[kind].items.length;
  return LG[kind].length > 0 && LG[kind].length < n;
}

function lgDeviceKeys() {
  if (!lgActive('doors')) return '';
  var keys = [];
  lgDoors().forEach(function (d) {
    if (LG.doors.indexOf(lgDoorKey(d)) >= 0) d.devices.forEach(function (dev) { keys.push(dev.key); });
  });
  return keys.join(',');
}

function lgRenderPicker(kind) {
  var picker = lgPickers()[kind], box = $('lg-pick-' + kind);
  box.hidden = !picker.show;
  if (!picker.show) return;
  var n = lgActive(kind) ? LG[kind].length : 0;
  var head = '<button type="button" class="btn ghost small" data-lg-pick="' + kind + '">' + esc(picker.title) + (n ? '（' + n + '）' : '') + ' ▾</button>';
  if (LG.pick !== kind) { box.innerHTML = head; return; }
  var q = (($('lg-pick-q') || {}).value || '').trim().toLowerCase();
  var groups = {};
  picker.items.forEach(function (it) {
    if (q && (it.label + ' ' + it.group).toLowerCase().indexOf(q) < 0) return;
    (groups[it.group] = groups[it.group] || []).push(it);
  });
  var list = Object.keys(groups).map(function (g) {
    return (g ? '<div class="small mut">' + esc(g) + '</div>' : '') + groups[g].map(function (it) {
      return '<label><input type="checkbox" data-lg-item="' + esc(it.id) + '"' + (LG[kind].indexOf(it.id) >= 0 ? ' checked' : '') + '> ' + esc(it.label) + '</label>';
    }).join('');
  }).join('');
  box.innerHTML = head + '<div class="lg-pop" data-kind="' + kind + '"><input id="lg-pick-q" type="search" placeholder="搜尋" value="' + esc(q) + '">' +
    '<div class="lg-pop-list">' + (list || '<p class="mut">沒有符合的項目</p>') + '</div>' +
    '<div class="lg-bar"><button type="button" class="btn ghost small" data-lg-all>全選</button>' +
    '<button type="button" class="btn ghost small" data-lg-none>清除</button>' +
    '<button type="button" class="btn small" data-lg-done>完成</button></div></div>';
}

function lgRenderFilters() {
  ['people', 'depts', 'doors'].forEach(lgRenderPicker);
  $('lg-pos').hidden = $('lg-pick-people').hidden;
  $('lg-direction').hidden = !((LG.opts && LG.opts.devices) || []).some(function (d) { return d.direction === 'in' || d.direction === 'out'; });
  $('lg-photo-box').hidden = !(moduleOn('cameras') || LG.rows.some(function (r) { return r.snapshot_count > 0; }));
  $('lg-kinds').innerHTML = LG_KINDS.map(function (k) {
    var on = LG.exclude.indexOf(k[0]) < 0;
    return '<button type="button" class="btn small ' + (on ? '' : 'ghost') + '" data-lg-kind="' + k[0] + '" aria-pressed="' + on + '">' + k[1] + '</button>';
  }).join('');
  lgRenderTags();
}

function lgTags() {
  var tags = [];
  if (lgActive('people')) tags.push(['people', '人員：' + lgChosenNames('people').join('、')]);
  var pf = $('lg-pos-from').value.trim(), pt = $('lg-pos-to').value.trim();
  if (pf || pt) tags.push(['pos', '用戶位置 ' + (pf || '…') + '～' + (pt || '…')]);
  if (lgActive('depts')) tags.push(['depts', lgLabel('dept') + '：' + lgChosenNames('depts').join('、')]);
  if (lgActive('doors')) tags.push(['doors', '門：' + lgChosenNames('doors').join('、')]);
  var dir = $('lg-direction').value, res = $('lg-result').value, q = $('lg-q').value.trim();
  if (dir) tags.push(['direction', '方向：' + (dir === 'in' ? '進' : '出')]);
  if (res) tags.push(['result', '結果：' + (res === 'allow' ? '通過' : '拒絕')]);
  if (q) tags.push(['q', '關鍵字：' + q]);
  if (LG.exclude.length) tags.push(['exclude', '不含：' + LG.exclude.map(function (k) { return LG_KINDS.find(function (x) { return x[0] === k; })[1]; }).join('、')]);
  if (LG.photo) tags.push(['photo', '僅看有照']);
  if (LG.order !== 'seq' || LG.sort !== 'asc') tags.push(['sort', '排序：' + lgLabel(LG.order) + (LG.sort === 'asc' ? ' ↑' : ' ↓')]);
  return tags;
}

function lgRenderTags() {
  var tags = lgTags();
  $('lg-filter-title').textContent = '篩選功能' + (tags.length ? '（' + tags.length + '）' : '');
  $('lg-tags').innerHTML = tags.map(function (t) {
    return '<span class="lg-tag">' + esc(t[1]) + ' <button type="button" class="lg-x" data-lg-untag="' + t[0] + '" aria-label="移除條件">×</button></span>';
  }).join('') + (tags.length >= 2 ? '<button type="button" class="btn ghost small" data-lg-untag="all">清除全部</button>' : '');
}

function lgClearTag(kind) {
  if (kind === 'people' || kind === 'depts' || kind === 'doors') LG[kind] = [];
  if (kind === 'pos') { $('lg-pos-from').value = ''; $('lg-pos-to').value = ''; }
  if (kind === 'direction') $('lg-direction').value = '';
  if (kind === 'result') $('lg-result').value = '';
  if (kind === 'q') $('lg-q').value = '';
  if (kind === 'exclude') LG.exclude = [];
  if (kind === 'photo') { LG.photo = false; $('lg-photo').checked = false; }
  if (kind === 'sort') { LG.order = 'seq'; LG.sort = 'asc'; }
}

// ---- requests ----

function lgRange() {
  return LG.mode === 'day' ? { from: LG.day, to: LG.day } : { from: $('lg-from').value, to: $('lg-to').value };
}

function lgParams(withPage) {
  var r = lgRange();
  var p = new URLSearchParams({ from: r.from, to: r.to, sort: LG.sort, order: LG.order });
  if (withPage) p.set('page', String(LG.page));
  if (lgActive('people')) p.set('users', LG.people.join(','));
  var pf = $('lg-pos-from').value.trim(), pt = $('lg-pos-to').value.trim();
  if (/^\d+$/.test(pf)) p.set('user_from', pf);
  if (/^\d+$/.test(pt)) p.set('user_to', pt);
  if (lgActive('depts')) p.set('depts', LG.depts.join(','));
  var keys = lgDeviceKeys();
  if (keys) p.set('devices', keys);
  if ($('lg-direction').value) p.set('direction', $('lg-direction').value);
  if ($('lg-result').value) p.set('result', $('lg-result').value);
  if ($('lg-q').value.trim()) p.set('q', $('lg-q').value.trim());
  if (LG.exclude.length) p.set('exclude', LG.exclude.join(','));
  if (LG.photo) p.set('has_photo', '1');
  return p;
}

function lgRangeError() {
  var r = lgRange();
  if (!r.from || !r.to) return '請選擇起日與迄日。';
  if (r.from > r.to) return '起日不可晚於迄日。';
  return '';
}

async function lgLoad(page) {
  var err = lgRangeError();
  if (err) { setFeedback('lg-msg', err, false); return; }
  if (page !== undefined) LG.page = page;
  var seq = ++LG.seq;
  setFeedback('lg-msg', '讀取中…', true);
  try {
    var r = await getJson('/api/roveva/log?' + lgParams(true));
    if (seq !== LG.seq) return;
    if (!r || !r.ok) { setFeedback('lg-msg', (r && r.msg) || '讀取失敗，請稍後重試。', false); return; }
    setFeedback('lg-msg', '');
    LG.why = null;
    LG.unseen = 0;
    lgTake(r, false);
  } catch (e) {
    if (seq === LG.seq) setFeedback('lg-msg', '讀取失敗，請稍後重試。', false);
  }
}

function lgTake(r, live) {
  var before = {};
  LG.rows.forEach(function (row) { before[row.origin + row.id + '/' + row.seq] = true; });
  LG.pageSize = r.page_size || 100;
  LG.total = r.total || 0;
  LG.pages = Math.max(1, Math.ceil(LG.total / LG.pageSize));
  LG.page = Math.min(r.page || LG.page, LG.pages);
  LG.rows = r.rows || [];
  LG.last = JSON.stringify(r);
  var fresh = live ? LG.rows.filter(function (row) { return !before[row.origin + row.id + '/' + row.seq]; }) : [];
  lgRender(fresh);
  return fresh;
}

// ---- live update ----

function lgLiveOn() {
  if (LG.mode !== 'day' || LG.day !== twToday() || ['seq', 'date', 'time'].indexOf(LG.order) < 0) return false;
  return LG.sort === 'asc' ? (LG.page >= LG.pages || LG.unseen > 0) : LG.page === 1;
}

async function lgPoll() {
  if (ROUTE.m !== 'log' || ROUTE.p !== 'list' || document.hidden || LG.why || !lgLiveOn() || lgRangeError()) return;
  // The open viewer steps through the rows it was opened on.
  if ($('lg-snap-dialog').open) return;
  var seq = LG.seq;
  var livePage = LG.sort === 'asc' ? (LG.unseen > 0 ? LG.page : 1000000) : 1;
  var p = lgParams(false);
  p.set('page', String(livePage));
  try {
    var r = await getJson('/api/roveva/log?' + p);
    if (seq !== LG.seq || !r || !r.ok || JSON.stringify(r) === LG.last) return;
    var wrap = $('lg-wrap').getBoundingClientRect();
    var bottomInView = wrap.bottom <= window.innerHeight + 4;
    var oldTotal = LG.total;
    if (LG.sort === 'asc' && LG.unseen > 0) {
      LG.unseen += Math.max(0, (r.total || 0) - oldTotal);
      LG.total = r.total || 0;
      LG.pages = Math.max(1, Math.ceil(LG.total / LG.pageSize));
      lgRenderPager();
      return;
    }
    var fresh = lgTake(r, true);
    if (fresh.some(function (row) { return row.func_code === 49; })) VekoMod.run('homeCards', []);
    if (!fresh.length) return;
    if (bottomInView || LG.sort !== 'asc') {
      var el = document.querySelector('#lg-rows tr.lg-fresh');
      if (el && LG.sort === 'asc') el.scrollIntoView({ block: 'nearest' });
    } else {
      LG.unseen += fresh.length;
      lgRenderPager();
    }
  } catch (e) { /* the next poll tries again */ }
}

// ---- drawing ----

function lgResult(row) {
  var ev = row.event || '';
  var bar = ev.indexOf('｜');
  var rest = bar >= 0 ? ev.slice(bar + 1) : ev;
  if (ev.indexOf('允許｜') === 0) return ['通過', rest, false];
  if (ev.indexOf('拒絕｜') === 0) return ['拒絕', rest, true];
  if (row.origin === 'system' && /手機/.test(ev)) return ['手機開門', rest, false];
  if (row.origin === 'system') return ['遠端開門', rest, false];
  return ['', ev, false];
}

function lgCell(col, row) {
  var t = row.time || '';
  switch (col) {
    case 'date': return esc(t.slice(0, 10));
    case 'time': return esc(t.slice(11, 19));
    case 'door': return esc(row.door_name || row.device_name || '');
    case 'direction': return row.direction === 'in' ? '進' : row.direction === 'out' ? '出' : '';
    case 'user_no': return row.user_no >= 1 ? esc(row.user_no) : '';
    case 'name': return row.name ? esc(row.name) : (row.user_no >= 1 ? '用戶位置 ' + esc(row.user_no) : '');
    case 'card': return row.card === '—' ? '' : esc(row.card);
    case 'result': {
      var res = lgResult(row);
      return '<strong class="' + (res[2] ? 'bad' : '') + '">' + esc(res[0]) + '</strong>' + (res[1] ? '<div class="small mut">' + esc(res[1]) + '</div>' : '');
    }
    case 'device': return esc(row.node >= 1 ? row.node + ' · ' + row.device_name : row.device_name || '');
    default: return esc(row[col] === undefined ? '' : row[col]);
  }
}

function lgRefused(row) { return (row.event || '').indexOf('拒絕｜') === 0; }

function lgActions(row, i) {
  var b = [];
  var btn = function (act, label) { return '<button type="button" class="btn ghost small" data-lg-act="' + act + '" data-i="' + i + '">' + label + '</button>'; };
  var code = row.func_code;
  if (row.snapshot_count > 0) b.push(btn('snap', '📷' + (row.snapshot_count > 1 ? ' ' + row.snapshot_count : '')));
  if (lgRefused(row) && (code === 0 || code === 3) && !row.card_assigned && hasPermission('people')) b.push(btn('new', '新增人員'));
  if (row.card_assigned && row.source_device && hasPermission('roveva')) b.push(btn('sync', '同步卡機'));
  else if (row.card_assigned && hasPermission('people')) b.push(btn('person', '查看人員'));
  if ((code === 5 || row.reason === 'no_door') && hasPermission('roveva')) b.push(btn('group', '加入門組'));
  if (row.origin !== 'system' && row.source_device && !row.user_no && hasPermission('roveva')) b.push(btn('devices', '卡機清單'));
  if (lgRefused(row) && row.source_device && hasPermission('roveva')) b.push(btn('why', '為什麼？'));
  if (row.orphan && hasPermission('roveva')) b.push(btn('purge', '清除卡機舊資料'));
  return b.join(' ');
}

function lgRender(fresh) {
  var cols = LG.cols || LG_DEFAULT_COLS;
  var freshSet = (fresh || []).map(function (r) { return r.origin + r.id + '/' + r.seq; });
  $('lg-head').innerHTML = '<tr>' + cols.map(function (c) {
    if (LG_SORTABLE.indexOf(c) < 0) return '<th>' + esc(lgLabel(c)) + '</th>';
    var mark = LG.order === c ? (LG.sort === 'asc' ? ' ↑' : ' ↓') : '';
    return '<th><button type="button" class="lg-sort" data-lg-sort="' + c + '">' + esc(lgLabel(c)) + mark + '</button></th>';
  }).join('') + '<th></th></tr>';
  $('lg-rows').innerHTML = LG.rows.map(function (row, i) {
    var cls = (lgRefused(row) ? 'lg-deny' : '') + (freshSet.indexOf(row.origin + row.id + '/' + row.seq) >= 0 ? ' lg-fresh' : '');
    var tr = '<tr data-i="' + i + '" class="' + cls + '">' + cols.map(function (c) {
      return '<td data-col="' + c + '" data-label="' + esc(lgLabel(c)) + '">' + lgCell(c, row) + '</td>';
    }).join('') + '<td class="lg-acts">' + lgActions(row, i) + '</td></tr>';
    if (LG.why && LG.why.i === i) tr += '<tr class="lg-why-row"><td colspan="' + (cols.length + 1) + '"><div id="lg-why">' + LG.why.html + '</div></td></tr>';
    return tr;
  }).join('');
  lgRenderEmpty();
  lgRenderPager();
  lgRenderFilters();
  $('lg-xlsx').disabled = !LG.total;
}

function lgRenderEmpty() {
  var box = $('lg-empty');
  if (LG.rows.length) { box.innerHTML = ''; return; }
  var plain = LG.mode === 'day' && LG.day === twToday() && !lgTags().length;
  if (!plain) { box.innerHTML = stateMessage('empty', '這些條件沒有進出紀錄'); return; }
  var next = [];
  if (!((LG.opts && LG.opts.devices) || []).length && hasPermission('devices')) next.push(['system/devices', '新增卡機']);
  if (hasPermission('people')) next.push(['people/list', '新增人員']);
  if (hasPermission('attendance') && moduleOn('attendance')) next.push(['attendance/settings', '設定考勤']);
  if (hasPermission('payroll') && moduleOn('payroll')) next.push(['payroll/settings', '設定薪資']);
  box.innerHTML = stateMessage('empty', '今天還沒有進出紀錄') + '<div class="lg-bar">' + next.map(function (n) {
    return '<button type="button" class="btn ghost small" data-go="' + n[0] + '">' + n[1] + '</button>';
  }).join('') + '</div>';
}

function lgRenderPager() {
  var timeOrder = ['seq', 'date', 'time'].indexOf(LG.order) >= 0;
  var labels = !timeOrder ? ['‹ 上一頁', '下一頁 ›'] : LG.sort === 'asc' ? ['‹ 較早', '較晚 ›'] : ['‹ 較晚', '較早 ›'];
  $('lg-older').textContent = labels[0];
  $('lg-newer').textContent = labels[1];
  $('lg-older').disabled = LG.page <= 1;
  $('lg-newer').disabled = LG.page >= LG.pages;
  $('lg-page-text').textContent = '第 ' + LG.page + '／' + LG.pages + ' 頁 · 共 ' + LG.total.toLocaleString('en-US') + ' 筆';
  $('lg-new').hidden = !LG.unseen;
  $('lg-new').textContent = '↓ ' + LG.unseen + ' 筆新紀錄';
}

function lgRenderMode() {
  var day = LG.mode === 'day';
  $('lg-mode').value = LG.mode;
  $('lg-day-box').hidden = !day;
  $('lg-range-box').hidden = day;
  $('lg-day').value = LG.day;
  $('lg-day').max = twToday();
  $('lg-day-text').textContent = lgDayText(LG.day);
  $('lg-next').disabled = LG.day >= twToday();
  $('lg-quick').innerHTML = lgQuickRanges().map(function (q, i) {
    return '<button type="button" class="btn ghost small" data-lg-quick="' + i + '">' + q[0] + '</button>';
  }).join('');
}
