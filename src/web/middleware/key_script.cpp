// The script of the mobile-key page, served as "/d/app.js". A press sends exactly
// one opening request and never repeats it: a door must not open twice because a
// phone retried.
#include "web/middleware/key_pages.h"

namespace veko::web {
namespace {

// Runs on the markup of key_page_html.cpp and needs its ids, classes and data attributes
// unchanged. press disables the button before sending, so a second tap returns at once. After 3
// seconds the button works again, unless the server answered outside_hours, which locks it, or
// invalid, which replaces the whole page. An unreadable reply or a broken connection leaves it
// open whether the door moved, so the text asks the person to look first. Server messages are
// written with textContent; innerHTML gets only fixed text. The js( delimiter lets the script
// contain quotes and parentheses without escapes.
constexpr std::string_view kScript = R"js((function () {
  'use strict';
  var body = document.body;
  var token = (body && body.getAttribute('data-token')) || '';
  var here = new URL(location.href);
  if (here.searchParams.has('openExternalBrowser')) history.replaceState(null, '', here.pathname);

  var ua = navigator.userAgent || '';
  var inLine = /line\//i.test(ua);
  var ios = /iPhone|iPad|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  var standalone = (window.matchMedia && window.matchMedia('(display-mode: standalone)').matches) ||
      navigator.standalone === true;
  function $(id) { return document.getElementById(id); }
  function stored(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
  function store(key, value) { try { localStorage.setItem(key, value); } catch (e) {} }

  var card = $('mk-a2hs');
  if (card && !standalone && stored('mk-a2hs-x') !== '1') {
    var text = $('mk-a2hs-text');
    if (text) {
      text.innerHTML = inLine
          ? '目前在 LINE 內建瀏覽器，無法加到主畫面。請點右上角 <b>⋯</b> → <b>使用預設瀏覽器開啟</b>。'
          : ios ? '點 Safari 下方 <b>分享</b> → <b>加入主畫面</b>，之後從桌面一點就能開門。'
                : '點瀏覽器右上角 <b>⋮</b> → <b>加到主畫面</b>，之後從桌面一點就能開門。';
    }
    card.hidden = false;
    var close = $('mk-a2hs-x');
    if (close) close.addEventListener('click', function () { store('mk-a2hs-x', '1'); card.hidden = true; });
  }
  var prompt = null;
  window.addEventListener('beforeinstallprompt', function (e) {
    e.preventDefault();
    prompt = e;
    var btn = $('mk-a2hs-btn');
    if (btn) btn.hidden = false;
  });
  var install = $('mk-a2hs-btn');
  if (install) install.addEventListener('click', function () {
    if (!prompt) return;
    var p = prompt;
    prompt = null;
    install.hidden = true;
    p.prompt();
  });

  var refresh = $('mk-refresh');
  if (refresh) refresh.addEventListener('click', function () { location.reload(); });

  var sc = $('mk-sc');
  if (sc && ios && !inLine) {
    sc.hidden = false;
    sc.querySelectorAll('[data-sc-copy]').forEach(function (btn) {
      btn.addEventListener('click', function () {
        var url = location.origin + '/d/' + token + '/open?door=' + encodeURIComponent(btn.getAttribute('data-sc-copy'));
        function shown(label) {
          btn.textContent = label;
          setTimeout(function () { btn.textContent = '複製捷徑網址'; }, 2000);
        }
        function fallback() {
          var area = document.createElement('textarea');
          area.value = url;
          area.setAttribute('readonly', '');
          area.style.position = 'fixed';
          area.style.opacity = '0';
          document.body.appendChild(area);
          area.select();
          var ok = false;
          try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
          document.body.removeChild(area);
          shown(ok ? '已複製' : '無法複製');
        }
        if (navigator.clipboard && navigator.clipboard.writeText) {
          navigator.clipboard.writeText(url).then(function () { shown('已複製'); }, fallback);
        } else {
          fallback();
        }
      });
    });
  }

  var OPEN_ICON = '<svg class="mk-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">' +
      '<rect x="5" y="11" width="14" height="10" rx="2" fill="none" stroke="currentColor" stroke-width="2"/>' +
      '<path d="M8 11V7a4 4 0 0 1 7.5-2" fill="none" stroke="currentColor" stroke-width="2"/></svg>';

  function invalidate() {
    var main = document.querySelector('main') || document.body;
    main.innerHTML = '<section class="mk-invalid"><h1>這把鑰匙已失效</h1><p>這把鑰匙已失效，請洽管理室。</p></section>';
  }

  function press(btn) {
    if (btn.disabled) return;
    var item = btn.closest('.mk-item') || btn.parentNode;
    var state = item ? item.querySelector('.mk-door-state') : null;
    var idle = state ? (state.getAttribute('data-idle') || '') : '';
    function say(text, html) {
      if (!state) return;
      if (html) state.innerHTML = html + ' ' + text; else state.textContent = text;
    }
    function cooldown() {
      setTimeout(function () {
        if (btn.getAttribute('data-locked-outside') === '1') return;
        btn.disabled = false;
        say(idle);
      }, 3000);
    }
    btn.disabled = true;
    say('開門中…');
    fetch('/api/mobile-key/open', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({token: token, device: btn.getAttribute('data-device') || ''}),
      credentials: 'same-origin'
    }).then(function (r) {
      return r.text().then(function (t) {
        var data = null;
        try { data = JSON.parse(t); } catch (e) { data = null; }
        return {status: r.status, ok: r.ok, data: data};
      });
    }).then(function (res) {
      var d = res.data || {};
      var msg = typeof d.msg === 'string' && d.msg ? d.msg : '';
      if (res.ok && d.ok === true) {
        say('卡機已收到開門指令', OPEN_ICON);
        if (navigator.vibrate) navigator.vibrate(40);
        cooldown();
      } else if (d.code === 'invalid') {
        invalidate();
      } else if (d.code === 'outside_hours') {
        btn.classList.add('is-outside');
        btn.setAttribute('data-locked-outside', '1');
        btn.disabled = true;
        say('非開放時段');
      } else if (res.status === 429 || d.code === 'cooldown') {
        say(msg || '請稍候 3 秒再試');
        cooldown();
      } else if (d.code === 'not_sent') {
        say(msg || '連不到卡機，門沒有開，請稍候再按一次');
        cooldown();
      } else {
        say(msg || '結果不明，請先看門有沒有開，不要連按');
        cooldown();
      }
    }, function () {
      say('結果不明，請先看門有沒有開，不要連按');
      cooldown();
    });
  }

  var list = $('mk-doors');
  if (list) list.querySelectorAll('button.mk-door').forEach(function (btn) {
    btn.addEventListener('click', function () { press(btn); });
  });
})();
)js";

}  // namespace

// The view points at a constant that lives as long as the program, so it may be kept without
// copying; the route for /d/app.js makes its own string for the response body. The text is the
// same for every key, since the script reads the token from the page's data-token at run time.
// That is why the route can answer without a database lookup or a rate check.
std::string_view mobile_key_page_script() { return kScript; }

}  // namespace veko::web
