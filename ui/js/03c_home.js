// The home to-do panel: the open work items of the whole system with their
// in-place actions, the state filter and the items put aside.
var TODO_KINDS = {
  people: '人員同步', device: '卡機', queue: '事件收取', job: '同步工作', fingerprint: '指紋工作',
  attendance: '考勤', export: '刷卡轉存', request: '申請', backup: '備份', update: '程式更新',
};
var TODO_STATES = [['action', '需要處理'], ['progress', '處理中'], ['waiting', '等待中']];
var HOME_TODO = { data: null, state: 'action', all: false, snoozed: false, open: false };
var QUEUE_RESUME_ASK = '請先確認卡機狀態與 701 等其他程式沒有同時讀取。恢復後會重新讀取最舊事件；已收過的事件不會重複入庫。確定恢復？';

// The five actions an item can run in place; `link` is the button after it.
function todoInPlace(item) {
  var device = (item.target && item.target.device_key) || '';
  var k = item.key || '';
  if (k.indexOf('clock_drift:') === 0) {
    return { label: '下載時間', busy: '校時中…', path: '/api/clock/sync', data: { device: device }, perm: 'roveva', area: 'roveva.sync', link: '設定 →' };
  }
  if (k.indexOf('device_pending:') === 0) {
    return { label: '立即同步', busy: '排入中…', path: '/api/apply/device', data: { device: device, pending_only: '1' }, perm: 'roveva', area: 'roveva.sync', link: '同步頁 →' };
  }
  if (k.indexOf('queue_hold:') === 0) {
    return { label: '確認後恢復收取', busy: '恢復中…', path: '/api/queue/resolve', data: { device: device }, perm: 'roveva', area: 'roveva.sync', ask: QUEUE_RESUME_ASK };
  }
  if (k === 'punch_export_failed') return { label: '重試轉存', busy: '轉存中…', path: '/api/punch-export/retry', data: {}, perm: 'export', link: '設定 →' };
  if (k === 'cloud_backup_failed') {
    return { label: '重新上傳', busy: '上傳中…', path: '/api/backups/cloud/upload', data: {}, perm: 'system', area: 'system.backup', link: '設定 →' };
  }
  return null;
}

function todoActionLock(act) {
  if (act.perm === 'export') return punchExportLockReason();
  if (!hasPermission(act.perm)) return act.perm === 'system' ? '需要系統權限' : '需要門禁權限';
  if (act.area && itemDenied(act.area)) return '群組已關閉這項功能';
  return '';
}

function todoRouteParts(route) {
  var s = String(route || '');
  var q = s.indexOf('?');
  var path = (q >= 0 ? s.slice(0, q) : s).split('/');
  return { m: path[0] || '', p: path[1] || '', query: q >= 0 ? s.slice(q + 1) : '' };
}

function todoMaySee(item) {
  var r = todoRouteParts(item.route);
  if (!r.m || r.m + '/' + r.p === 'log/list') return false;
  return r.m === 'self' || canSee(r.m, r.p);
}

function todoOnLeave(item) { return !!item.target && item.target.attention === 'approver_on_leave'; }

function todoSnoozeDays(item) {
  if (item.domain === 'system' && item.key !== 'backup_no_secondary' && item.key !== 'cloud_backup_paused') return [1];
  return [1, 7, 30];
}

function todoButtonsHtml(item) {
  var html = '';
  var act = item.state === 'action' ? todoInPlace(item) : null;
  if (item.kind === 'request' && todoOnLeave(item)) html += '<button type="button" class="btn small" data-todo-open="reassign">一鍵轉派</button>';
  if (item.target && item.target.prefill_ip) html += '<button type="button" class="btn small ghost" data-todo-open="net">加入允許網路 →</button>';
  if (act) {
    var why = todoActionLock(act);
    html += why ? lockedBtnHtml(act.label, why) : '<button type="button" class="btn small" data-todo-act>' + esc(act.label) + '</button>';
    if (act.link) html += '<button type="button" class="btn small ghost" data-todo-open="link">' + esc(act.link) + '</button>';
  } else if (todoMaySee(item)) {
    html += '<button type="button" class="btn small ghost" data-todo-open="link">' + (item.state === 'action' ? '處理 →' : '查看 →') + '</button>';
  }
  if (item.key.indexOf('device_offline:') === 0 && hasPermission('devices')) {
    html += '<button type="button" class="btn small ghost" data-todo-retire>這台已拆除？停用</button>';
  }
  if (item.domain === 'roveva' || item.domain === 'system') html += '<button type="button" class="btn small ghost" data-todo-dismiss>刪除警告</button>';
  if (item.snoozable) {
    html += '<select class="todo-snooze" data-todo-snooze aria-label="暫緩"><option value="">暫緩…</option>' +
      todoSnoozeDays(item).map(function (d) { return '<option value="' + d + '">' + d + ' 天</option>'; }).join('') + '</select>';
  }
  return html;
}

