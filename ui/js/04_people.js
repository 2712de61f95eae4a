// The people list (people/list): one page of persons at a time, filters kept in
// the address, columns chosen per account, a selection that survives paging.
var PPL_COLUMNS = [
  ['position', '用戶位置', true], ['name', '姓名', true], ['emp_id', '工號', true], ['department', '部門', true],
  ['card', '卡號', true], ['roveva', '通行', true], ['reminder', '提醒', true], ['alias', '別名', false],
  ['title', '職稱', false], ['group', '門組', false], ['lift', '樓層', false], ['start', '到職日', false]];
var PPL_DEFAULTS = { q: '', emp: 'active', pass: 'all', dept: '', from: '', to: '', sort: 'position', desc: '' };
var PPL_EMP = [['active', '在職人員'], ['leave_pending', '待離職'], ['inactive', '已離職'], ['all', '全部任職狀態']];
var PPL_PASS = [['all', '全部狀態'], ['allowed', '可通行'], ['blocked', '不可通行'], ['unset', '尚未設定'], ['unsynced', '待同步／未完成']];
var PPL_REMINDERS = { 1: '需處理', 2: '待同步', 3: '待離職', 4: '已離職' };
var PPL = { f: Object.assign({}, PPL_DEFAULTS), page: 1, total: 0, pages: 0, rows: [], sel: {}, columns: null,
  chain: Promise.resolve(), typing: 0, opened: false };

function pplLabel(key) {
  if (key === 'department') return deptWord();
  var c = PPL_COLUMNS.find(function (x) { return x[0] === key; });
  return c ? c[1] : key;
}
function pplDefaultColumns() { return PPL_COLUMNS.filter(function (c) { return c[2]; }).map(function (c) { return c[0]; }); }
function pplKnownColumns(list) {
  var known = PPL_COLUMNS.map(function (c) { return c[0]; });
  var out = (list || []).filter(function (k, i, a) { return known.indexOf(k) >= 0 && a.indexOf(k) === i; });
  return out.length ? out : pplDefaultColumns();
}
function pplSelCount() { return Object.keys(PPL.sel).length; }
function pplSelected() { return Object.keys(PPL.sel).map(Number).sort(function (a, b) { return a - b; }); }

// Address keys <-> filters; a value equal to its default stays out of the address.
function pplReadAddress() {
  var q = routeQuery();
  Object.keys(PPL_DEFAULTS).forEach(function (k) { PPL.f[k] = q.has(k) ? q.get(k) : PPL_DEFAULTS[k]; });
  if (PPL.f.desc !== '1') PPL.f.desc = '';
}
function pplWriteAddress() {
  if (ROUTE.m !== 'people' || ROUTE.p !== 'list') return;
  var p = new URLSearchParams();
  Object.keys(PPL_DEFAULTS).forEach(function (k) { if (PPL.f[k] !== PPL_DEFAULTS[k]) p.set(k, PPL.f[k]); });
  var hash = fragmentFor('people', 'list', p.toString());
  history.replaceState(null, '', location.pathname + location.search + hash);
  LAST_HASH = hash;
}
function pplFilterQuery() {
  var f = PPL.f;
  return 'q=' + encodeURIComponent(f.q) + '&employment=' + encodeURIComponent(f.emp) + '&roveva=' + encodeURIComponent(f.pass) +
    '&from=' + encodeURIComponent(f.from) + '&to=' + encodeURIComponent(f.to) + '&depts=' + encodeURIComponent(f.dept);
}

// Requests go one after another; an answer for filters no longer shown is dropped.
function pplLoad() {
  var query = pplFilterQuery() + '&page=' + PPL.page + '&sort=' + encodeURIComponent(PPL.f.sort) + '&desc=' + (PPL.f.desc ? 1 : 0);
  PPL.want = query;
  PPL.chain = PPL.chain.then(async function () {
    if (PPL.want !== query) return;
    try {
      var r = await getJson('/api/users/page?' + query);
      if (PPL.want !== query) return;
      if (!r || !r.ok) throw new Error((r && r.msg) || '');
      PPL.rows = r.users || [];
      PPL.total = r.total;
      PPL.pages = r.pages;
      PPL.page = r.page || PPL.page;
      pplDraw();
      if (await pplSyncRefresh()) pplDraw();
    } catch (e) {
      if (PPL.want === query) setFeedback('ppl-feedback', '人員資料載入失敗：' + e.message, false);
    }
  });
  return PPL.chain;
}

