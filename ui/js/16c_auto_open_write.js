// Writing the auto-open editor's steps (each once, read back by the server,
// fresh tokens read between steps) and copying one door's table to other doors.
function aoStepForm(key, step, table) {
  if (step.kind === 'flags') {
    var f = { device: key, kind: 'flags', token: table.flag_token };
    step.flags.forEach(function (on, i) { f['flag' + i] = on ? '1' : '0'; });
    return f;
  }
  var v = step.value;
  return { device: key, kind: 'row', token: table.token, row: step.row, start: v.start, stop: v.stop, ports: v.ports, days: v.days };
}

// Runs the steps on one controller in order; gives { ok, msg }. Never resends.
async function aoRunSteps(key, steps, table) {
  for (var i = 0; i < steps.length; i++) {
    var r;
    try {
      r = await post('/api/params/auto-open', aoStepForm(key, steps[i], table));
    } catch (e) {
      return { ok: false, msg: AO_NO_ANSWER };
    }
    if (!r || !r.ok) return { ok: false, msg: steps[i].text + '：' + ((r && r.msg) || '') };
    if (i === steps.length - 1) break;
    var again = await aoFetch(key);
    if (again.error) return { ok: false, msg: '寫入後讀回失敗，已停止：' + again.error };
    table = again.table;
  }
  return { ok: true, msg: '已寫入 ' + steps.length + ' 項並讀回核對' };
}

async function aoWrite() {
  var steps = aoPending();
  if (!steps || !steps.length || aoLocked()) return;
  var key = AO.key, reads = AO.reads, table = AO.table, d = aoDevice(key);
  var ok = await askInDialog('ao', '寫入自動開門 · 變更預覽', linesHtml(['卡機：' + (d ? aoLabel(d) : key)].concat(
    steps.map(function (s) { return '・' + s.text; }), ['寫入後卡機立刻依新設定執行，門可能馬上打開或上鎖。每項只寫一次並讀回核對。'])), '確認寫入卡機');
  if (!ok || key !== AO.key || reads !== AO.reads) return;
  AO.writing = true;
  aoDrawEditor();
  $('ao-state').textContent = '寫入中…（' + steps.length + ' 項）';
  var result = await aoRunSteps(key, steps, table);
  AO.writing = false;
  var after = await aoRead();
  if (key !== AO.key) return;
  var msg = result.msg + (after && after.error ? '；重新讀回失敗，請按「重新讀取」。' : '');
  aoDrawEditor();
  setFeedback('ao-msg', msg, result.ok);
}

// The source's used rows in their own numbers and its switches, as a target table.
function aoCopyState() {
  return {
    rows: AO.table.rows.map(function (r) { return aoUsed(r) ? r : { start: 0, stop: 0, ports: 0, days: 0 }; }),
    flags: AO.table.flags.slice(),
  };
}

async function aoCopyOne(d, state) {
  var got = await aoFetch(d.key);
  if (got.error) return { ok: false, msg: got.error || '讀取失敗' };
  var single = function (rows) { return rows.some(function (r) { return aoUsed(r) && r.ports !== 3; }); };
  if (!got.table.single_port_supported && (single(state.rows) || single(got.table.rows)))
    return { ok: false, msg: '這台卡機型別不支援單門時段，未寫入' };
  var steps = aoSteps(got.table.rows, state.rows, got.table.flags, state.flags);
  if (!steps.length) return { ok: true, msg: '本來就一樣，沒有寫入' };
  return aoRunSteps(d.key, steps, got.table);
}

