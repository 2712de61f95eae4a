// The time-zones screen's follow-up on the sync screen: after a time-zone change the
// controllers get the zones first, then the people whose zone references moved.
var TZ = window.TZ || { moved: [] };
window.TZ = TZ;

function tzNoticeBox() {
  var box = $('tz-sync-notice');
  if (!box) {
    box = document.createElement('div');
    box.id = 'tz-sync-notice';
    box.className = 'card ap-notice';
    box.hidden = true;
    var preset = $('ap-preset');
    preset.parentNode.insertBefore(box, preset);
  }
  return box;
}

function tzPeopleToSync(pending) {
  var seen = {}, out = [];
  (pending || []).concat(TZ.moved || []).forEach(function (n) {
    if (!seen[n]) { seen[n] = true; out.push(Number(n)); }
  });
  return out.sort(function (a, b) { return a - b; });
}

async function tzShowSyncNotice() {
  var r = null;
  try { r = await getJson('/api/timezones/pending'); } catch (e) { r = null; }
  var people = tzPeopleToSync(r && r.ok ? r.people : []);
  var box = tzNoticeBox();
  box.hidden = !people.length;
  if (!people.length) return;
  box.innerHTML = '<strong>時段設定已儲存：</strong>請勾選卡機並按「時段」同步。' +
    '<div>另有 ' + people.length + ' 位的時段引用改變；完成時段同步後，再同步這些人員。</div>' +
    '<button class="btn small" type="button" id="tz-sync-people">同步引用變更的人員</button> ' +
    '<button class="btn ghost small" type="button" id="tz-sync-close">關閉</button>';
  box.dataset.people = people.join(',');
}

// Persons go only after every ticked controller is online and has its zones read back.
async function tzSyncPeople() {
  var box = tzNoticeBox(), people = box.dataset.people || '';
  var targets = (AP.devices || []).filter(function (d) { return d.apply_target; });
  var ready = targets.length && targets.every(function (d) {
    return d.link === 'online' && (d.config_pending || []).indexOf('timezones') < 0;
  });
  if (!ready) { toast('請先完成勾選卡機的時段同步並讀回核對。', false); return; }
  var count = people.split(',').length;
  if (!(await uiConfirm('同步這 ' + count + ' 位的時段引用到 ' + targets.length + ' 台卡機？', { okText: '同步', danger: false }))) return;
  var r = null;
  try { r = await post('/api/apply/person', { users: people }); } catch (e) { r = null; }
  if (!r) { toast('未取得結果，請重新載入核對。', false); return; }
  if (!r.ok) { toast(r.msg || '操作失敗', false); return; }
  TZ.moved = [];
  box.hidden = true;
  toast('人員同步工作已建立；請查看逐台結果。');
  if (r.job) { AP.job = r.job; loadSync(); }
}

document.addEventListener('click', function (e) {
  var t = e.target.closest && e.target.closest('#tz-sync-people, #tz-sync-close');
  if (!t) return;
  if (t.id === 'tz-sync-close') { tzNoticeBox().hidden = true; return; }
  tzSyncPeople();
});

VekoMod.register({ syncOpen: tzShowSyncNotice });