function pplFilterChanged() {
  if (pplSelCount()) {
    PPL.sel = {};
    toast('已清除原本選取的人員', true);
    pplDrawBatchBar();
  }
  PPL.page = 1;
  pplWriteAddress();
  pplDrawFilters();
  return pplLoad();
}

function pplChips() {
  var f = PPL.f, out = [];
  if (f.q) out.push(['q', '搜尋：' + f.q]);
  if (f.emp !== 'active') out.push(['emp', (PPL_EMP.find(function (e) { return e[0] === f.emp; }) || ['', f.emp])[1]]);
  if (f.pass !== 'all') out.push(['pass', (PPL_PASS.find(function (e) { return e[0] === f.pass; }) || ['', f.pass])[1]]);
  if (f.dept) out.push(['dept', deptWord() + '：' + f.dept.split(',').length + ' 個']);
  if (f.from || f.to) out.push(['range', '位置 ' + (f.from || '1') + '～' + (f.to || '')]);
  if (f.sort !== 'position' || f.desc) out.push(['sort', '排序：' + pplLabel(f.sort) + (f.desc ? '（遞減）' : '')]);
  return out;
}
function pplDrawFilters() {
  var f = PPL.f;
  $('ppl-q').value = f.q;
  $('ppl-emp').value = f.emp;
  $('ppl-pass').value = f.pass;
  $('ppl-from').value = f.from;
  $('ppl-to').value = f.to;
  var ticked = f.dept ? f.dept.split(',') : [];
  Array.prototype.forEach.call(document.querySelectorAll('#ppl-dept-list input'), function (i) { i.checked = ticked.indexOf(i.value) >= 0; });
  $('ppl-dept-sum').textContent = ticked.length ? deptWord() + '（' + ticked.length + '）' : '全部' + deptWord();
  var chips = pplChips();
  $('ppl-chips').innerHTML = chips.map(function (c) {
    return '<span class="ppl-chip">' + esc(c[1]) + '<button type="button" class="btn small ghost" data-chip="' + c[0] + '" aria-label="移除 ' + esc(c[1]) + '">×</button></span>';
  }).join('') + (chips.length >= 2 ? '<button type="button" class="btn small ghost" data-chip="all">清除全部</button>' : '');
}
function pplRemoveChip(key) {
  var f = PPL.f;
  if (key === 'all') { Object.assign(f, PPL_DEFAULTS); }
  else if (key === 'range') { f.from = ''; f.to = ''; }
  else if (key === 'sort') { f.sort = 'position'; f.desc = ''; }
  else f[key] = PPL_DEFAULTS[key];
  pplFilterChanged();
}

function pplCell(u, key) {
  switch (key) {
    case 'position': return esc(u.user_no);
    case 'name': return u.name ? esc(u.name) : '<span class="mut">待補姓名</span>';
    case 'emp_id': return esc(u.emp_id);
    case 'department': return esc(u.department);
    case 'card': return /^0+:0+$/.test(u.card || '') ? '' : esc(cardText(u.card));
    case 'roveva':
      if (u.roveva_mode === null || u.roveva_mode === undefined) return '尚未設定';
      return Number(u.roveva_mode) === 0 ? '<span class="mem-bad">不可通行</span>' : '可通行';
    case 'reminder': return [esc(PPL_REMINDERS[u.reminder] || ''), pplWriteState(u)].filter(Boolean).join('<br>');
    case 'alias': return esc(u.alias);
    case 'title': return esc(u.position);
    case 'group': return esc(u.group_name);
    case 'lift': return esc(u.lift_floors);
    case 'start': return esc(u.employment_start);
  }
  return '';
}
function pplDraw() {
  var cols = PPL.columns || pplDefaultColumns();
  var nameCol = cols.indexOf('name') >= 0 ? 'name' : cols[0];
  $('ppl-head').innerHTML = '<tr><th class="ppl-tick"><input type="checkbox" id="ppl-page-tick" aria-label="選取本頁"></th>' + cols.map(function (k) {
    var mark = PPL.f.sort === k ? (PPL.f.desc ? ' ▼' : ' ▲') : '';
    return '<th><button type="button" class="ppl-sort" data-sort="' + k + '">' + esc(pplLabel(k)) + mark + '</button></th>';
  }).join('') + '</tr>';
  $('ppl-rows').innerHTML = PPL.rows.length ? PPL.rows.map(function (u) {
    return '<tr data-no="' + u.user_no + '"><td class="ppl-tick"><input type="checkbox" data-tick="' + u.user_no + '"' +
      (PPL.sel[u.user_no] ? ' checked' : '') + ' aria-label="選取 #' + u.user_no + '"></td>' + cols.map(function (k) {
      var body = pplCell(u, k);
      if (k === nameCol) body = '<a href="#people/person?u=' + u.user_no + '" data-go="people/person?u=' + u.user_no + '">' + (body || '#' + u.user_no) + '</a>';
      return '<td data-col="' + k + '">' + body + '</td>';
    }).join('') + '</tr>';
  }).join('') : '<tr><td colspan="' + (cols.length + 1) + '" class="mut">沒有符合的人員</td></tr>';
  $('ppl-page-tick').checked = PPL.rows.length > 0 && PPL.rows.every(function (u) { return PPL.sel[u.user_no]; });
  $('ppl-pageline').textContent = PPL.total ? '第 ' + PPL.page + '／' + PPL.pages + ' 頁 · 共 ' + PPL.total + ' 位' : '沒有符合的人員';
  $('ppl-prev').disabled = PPL.page <= 1;
  $('ppl-next').disabled = PPL.page >= PPL.pages;
  setFeedback('ppl-feedback', '', true);
  pplDrawBatchBar();
}

