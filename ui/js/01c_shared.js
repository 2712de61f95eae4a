// Helpers that screens of several modules share.
var PHOTO = { on: false, upload: false, at: 0, thumbs: {} };
var ATT_POLICY_CUTOFF = '03:59';

function punchExportLockReason() {
  if (!hasPermission('roveva') && !hasPermission('attendance') && !hasPermission('system')) return '需要門禁、考勤或系統權限';
  if (itemDenied('log.export')) return '群組已關閉這項功能';
  return '';
}

function canPunchExport() { return punchExportLockReason() === ''; }

function attendanceLockReason(item, allowSystem) {
  if (!hasPermission('attendance') && !(allowSystem && hasPermission('system'))) return '需要考勤權限';
  if (item && itemDenied(item)) return '群組已關閉這項功能';
  return '';
}

async function photoSetting() {
  if (Date.now() - PHOTO.at < 60000) return PHOTO.on;
  try {
    var r = await getJson('/api/self-service');
    if (r && r.ok) {
      PHOTO.on = !!r.photos;
      PHOTO.upload = !!r.photo_upload;
      PHOTO.at = Date.now();
    }
  } catch (e) { /* keep the previous values */ }
  return PHOTO.on;
}

var SELF_SERVICE_SWITCHES = {
  card_qr: ['員工 QR Code', '員工可在「我的出勤」顯示本人卡號的 QR Code，對著卡機的 QR 讀頭掃描開門。QR 截圖轉給別人也能開，等同把卡片借人；卡片停用或離職就不顯示。'],
  leave: ['請假', '員工可自行申請請假，送出後由主管或考勤人員覆核。'],
  correction: ['補登', '員工可申請補登上下班打卡。'],
  overtime: ['加班', '員工可申請加班。'],
  photos: ['人員照片', '在人員面板、人員清單與通行紀錄顯示照片；有人員權限的帳號可上傳。照片只存在本機並跟著備份。'],
};
var SELF_SERVICE_SCREENS = { ph: ['photos', 'card_qr'], 'att-self': ['leave', 'overtime', 'correction'] };

async function loadSelfServiceSwitches(prefix) {
  var box = $(prefix + '-switches');
  var r = await getJson('/api/self-service');
  if (!r || !r.ok) throw new Error((r && r.msg) || '資料載入失敗，請重新整理。');
  box.innerHTML = (SELF_SERVICE_SCREENS[prefix] || []).map(function (key) {
    var s = SELF_SERVICE_SWITCHES[key];
    return '<label class="switch-row"><span><input type="checkbox" data-self-service="' + key + '"' + (r[key] ? ' checked' : '') +
      '> <strong>' + esc(s[0]) + '</strong></span><span class="small mut">' + esc(s[1]) + '</span></label>';
  }).join('');
  setFeedback(prefix + '-feedback', '');
}

function selfServiceData(prefix) {
  var data = {};
  Array.prototype.forEach.call($(prefix + '-switches').querySelectorAll('[data-self-service]'), function (el) {
    data[el.dataset.selfService] = el.checked ? '1' : '0';
  });
  return data;
}

async function saveSelfService(prefix, data) {
  var btn = $(prefix + '-save');
  if (btn) btn.disabled = true;
  try {
    var r = await post('/api/self-service/save', data || selfServiceData(prefix));
    setFeedback(prefix + '-feedback', (r && r.msg) || '', !!(r && r.ok));
    PHOTO.at = 0;
    return r;
  } catch (e) {
    setFeedback(prefix + '-feedback', '未取得結果，請重新整理核對設定。', false);
    return null;
  } finally {
    if (btn) btn.disabled = false;
  }
}

function groupDoors(devices) {
  var doors = [], byName = {};
  (devices || []).forEach(function (d) {
    if (d.door_name) {
      var k = (d.area || '') + '\u0000' + d.door_name;
      if (!byName[k]) { byName[k] = { name: d.door_name, area: d.area || '', devices: [] }; doors.push(byName[k]); }
      byName[k].devices.push(d);
    } else {
      doors.push({ name: d.name || '', area: d.area || '', devices: [d] });
    }
  });
  return doors;
}

function isAllGroup(g) { return !!g && g.builtin === 'all'; }

function allGroupId() {
  var groups = CATALOG.groups || [];
  var all = groups.find(isAllGroup);
  if (all) return all.id;
  return groups.length ? groups[0].id : '';
}

