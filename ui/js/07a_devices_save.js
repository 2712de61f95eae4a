// Saving the devices table: the checks in the browser (nothing is sent while a
// row has an error), the switch-over check that keeps two programs off one
// controller, then one POST per edited row; a lost answer stops the loop.
function cdRowErrors(id, counts) {
  var v = cdValues(id), out = [], node = String(v.node).trim(), port = String(v.port || '').trim();
  var name = String(v.name || '').trim(), len = function (s) { return Array.from(String(s || '').trim()).length; };
  if (cdIsNew(id) && !v.model) out.push('請選型號');
  if (!/^\d+$/.test(node) || Number(node) < 1 || Number(node) > 254) out.push('站號須為 1～254');
  if (!String(v.host || '').trim()) out.push('請填 IP 位址');
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) out.push('連接埠須為 1～65535');
  if (!name) out.push('請填設備名稱');
  else if (len(name) > 60) out.push('設備名稱最多 60 字');
  if (len(v.door) > 60) out.push('門名最多 60 字');
  if (len(v.area) > 60) out.push('區域最多 60 字');
  if (counts[cdTargetKey(v)] > 1) out.push('位址與站號重複');
  return out;
}

// Every row's target key, drafts in place of what they edit.
function cdKeyCounts() {
  var counts = {};
  CD.devices.map(function (d) { return d.key; }).concat(cdDraftIds().filter(cdIsNew)).forEach(function (id) {
    var k = cdTargetKey(cdValues(id));
    counts[k] = (counts[k] || 0) + 1;
  });
  return counts;
}

function cdSaveForm(id) {
  var v = cdValues(id), d = cdDevice(id), s = d ? cdStored(d) : null;
  var f = { original: d ? d.key : '', transport: v.transport || 'tcp', branch: v.branch || '', node: String(v.node).trim(),
    name: String(v.name).trim(), model: v.model === 'HPS' ? 'H' : v.model || (d && d.model) || 'E',
    power_saver: v.model === 'HPS' ? '1' : '0', area: String(v.area || '').trim(), host: String(v.host).trim(), port: String(v.port).trim() };
  var door = d ? v.door !== s.door || v.direction !== s.direction : String(v.door || '').trim() !== '' || v.direction !== 'single';
  // The server takes the door name and direction as one pair.
  if (door) { f.door_name = v.door; f.direction = v.direction; }
  if (d && !d.model_confirmed && !v.model) f.confirm_model = '0';
  return f;
}

function cdMovesEndpoint(id) {
  var d = cdDevice(id);
  return !d || cdTargetKey(cdValues(id)) !== d.key;
}

// Two programs must never collect one controller: without a readable answer nothing is sent.
async function cdSwitchoverAllows(ids) {
  if (!ids.some(cdMovesEndpoint)) return true;
  var st = null;
  try { st = await getJson('/api/switchover/status'); } catch (e) { st = null; }
  if (!st || !st.ok) { setFeedback('cd-msg', '無法確認 701Savelo 是否仍在執行；全部沒有送出。', false); return false; }
  if (st.mcu_running) {
    setFeedback('cd-msg', '這台電腦的 701Savelo 還在執行，請先關掉它。同一台卡機不能同時被兩套軟體收取事件；全部沒有送出。', false);
    return false;
  }
  var fresh = ids.filter(cdIsNew).length;
  if (fresh < 2) return true;
  return uiConfirm('要新增 ' + fresh + ' 台卡機\n\n請確認其他電腦上的 701Savelo 已不再收取這些卡機的事件；同一台卡機不能同時被兩套軟體收取。',
    { okText: '確認，繼續儲存', danger: false });
}

async function cdSave() {
  if (CD.saving) return;
  var ids = cdDraftIds(), counts = cdKeyCounts(), bad = 0;
  CD.errs = {};
  ids.forEach(function (id) {
    var e = cdRowErrors(id, counts);
    if (e.length) { CD.errs[id] = e.join('；'); bad++; }
  });
  CD.devices.forEach(function (d) {
    if (!CD.drafts[d.key] && counts[d.key] > 1) CD.errs[d.key] = '位址與站號重複';
  });
  $('cd-msg-extra').innerHTML = '';
  if (bad) {
    cdRender();
    return setFeedback('cd-msg', '有 ' + bad + ' 列要先修正（看各列紅字），全部沒有送出。', false);
  }
  CD.errs = {};
  if (!(await cdSwitchoverAllows(ids))) return cdRender();
  CD.saving = true;
  cdSaveBar();
  var saved = 0, refused = 0, added = 0, lost = false, warns = [];
  for (var i = 0; i < ids.length; i++) {
    var id = ids[i], r;
    try { r = await post('/api/device/save', cdSaveForm(id)); } catch (e) { lost = true; break; }
    if (r && r.ok) {
      saved++;
      if (cdIsNew(id)) added++;
      if (r.warn) warns.push(r.warn);
      delete CD.drafts[id];
      delete CD.tests[id];
    } else {
      refused++;
      CD.errs[id] = (r && r.msg) || '儲存失敗';
    }
  }
  CD.saving = false;
  await cdLoad();
  cdReloadCatalog();
  if (lost) {
    cdDraftIds().filter(cdIsNew).forEach(function (id) { if (cdDevice(cdTargetKey(cdValues(id)))) delete CD.drafts[id]; });
    cdRender();
    return setFeedback('cd-msg', '連線中斷，部分結果不明：已重新載入核對，請確認表格後再存一次（不會自動重送）。', false);
  }
  cdRender();
  var text = (saved ? '已儲存 ' + saved + ' 台。' : '') + (refused ? refused + ' 台未儲存，請看各列紅字。' : '') +
    warns.map(function (w) { return String(w).replace(/^[^：]*：/, ''); }).join('') +
    (added ? ' 已新增 ' + added + ' 台，尚未加入門組，刷卡會被拒。' : '');
  setFeedback('cd-msg', text.trim(), !refused);
  if (added) $('cd-msg-extra').innerHTML = '<button class="btn small ghost" type="button" data-go="roveva/groups">前往門組</button>';
}

async function cdDiscard() {
  var n = cdDraftIds().length;
  if (!n || !(await uiConfirm('捨棄表格裡 ' + n + ' 列尚未儲存的變更？', { okText: '捨棄' }))) return;
  CD.drafts = {};
  CD.errs = {};
  CD.tests = {};
  cdRender();
}
