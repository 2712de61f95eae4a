// The access log's snapshot viewer: the camera pictures of one event, stepping
// through the rows of the page that have any, beside the person's file photo.

var LGS = { rows: [], at: 0, shot: 0, shots: [], files: {}, refs: {} };

function lgSnapUrl(id) { return '/api/roveva/log/snapshot?id=' + encodeURIComponent(id); }

// One picture as an object URL, or the server's reason it is not there; kept
// until the viewer closes so stepping back and forth reads each once.
function lgSnapFile(id) {
  if (!LGS.files[id]) {
    LGS.files[id] = apiFetch(lgSnapUrl(id)).then(async function (res) {
      if (res.ok) return { url: URL.createObjectURL(await res.blob()) };
      var body = null;
      try { body = await res.json(); } catch (e) { body = null; }
      return { missing: (body && body.msg) || '照片檔案已被清理或不存在' };
    }).catch(function () { return { missing: '照片檔案已被清理或不存在' }; });
  }
  return LGS.files[id];
}

function lgSnapRef(userNo) {
  if (!(userNo >= 1)) return Promise.resolve({ msg: '無對應人員檔案' });
  if (!LGS.refs[userNo]) {
    LGS.refs[userNo] = getJson('/api/people/photo?user_no=' + encodeURIComponent(userNo)).then(function (r) {
      if (!r || !r.ok) return { msg: '無法讀取檔案照' };
      if (!r.enabled) return { msg: '人員照片功能未啟用' };
      return r.photo ? { src: r.photo } : { msg: '尚未建立檔案大頭照' };
    }).catch(function () { return { msg: '無法讀取檔案照' }; });
  }
  return LGS.refs[userNo];
}

async function lgSnapShow(id) {
  LGS.shot = id;
  $('lg-snap-download').href = lgSnapUrl(id) + '&download=1';
  $('lg-snap-cams').querySelectorAll('[data-lg-shot]').forEach(function (b) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.lgShot) === id));
  });
  var file = await lgSnapFile(id);
  if (LGS.shot !== id) return;
  $('lg-snap-img').hidden = !file.url;
  if (file.url) $('lg-snap-img').src = file.url;
  $('lg-snap-missing').hidden = !file.missing;
  $('lg-snap-missing').textContent = file.missing || '';
}

async function lgSnapCameras(row) {
  var box = $('lg-snap-cams');
  box.innerHTML = '';
  LGS.shots = [];
  if (!(row.snapshot_count > 1)) return;
  var p = new URLSearchParams({ origin: row.origin, event_id: String(row.id) });
  var r = null;
  try { r = await getJson('/api/roveva/log/snapshots?' + p); } catch (e) { r = null; }
  if (LGS.rows[LGS.at] !== row || !r || !r.ok) return;
  LGS.shots = r.snapshots || [];
  box.innerHTML = LGS.shots.map(function (s) {
    return '<button type="button" class="btn ghost small" data-lg-shot="' + s.id + '" aria-pressed="' + (s.id === LGS.shot) + '">' +
      esc(s.camera_name || '鏡頭 ' + s.camera_id) + '</button>';
  }).join('');
}

async function lgSnapReference(row) {
  $('lg-snap-ref').hidden = true;
  $('lg-snap-ref-msg').textContent = '讀取中…';
  var ref = await lgSnapRef(row.user_no);
  if (LGS.rows[LGS.at] !== row) return;
  $('lg-snap-ref').hidden = !ref.src;
  if (ref.src) $('lg-snap-ref').src = ref.src;
  $('lg-snap-ref-msg').textContent = ref.msg || '';
}

function lgSnapGo(at) {
  if (at < 0 || at >= LGS.rows.length) return;
  LGS.at = at;
  var row = LGS.rows[at];
  $('lg-snap-pos').textContent = '第 ' + (at + 1) + ' / ' + LGS.rows.length + ' 筆';
  $('lg-snap-title').textContent = (row.time || '') + ' ' + (row.door_name || row.device_name || '') + ' ' +
    (row.name || (row.user_no >= 1 ? '用戶位置 ' + row.user_no : ''));
  $('lg-snap-prev').disabled = at === 0;
  $('lg-snap-next').disabled = at === LGS.rows.length - 1;
  $('lg-snap-acts').innerHTML = lgActions(row, LG.rows.indexOf(row)).replace(/<button[^>]*data-lg-act="snap"[^>]*>[^<]*<\/button>\s*/, '');
  lgSnapShow(row.snapshot_id);
  lgSnapCameras(row);
  lgSnapReference(row);
  [at - 1, at + 1].forEach(function (n) { if (LGS.rows[n]) lgSnapFile(LGS.rows[n].snapshot_id); });
}

function lgOpenSnapshots(i) {
  LGS.rows = LG.rows.filter(function (r) { return r.snapshot_count > 0; });
  $('lg-snap-dialog').showModal();
  lgSnapGo(Math.max(0, LGS.rows.indexOf(LG.rows[i])));
}

function lgSnapClosed() {
  Object.keys(LGS.files).forEach(function (id) {
    LGS.files[id].then(function (f) { if (f.url) URL.revokeObjectURL(f.url); });
  });
  LGS.files = {};
  LGS.refs = {};
  LGS.rows = [];
  $('lg-snap-img').removeAttribute('src');
}

(function () {
  var dlg = $('lg-snap-dialog');
  dlg.addEventListener('close', lgSnapClosed);
  // On the document: the focused camera button may have gone with the row it belonged to.
  document.addEventListener('keydown', function (e) {
    if (!dlg.open) return;
    if (e.key === 'ArrowLeft') { e.preventDefault(); lgSnapGo(LGS.at - 1); }
    if (e.key === 'ArrowRight') { e.preventDefault(); lgSnapGo(LGS.at + 1); }
  });
  dlg.addEventListener('click', function (e) {
    var t = e.target.closest('button');
    if (!t) return;
    if (t.id === 'lg-snap-prev') return lgSnapGo(LGS.at - 1);
    if (t.id === 'lg-snap-next') return lgSnapGo(LGS.at + 1);
    if (t.id === 'lg-snap-close') return dlg.close();
    if (t.dataset.lgShot) return lgSnapShow(Number(t.dataset.lgShot));
    // A row action leaves the viewer; the page's own handler then runs it.
    if (t.dataset.lgAct) dlg.close();
  });
})();