function pplSort(key) {
  if (PPL.f.sort === key) PPL.f.desc = PPL.f.desc ? '' : '1';
  else { PPL.f.sort = key; PPL.f.desc = ''; }
  PPL.page = 1;
  pplWriteAddress();
  pplDrawFilters();
  pplLoad();
}

// Column choice, stored with the account.
async function pplLoadColumns() {
  try {
    var r = await getJson('/api/prefs?key=people_columns');
    PPL.columns = pplKnownColumns(r && r.ok && r.value ? String(r.value).split(',') : []);
  } catch (e) { PPL.columns = pplDefaultColumns(); }
}
function pplColumnRows(list) {
  var order = list.concat(PPL_COLUMNS.map(function (c) { return c[0]; }).filter(function (k) { return list.indexOf(k) < 0; }));
  $('ppl-col-list').innerHTML = order.map(function (k) {
    return '<li draggable="true" data-key="' + k + '"><label class="mem-check"><input type="checkbox"' + (list.indexOf(k) >= 0 ? ' checked' : '') + '> ' +
      esc(pplLabel(k)) + '</label><span><button type="button" class="btn small ghost" data-move="-1" aria-label="上移">↑</button>' +
      '<button type="button" class="btn small ghost" data-move="1" aria-label="下移">↓</button></span></li>';
  }).join('');
}
function pplColumnChoice() {
  return Array.prototype.filter.call($('ppl-col-list').children, function (li) { return li.querySelector('input').checked; })
    .map(function (li) { return li.dataset.key; });
}
async function pplSaveColumns() {
  var list = pplColumnChoice();
  if (!list.length) { setFeedback('ppl-col-feedback', '至少要選一個欄位。', false); return; }
  var r = null;
  try { r = await post('/api/prefs/save', { key: 'people_columns', value: list.join(',') }); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('ppl-col-feedback', (r && r.msg) || '欄位沒有儲存；請重新整理後再試。', false); return; }
  PPL.columns = list;
  $('ppl-col-dialog').close();
  if (list.indexOf(PPL.f.sort) < 0) { PPL.f.sort = list[0]; PPL.f.desc = ''; pplWriteAddress(); pplDrawFilters(); }
  pplLoad();
}

async function pplLoadDepartments() {
  var list = [];
  try { list = (await loadPeopleOrg()).departments || []; } catch (e) { list = []; }
  $('ppl-dept-list').innerHTML = [{ id: 0, name: '未設定' + deptWord(), active: 1 }].concat(list).map(function (d) {
    return '<label class="mem-check" data-name="' + esc(d.name) + '"><input type="checkbox" value="' + d.id + '"> ' + esc(d.name) +
      (d.active === false || d.active === 0 ? '（已停用）' : '') + '</label>';
  }).join('');
}
function pplDeptTicks() {
  return Array.prototype.filter.call(document.querySelectorAll('#ppl-dept-list input'), function (i) { return i.checked; })
    .map(function (i) { return i.value; }).join(',');
}

