// The organisation page (people/departments): the department tree (drag to
// reorder or to move under another), the selected department's form and
// members, and the positions as chips. Every change reloads the organisation.
var ORG = { data: null, sel: null, fold: {}, ticked: {}, dragDept: 0, dragMembers: null, showInactive: false };
var ORG_NO_ANSWER = '未取得結果，請重新整理確認。';

function orgWords() {
  var s = scenarioName();
  if (s === 'community' || s === 'lodging') return { top: '樓層', dept: s === 'lodging' ? '房號' : '戶別', pos: '身分' };
  return { top: '部門', dept: '部門', pos: '職務' };
}
var orgNatural = new Intl.Collator('zh-TW', { numeric: true });
function orgDept(id) { return (ORG.data.departments || []).find(function (d) { return d.id === id; }) || null; }
function orgActive(d) { return d.active === true || d.active === 1; }

// Children of a department (0: the top level); a department under an inactive
// or missing parent shows at the top.
function orgChildren(parent) {
  return (ORG.data.departments || []).filter(function (d) {
    if (!orgActive(d)) return false;
    var p = d.parent_id ? orgDept(d.parent_id) : null;
    var shown = p && orgActive(p) ? p.id : 0;
    return shown === parent;
  }).sort(function (a, b) { return (a.sort_order - b.sort_order) || orgNatural.compare(a.name, b.name); });
}
function orgSubtree(id) {
  var out = [id];
  orgChildren(id).forEach(function (c) { out = out.concat(orgSubtree(c.id)); });
  return out;
}
function orgMembersOf(ids) {
  return (ORG.data.members || []).filter(function (m) { return ids.indexOf(m.department_id) >= 0 && m.employment_status !== 'inactive'; });
}

function orgNode(d, depth) {
  var kids = orgChildren(d.id), n = orgMembersOf(orgSubtree(d.id)).length;
  var folded = ORG.fold[d.id];
  return '<li><div class="org-node' + (ORG.sel === d.id ? ' active' : '') + '" draggable="true" data-dept="' + d.id + '" style="padding-left:' + (8 + depth * 16) + 'px">' +
    (kids.length ? '<button type="button" class="org-fold" data-fold="' + d.id + '" aria-label="' + (folded ? '展開' : '收合') + '">' + (folded ? '▸' : '▾') + '</button>' : '<span class="org-fold"></span>') +
    '<span class="org-name">' + esc(d.name) + '</span><span class="mut small">' + n + '</span></div>' +
    (kids.length && !folded ? '<ul>' + kids.map(function (k) { return orgNode(k, depth + 1); }).join('') + '</ul>' : '') + '</li>';
}
function orgDrawTree() {
  var w = orgWords(), data = ORG.data;
  var unassigned = (data.members || []).filter(function (m) { return !m.department_id && m.employment_status !== 'inactive'; }).length;
  var inactive = (data.departments || []).filter(function (d) { return !orgActive(d); });
  $('org-tree').innerHTML = '<ul>' + orgChildren(0).map(function (d) { return orgNode(d, 0); }).join('') +
    '<li><div class="org-node' + (ORG.sel === 0 ? ' active' : '') + '" data-dept="0"><span class="org-fold"></span><span class="org-name">未指派' + w.dept +
    '</span><span class="mut small">' + unassigned + '</span></div></li></ul>' +
    (inactive.length ? '<details class="org-inactive"' + (ORG.showInactive ? ' open' : '') + '><summary>已停用 ' + inactive.length + '</summary><ul>' +
      inactive.map(function (d) { return '<li><div class="org-node mut" data-dept="' + d.id + '"><span class="org-fold"></span><span class="org-name">' + esc(d.name) + '</span></div></li>'; }).join('') +
      '</ul></details>' : '');
}

