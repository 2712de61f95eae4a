// Saved plans and .ZON files: both load as a staged whole-set replacement that is
// written only through the same previewed save.

function tzPlanName(id) {
  var p = ((TZ.ws && TZ.ws.plans) || []).find(function (x) { return String(x.id) === String(id); });
  return p ? p.name : '';
}

function tzDiffHtml(zones) {
  var before = tzZones(), added = [], modified = [], removed = [];
  zones.forEach(function (z) {
    var b = tzZone(z.idx, before);
    if (!b) added.push(z.idx);
    else if (JSON.stringify(b) !== JSON.stringify(z)) modified.push(z.idx);
  });
  before.forEach(function (z) { if (!tzZone(z.idx, zones)) removed.push(z.idx); });
  return '<p>新增 ' + tzList(added) + '；修改 ' + tzList(modified) + '；移除 ' + tzList(removed) + '</p>';
}

// The numbers people use directly that the new set lacks, each to be mapped.
function tzMissingUsed(zones) {
  var out = [];
  tzMembers().forEach(function (m) {
    [Number(m.zone) || 0, Number(m.zone2) || 0].forEach(function (n) {
      if (n && !tzZone(n, zones) && out.indexOf(n) < 0) out.push(n);
    });
  });
  return out.sort(function (a, b) { return a - b; });
}

function tzStagePreview(name, snapshot, plan) {
  var missing = tzMissingUsed(snapshot.zones);
  var options = '<option value="">請選擇</option>' + snapshot.zones.map(function (z) {
    return '<option value="' + z.idx + '">' + tzTwo(z.idx) + '・' + esc(z.name) + '</option>';
  }).join('');
  var html = tzDiffHtml(snapshot.zones) + missing.map(function (n) {
    return '<label class="tz-line">原時段 ' + tzTwo(n) + ' 的替代對應 <select data-tz-map="' + n + '">' + options + '</select></label>';
  }).join('');
  var replacements = {};
  var act = function () {
    var ok = true;
    missing.forEach(function (n) {
      var v = document.querySelector('[data-tz-map="' + n + '"]').value;
      if (!v) ok = false; else replacements[String(n)] = Number(v);
    });
    if (!ok) { setFeedback('tz-dlg-msg', '請完成所有缺少時段的替代對應。', false); return 'keep'; }
    return 'close';
  };
  return tzDialog('載入設定預覽', html, [{ id: 'cancel', label: '取消', cls: 'ghost' }, { id: 'stage', label: '載入草稿' }], act).then(function (id) {
    if (id === 'stage') {
      TZ.staged = { name: name, snapshot: snapshot, replacements: replacements, plan: plan || '' };
      setFeedback('tz-msg', '');
    }
    tzRender();
  });
}

async function tzPlanChosen(select) {
  var id = select.value;
  if (!id) {
    if (TZ.staged && (await tzLeaveOk())) TZ.staged = null;
    tzRender();
    return;
  }
  if (tzChanged() && !(await tzLeaveOk())) { tzRender(); return; }
  var r = await tzRequest('/api/timezones/edit', { op: 'plan_load', id: Number(id) });
  if (!r || !r.ok) { tzFail(r); tzRender(); return; }
  await tzStagePreview(tzPlanName(id), r.snapshot, id);
}

function tzNeedsSaving(text) {
  if (!tzChanged() && !TZ.isNew) return false;
  setFeedback('tz-msg', text, false);
  return true;
}

async function tzPlanWrite(payload, success) {
  var r = await tzRequest('/api/timezones/edit', payload);
  if (!r || !r.ok) { tzFail(r); return false; }
  try { await tzReload(TZ.sel); } catch (e) { /* the list shows what it has */ }
  tzRender();
  setFeedback('tz-msg', success || r.msg, true);
  return true;
}

async function tzPlanSave() {
  if (tzNeedsSaving('請先儲存目前修改，再另存方案。')) return;
  var asked = uiPrompt('另存設定方案', '', { okText: '另存' });
  var input = $('ui-confirm-input');
  input.placeholder = '例如 辦公室／輪班工廠';
  input.maxLength = 60;
  var name = await asked;
  input.placeholder = '';
  input.removeAttribute('maxlength');
  if (name === null) return;
  await tzPlanWrite({ op: 'plan_save', name: name }, '整套時段已另存為方案。');
}

function tzPlanPicker() {
  var staged = TZ.staged && TZ.staged.plan;
  return '<label class="tz-line">方案 <select id="tz-plan-pick">' + TZ.ws.plans.map(function (p) {
    return '<option value="' + p.id + '"' + (String(p.id) === String(staged) ? ' selected' : '') + '>' + esc(p.name) + '</option>';
  }).join('') + '</select></label>';
}

