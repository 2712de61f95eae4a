// The fingerprint screen's requests: loading and the 2.5-second refresh, reading
// from the source, dispatching after the preflight, deleting saved templates and
// the batch panel.
function fpJobOnShow() {
  return FP.jobs.filter(function (j) { return j.id === FP.job; })[0] || FP.jobs[0] || null;
}

function fpJobHtml(j) {
  var newest = FP.jobs[0] && FP.jobs[0].id === j.id;
  var done = j.total ? Math.round((j.total - j.active - j.paused - j.review) / j.total * 100) : 100;
  var tags = [['進行中', j.active], ['成功', j.success], ['略過', j.skipped], ['失敗', j.failed], ['需確認', j.review], ['暫停', j.paused]]
    .filter(function (t) { return t[1] > 0; }).map(function (t) { return '<span class="ap-tag">' + t[0] + ' ' + t[1] + '</span>'; }).join('');
  var history = '<details class="fp-history"><summary>歷史批次</summary>' + FP.jobs.slice(0, 12).map(function (x) {
    return '<button class="btn ghost small" type="button" data-job="' + x.id + '">#' + x.id + ' ' + (x.mode === 'capture' ? '讀取' : '派送') + '</button>';
  }).join('') + '</details>';
  var problems = FP.items.filter(function (it) { return ['verified', 'queued', 'running', 'reconcile_queued'].indexOf(it.state) < 0; });
  var table = problems.length ? '<div class="ap-table-wrap"><table class="ap-table"><tbody>' + problems.map(function (it) {
    return '<tr><td>#' + it.user_no + '</td><td>' + esc(it.name) + '</td><td>' + esc(fpLabel(it.target)) + '</td><td>' + esc(FP_STATES[it.state] || it.state) +
      '</td><td>' + esc(it.msg) + '</td></tr>';
  }).join('') + '</tbody></table></div>' : !j.active ? '<div class="mut small">全部完成，沒有需要處理的項目。</div>' : '';
  return '<div class="pm-sec"><b>' + (newest ? '最新一批' : '批次') + ' #' + j.id + ' ' + (j.mode === 'capture' ? '讀取' : '派送') + '</b> ' + esc(j.label) +
    ' <span class="mut small">' + esc(String(localTimestamp(j.created_at)).slice(5, 16)) + ' · 共 ' + j.total + ' 筆</span>' +
    (newest ? '' : ' <button class="btn ghost small" type="button" id="fp-newest">回到最新</button>') + history +
    '<div class="fp-bar"><span style="width:' + done + '%"></span></div><div>' + tags + '</div><div class="pm-row">' +
    (j.review + j.failed + j.paused > 0 ? '<button class="btn ghost small" type="button" id="fp-reconcile">讀回確認</button>' : '') +
    (j.active + j.paused > 0 ? '<button class="btn ghost small" type="button" id="fp-cancel">取消未送出的</button>' : '') + '</div>' + table + '</div>';
}

function fpDrawJob() {
  var j = fpJobOnShow(), menu = document.querySelector('#fp-job .fp-history');
  if (menu && menu.open) return;
  $('fp-job').innerHTML = j ? fpJobHtml(j) : '<div class="mut small">還沒有批次。勾選人員後按「從來源讀取」開始。</div>';
}

// Items are fetched only when the job's counts changed.
async function fpLoadItems() {
  var j = fpJobOnShow();
  if (!j) { FP.items = []; return; }
  var key = [j.id, j.total, j.success, j.skipped, j.failed, j.review, j.paused, j.active].join(':');
  if (key === FP.itemsKey) return;
  var items = [];
  for (var offset = 0; offset < 5000; offset += 500) {
    var r = await getJson('/api/fingerprint/batch/items?id=' + j.id + '&offset=' + offset);
    if (!r || !r.ok) return;
    items = items.concat(r.items);
    if (r.items.length < 500 || items.length >= r.total) break;
  }
  FP.items = items.slice(0, 5000);
  FP.itemsKey = key;
}

async function fpRefresh() {
  var v = await getJson('/api/fingerprint/vault'), j = await getJson('/api/fingerprint/batch/jobs');
  var vault = {};
  ((v && v.templates) || []).forEach(function (t) { vault[t.user_no] = t; });
  FP.vault = vault;
  FP.jobs = (j && j.jobs) || [];
  await fpLoadItems();
  var shown = JSON.stringify([FP.vault, FP.jobs, FP.itemsKey]);
  if (shown === FP.drawn) return;
  FP.drawn = shown;
  fpDraw();
}