function orgParentOptions(self) {
  var banned = self ? orgSubtree(self) : [];
  var out = '<option value="">（最上層）</option>';
  var walk = function (parent, depth) {
    orgChildren(parent).forEach(function (d) {
      if (banned.indexOf(d.id) < 0) out += '<option value="' + d.id + '">' + '　'.repeat(depth) + esc(d.name) + '</option>';
      walk(d.id, depth + 1);
    });
  };
  walk(0, 0);
  return out;
}
function orgDrawPanel() {
  var w = orgWords(), id = ORG.sel, d = id ? orgDept(id) : null;
  $('org-form').hidden = id === 0;
  $('org-form-title').textContent = d ? d.name : '新增' + w.dept;
  $('org-name').value = d ? d.name : '';
  $('org-parent').innerHTML = orgParentOptions(d ? d.id : 0);
  $('org-parent').value = d && d.parent_id ? String(d.parent_id) : '';
  $('org-toggle').hidden = $('org-delete').hidden = !d;
  $('org-toggle').textContent = d && orgActive(d) ? '停用' : '啟用';
  var attendance = moduleOn('attendance');
  $('org-manager-wrap').hidden = !attendance;
  if (attendance) {
    var people = (ORG.data.members || []).filter(function (m) { return m.employment_status !== 'inactive' || (d && m.user_no === d.manager_user_no); });
    $('org-manager').innerHTML = '<option value="">（未指定）</option>' + people.map(function (m) {
      return '<option value="' + m.user_no + '">#' + m.user_no + ' ' + esc(m.name) + '</option>';
    }).join('');
    $('org-manager').value = d && d.manager_user_no ? String(d.manager_user_no) : '';
  }
  orgDrawApprovers(d, attendance);
  orgDrawMembers();
}
function orgDrawMembers() {
  var id = ORG.sel, w = orgWords();
  var list, own = 0;
  if (id === null) { $('org-members').innerHTML = ''; $('org-member-head').textContent = ''; return; }
  if (id === 0) list = (ORG.data.members || []).filter(function (m) { return !m.department_id && m.employment_status !== 'inactive'; });
  else {
    list = orgMembersOf(orgSubtree(id));
    own = list.filter(function (m) { return m.department_id === id; }).length;
  }
  $('org-member-head').textContent = list.length + ' 位' + (id && own < list.length ? '（本層 ' + own + '、下層 ' + (list.length - own) + '）' : '');
  var positions = (ORG.data.positions || []).filter(orgActive);
  $('org-members').innerHTML = list.map(function (m) {
    var dept = m.department_id !== id && m.department_id ? orgDept(m.department_id) : null;
    return '<li draggable="true" data-member="' + m.user_no + '"><label class="mem-check"><input type="checkbox" data-tick="' + m.user_no + '"' +
      (ORG.ticked[m.user_no] ? ' checked' : '') + '> #' + m.user_no + ' ' + esc(m.name) + '</label>' +
      (dept ? '<span class="mut small">' + esc(dept.name) + '</span>' : '') +
      '<select data-pos="' + m.user_no + '" aria-label="' + w.pos + '"><option value="">（無' + w.pos + '）</option>' + positions.map(function (p) {
        return '<option value="' + p.id + '"' + (p.id === m.position_id ? ' selected' : '') + '>' + esc(p.name) + '</option>';
      }).join('') + '</select>' +
      (m.department_id ? '<button type="button" class="btn small ghost" data-remove="' + m.user_no + '" aria-label="移出">移出</button>' : '') + '</li>';
  }).join('') || '<li class="mut">沒有成員</li>';
  var n = Object.keys(ORG.ticked).length;
  $('org-pick').hidden = !n;
  $('org-pick-count').textContent = '已勾選 ' + n + ' 位';
  $('org-pick-dept').innerHTML = '<option value="keep">移到…</option><option value="">未指派</option>' + orgParentOptions(0).replace('<option value="">（最上層）</option>', '');
  $('org-pick-pos').innerHTML = '<option value="keep">' + w.pos + '改成…</option><option value="">（無' + w.pos + '）</option>' +
    positions.map(function (p) { return '<option value="' + p.id + '">' + esc(p.name) + '</option>'; }).join('');
}
function orgDrawPositions() {
  $('org-positions').innerHTML = (ORG.data.positions || []).map(function (p) {
    return '<span class="ppl-chip' + (orgActive(p) ? '' : ' mut') + '">' + esc(p.name) +
      '<button type="button" class="btn small ghost" data-pos-edit="' + p.id + '" aria-label="改名 ' + esc(p.name) + '">✎</button>' +
      '<button type="button" class="btn small ghost" data-pos-toggle="' + p.id + '">' + (orgActive(p) ? '停用' : '啟用') + '</button>' +
      '<button type="button" class="btn small ghost" data-pos-delete="' + p.id + '" aria-label="刪除 ' + esc(p.name) + '">×</button></span>';
  }).join('');
}
function orgDraw() { orgDrawTree(); orgDrawPanel(); orgDrawPositions(); }

