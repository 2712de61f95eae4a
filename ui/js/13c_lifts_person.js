// The person page's floor box: per lift car whether this person rides it (as
// the form's access mode and group now stand) and the floors wired there, a
// write of this person to every car, and the way to the lift page.
function lfPersonGroupRides(car) {
  var g = (CATALOG.groups || []).find(function (x) { return String(x.id) === $('per-group').value; });
  return isAllGroup(g) || !!(g && g.door_bits && g.door_bits[car.device_key]);
}

function lfPersonFloors() {
  return Array.prototype.filter.call($('per-lift').querySelectorAll('input'), function (i) { return i.checked; }).map(function (i) { return i.value; });
}

function lfPersonDraw() {
  var cars = PERX.liftCars || [], saved = !!(PER.row && PER.row.user_no) && !PER.isNew;
  $('per-lift-cars').innerHTML = cars.map(function (c) {
    var text;
    if (Number($('per-mode').value) === 0) text = '不可通行，不能搭';
    else if (!lfPersonGroupRides(c)) text = '不在門組，不能搭';
    else {
      var mine = lfPersonFloors();
      var wired = (c.floors || []).filter(function (f) { return f.relay && mine.indexOf(f.name) >= 0; }).map(function (f) { return f.name; });
      text = wired.length ? wired.join('、') : '沒有樓層';
    }
    return '<li><b>' + esc(c.name) + '</b>：' + esc(text) + '</li>';
  }).join('');
  $('per-lift-write').hidden = $('per-lift-edit').hidden = !saved;
  if (saved) {
    $('per-lift-edit').href = '#roveva/lifts?u=' + PER.row.user_no;
    $('per-lift-edit').dataset.go = 'roveva/lifts?u=' + PER.row.user_no;
  }
  $('per-lift-msg').textContent = '';
}

async function lfPersonWrite() {
  var pos = PER.row && PER.row.user_no, cars = PERX.liftCars || [], out = [];
  if (!pos) return;
  $('per-lift-write').disabled = true;
  $('per-lift-msg').textContent = '寫入中…';
  for (var i = 0; i < cars.length; i++) {
    var r = await lfRunWrite(cars[i].id, pos, pos, '', function () {});
    out.push(cars[i].name + '：' + (r.none ? '未取得結果' : r.msg));
  }
  $('per-lift-write').disabled = false;
  if (PER.row && PER.row.user_no === pos) $('per-lift-msg').textContent = out.join('；');
}

(function initLiftsPerson() {
  ['per-mode', 'per-group'].forEach(function (id) { $(id).addEventListener('change', function () { if (PERX.liftCars) lfPersonDraw(); }); });
  $('per-lift').addEventListener('change', function () { if (PERX.liftCars) lfPersonDraw(); });
  $('per-lift-write').addEventListener('click', lfPersonWrite);
})();