async function fpLoad() {
  fpSay('讀取卡機、人員與保存的指紋…', true);
  var got = await Promise.all([getJson('/api/fingerprint/devices').catch(function () { return null; }),
    getJson('/api/users').catch(function () { return []; }), getJson('/api/devices').catch(function () { return null; })]);
  FP.catalog = (got[2] && got[2].devices) || [];
  FP.people = Array.isArray(got[1]) ? got[1] : [];
  var exists = {};
  FP.people.forEach(function (p) { exists[p.user_no] = true; });
  Object.keys(FP.picked).forEach(function (u) { if (!exists[u]) delete FP.picked[u]; });
  if (!got[0] || !got[0].ok) {
    FP.devices = [];
    fpDraw();
    return fpSay((got[0] && got[0].msg) || '卡機能力讀取失敗', false);
  }
  FP.devices = got[0].devices;
  fpSay('');
  FP.drawn = '';
  try { await fpRefresh(); } catch (e) { fpDraw(); }
}

async function fpCapture() {
  var users = fpPickedList();
  if (!confirm('從「' + fpLabel(FP.source) + '」讀取 ' + users.length + ' 位人員的指紋？\n已保存的會以卡機目前的指紋更新。')) return;
  FP.busy = true;
  fpSay('送出中…', true);
  try {
    var r = await post('/api/fingerprint/capture', { source: FP.source, users: users.join(',') });
    fpSay(r.msg, !!r.ok);
    if (r.ok) FP.job = null;
  } catch (e) {
    fpSay('沒有取得結果，請看下方批次進度；不要重複啟動。', false);
  }
  FP.busy = false;
  FP.drawn = '';
  await fpRefresh().catch(function () {});
}

function fpSendQuestion(p) {
  var issues = (p.issues || []).slice(0, 6);
  return '可派送 ' + p.ready + ' 筆到 ' + fpTargetList().length + ' 台卡機，略過 ' + p.skipped + ' 筆。\n每筆寫入後讀回核對；目標位置已有指紋會略過、不覆寫。' +
    (issues.length ? '\n略過原因：\n' + issues.join('\n') + ((p.issues || []).length > 6 ? '\n…共 ' + p.issues.length + ' 項' : '') : '') + '\n確定開始？';
}

async function fpDispatch() {
  var form = { users: fpPickedList().join(','), targets: fpTargetList().join(',') };
  FP.busy = true;
  fpSay('檢查中…', true);
  try {
    var p = await post('/api/fingerprint/batch/preflight', form);
    if (!p.ok) return fpSay(p.msg || '檢查失敗', false);
    if (!p.ready) return fpSay('沒有可以派送的項目；略過 ' + p.skipped + ' 筆' + (p.issues && p.issues.length ? '：' + p.issues[0] : ''), false);
    if (!confirm(fpSendQuestion(p))) return fpSay('');
    var r = await post('/api/fingerprint/batch/create', form);
    fpSay(r.msg, !!r.ok);
    if (r.ok) FP.job = null;
  } catch (e) {
    fpSay('沒有取得結果，請先看下方批次進度確認；不要重複派送。', false);
  } finally {
    FP.busy = false;
    FP.drawn = '';
    await fpRefresh().catch(function () {});
  }
}

async function fpDeleteSaved() {
  var users = fpPickedList().filter(function (u) { return FP.vault[u]; });
  if (!users.length) return fpSay('勾選的人員沒有保存的指紋。', false);
  if (!confirm('永久刪除 ' + users.length + ' 位人員保存在本機的指紋？卡機上的指紋不會改動。')) return;
  var bad = [];
  for (var i = 0; i < users.length; i++) {
    try {
      var r = await post('/api/fingerprint/vault/delete', { user_no: users[i] });
      if (!r.ok) bad.push([users[i], r.msg]);
    } catch (e) {
      bad.push([users[i], '未取得結果']);
    }
  }
  fpSay('已刪除 ' + (users.length - bad.length) + ' 位' + (bad.length ? '；' + bad.length + ' 位未刪除（#' + bad[0][0] + '：' + bad[0][1] + '）' : ''), !bad.length);
  FP.drawn = '';
  await fpRefresh().catch(function () {});
}

