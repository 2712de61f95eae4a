// The people settings page: the photo switches (people/photos) and the file
// format editor (people/format) with the column of each order slot, the header
// texts, the separator, the position range and the encoding. "填入 701 預設" only fills the form; "儲存" keeps it.
var PFM = { data: null };
var PFM_SEPARATORS = [['tab', 'Tab'], ['comma', '逗號（,）'], ['semicolon', '分號（;）'], ['space', '空白']];

function pfmOrder() {
  return Array.prototype.map.call(document.querySelectorAll('#pfm-slots select'), function (s) { return s.value; });
}
function pfmHeaders() {
  var out = {};
  Array.prototype.forEach.call(document.querySelectorAll('#pfm-headers input'), function (i) { out[i.dataset.letter] = i.value; });
  return out;
}
function pfmField(letter) { return (PFM.data.fields || []).find(function (f) { return f.code === letter; }); }

function pfmDrawHeaders(headers) {
  var letters = pfmOrder().filter(function (c, i, all) { return c && c !== 'M' && all.indexOf(c) === i; });
  $('pfm-headers').innerHTML = letters.map(function (c) {
    var f = pfmField(c) || { label: c, default_header: '' };
    var v = headers[c] !== undefined ? headers[c] : f.default_header;
    return '<label>' + esc(c + ' ' + f.label) + '<input maxlength="40" data-letter="' + esc(c) + '" value="' + esc(v) + '"></label>';
  }).join('');
}
function pfmFill(f) {
  var options = '<option value="">不使用</option>' + (PFM.data.fields || []).map(function (x) {
    return '<option value="' + esc(x.code) + '">' + esc(x.code + ' ' + x.label) + '</option>';
  }).join('');
  var slots = [];
  for (var i = 0; i < PFM.data.slots; i++) {
    slots.push('<label>第 ' + (i + 1) + ' 格<select data-slot="' + i + '">' + options + '</select></label>');
  }
  $('pfm-slots').innerHTML = slots.join('');
  Array.prototype.forEach.call(document.querySelectorAll('#pfm-slots select'), function (s, i) { s.value = f.order[i] || ''; });
  $('pfm-sep').innerHTML = PFM_SEPARATORS.map(function (s) { return '<option value="' + s[0] + '">' + s[1] + '</option>'; }).join('');
  $('pfm-sep').value = f.separator;
  $('pfm-from').value = f.from;
  $('pfm-to').value = f.to;
  $('pfm-enc').value = f.encoding;
  pfmDrawHeaders(f.headers || {});
}

async function loadPeopleFormat() {
  var r = null;
  try { r = await getJson('/api/people/format'); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('pfm-feedback', (r && r.msg) || '讀不到匯出入格式', false); return; }
  PFM.data = r;
  pfmFill(r.format);
  setFeedback('pfm-feedback', '', true);
}

async function pfmSave() {
  var from = Number($('pfm-from').value), to = Number($('pfm-to').value);
  var body = { order: pfmOrder(), headers: pfmHeaders(), separator: $('pfm-sep').value, encoding: $('pfm-enc').value, from: from, to: to };
  var r = null;
  try { r = await pexPost('/api/people/format/save', body); } catch (e) { r = null; }
  setFeedback('pfm-feedback', r ? r.msg : '未取得結果，請重新整理確認。', !!(r && r.ok));
}

(function initPeopleFormat() {
  $('pfm-slots').addEventListener('change', function () { pfmDrawHeaders(pfmHeaders()); });
  $('pfm-default').addEventListener('click', function () {
    if (!PFM.data) return;
    pfmFill(PFM.data.default);
    setFeedback('pfm-feedback', '已填入 701 預設，按「儲存」才會生效。', true);
  });
  $('pfm-save').addEventListener('click', pfmSave);
})();

OPENERS['people/format'] = loadPeopleFormat;

// The photo switches of the people settings page (shared self-service helpers).
OPENERS['people/photos'] = async function () {
  try { await loadSelfServiceSwitches('ph'); } catch (e) { setFeedback('ph-feedback', e.message, false); }
};
$('ph-save').addEventListener('click', function () { saveSelfService('ph'); });