async function orgReload() {
  var r = await getJson('/api/hr/organization?page=1');
  if (!r || !r.ok) throw new Error((r && r.msg) || ORG_NO_ANSWER);
  ORG.data = r;
  PEOPLE_ORG = r;
  if (ORG.sel && !orgDept(ORG.sel)) ORG.sel = null;
  orgDraw();
  if (ORG.showHistory) orgDrawHistory();
}
// One change: post, show the answer, reload.
async function orgPost(path, fields) {
  var r = null;
  try { r = await post(path, fields); } catch (e) { r = null; }
  if (!r) { toast(ORG_NO_ANSWER, false); return null; }
  toast(r.msg || (r.ok ? '已儲存' : ORG_NO_ANSWER), r.ok);
  try { await orgReload(); } catch (e) { toast(e.message, false); }
  return r.ok ? r : null;
}

async function orgSaveDept(extra) {
  var d = ORG.sel ? orgDept(ORG.sel) : null, name = $('org-name').value.trim();
  var f = Object.assign({ id: d ? d.id : '', name: name, active: d && !orgActive(d) ? '0' : '1', parent_id: $('org-parent').value }, extra || {});
  if (moduleOn('attendance') && !('manager_user_no' in f)) f.manager_user_no = $('org-manager').value;
  // The server replaces the co-approvers only when they are sent: send them whole.
  if (moduleOn('attendance')) f.approvers = orgApprovers().join(',');
  var r = await orgPost('/api/hr/department/save', f);
  if (r && !d) {
    toast('已新增「' + name + '」，可以繼續輸入下一個', true);
    $('org-name').value = '';
    $('org-name').focus();
  }
}
async function orgDeleteDept() {
  var d = orgDept(ORG.sel);
  if (!d) return;
  if (!(await uiConfirm('刪除「' + d.name + '」？\n\n只有沒有成員、也沒有下層的' + orgWords().dept + '才能刪除。'))) return;
  if (await orgPost('/api/hr/department/delete', { id: d.id })) { ORG.sel = null; orgDraw(); }
}

// Tree drops: the upper 28 % places before, the lower 28 % after, between makes a child.
function orgDropPlace(node, e) {
  var box = node.getBoundingClientRect(), y = (e.clientY - box.top) / box.height;
  return y < 0.28 ? 'before' : y > 0.72 ? 'after' : 'child';
}
function orgMayDrop(target) {
  if (ORG.dragMembers) return true;
  if (!ORG.dragDept || !target) return false;
  return orgSubtree(ORG.dragDept).indexOf(target) < 0;
}
async function orgDropDept(target, place) {
  var moving = ORG.dragDept, t = orgDept(target);
  var parent = place === 'child' ? target : (t.parent_id && orgDept(t.parent_id) && orgActive(orgDept(t.parent_id)) ? t.parent_id : 0);
  var siblings = orgChildren(parent).map(function (d) { return d.id; }).filter(function (id) { return id !== moving; });
  if (place === 'child') siblings.push(moving);
  else siblings.splice(siblings.indexOf(target) + (place === 'after' ? 1 : 0), 0, moving);
  await orgPost('/api/hr/department/move', { id: moving, parent_id: parent || '', order: siblings.join(',') });
}
async function orgMoveMembers(users, dept) {
  await orgPost('/api/hr/assignment/batch', { user_nos: users.join(','), department_id: dept });
  ORG.ticked = {};
  orgDrawMembers();
}

async function orgAddSearch() {
  var q = $('org-search').value.trim();
  if (!q) { $('org-found').innerHTML = ''; return; }
  var r = null;
  try { r = await getJson('/api/hr/organization?page=1&q=' + encodeURIComponent(q)); } catch (e) { r = null; }
  if (!r || !r.ok) return;
  $('org-found').innerHTML = (r.people || []).filter(function (p) { return p.employment_status !== 'inactive'; }).slice(0, 30).map(function (p) {
    return '<li><button type="button" class="btn small ghost" data-add="' + p.user_no + '">＋ #' + p.user_no + ' ' + esc(p.name) +
      (p.department ? '（' + esc(p.department) + '）' : '') + '</button></li>';
  }).join('') || '<li class="mut">找不到</li>';
}

async function loadOrganisation() {
  var w = orgWords();
  $('org-title').textContent = w.dept + '與' + w.pos;
  // The person editor opens this page at the person's department.
  var dept = routeQuery().get('dept');
  if (dept !== null && /^\d+$/.test(dept)) { ORG.sel = Number(dept); ORG.ticked = {}; }
  try { await orgReload(); } catch (e) { toast(e.message, false); }
}

