// The access log's column dialog: which columns show and in what order, kept
// with the account.

function lgColumnRows(chosen) {
  var order = chosen.concat(Object.keys(LG_LABELS).filter(function (c) { return chosen.indexOf(c) < 0; }));
  $('lg-col-list').innerHTML = order.map(function (c) {
    return '<li draggable="true" data-col="' + c + '"><label><input type="checkbox"' + (chosen.indexOf(c) >= 0 ? ' checked' : '') +
      '> ' + esc(lgLabel(c)) + '</label><span><button type="button" class="btn small ghost" data-lg-move="-1" aria-label="上移">↑</button>' +
      '<button type="button" class="btn small ghost" data-lg-move="1" aria-label="下移">↓</button></span></li>';
  }).join('');
}

function lgColumnChoice() {
  return Array.prototype.filter.call($('lg-col-list').children, function (li) { return li.querySelector('input').checked; })
    .map(function (li) { return li.dataset.col; });
}

function lgOpenColumns() {
  lgColumnRows(LG.cols || LG_DEFAULT_COLS);
  setFeedback('lg-col-msg', '');
  $('lg-col-dialog').showModal();
}

async function lgSaveColumns() {
  var list = lgColumnChoice();
  if (!list.length) { setFeedback('lg-col-msg', '至少要選一個欄位。', false); return; }
  // The default is stored as nothing, so a later change of the default reaches this account too.
  var plain = list.join(',') === LG_DEFAULT_COLS.join(',');
  var r = null;
  try { r = await post('/api/prefs/save', { key: 'roveva_log_columns', value: plain ? '' : list.join(',') }); } catch (e) { r = null; }
  if (!r || !r.ok) { setFeedback('lg-col-msg', (r && r.msg) || '欄位沒有儲存；請重新整理後再試。', false); return; }
  LG.cols = plain ? null : list;
  $('lg-col-dialog').close();
  lgRender([]);
  toast('欄位已儲存在你的帳號');
}

function lgMoveColumn(button) {
  var li = button.closest('li'), up = button.dataset.lgMove === '-1';
  var other = up ? li.previousElementSibling : li.nextElementSibling;
  if (other) li.parentNode.insertBefore(li, up ? other : other.nextElementSibling);
  button.focus();
}

(function () {
  var dragged = null;
  var list = $('lg-col-list');
  $('lg-columns').addEventListener('click', lgOpenColumns);
  $('lg-col-save').addEventListener('click', lgSaveColumns);
  $('lg-col-reset').addEventListener('click', function () {
    lgColumnRows(LG_DEFAULT_COLS);
    setFeedback('lg-col-msg', '');
  });
  $('lg-col-cancel').addEventListener('click', function () { $('lg-col-dialog').close(); });
  list.addEventListener('click', function (e) {
    var b = e.target.closest('[data-lg-move]');
    if (b) lgMoveColumn(b);
  });
  list.addEventListener('dragstart', function (e) { dragged = e.target.closest('li'); });
  list.addEventListener('dragover', function (e) { e.preventDefault(); });
  list.addEventListener('drop', function (e) {
    e.preventDefault();
    var li = e.target.closest('li');
    // Dropped on a later row it goes after that row, on an earlier one before it.
    var later = dragged && li && (dragged.compareDocumentPosition(li) & Node.DOCUMENT_POSITION_FOLLOWING);
    if (dragged && li && li !== dragged) li.parentNode.insertBefore(dragged, later ? li.nextElementSibling : li);
    dragged = null;
  });
})();
