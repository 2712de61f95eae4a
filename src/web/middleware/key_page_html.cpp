// The key holder's pages: the page of one mobile key with its doors, its web-app
// manifest and the page shown for a key that no longer works. Every text from
// data is HTML-escaped; the token is repeated in lower case.
#include <fmt/format.h>

#include "core/json_text.h"
#include "core/text_units.h"
#include "web/http/text.h"
#include "web/middleware/key_services.h"

namespace veko::web {
namespace {

// Both pages place this sheet in their head as a format argument, so fmt copies its braces instead
// of reading them as fields. It travels inline because the content policy sent with these pages
// allows inline styles but no style sheet loaded by address. The page script relies on some of the
// names: it looks up .mk-item, .mk-door-state and .mk-door, and adds is-outside when an opening is
// refused as outside hours. The rule #mk-a2hs[hidden] is needed because display:flex on the same
// id would otherwise override the hidden attribute and show the card at once.
constexpr std::string_view kStyle =
    "<style>*{box-sizing:border-box}body{margin:0;font-family:-apple-system,BlinkMacSystemFont,\"PingFang TC\","
    "\"Noto Sans CJK TC\",system-ui,sans-serif;background:#f4f7fb;color:#1f2937}"
    "main{max-width:480px;margin:0 auto;padding:20px 16px 32px}"
    ".mk-top{display:flex;align-items:center;gap:12px;margin-bottom:18px}"
    ".mk-avatar{width:44px;height:44px;border-radius:50%;background:#2563eb;color:#fff;display:flex;align-items:center;"
    "justify-content:center;font-size:1.2rem;font-weight:600;flex:none}"
    ".mk-site{font-size:.85rem;color:#64748b}.mk-who{font-size:1.25rem;margin:2px 0 0}"
    "#mk-refresh{margin-left:auto;border:0;background:#fff;border-radius:50%;width:40px;height:40px;"
    "box-shadow:0 1px 4px rgba(0,0,0,.08);color:#2563eb}"
    ".mk-hero,.mk-row,.mk-empty,.mk-invalid,#mk-a2hs,#mk-sc{background:#fff;border-radius:18px;"
    "box-shadow:0 2px 10px rgba(15,23,42,.06)}"
    ".mk-hero{padding:28px 20px;text-align:center}.mk-hero-name{font-size:1.4rem;font-weight:700;margin-top:8px}"
    ".mk-hero-area{color:#64748b;margin-top:2px}.mk-hero .mk-door{width:132px;height:132px;border-radius:50%;"
    "margin:18px auto 4px;display:flex}"
    ".mk-list{display:flex;flex-direction:column;gap:12px}.mk-row{display:flex;align-items:center;gap:12px;padding:14px}"
    ".mk-row-text{flex:1;min-width:0}.mk-row-name{font-weight:600}"
    ".mk-door-state{color:#64748b;font-size:.9rem;margin-top:4px;min-height:1.2em}"
    ".mk-door{border:0;background:#2563eb;color:#fff;border-radius:14px;padding:12px 18px;font-size:1rem;"
    "align-items:center;justify-content:center;gap:6px}.mk-door:disabled{opacity:.55}"
    ".mk-door.is-outside{background:#94a3b8}.mk-icon{vertical-align:middle}"
    ".mk-empty,.mk-invalid{padding:24px}.mk-invalid h1{font-size:1.3rem;margin:0 0 8px}"
    "#mk-a2hs{margin-top:16px;padding:14px;display:flex;gap:8px;align-items:center}#mk-a2hs[hidden]{display:none}"
    "#mk-a2hs-text{flex:1;font-size:.9rem}#mk-a2hs button{border:0;background:#e2e8f0;border-radius:10px;padding:8px}"
    "#mk-sc{margin-top:16px;padding:14px}.mk-sc-door{display:flex;justify-content:space-between;gap:8px;"
    "margin:8px 0}.mk-small,.mk-warn{font-size:.85rem;color:#64748b}.mk-note{text-align:center;color:#94a3b8;"
    "font-size:.85rem;margin-top:24px}</style>";

// Drawn in currentColor, so one constant comes out white inside a blue button and dark beside a
// door's name. It is markup and goes into the page unescaped.
constexpr std::string_view kLockIcon =
    "<svg class=\"mk-icon\" viewBox=\"0 0 24 24\" width=\"28\" height=\"28\" aria-hidden=\"true\"><rect x=\"5\" y=\"11\" "
    "width=\"14\" height=\"10\" rx=\"2\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/><path d=\"M8 11V7a4 4 0 "
    "0 1 8 0v4\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/></svg>";
// Hidden from screen readers; the button around it carries the spoken name in its aria-label.
constexpr std::string_view kRefreshIcon =
    "<svg viewBox=\"0 0 24 24\" width=\"20\" height=\"20\" aria-hidden=\"true\"><path d=\"M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5\" "
    "fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/></svg>";

// Cuts the first UTF-8 character for the avatar: one lead byte plus the continuation bytes
// (10xxxxxx) behind it. For "王小明" n runs from 1 to 3 over E7 8E 8B and stops at E5, the lead byte
// of the next character. It works by code point, so a combining mark after the first letter is
// left out.
std::string first_character(std::string_view name) {
  // Without this fallback a key with no holder name would show an empty circle.
  if (name.empty()) return "鑰";
  std::size_t n = 1;
  while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
  return std::string(name.substr(0, n));
}

// Writes the idle text twice, as visible text and in data-idle, because the page script overwrites
// the visible text during a press and restores it from the attribute after the cooldown.
std::string state_line(const mobile_keys::MobileKeyDoor& d, bool hero) {
  // Closed hours win over everything else. An open door shows the press hint on the single-door
  // card and its area in a list row; a row without an area gets an empty line, which the style's
  // min-height keeps from collapsing.
  const std::string idle = !d.open_now ? std::string("非開放時段") : hero ? std::string("點一下開門") : d.area;
  return fmt::format("<div class=\"mk-door-state\" data-idle=\"{0}\" aria-live=\"polite\">{0}</div>", html_escape(idle));
}

// Builds the button that the page script binds: data-device is sent back as "device" in the
// opening request. The label goes in unescaped, so callers may pass only fixed text; the
// single-door card passes none, and the aria-label then names the button.
std::string door_button_html(const mobile_keys::MobileKeyDoor& d, std::string_view label) {
  const std::string key = html_escape(d.device_key), name = html_escape(d.name);
  // The script sets the same class and attribute when the server refuses a press as outside hours,
  // so both cases look alike. A button closed here stays disabled until the page is loaded again.
  if (!d.open_now)
    return fmt::format("<button class=\"mk-door is-outside\" data-device=\"{}\" aria-label=\"開啟 {}\" "
                       "data-locked-outside=\"1\" disabled>{}{}</button>",
                       key, name, kLockIcon, label);
  return fmt::format("<button class=\"mk-door\" data-device=\"{}\" aria-label=\"開啟 {}\">{}{}</button>", key, name,
                     kLockIcon, label);
}

// Picks the layout by the number of doors: none gives a notice without the mk-doors id, so the
// script finds no buttons to bind; one gives a large card; two or more give a list. In both door
// layouts the mk-item class encloses a button and its state line, which is how the script finds
// the line that belongs to a pressed button.
std::string doors_html(const mobile_keys::MobileKeyPage& page) {
  if (page.doors.empty()) return "<section class=\"mk-empty\">目前沒有可用手機開的門，請洽管理室。</section>";
  if (page.doors.size() == 1) {
    const auto& d = page.doors.front();
    // The area needs its own element here because the state line of the large card shows the press
    // hint instead. It is escaped now and inserted below as finished markup; escaping it again
    // would print the tags.
    std::string area = d.area.empty() ? "" : fmt::format("<div class=\"mk-hero-area\">{}</div>", html_escape(d.area));
    return fmt::format(
        "<section id=\"mk-doors\" class=\"mk-hero mk-item\" aria-label=\"可開啟的門\">{}<div class=\"mk-hero-name\">{}</div>"
        "{}{}{}</section>",
        kLockIcon, html_escape(d.name), area, state_line(d, true), door_button_html(d, ""));
  }
  std::string rows;
  for (const auto& d : page.doors)
    rows += fmt::format("<div class=\"mk-item mk-row\">{}<div class=\"mk-row-text\"><div class=\"mk-row-name\">{}</div>{}"
                        "</div>{}</div>",
                        kLockIcon, html_escape(d.name), state_line(d, false), door_button_html(d, "開門"));
  return fmt::format("<section id=\"mk-doors\" class=\"mk-list\" aria-label=\"可開啟的門\">{}</section>", rows);
}

// Builds the help card for opening a door from an iPhone shortcut. It is sent hidden, and the page
// script reveals it only on iOS outside the LINE browser. The card itself holds no opening
// address: the script joins origin, token and door key when a copy button is pressed.
std::string shortcut_card(const mobile_keys::MobileKeyPage& page) {
  std::string doors;
  // data-sc-copy carries the door key that the script puts, URL-encoded, into the "door" parameter
  // read by the shortcut route.
  for (const auto& d : page.doors)
    doors += fmt::format("<div class=\"mk-sc-door\"><span>{}</span><button data-sc-copy=\"{}\">複製捷徑網址</button></div>",
                         html_escape(d.name), html_escape(d.device_key));
  // No key goes into an outside party's shortcut unless the site chose one.
  const std::string get = page.shortcut_url.empty()
                              ? std::string("取得已發布的「取得捷徑」（請洽管理室索取）")
                              : fmt::format("打開<a href=\"{}\" rel=\"noreferrer\">取得捷徑</a>並加入", html_escape(page.shortcut_url));
  // Both arguments are finished markup whose data was escaped above. The noreferrer on the link
  // keeps this page's address, which contains the key, out of the request to the other site.
  return fmt::format(
      "<details id=\"mk-sc\" hidden><summary>桌面一按就開門</summary><p class=\"mk-small\">用 iPhone「捷徑」，不必打開這一頁，"
      "也能說「嘿 Siri，開門」</p>{}<ol><li>按上面的「複製捷徑網址」</li><li>{}，它會用 POST 開門</li>"
      "<li>把複製的網址貼到「取得 URL 內容」的 URL 欄位</li><li>把這個捷徑加到主畫面</li><li>之後說「嘿 Siri，開門」就能開門</li>"
      "</ol><p class=\"mk-warn\">捷徑網址等於你的鑰匙，請勿傳給別人；鑰匙被撤銷後捷徑也會失效。</p></details>",
      doors, get);
}

}  // namespace

// Takes no key and loads no script, so the same page can answer malformed, unknown and
// rate-limited requests alike. The page script shows the same section when an opening reports the
// code "invalid"; change both texts together.
std::string render_invalid_key_page() {
  return fmt::format(
      "<!doctype html><html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
      "<meta name=\"robots\" content=\"noindex,nofollow\"><title>手機鑰匙</title>{}</head><body><main>"
      "<section class=\"mk-invalid\"><h1>這把鑰匙已失效</h1><p>這把鑰匙已失效，請洽管理室。</p></section>"
      "</main></body></html>",
      kStyle);
}

// Assembles the whole page from parts that are already escaped or are fixed markup. The server
// does the layout, and the script later only binds buttons, fills the home-screen hint and reveals
// hidden cards.
std::string render_mobile_key_page(const mobile_keys::MobileKeyPage& page, std::string_view key) {
  const std::string token = html_escape(ascii_lower(key));
  const std::string title = html_escape(fmt::format("{} 開門", page.site));
  // With site "A" and department "B" the header reads "A · B"; without a department it is just
  // "A", with no trailing dot.
  const std::string site =
      html_escape(page.dept.empty() ? page.site : fmt::format("{} · {}", page.site, page.dept));
  // The arguments are positional: {0}, the token, serves both the manifest link and data-token,
  // from which the script takes the key it sends. The avatar character is cut before escaping; the
  // other order would turn a name starting with "<" into a lone "&".
  return fmt::format(
      "<!doctype html><html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
      "<meta name=\"robots\" content=\"noindex,nofollow\"><meta name=\"apple-mobile-web-app-capable\" content=\"yes\">"
      "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"default\">"
      "<meta name=\"apple-mobile-web-app-title\" content=\"{1}\">"
      "<link rel=\"apple-touch-icon\" sizes=\"180x180\" href=\"/apple-touch-icon.png\">"
      "<link rel=\"manifest\" href=\"/d/{0}/manifest.webmanifest\"><title>{1}</title>{2}</head>"
      "<body data-token=\"{0}\"><main><header class=\"mk-top\"><div class=\"mk-avatar\">{3}</div><div>"
      "<div class=\"mk-site\">{4}</div><h1 class=\"mk-who\">{5}</h1></div>"
      "<button id=\"mk-refresh\" aria-label=\"重新整理門狀態\">{6}</button></header>{7}"
      "<div id=\"mk-a2hs\" hidden><span id=\"mk-a2hs-text\"></span><button id=\"mk-a2hs-btn\" hidden>加到主畫面</button>"
      "<button id=\"mk-a2hs-x\" aria-label=\"不再顯示\">×</button></div>{8}"
      "<p class=\"mk-note\">卡片刷得開的門，這裡就能開</p></main><script src=\"/d/app.js\" defer></script></body></html>",
      token, title, kStyle, html_escape(first_character(page.name)), site, html_escape(page.name), kRefreshIcon,
      doors_html(page), shortcut_card(page));
}

// Describes the page as an installable app whose start address is the key's own page, so the
// home-screen icon leads straight back to this key's doors.
std::string render_mobile_key_manifest(const mobile_keys::MobileKeyPage& page, std::string_view key) {
  const std::string start = json_string(fmt::format("/d/{}", ascii_lower(key)));
  // Doubled braces come out as single ones. {0} and {1} stand without quotes because json_string
  // supplies them along with the escaping. Start address and scope share one value, so they cannot
  // drift apart.
  return fmt::format(
      "{{\"name\":{0},\"short_name\":\"開門\",\"lang\":\"zh-Hant\",\"start_url\":{1},\"scope\":{1},"
      "\"display\":\"standalone\",\"background_color\":\"#f4f7fb\",\"theme_color\":\"#2563eb\",\"icons\":["
      "{{\"src\":\"/app-icon-192.png\",\"sizes\":\"192x192\",\"type\":\"image/png\",\"purpose\":\"any\"}},"
      "{{\"src\":\"/app-icon.png\",\"sizes\":\"256x256\",\"type\":\"image/png\",\"purpose\":\"any\"}},"
      "{{\"src\":\"/app-icon-512.png\",\"sizes\":\"512x512\",\"type\":\"image/png\",\"purpose\":\"any\"}},"
      "{{\"src\":\"/app-icon-maskable.png\",\"sizes\":\"512x512\",\"type\":\"image/png\",\"purpose\":\"maskable\"}}]}}",
      json_string(fmt::format("{} 開門", page.site)), start);
}

}  // namespace veko::web