function todoItemHtml(item) {
  var text = function (cls, v) { return v ? '<div class="' + cls + '">' + esc(v) + '</div>' : ''; };
  return '<li class="todo-item todo-' + esc(item.state) + '" data-todo-key="' + esc(item.key) + '">' +
    '<div class="todo-head"><span class="todo-kind">' + esc(TODO_KINDS[item.kind] || item.kind) + '</span> <strong>' + esc(item.title) + '</strong></div>' +
    text('todo-subject', item.subject) + text('todo-meta small mut', item.meta) + text('todo-reason small', item.reason) +
    '<div class="todo-acts">' + todoButtonsHtml(item) + '</div></li>';
}

function todoCounts(items) {
  var out = {};
  items.forEach(function (i) { out[i.state] = (out[i.state] || 0) + 1; });
  return out;
}

// The chosen filter while it has items, else the first state that has some.
function todoPickState(counts) {
  if (counts[HOME_TODO.state]) return HOME_TODO.state;
  var first = TODO_STATES.find(function (s) { return counts[s[0]]; });
  return first ? first[0] : 'action';
}

function todoSummary(items) {
  var byKind = [];
  var n = {};
  items.forEach(function (i) {
    if (!n[i.kind]) byKind.push(i.kind);
    n[i.kind] = (n[i.kind] || 0) + 1;
  });
  var parts = byKind.map(function (k) { return (TODO_KINDS[k] || k) + ' ' + n[k]; }).join('、');
  return (items.length ? '待處理 ' + items.length + ' 件' : '待處理') + (parts ? '　' + parts : '');
}

function todoSnoozedHtml(snoozed) {
  if (!snoozed.length) return '';
  var html = '<div class="todo-snoozed">已暫緩 ' + snoozed.length + ' 項 · <button type="button" class="linkish" data-todo-snoozed>' +
    (HOME_TODO.snoozed ? '收合' : '查看') + '</button>';
  if (HOME_TODO.snoozed) {
    html += '<ul class="todo-list">' + snoozed.map(function (s) {
      var t = s.todo || {};
      var may = (t.domain === 'roveva' && hasPermission('roveva')) || (t.domain === 'system' && hasPermission('system'));
      return '<li class="todo-item" data-todo-key="' + esc(t.key) + '"><div class="todo-head"><strong>' + esc(t.title) + '</strong> ' +
        esc(t.subject || '') + '</div><div class="small mut">' + esc((s.account || '—') + ' 於 ' + localTimestamp(s.created_at) +
        ' 暫緩，至 ' + localTimestamp(s.until) + (s.reason ? ' · 原因：' + s.reason : '')) + '</div>' +
        (may ? '<div class="todo-acts"><button type="button" class="btn small ghost" data-todo-unsnooze>恢復提醒</button></div>' : '') + '</li>';
    }).join('') + '</ul>';
  }
  return html + '</div>';
}

function todoLeaveHtml(shown) {
  var n = shown.filter(function (i) { return i.kind === 'request' && todoOnLeave(i); }).length;
  if (HOME_TODO.state !== 'action' || !n) return '';
  return '<div class="todo-leave"><span class="todo-tag">簽核人請假</span> ' + n + ' 張單的簽核人請假中' +
    '<div class="small mut">系統不會自動交給職代，可點下方「一鍵轉派」指定代理主管。</div></div>';
}

function todoBodyHtml(items, failures, snoozed) {
  var counts = todoCounts(items);
  HOME_TODO.state = todoPickState(counts);
  var html = '<div class="todo-filters" role="group" aria-label="狀態">' + TODO_STATES.map(function (s) {
    var on = s[0] === HOME_TODO.state;
    return '<button type="button" class="btn small' + (on ? '' : ' ghost') + '" data-todo-state="' + s[0] + '" aria-pressed="' + on + '">' +
      s[1] + ' ' + (counts[s[0]] || 0) + '</button>';
  }).join('') + '</div>';
  if (failures.length) {
    html += '<p class="todo-failed">部分來源暫時無法更新：' + esc(failures.join('；')) + '。已顯示成功讀取的資料，不代表沒有待辦。</p>';
  }
  var shown = items.filter(function (i) { return i.state === HOME_TODO.state; });
  html += todoLeaveHtml(shown);
  if (!shown.length) html += '<p class="todo-none">✓ 目前沒有待處理事項</p>';
  else {
    var list = HOME_TODO.all ? shown : shown.slice(0, 5);
    html += '<ul class="todo-list">' + list.map(todoItemHtml).join('') + '</ul>';
    if (shown.length > 5) {
      html += '<button type="button" class="btn small ghost" data-todo-all>' + (HOME_TODO.all ? '收合' : '顯示全部（共 ' + shown.length + ' 筆）') + '</button>';
    }
  }
  return html + todoSnoozedHtml(snoozed);
}

