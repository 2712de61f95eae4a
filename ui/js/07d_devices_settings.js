// The devices screen's settings dialogs: the daily clock sync of the controllers
// and the idle polling interval of event collection.
var CD_POLL_CHOICES = [500, 1000, 1500, 3000, 5000, 10000, 30000];

function cdClockSummary(r) {
  if (!r.enabled) return '已關閉';
  return '每日' + (r.times.length ? r.times.join('、') : '（未設時間）') + (r.at_startup ? '＋啟動時' : '');
}

function cdClockRuns(runs) {
  if (!runs.length) return '<tr><td class="mut">尚無校時紀錄</td></tr>';
  return '<tr><th>日期</th><th>時間</th><th>成功</th><th>未完成</th></tr>' + runs.map(function (x) {
    var slot = /^startup/.test(x.slot) ? '服務啟動' : x.slot;
    return '<tr><td>' + esc(x.date) + '</td><td>' + esc(slot) + '</td><td>' + esc(x.ok) + '</td><td>' + esc(x.failed) +
      (x.detail ? '<div class="small mut">' + esc(x.detail) + '</div>' : '') + '</td></tr>';
  }).join('');
}

async function cdClockLoad() {
  setFeedback('cd-clock-msg', '');
  try {
    var r = await getJson('/api/clock/schedule');
    if (!r || !r.ok) return setFeedback('cd-clock-msg', (r && r.msg) || '無法讀取自動校時設定', false);
    $('cd-clock-sum').textContent = cdClockSummary(r);
    $('cd-clock-on').checked = !!r.enabled;
    $('cd-clock-boot').checked = !!r.at_startup;
    $('cd-clock-times').value = (r.times || []).join(',');
    $('cd-clock-runs').innerHTML = cdClockRuns(r.runs || []);
  } catch (e) {
    setFeedback('cd-clock-msg', '無法讀取自動校時設定', false);
  }
}

async function cdClockSave() {
  try {
    var r = await post('/api/clock/schedule', { enabled: $('cd-clock-on').checked ? '1' : '0',
      at_startup: $('cd-clock-boot').checked ? '1' : '0', times: $('cd-clock-times').value });
    if (r.ok) await cdClockLoad();
    setFeedback('cd-clock-msg', r.msg, !!r.ok);
  } catch (e) {
    setFeedback('cd-clock-msg', '未取得結果，請重新開啟核對設定。', false);
  }
}

function cdPollOptions(value) {
  return CD_POLL_CHOICES.map(function (ms) {
    return '<option value="' + ms + '"' + (ms === Number(value) ? ' selected' : '') + '>' + (ms < 1000 ? ms + ' 毫秒' : ms / 1000 + ' 秒') + '</option>';
  }).join('');
}

async function cdPollLoad() {
  setFeedback('cd-poll-msg', '');
  try {
    var r = await getJson('/api/collection/settings');
    if (!r || !r.ok) return setFeedback('cd-poll-msg', (r && r.msg) || '無法讀取收取頻率', false);
    $('cd-poll-idle').innerHTML = cdPollOptions(r.idle_poll_ms);
    $('cd-poll-branch').innerHTML = cdPollOptions(r.branch_idle_poll_ms);
    $('cd-poll-branch-box').hidden = !r.has_branches;
  } catch (e) {
    setFeedback('cd-poll-msg', '無法讀取收取頻率', false);
  }
}

async function cdPollSave() {
  var form = { idle_poll_ms: $('cd-poll-idle').value };
  if (!$('cd-poll-branch-box').hidden) form.branch_idle_poll_ms = $('cd-poll-branch').value;
  try {
    var r = await post('/api/collection/settings', form);
    setFeedback('cd-poll-msg', r.msg, !!r.ok);
  } catch (e) {
    setFeedback('cd-poll-msg', '未取得結果，請重新開啟核對設定。', false);
  }
}

function cdBindSettings() {
  $('cd-clock-open').addEventListener('click', function () { $('cd-clock-dlg').showModal(); cdClockLoad(); });
  $('cd-clock-save').addEventListener('click', cdClockSave);
  $('cd-clock-close').addEventListener('click', function () { $('cd-clock-dlg').close(); });
  $('cd-poll-open').addEventListener('click', function () { $('cd-poll-dlg').showModal(); cdPollLoad(); });
  $('cd-poll-save').addEventListener('click', cdPollSave);
  $('cd-poll-close').addEventListener('click', function () { $('cd-poll-dlg').close(); });
}