async function tzPlanManage(rename) {
  if (tzNeedsSaving('請先儲存目前修改，再管理方案。')) return;
  var html = tzPlanPicker() + (rename ? '<label class="tz-line">新名稱 <input id="tz-plan-name" maxlength="60" placeholder="例如 辦公室／輪班工廠"></label>'
    : '<p>刪除此保存方案？目前使用中的設定不會改變。</p>');
  var act = async function () {
    var id = Number($('tz-plan-pick').value);
    var payload = rename ? { op: 'plan_rename', id: id, name: $('tz-plan-name').value } : { op: 'plan_delete', id: id };
    return (await tzPlanWrite(payload)) ? 'close' : 'keep';
  };
  await tzDialog(rename ? '重新命名方案' : '刪除方案', html,
    [{ id: 'cancel', label: '取消', cls: 'ghost' }, { id: 'go', label: rename ? '重新命名' : '刪除', cls: rename ? '' : 'danger' }], act);
}

// ---- files ----

function tzHex(bytes) {
  var out = '';
  for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  return out;
}

function tzDownload(name, bytes, type) {
  var bin = '';
  for (var i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  downloadB64(name, btoa(bin), type);
}

// Imported zones on the lowest free numbers; links among them follow, others stay.
function tzRenumber(zones) {
  var free = tzFreeNumbers(), map = {};
  if (zones.length > free.length) return null;
  zones.forEach(function (z, i) { map[z.idx] = free[i]; });
  return zones.map(function (z) {
    return Object.assign({}, z, { idx: map[z.idx], link: map[z.link] !== undefined ? map[z.link] : z.link });
  });
}

async function tzImport(file) {
  if (!file || file.size !== 1920) { setFeedback('tz-msg', '請選擇 1920 位元組的原廠 .ZON 檔。', false); return; }
  var bytes = new Uint8Array(await file.arrayBuffer());
  var r = await tzRequest('/api/timezones/file', { op: 'import', hex: tzHex(bytes), endian: 'little' });
  if (!r || !r.ok) { tzFail(r); return; }
  var zones = r.snapshot.zones;
  var how = await tzDialog('匯入方式', '<p>檔案含 ' + zones.length + ' 個時段：' + tzList(zones.map(function (z) { return z.idx; })) + '</p>',
    [{ id: 'cancel', label: '取消', cls: 'ghost' }, { id: 'keep', label: '保留原編號，預覽整套替換', cls: 'ghost' }, { id: 'renumber', label: '重配空號，加入目前設定' }]);
  if (how === 'keep') return tzStagePreview(file.name, { zones: zones, editors: [] }, '');
  if (how !== 'renumber') return;
  var added = tzRenumber(zones);
  if (!added) { setFeedback('tz-msg', '空號不足，尚未匯入。', false); return; }
  var all = tzZones().concat(added).sort(function (a, b) { return a.idx - b.idx; });
  return tzStagePreview(file.name, { zones: all, editors: TZ.ws.snapshot.editors }, '');
}

async function tzExportZon() {
  if (tzNeedsSaving('請先儲存草稿再匯出。')) return;
  var r = await tzRequest('/api/timezones/file', { op: 'export', endian: 'little' });
  if (!r || !r.ok) { tzFail(r); return; }
  var bytes = new Uint8Array(r.hex.length / 2);
  for (var i = 0; i < bytes.length; i++) bytes[i] = parseInt(r.hex.substr(i * 2, 2), 16);
  tzDownload('Veko-TimeZones.ZON', bytes, 'application/octet-stream');
}

function tzExportText() {
  var lines = ['編號\t名稱\t星期\t開始\t結束\t假日\t等級\t連結'];
  tzZones().forEach(function (z) {
    var link = z.link === 0 ? 'FREE' : z.link > 63 ? 'END' : tzTwo(z.link);
    TZ_ORDER.forEach(function (d) {
      var p = z.days[d] || [0, 0];
      lines.push([tzTwo(z.idx), String(z.name).replace(/[\t\r\n]/g, ' '), tzDayName(d), tzTimeText(p[0]), tzTimeText(p[1]),
        z.holiday_pass ? '是' : '否', z.level, link].join('\t'));
    });
  });
  tzDownload('時段設定.txt', new TextEncoder().encode('\ufeff' + lines.join('\r\n')), 'text/plain;charset=utf-8');
}

// Answers false when the button is none of the bar's.
function tzPlanClick(t) {
  if (t.id === 'tz-plan-save') return tzPlanSave();
  if (t.id === 'tz-plan-rename') return tzPlanManage(true);
  if (t.id === 'tz-plan-delete') return tzPlanManage(false);
  if (t.id === 'tz-import') { $('tz-import-file').click(); return true; }
  if (t.id === 'tz-export-zon') return tzExportZon();
  if (t.id === 'tz-export-text') { tzExportText(); return true; }
  return false;
}

document.addEventListener('change', function (e) {
  if (!tzInView(e) || !TZ.ws) return;
  if (e.target.id === 'tz-plan') return tzPlanChosen(e.target);
  if (e.target.id === 'tz-import-file') {
    var file = e.target.files[0];
    e.target.value = '';
    tzImport(file);
  }
});