function renderHomeTodo() {
  var box = $('home-todo');
  var d = HOME_TODO.data;
  if (!box || !d) return;
  var items = d.todos || [], failures = d.todo_failures || [], snoozed = d.snoozed || [];
  if (typeof renderHomeCards === 'function') renderHomeCards();
  box.hidden = !items.length && !failures.length;
  if (box.hidden) { box.innerHTML = ''; return; }
  // A reload must not fold a panel that was opened a moment ago.
  var shown = $('todo-panel');
  if (shown) HOME_TODO.open = shown.open;
  var urgent = items.some(function (i) { return i.state === 'action' && (i.kind === 'device' || i.kind === 'queue'); });
  if (window.HOME_TODO_OPEN) HOME_TODO.open = true;
  box.innerHTML = '<details id="todo-panel"' + (HOME_TODO.open ? ' open' : '') + '><summary class="todo-line' + (urgent ? ' urgent' : '') + '">' +
    esc(todoSummary(items)) + '</summary><div class="todo-body">' + todoBodyHtml(items, failures, snoozed) + '</div></details>';
  if (window.HOME_TODO_OPEN) {
    window.HOME_TODO_OPEN = false;
    box.scrollIntoView({ block: 'start' });
  }
}

var HOME_TODO_SEQ = 0;
async function loadHomeTodo() {
  if (!(['people', 'roveva', 'system', 'attendance'].some(hasPermission) || isManager() || linkedPerson())) return;
  var seq = ++HOME_TODO_SEQ;
  var d;
  try { d = await getJson('/api/overview?compact=1'); } catch (e) { return; }
  if (!d || !d.ok || seq !== HOME_TODO_SEQ) return;
  HOME_TODO.data = d;
  renderHomeTodo();
}

function todoFind(key) {
  var d = HOME_TODO.data || {};
  var found = (d.todos || []).find(function (i) { return i.key === key; });
  if (found) return found;
  var s = (d.snoozed || []).find(function (x) { return x.todo && x.todo.key === key; });
  return s ? s.todo : null;
}

// Sends one step and reloads the panel whatever the outcome.
async function todoSend(path, data, failText) {
  try {
    var r = await post(path, data);
    if (!r || !r.ok) toast((r && r.msg) || failText, false);
    else if (r.msg) toast(r.msg, true);
    return r;
  } catch (e) {
    toast(e.message || failText, false);
    return null;
  } finally {
    await loadHomeTodo();
  }
}

async function todoRunAction(row, item) {
  var act = todoInPlace(item);
  if (!act) return;
  if (act.ask && !(await uiConfirm(act.ask, { danger: false }))) return;
  var btn = row.querySelector('[data-todo-act]');
  var controls = row.querySelectorAll('button, select');
  Array.prototype.forEach.call(controls, function (c) { c.disabled = true; });
  btn.textContent = act.busy;
  try {
    var r = await post(act.path, act.data);
    toast((r && r.msg) || (r && r.ok ? '已完成' : '處理失敗'), !!(r && r.ok));
  } catch (e) {
    toast(e.message || '處理失敗，請稍後再試', false);
  } finally {
    btn.textContent = act.label;
    Array.prototype.forEach.call(controls, function (c) { c.disabled = false; });
    await loadHomeTodo();
  }
}

async function todoSnooze(select, item) {
  var days = select.value;
  if (!days) return;
  var reason = await uiPrompt('暫緩 ' + days + ' 天。狀況改變或解決後會自動恢復提醒。原因（可留空）：', '');
  if (reason === null) { select.value = ''; return; }
  await todoSend('/api/todos/snooze', { key: item.key, days: days, reason: reason }, '暫緩失敗');
}

async function todoDismiss(item) {
  if (!(await uiConfirm('刪除這項首頁警告？工作紀錄保留，狀況改變時會重新提醒。'))) return;
  await todoSend('/api/todos/dismiss', { key: item.key }, '刪除警告失敗');
}

