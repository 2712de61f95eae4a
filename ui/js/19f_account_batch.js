// Logins for every active employee without one: the initial passwords live only
// in this dialog until it is opened again, so the CSV is the one copy.
var ACC_BATCH = { created: [] };

function accBatchOpen() {
  ACC_BATCH.created = [];
  $('acc-batch-result').innerHTML = '';
  $('acc-batch-go').disabled = false;
  $('acc-batch-dialog').showModal();
}

function accSkippedLine(s) {
  var who = s.name || '#' + s.user_no;
  return '<li>' + esc(who) + (s.emp_id ? '（' + esc(s.emp_id) + '）' : '') + '：' + esc(s.reason) + '</li>';
}

function accBatchResult(r) {
  var created = r.created || [], skipped = r.skipped || [];
  return '<p><b>' + esc(r.msg) + '</b></p>' +
    (created.length ? '<p class="bad-text">關閉視窗後就看不到初始密碼，請先下載 CSV。</p>' +
      '<button type="button" class="btn" id="acc-batch-csv">下載帳號與初始密碼 CSV</button>' : '') +
    (skipped.length ? '<details class="acc-skipped"><summary>略過的人（' + skipped.length + '）</summary><ul>' +
      skipped.map(accSkippedLine).join('') + '</ul></details>' : '');
}

async function accBatchStart() {
  var go = $('acc-batch-go'), box = $('acc-batch-result');
  go.disabled = true;
  box.innerHTML = '<p class="mut">建立中…（每個帳號要做密碼雜湊，80 人約需數秒）</p>';
  var r;
  try { r = await post('/api/auth/accounts/create-for-people', { user_nos: '' }); } catch (e) { r = null; }
  if (!r || !r.ok) {
    box.innerHTML = '<p class="bad-text">' + esc((r && r.msg) || '建立失敗') + '</p>';
    go.disabled = false;
    return;
  }
  ACC_BATCH.created = r.created || [];
  box.innerHTML = accBatchResult(r);
  await loadAccounts();
}

function accBatchCsv() {
  saveCsv('初始帳號密碼-' + twToday() + '.csv', ['工號', '姓名', '登入帳號', '初始密碼'],
    ACC_BATCH.created.map(function (c) { return [c.emp_id, c.name, c.username, c.password]; }));
}

function initAccBatch() {
  $('acc-batch').addEventListener('click', accBatchOpen);
  $('acc-batch-go').addEventListener('click', accBatchStart);
  $('acc-batch-close').addEventListener('click', function () { $('acc-batch-dialog').close(); });
  $('acc-batch-result').addEventListener('click', function (e) { if (e.target.id === 'acc-batch-csv') accBatchCsv(); });
}

initAccRows();
initAccEditor();
initAccBatch();