(function initOrg() {
  $('org-tree').addEventListener('click', function (e) {
    var f = e.target.closest('[data-fold]');
    if (f) { ORG.fold[f.dataset.fold] = !ORG.fold[f.dataset.fold]; orgDrawTree(); return; }
    var n = e.target.closest('[data-dept]');
    if (n) { ORG.sel = Number(n.dataset.dept); ORG.ticked = {}; orgDrawTree(); orgDrawPanel(); }
  });
  $('org-tree').addEventListener('toggle', function (e) { if (e.target.classList.contains('org-inactive')) ORG.showInactive = e.target.open; }, true);
  $('org-tree').addEventListener('dragstart', function (e) {
    var n = e.target.closest('[data-dept]');
    ORG.dragDept = n ? Number(n.dataset.dept) : 0;
    ORG.dragMembers = null;
    if (e.dataTransfer) e.dataTransfer.setData('text/plain', 'dept');
  });
  $('org-tree').addEventListener('dragover', function (e) {
    var n = e.target.closest('[data-dept]');
    var target = n ? Number(n.dataset.dept) : -1;
    Array.prototype.forEach.call(document.querySelectorAll('.org-node.drop'), function (x) { x.classList.remove('drop'); });
    if (!n || (target === 0 && !ORG.dragMembers) || !orgMayDrop(target || -1)) return;
    e.preventDefault();
    n.classList.add('drop');
  });
  $('org-tree').addEventListener('drop', function (e) {
    var n = e.target.closest('[data-dept]');
    if (!n) return;
    e.preventDefault();
    n.classList.remove('drop');
    var target = Number(n.dataset.dept);
    if (ORG.dragMembers) { orgMoveMembers(ORG.dragMembers, target || ''); ORG.dragMembers = null; return; }
    if (target && orgMayDrop(target)) orgDropDept(target, orgDropPlace(n, e));
    ORG.dragDept = 0;
  });
  $('org-members').addEventListener('dragstart', function (e) {
    var li = e.target.closest('[data-member]');
    if (!li) return;
    var n = Number(li.dataset.member);
    ORG.dragMembers = ORG.ticked[n] ? Object.keys(ORG.ticked).map(Number) : [n];
    ORG.dragDept = 0;
    if (e.dataTransfer) e.dataTransfer.setData('text/plain', 'members');
  });
  $('org-members').addEventListener('change', function (e) {
    var t = e.target;
    if (t.dataset.tick) { if (t.checked) ORG.ticked[t.dataset.tick] = true; else delete ORG.ticked[t.dataset.tick]; orgDrawMembers(); }
    if (t.dataset.pos) orgPost('/api/hr/assignment/batch', { user_nos: t.dataset.pos, position_id: t.value });
  });
  $('org-members').addEventListener('click', function (e) {
    var b = e.target.closest('[data-remove]');
    if (b) orgMoveMembers([Number(b.dataset.remove)], '');
  });
  $('org-pick-dept').addEventListener('change', function () {
    if ($('org-pick-dept').value !== 'keep') orgMoveMembers(Object.keys(ORG.ticked).map(Number), $('org-pick-dept').value);
  });
  $('org-pick-pos').addEventListener('change', function () {
    if ($('org-pick-pos').value === 'keep') return;
    orgPost('/api/hr/assignment/batch', { user_nos: Object.keys(ORG.ticked).join(','), position_id: $('org-pick-pos').value })
      .then(function () { ORG.ticked = {}; orgDrawMembers(); });
  });
  $('org-new').addEventListener('click', function () { ORG.sel = null; orgDrawTree(); orgDrawPanel(); $('org-name').focus(); });
  $('org-form').addEventListener('submit', function (e) { e.preventDefault(); orgSaveDept(); });
  $('org-manager').addEventListener('change', function () { if (ORG.sel) orgSaveDept({ manager_user_no: $('org-manager').value }); });
  $('org-toggle').addEventListener('click', function () { var d = orgDept(ORG.sel); if (d) orgSaveDept({ active: orgActive(d) ? '0' : '1' }); });
  $('org-delete').addEventListener('click', orgDeleteDept);
  var searchTimer = 0;
  $('org-search').addEventListener('input', function () { clearTimeout(searchTimer); searchTimer = setTimeout(orgAddSearch, 250); });
  $('org-found').addEventListener('click', function (e) {
    var b = e.target.closest('[data-add]');
    if (b && ORG.sel) orgMoveMembers([Number(b.dataset.add)], ORG.sel).then(function () { $('org-found').innerHTML = ''; $('org-search').value = ''; });
  });
  $('org-pos-add').addEventListener('click', async function () {
    var name = await uiPrompt('新增' + orgWords().pos, '');
    if (name && name.trim()) orgPost('/api/hr/position/save', { id: '', name: name.trim(), active: '1' });
  });
  $('org-positions').addEventListener('click', async function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    var id = Number(b.dataset.posEdit || b.dataset.posToggle || b.dataset.posDelete);
    var p = (ORG.data.positions || []).find(function (x) { return x.id === id; });
    if (!p) return;
    if (b.dataset.posEdit) {
      var name = await uiPrompt('改名', p.name);
      if (name && name.trim()) orgPost('/api/hr/position/save', { id: id, name: name.trim(), active: orgActive(p) ? '1' : '0' });
    } else if (b.dataset.posToggle) {
      orgPost('/api/hr/position/save', { id: id, name: p.name, active: orgActive(p) ? '0' : '1' });
    } else if (await uiConfirm('刪除「' + p.name + '」？\n\n還有人使用時不能刪除。')) {
      orgPost('/api/hr/position/delete', { id: id });
    }
  });
})();