async function todoRetire(item) {
  var key = (item.target && item.target.device_key) || '';
  var d = ((HOME_TODO.data.devices || {}).devices || []).find(function (x) { return x.key === key; });
  var name = (d && d.name) || key;
  if (!(await uiConfirm('停用「' + name + '」？停用後不再輪詢這台卡機，設定與歷史保留，日後可重新啟用。'))) return;
  await todoSend('/api/device/retire', { action: 'retire', key: key }, '停用失敗');
}

function todoClick(e) {
  var t = e.target;
  if (t.closest('[data-todo-state]')) {
    HOME_TODO.state = t.closest('[data-todo-state]').dataset.todoState;
    HOME_TODO.all = false;
    return renderHomeTodo();
  }
  if (t.closest('[data-todo-all]')) { HOME_TODO.all = !HOME_TODO.all; return renderHomeTodo(); }
  if (t.closest('[data-todo-snoozed]')) { HOME_TODO.snoozed = !HOME_TODO.snoozed; return renderHomeTodo(); }
  var row = t.closest('[data-todo-key]');
  var item = row && todoFind(row.dataset.todoKey);
  if (!item || !t.closest('button')) return;
  if (t.closest('[data-todo-act]')) todoRunAction(row, item);
  else if (t.closest('[data-todo-dismiss]')) todoDismiss(item);
  else if (t.closest('[data-todo-retire]')) todoRetire(item);
  else if (t.closest('[data-todo-unsnooze]')) todoSend('/api/todos/unsnooze', { key: item.key }, '恢復提醒失敗');
  else if (t.closest('[data-todo-open]')) openTodoItem(item, t.closest('[data-todo-open]').dataset.todoOpen);
}

function initHomeTodo() {
  var box = $('home-todo');
  if (!box) return;
  box.addEventListener('click', todoClick);
  box.addEventListener('change', function (e) {
    var sel = e.target.closest('[data-todo-snooze]');
    var row = sel && sel.closest('[data-todo-key]');
    var item = row && todoFind(row.dataset.todoKey);
    if (item) todoSnooze(sel, item);
  });
  VekoMod.register({ leave: function (from, to) { if (to.m === 'log' && to.p === 'list') loadHomeTodo(); } });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initHomeTodo);
else initHomeTodo();

// Where an item leads: the route with what the screen there needs to find the subject.
function todoFragment(item) {
  var r = todoRouteParts(item.route);
  var t = item.target || {};
  var key = r.m + '/' + r.p;
  var q = new URLSearchParams(r.query);
  if (r.m === 'people' && t.user_no !== undefined && t.user_no !== null) {
    var p = new URLSearchParams({ u: String(t.user_no), from: 'access' });
    if (item.key.indexOf('pin_duplicate:') === 0 || item.key === 'people_cleanup:pin_missing') p.set('focus', 'pin');
    return '#people/person?' + p.toString();
  }
  if (key === 'roveva/settings' && t.device_key) return '#roveva/settings?device=' + encodeURIComponent(t.device_key);
  if (key === 'attendance/requests' && ['correction', 'overtime', 'outing', 'ot_exempt', 'leave'].indexOf(t.request_kind) >= 0) q.set('kind', t.request_kind);
  if ((key === 'attendance/daily' || key === 'attendance/manager') && t.date) q.set('date', t.date);
  // Both job screens pick the job to show from the address.
  if ((key === 'roveva/sync' || key === 'roveva/fingerprints') && t.job_id) q.set('job', String(t.job_id));
  return fragmentFor(r.m, r.p, q.toString());
}

async function openTodoItem(item, how) {
  var r = todoRouteParts(how === 'reassign' ? 'attendance/settings?tab=workflows' : item.route);
  try {
    await ensureBundle(bundleForRoute(r.m, r.p));
  } catch (e) {
    toast('功能模組載入失敗，請重新整理。', false);
    return;
  }
  var frag = how === 'reassign' ? fragmentFor(r.m, r.p, r.query) : todoFragment(item);
  if (how === 'net') {
    // The allowed-network form reads the address and its kind from the query.
    var q = new URLSearchParams(r.query);
    q.set('prefill_ip', item.target.prefill_ip);
    q.set('prefill_kind', item.target.prefill_kind || '');
    frag = fragmentFor(r.m, r.p, q.toString());
  }
  if (r.m === 'self') { location.assign('/self#' + r.p); return; }
  var to = parseFragment(frag);
  await go(to.m, to.p, true, frag);
}