async function loadPeopleList() {
  if (!PPL.opened) {
    PPL.opened = true;
    await Promise.all([pplLoadDepartments(), pplLoadColumns()]);
  }
  pplReadAddress();
  pplDrawFilters();
  $('ppl-new').hidden = !hasPermission('people');
  $('ppl-import-open').hidden = !hasPermission('people');
  VekoMod.run('peopleShown', []);
  await pplLoad();
}

(function initPeopleList() {
  PPL_EMP.forEach(function (e) { $('ppl-emp').insertAdjacentHTML('beforeend', '<option value="' + e[0] + '">' + e[1] + '</option>'); });
  PPL_PASS.forEach(function (e) { $('ppl-pass').insertAdjacentHTML('beforeend', '<option value="' + e[0] + '">' + e[1] + '</option>'); });
  ['q', 'from', 'to'].forEach(function (k) {
    $('ppl-' + k).addEventListener('input', function () {
      clearTimeout(PPL.typing);
      PPL.typing = setTimeout(function () { PPL.f[k] = $('ppl-' + k).value.trim(); pplFilterChanged(); }, 250);
    });
  });
  $('ppl-emp').addEventListener('change', function () { PPL.f.emp = $('ppl-emp').value; pplFilterChanged(); });
  $('ppl-pass').addEventListener('change', function () { PPL.f.pass = $('ppl-pass').value; pplFilterChanged(); });
  $('ppl-dept-list').addEventListener('change', function () { PPL.f.dept = pplDeptTicks(); pplFilterChanged(); });
  $('ppl-dept-q').addEventListener('input', function () {
    var q = $('ppl-dept-q').value.trim().toLowerCase();
    Array.prototype.forEach.call($('ppl-dept-list').children, function (l) { l.hidden = !!q && l.dataset.name.toLowerCase().indexOf(q) < 0; });
  });
  $('ppl-dept-all').addEventListener('click', function () {
    Array.prototype.forEach.call(document.querySelectorAll('#ppl-dept-list label:not([hidden]) input'), function (i) { i.checked = true; });
    PPL.f.dept = pplDeptTicks(); pplFilterChanged();
  });
  $('ppl-dept-none').addEventListener('click', function () { PPL.f.dept = ''; pplFilterChanged(); });
  $('ppl-chips').addEventListener('click', function (e) { var b = e.target.closest('[data-chip]'); if (b) pplRemoveChip(b.dataset.chip); });
  $('ppl-head').addEventListener('click', function (e) { var b = e.target.closest('[data-sort]'); if (b) pplSort(b.dataset.sort); });
  $('ppl-prev').addEventListener('click', function () { PPL.page--; pplLoad(); });
  $('ppl-next').addEventListener('click', function () { PPL.page++; pplLoad(); });
  $('ppl-new').addEventListener('click', function () { goFromDataGo('people/new'); });
  $('ppl-columns-open').addEventListener('click', function () {
    pplColumnRows(PPL.columns || pplDefaultColumns());
    setFeedback('ppl-col-feedback', '', true);
    $('ppl-col-dialog').showModal();
  });
  $('ppl-col-list').addEventListener('click', function (e) {
    var b = e.target.closest('[data-move]');
    if (!b) return;
    var li = b.closest('li'), step = Number(b.dataset.move);
    var other = step < 0 ? li.previousElementSibling : li.nextElementSibling;
    if (other) li.parentNode.insertBefore(li, step < 0 ? other : other.nextElementSibling);
  });
  var dragged = null;
  $('ppl-col-list').addEventListener('dragstart', function (e) { dragged = e.target.closest('li'); });
  $('ppl-col-list').addEventListener('dragover', function (e) { e.preventDefault(); });
  $('ppl-col-list').addEventListener('drop', function (e) {
    e.preventDefault();
    var li = e.target.closest('li');
    if (dragged && li && li !== dragged) li.parentNode.insertBefore(dragged, li);
  });
  $('ppl-col-reset').addEventListener('click', function () { pplColumnRows(pplDefaultColumns()); });
  $('ppl-col-save').addEventListener('click', pplSaveColumns);
  $('ppl-col-cancel').addEventListener('click', function () { $('ppl-col-dialog').close(); });
})();

OPENERS['people/list'] = loadPeopleList;