async function withPeople(f) {
  await ensureBundle('people');
  return f();
}

function localDateInput() { return twToday(); }
function localMonthInput() { return twMonth(); }

function localAttendanceDateInput() {
  var p = twParts();
  var hm = twPad(p.hour) + ':' + twPad(p.minute);
  if (hm > ATT_POLICY_CUTOFF) return twToday();
  var d = new Date(Date.UTC(p.year, p.month, p.day) - 86400000);
  return d.getUTCFullYear() + '-' + twPad(d.getUTCMonth() + 1) + '-' + twPad(d.getUTCDate());
}

function lanLocked() {
  if (!AUTH || !AUTH.remote) return false;
  return !(AUTH.support && AUTH.support_lan);
}

// One person picker for three sets of user numbers.
var PICKER = { dappr: [], team: [], excl: [], people: [], blocked: {} };
var PICKER_EMPTY = { dappr: '沒有共同審核人', team: '沒有個別加入的人員', excl: '沒有排除的人員' };

function renderPicker(kind) {
  var box = $('picker-' + kind);
  if (!box) return;
  var chosen = PICKER[kind] || [];
  var byNo = {};
  (PICKER.people || []).forEach(function (p) { byNo[String(p.user_no)] = p; });
  var chips = chosen.map(function (no) {
    var p = byNo[String(no)];
    var name = p ? (p.name || '未命名') : '人員資料不存在';
    return '<button type="button" class="btn small ghost" data-pick-remove="' + esc(no) + '" data-pick-kind="' + kind + '">' +
      esc(name) + ' · #' + esc(no) + ' ×</button>';
  }).join(' ');
  var q = (($('picker-' + kind + '-q') || {}).value || '').trim().toLowerCase();
  var list = '';
  if (q) {
    var hits = (PICKER.people || []).filter(function (p) {
      if ((p.status || 'active') !== 'active') return false;
      if (PICKER.blocked[kind] && String(PICKER.blocked[kind]) === String(p.user_no)) return false;
      return (String(p.user_no) + ' ' + (p.name || '')).toLowerCase().indexOf(q) >= 0;
    }).slice(0, 100);
    list = hits.length ? hits.map(function (p) {
      return '<label><input type="checkbox" data-pick-add="' + esc(p.user_no) + '" data-pick-kind="' + kind + '"' +
        (chosen.indexOf(String(p.user_no)) >= 0 ? ' checked' : '') + '> ' + esc(p.name || '未命名') + ' · #' + esc(p.user_no) + '</label>';
    }).join('') : '<p class="mut">沒有符合的在職人員。</p>';
  }
  box.innerHTML = '<div>' + (chips || '<span class="mut">' + PICKER_EMPTY[kind] + '</span>') + '</div><div>' + list + '</div>';
}

function renderAccountTeamPicker() { renderPicker('team'); renderPicker('excl'); }

document.addEventListener('click', function (e) {
  var rm = e.target.closest('[data-pick-remove]');
  if (rm) {
    var kind = rm.dataset.pickKind;
    PICKER[kind] = PICKER[kind].filter(function (n) { return String(n) !== rm.dataset.pickRemove; });
    renderPicker(kind);
  }
});
document.addEventListener('change', function (e) {
  var add = e.target.closest && e.target.closest('[data-pick-add]');
  if (!add) return;
  var kind = add.dataset.pickKind, no = add.dataset.pickAdd;
  PICKER[kind] = PICKER[kind].filter(function (n) { return String(n) !== no; });
  if (add.checked) PICKER[kind].push(no);
  renderPicker(kind);
});

// Cells that a spreadsheet would run as a formula get an apostrophe in front.
function csvCell(v) {
  var s = v === null || v === undefined ? '' : String(v);
  if (/^[\s\u0000-\u001f]*[=+\-@]/.test(s) || /^[\t\r]/.test(s)) s = "'" + s;
  return '"' + s.replace(/"/g, '""') + '"';
}

function saveCsv(name, headers, rows) {
  var lines = [headers].concat(rows || []).map(function (r) { return r.map(csvCell).join(','); });
  var blob = new Blob(['\ufeff' + lines.join('\r\n')], { type: 'text/csv;charset=utf-8' });
  var url = URL.createObjectURL(blob);
  var a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}
