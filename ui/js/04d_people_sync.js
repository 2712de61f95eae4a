// The people list's write state per person for accounts with `roveva`: how many
// controllers hold the person and how many of the missing ones are offline.
// Both routes walk every person and controller, so they are asked once a minute.
var PPL_SYNC = { at: -Infinity, people: {}, offline: {}, busy: null };
var PPL_SYNC_EVERY = 60000;

async function pplSyncRefresh() {
  if (!hasPermission('roveva')) return false;
  if (PPL_SYNC.busy) return PPL_SYNC.busy;
  if (performance.now() - PPL_SYNC.at < PPL_SYNC_EVERY) return false;
  PPL_SYNC.at = performance.now();
  PPL_SYNC.busy = (async function () {
    try {
      var both = await Promise.all([getJson('/api/sync'), getJson('/api/devices/overview')]);
      var s = both[0], o = both[1];
      if (!s || !s.ok) return false;
      var people = {};
      (s.people || []).forEach(function (p) { people[p.user_no] = p; });
      var offline = {};
      if (o && o.ok) (o.devices || []).forEach(function (d) { if (deviceLinkState(d, o) === 'offline') offline[d.key] = true; });
      PPL_SYNC.people = people;
      PPL_SYNC.offline = offline;
      return true;
    } catch (e) { return false; } finally { PPL_SYNC.busy = null; }
  })();
  return PPL_SYNC.busy;
}

function pplWriteState(u) {
  var p = PPL_SYNC.people[u.user_no];
  if (!p || !p.total || p.state === 'unset') return '';
  if (p.state === 'synced') return '<span class="mut small">卡機已寫入 ' + p.synced + '/' + p.total + '</span>';
  var off = (p.open || []).filter(function (t) { return PPL_SYNC.offline[t.device]; }).length;
  return '<span class="small ' + (p.state === 'failed' ? 'mem-bad' : 'mut') + '">' + (p.state === 'failed' ? '寫入失敗 ' : '待寫入 ') +
    (p.total - p.synced) + '/' + p.total + (off ? '（' + off + ' 台離線）' : '') + '</span>';
}