async function fpJobAction(path, confirmText) {
  var j = fpJobOnShow();
  if (!j || (confirmText && !confirm(confirmText))) return;
  try {
    var r = await post(path, { id: j.id });
    toast(r.msg, !!r.ok);
  } catch (e) {
    toast('未取得結果', false);
  }
  FP.itemsKey = '';
  await fpRefresh().catch(function () {});
}

// A click on a row toggles it; shift-click sets the rows between to the same value.
function fpPickRow(userNo, range) {
  var on = !FP.picked[userNo], rows = fpFiltered().map(function (p) { return p.user_no; });
  var a = rows.indexOf(FP.last), b = rows.indexOf(userNo);
  var span = range && a >= 0 && b >= 0 ? rows.slice(Math.min(a, b), Math.max(a, b) + 1) : [userNo];
  span.forEach(function (u) { if (on) FP.picked[u] = true; else delete FP.picked[u]; });
  FP.last = userNo;
  fpDrawPeople();
  fpDrawButtons();
}

function fpBind() {
  $('fp-search').addEventListener('input', fpDrawPeople);
  $('fp-filters').addEventListener('click', function (e) {
    var b = e.target.closest('[data-filter]');
    if (b) { FP.filter = b.dataset.filter; fpDrawPeople(); }
  });
  $('fp-all').addEventListener('change', function () {
    var on = this.checked;
    fpFiltered().forEach(function (p) { if (on) FP.picked[p.user_no] = true; else delete FP.picked[p.user_no]; });
    fpDrawPeople();
    fpDrawButtons();
  });
  $('fp-list').addEventListener('click', function (e) {
    var row = e.target.closest('[data-user]');
    if (row) fpPickRow(Number(row.dataset.user), e.shiftKey);
  });
  $('fp-sources').addEventListener('change', function (e) {
    if (e.target.dataset.source) { FP.source = e.target.dataset.source; fpDrawDevices(); fpDrawButtons(); }
  });
  $('fp-targets').addEventListener('change', function (e) {
    var k = e.target.dataset.target;
    if (k) { if (e.target.checked) FP.targets[k] = true; else delete FP.targets[k]; fpDrawDevices(); fpDrawButtons(); }
  });
  $('fp-targets').addEventListener('click', function (e) {
    if (e.target.id !== 'fp-all-targets') return;
    var others = fpSupported().filter(function (d) { return d.device !== FP.source; });
    var all = fpTargetList().length === others.length;
    FP.targets = {};
    if (!all) others.forEach(function (d) { FP.targets[d.device] = true; });
    fpDrawDevices();
    fpDrawButtons();
  });
  $('fp-read').addEventListener('click', fpCapture);
  $('fp-send').addEventListener('click', fpDispatch);
  $('fp-delete').addEventListener('click', fpDeleteSaved);
  $('fp-reload').addEventListener('click', fpLoad);
  $('fp-job').addEventListener('click', function (e) {
    var t = e.target;
    if (t.dataset.job) { FP.job = Number(t.dataset.job); t.closest('details').open = false; }
    else if (t.id === 'fp-newest') FP.job = null;
    else if (t.id === 'fp-reconcile') return fpJobAction('/api/fingerprint/batch/reconcile');
    else if (t.id === 'fp-cancel') return fpJobAction('/api/fingerprint/batch/cancel', '取消這一批還沒送出的項目？正在執行的項目不會中斷。');
    else return;
    FP.itemsKey = '';
    FP.drawn = '';
    fpRefresh().catch(function () {});
  });
}

function fpShown() {
  var s = document.querySelector('section[data-view="roveva/fingerprints"]');
  return !!s && !s.hidden;
}

async function loadFingerprints() {
  if (!FP.bound) {
    fpBind();
    FP.bound = true;
  }
  clearInterval(FP.timer);
  var asked = Number(routeQuery().get('job')) || 0;
  if (asked > 0) FP.job = asked;
  await fpLoad();
  FP.timer = setInterval(function () {
    if (!fpShown()) return clearInterval(FP.timer);
    fpRefresh().catch(function () {});
  }, 2500);
}

OPENERS['roveva/fingerprints'] = loadFingerprints;