async function aoCopy() {
  var targets = AO.devices.filter(function (d) { return d.model === 'E' && d.key !== AO.key; });
  if (!targets.length) return setFeedback('ao-msg', '沒有其他 E 系列卡機可以複製。', false);
  var src = aoDevice(AO.key), reads = AO.reads, state = aoCopyState();
  var html = linesHtml(['來源：' + aoLabel(src) + ' · ' + aoSummary(AO.table)]) + targets.map(function (d) {
    return '<label class="pm-check"><input type="checkbox" data-copy="' + esc(d.key) + '"> ' + esc(aoLabel(d)) + '</label>';
  }).join('') + linesHtml(['勾選的門會改成和這扇門一樣（時段、開關與開門方式），原本的設定會被取代；門可能馬上打開或上鎖。逐台只寫不同的項目，每項寫一次並讀回核對。']);
  var ok = await askInDialog('ao', '複製到其他門', html, '確認複製');
  var chosen = targets.filter(function (d) { return document.querySelector('#ao-ask-body [data-copy="' + CSS.escape(d.key) + '"]:checked'); });
  if (!ok || reads !== AO.reads || !chosen.length) return;
  AO.writing = true;
  aoDrawEditor();
  var lines = [], good = 0;
  for (var i = 0; i < chosen.length; i++) {
    setFeedback('ao-msg', '複製到 ' + aoLabel(chosen[i]) + '…', true);
    var r = await aoCopyOne(chosen[i], state);
    if (r.ok) good++;
    lines.push('<div class="' + (r.ok ? 'ok-text' : 'bad-text') + '">' + esc((r.ok ? '✓ ' : '✗ ') + aoLabel(chosen[i]) + '：' + r.msg) + '</div>');
  }
  AO.writing = false;
  $('ao-copy-results').innerHTML = lines.join('');
  setFeedback('ao-msg', '');
  aoDrawEditor();
  toast(good === chosen.length ? '已複製到 ' + good + ' 扇門' : good + '／' + chosen.length + ' 扇門複製完成，' + (chosen.length - good) + ' 扇失敗',
    good === chosen.length);
}

// A click inside the open slot's editor; gives whether it changed the slot.
function aoEditSlot(t) {
  var box = t.closest('[data-edit]');
  if (!box) return false;
  var s = AO.slots[Number(box.dataset.edit)];
  if (t.dataset.day !== undefined) s.days ^= 1 << Number(t.dataset.day);
  else if (t.dataset.quick) s.days = Number(t.dataset.quick) | (s.days & 1);
  else if (t.dataset.remove !== undefined) { AO.slots.splice(Number(t.dataset.remove), 1); AO.open = -1; }
  else return false;
  return true;
}

function aoInput(e) {
  var box = e.target.closest('[data-edit]'), f = e.target.dataset.f;
  if (!box || !f) return;
  var s = AO.slots[Number(box.dataset.edit)];
  if (f === 'ports') s.ports = Number(e.target.value);
  else {
    var m = /^(\d\d):(\d\d)$/.exec(e.target.value);
    s[f] = m ? Number(m[1]) * 60 + Number(m[2]) : null;
  }
  aoDrawEditor();
}

function aoBind() {
  $('ao-doors').addEventListener('click', function (e) {
    var b = e.target.closest('[data-door]');
    if (b) aoChoose(b.dataset.door);
  });
  $('ao-reload').addEventListener('click', function () {
    if (aoDirty() && !confirm('重新讀取會放棄還沒寫入的變更，要繼續嗎？')) return;
    aoRead();
  });
  $('ao-panels').addEventListener('change', function (e) {
    var t = e.target;
    if (t.dataset.flag !== undefined) AO.flags[Number(t.dataset.flag)] = t.checked;
    if (t.dataset.mode !== undefined) AO.flags[Number(t.dataset.mode) + 1] = t.value === '1';
    aoDrawEditor();
  });
  $('ao-chart').addEventListener('click', function (e) {
    var b = e.target.closest('[data-slot]');
    if (b && Number(b.dataset.slot) >= 0) { AO.open = Number(b.dataset.slot); aoDrawEditor(); }
  });
  $('ao-slots').addEventListener('click', function (e) {
    if (AO.writing) return;
    var pick = e.target.closest('[data-pick]');
    if (pick) AO.open = AO.open === Number(pick.dataset.pick) ? -1 : Number(pick.dataset.pick);
    else if (!aoEditSlot(e.target)) return;
    aoDrawEditor();
  });
  $('ao-slots').addEventListener('change', aoInput);
  $('ao-add').addEventListener('click', function () {
    if (!AO.table || AO.writing) return;
    var c = aoCompiled();
    if ((c.rows || AO.table.rows).filter(aoUsed).length >= 16) return setFeedback('ao-msg', '卡機最多 16 組，已經用完。', false);
    AO.slots.push({ start: 510, stop: 1050, ports: 3, days: 124, rows: [] });
    AO.open = AO.slots.length - 1;
    aoDrawEditor();
  });
  $('ao-revert').addEventListener('click', function () {
    AO.slots = aoSlotsOf(AO.table.rows);
    AO.flags = AO.table.flags.slice();
    AO.open = -1;
    aoDrawEditor();
  });
  $('ao-write').addEventListener('click', aoWrite);
  $('ao-copy').addEventListener('click', aoCopy);
}