// Co-approvers: active persons other than the manager, ticked in a searchable list.
function orgDrawApprovers(d, attendance) {
  $('org-approvers-wrap').hidden = !attendance || !d;
  if (!attendance || !d) { $('org-approvers').innerHTML = ''; return; }
  var chosen = (d.approvers || []).map(Number);
  var q = $('org-approvers-q').value.trim();
  $('org-approvers').innerHTML = (ORG.data.members || []).filter(function (m) {
    if (m.user_no === d.manager_user_no) return false;
    if (chosen.indexOf(m.user_no) >= 0) return true;
    return m.employment_status !== 'inactive' && (!q || (m.name || '').indexOf(q) >= 0 || String(m.user_no) === q);
  }).slice(0, 60).map(function (m) {
    return '<label><input type="checkbox" value="' + m.user_no + '"' + (chosen.indexOf(m.user_no) >= 0 ? ' checked' : '') + '> #' + m.user_no + ' ' + esc(m.name) + '</label>';
  }).join('') || '<span class="mut small">沒有符合的人員</span>';
}
function orgApprovers() {
  var d = ORG.sel ? orgDept(ORG.sel) : null;
  var shown = Array.prototype.map.call(document.querySelectorAll('#org-approvers input'), function (i) { return Number(i.value); });
  var kept = (d && d.approvers || []).map(Number).filter(function (n) { return shown.indexOf(n) < 0; });
  return kept.concat(Array.prototype.filter.call(document.querySelectorAll('#org-approvers input'), function (i) { return i.checked; })
    .map(function (i) { return Number(i.value); }));
}

function orgDrawHistory() {
  var rows = (ORG.data && ORG.data.history) || [];
  $('org-history').innerHTML = rows.length ? rows.map(function (h) {
    var from = [h.old_department, h.old_position].filter(Boolean).join('／') || '未指派';
    var to = [h.department, h.position].filter(Boolean).join('／') || '未指派';
    return '<li><span class="mut small">' + esc(h.changed_at) + '</span> #' + h.user_no + ' ' + esc(h.name) + '：' + esc(from) + ' → ' + esc(to) +
      (h.effective_from ? '（' + esc(h.effective_from) + ' 起）' : '') + '</li>';
  }).join('') : '<li class="mut">沒有異動紀錄</li>';
}

(function initOrgMore() {
  $('org-history-toggle').addEventListener('click', function () {
    ORG.showHistory = !ORG.showHistory;
    $('org-history').hidden = !ORG.showHistory;
    $('org-history-toggle').textContent = ORG.showHistory ? '收起' : '顯示';
    if (ORG.showHistory) orgDrawHistory();
  });
  $('org-approvers-q').addEventListener('input', function () {
    var d = ORG.sel ? orgDept(ORG.sel) : null;
    if (d) { d.approvers = orgApprovers(); orgDrawApprovers(d, moduleOn('attendance')); }
  });
})();

OPENERS['people/departments'] = loadOrganisation;
