// The fingerprint screen (roveva/fingerprints): pick people, read their templates
// from one controller into the host's vault, dispatch saved templates to other
// controllers and follow the batches.
var FP = { devices: [], catalog: [], people: [], vault: {}, jobs: [], items: [], itemsKey: '', picked: {}, last: null, source: '',
  targets: {}, filter: 'all', job: null, busy: false, timer: 0, bound: false, drawn: '' };
var FP_STATES = { queued: '等待中', running: '處理中', reconcile_queued: '讀回確認中', verified: '已完成', skipped: '已略過', failed: '失敗',
  review: '需確認', paused: '已暫停', cancelled: '已取消' };
var FP_FILTERS = [['all', '全部'], ['saved', '已保存'], ['none', '未保存'], ['changed', '卡號已變更']];
var FP_ROWS = 500;

function fpLabel(key) {
  var d = FP.catalog.filter(function (x) { return x.key === key; })[0];
  if (!d) return key;
  var twin = FP.catalog.some(function (o) { return o.key !== d.key && !o.retired_at && o.node === d.node; });
  return d.node + '-' + (d.name || '未命名卡機') + (twin ? '（' + d.address + '）' : '');
}
function fpState(p) {
  var v = FP.vault[p.user_no];
  return !v ? 'none' : v.card_tag_matches ? 'saved' : 'changed';
}
function fpSupported() { return FP.devices.filter(function (d) { return d.supported; }); }
function fpPickedList() { return Object.keys(FP.picked).map(Number).sort(function (a, b) { return a - b; }); }
function fpTargetList() { return Object.keys(FP.targets).filter(function (k) { return k !== FP.source; }); }

function fpFiltered() {
  var q = $('fp-search').value.trim().toLowerCase();
  return FP.people.filter(function (p) {
    if (FP.filter !== 'all' && fpState(p) !== FP.filter) return false;
    return !q || [p.user_no, p.name || '', p.emp_id || ''].join(' ').toLowerCase().indexOf(q) >= 0;
  });
}

function fpTagHtml(p) {
  var v = FP.vault[p.user_no], st = fpState(p);
  if (st === 'none') return '<span class="fp-tag mut">未保存</span>';
  var details = '來源 ' + fpLabel(v.source) + ' · ' + localTimestamp(v.updated_at);
  if (st === 'changed') return '<span class="fp-tag bad-text" title="' + esc('保存後卡號改過，要重新從來源讀取才能派送 · ' + details) + '">卡號已變更</span>';
  var n = (String(v.record_lengths).match(/\d+/g) || []).length;
  return '<span class="fp-tag ok-text" title="' + esc(details) + '">' + n + '枚</span>';
}

function fpDrawPeople() {
  var counts = { all: FP.people.length, saved: 0, none: 0, changed: 0 };
  FP.people.forEach(function (p) { counts[fpState(p)]++; });
  $('fp-filters').innerHTML = FP_FILTERS.filter(function (f) { return f[0] !== 'changed' || counts.changed || FP.filter === 'changed'; }).map(function (f) {
    return '<button type="button" class="btn ghost small fp-filter' + (FP.filter === f[0] ? ' on' : '') + '" data-filter="' + f[0] + '">' + f[1] + ' ' + counts[f[0]] + '</button>';
  }).join('');
  var rows = fpFiltered();
  $('fp-cap').textContent = rows.length > FP_ROWS ? '只列出前 ' + FP_ROWS + ' 位（共 ' + rows.length + ' 位）；「全選」會勾選全部符合的人員。' : '';
  $('fp-list').innerHTML = rows.length ? rows.slice(0, FP_ROWS).map(function (p) {
    return '<div class="fp-row' + (FP.picked[p.user_no] ? ' on' : '') + '" data-user="' + p.user_no + '"><input type="checkbox" tabindex="-1"' +
      (FP.picked[p.user_no] ? ' checked' : '') + '><span>' + String(p.user_no).padStart(3, '0') + '</span><span>' + esc(p.name || '未命名') + '</span>' + fpTagHtml(p) + '</div>';
  }).join('') : '<div class="mut">沒有符合的人員。</div>';
  var picked = rows.filter(function (p) { return FP.picked[p.user_no]; }).length;
  $('fp-all').checked = rows.length > 0 && picked === rows.length;
  $('fp-all').indeterminate = picked > 0 && picked < rows.length;
  $('fp-picked').textContent = '已勾選 ' + fpPickedList().length + ' 位';
}

function fpDrawDevices() {
  var sup = fpSupported();
  if (!sup.some(function (d) { return d.device === FP.source; })) FP.source = sup.length ? sup[0].device : '';
  delete FP.targets[FP.source];
  $('fp-sources').innerHTML = sup.length ? sup.map(function (d) {
    return '<label class="pm-check"><input type="radio" name="fp-source" data-source="' + esc(d.device) + '"' + (d.device === FP.source ? ' checked' : '') + '> ' +
      esc(fpLabel(d.device)) + '</label>';
  }).join('') : '<div class="mut">沒有支援指紋的卡機（需要 Fingerprint 9000 機型）。</div>';
  var others = sup.filter(function (d) { return d.device !== FP.source; });
  $('fp-targets').innerHTML = sup.map(function (d) {
    var src = d.device === FP.source;
    return '<label class="pm-check"' + (src ? ' title="這台是來源卡機"' : '') + '><input type="checkbox" data-target="' + esc(d.device) + '"' +
      (src ? ' disabled' : FP.targets[d.device] ? ' checked' : '') + '> ' + esc(fpLabel(d.device)) + (src ? '（這台是來源卡機）' : '') + '</label>';
  }).join('') + (others.length > 1 ? '<button class="btn ghost small" type="button" id="fp-all-targets">' +
    (fpTargetList().length === others.length ? '全部不選' : '全選') + '</button>' : '');
  var off = FP.devices.length - sup.length;
  $('fp-unsupported').textContent = off ? '另有' + off + '台不支援指紋' : '';
}

function fpDrawButtons() {
  var n = fpPickedList().length, t = fpTargetList().length;
  $('fp-read').textContent = '從來源讀取' + (n ? ' ' + n + ' 位' : '');
  $('fp-send').textContent = t ? '派送到 ' + t + ' 台' : '派送到目標';
  $('fp-read').disabled = FP.busy || !n || !FP.source;
  $('fp-send').disabled = FP.busy || !n || !t;
  $('fp-delete').disabled = !n;
  if ($('fp-msg').dataset.own) return;
  var ready = fpPickedList().filter(function (u) { var v = FP.vault[u]; return v && v.card_tag_matches; }).length;
  $('fp-msg').textContent = !n ? '先在左邊勾選人員。' : '已勾選 ' + n + ' 位，其中 ' + ready + ' 位有可派送的保存指紋' + (t ? '' : '；選目標卡機後可派送');
  $('fp-msg').classList.remove('ok', 'bad');
}

function fpSay(text, ok) {
  $('fp-msg').dataset.own = text ? '1' : '';
  setFeedback('fp-msg', text, ok);
  if (!text) fpDrawButtons();
}

function fpDraw() {
  fpDrawPeople();
  fpDrawDevices();
  fpDrawButtons();
  fpDrawJob();
}
