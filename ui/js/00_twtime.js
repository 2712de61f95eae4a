// Local time of the site: the fixed UTC+8 offset, whatever the browser's own zone.
var TW_OFFSET_MS = 8 * 3600 * 1000;

function twParts(ms) {
  var d = new Date((ms === undefined ? Date.now() : ms) + TW_OFFSET_MS);
  return {
    year: d.getUTCFullYear(), month: d.getUTCMonth(), day: d.getUTCDate(),
    hour: d.getUTCHours(), minute: d.getUTCMinutes(), second: d.getUTCSeconds(),
  };
}

function twPad(n) { return (n < 10 ? '0' : '') + n; }

function twNow() {
  var p = twParts();
  return new Date(p.year, p.month, p.day, p.hour, p.minute, p.second);
}

function twToday() {
  var p = twParts();
  return p.year + '-' + twPad(p.month + 1) + '-' + twPad(p.day);
}

function twMonth() {
  var p = twParts();
  return p.year + '-' + twPad(p.month + 1);
}

function twYear() { return twParts().year; }

function twTimeText() {
  return new Date().toLocaleTimeString('zh-TW', { timeZone: 'Asia/Taipei', hour12: false });
}

function twDateTimeText() {
  return new Date().toLocaleString('zh-TW', { timeZone: 'Asia/Taipei', hour12: false });
}
