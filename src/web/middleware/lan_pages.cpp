/*
 * Lets a device on the local network fetch the host's root certificate and read how to install it,
 * and checks whether a Host header names this machine. serve_lan_pages writes straight to the
 * stream and reports whether it took the request. The certificate is read from the folder derived
 * from the database path on each download, so a replaced file is served without a restart.
 */
#include "web/middleware/lan_pages.h"

#include <fmt/format.h>

#include "host_net/host_net.h"
#include "lan/certificates.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

// The style is inline and the only links lead to the download and the sign-in page, so the page
// loads nothing else from the host.
constexpr std::string_view kHelpPage = R"(<!doctype html>
<html lang="zh-Hant">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>安裝 Veko Roveva 憑證</title>
<style>
body{font-family:-apple-system,BlinkMacSystemFont,"PingFang TC","Microsoft JhengHei",system-ui,sans-serif;max-width:640px;margin:0 auto;padding:16px;line-height:1.7}
a.button{display:inline-block;background:#2c5ea8;color:#fff;padding:10px 20px;border-radius:8px;text-decoration:none}
</style>
</head>
<body>
<h1>安裝 Veko Roveva 憑證</h1>
<h2>第一次用手機或電腦連線</h2>
<p>這台主機使用公司內部自己產生的安全憑證。每台裝置只要安裝一次，之後連線就不會再出現警告。</p>
<p><a class="button" href="/lan/ca.cer">下載憑證</a></p>
<h2>iPhone／iPad</h2>
<ol>
<li>用 Safari 開啟本頁並按「下載憑證」，選「允許」。</li>
<li>到「設定 → 一般 → VPN 與裝置管理」安裝「Veko Roveva 本機根憑證」。</li>
<li>到「設定 → 一般 → 關於本機 → 憑證信任設定」，打開這張憑證的完全信任。</li>
</ol>
<h2>Android</h2>
<ol>
<li>按「下載憑證」。</li>
<li>到「設定 → 安全性 → 加密與憑證 → 安裝憑證 → CA 憑證」，選剛下載的檔案。</li>
</ol>
<h2>Windows 電腦</h2>
<ol>
<li>按「下載憑證」並開啟檔案，選「安裝憑證」。</li>
<li>選「本機電腦」→「將所有憑證放入以下的存放區」→「受信任的根憑證授權單位」→ 完成。</li>
</ol>
<p>安裝前可請管理者核對憑證指紋（在「設定 → 內網存取」）。完成後回到 <a href="/login">登入頁</a>。</p>
</body>
</html>
)";

}  // namespace

// True means an answer was attempted, including the 404 for a missing certificate; the caller must
// then write nothing more. False leaves the stream untouched.
bool serve_lan_pages(Stream& out, std::string_view method, std::string_view path, const std::string& database_path) {
  if (method != "GET") return false;
  if (path == "/lan/help") {
    (void)write_response(out, "200 OK", "text/html; charset=utf-8", kHelpPage);
    return true;
  }
  if (path != "/lan/ca.cer") return false;
  auto der = lan::read_lan_cert_file(lan::lan_cert_folder(database_path), "ca.der");
  if (!der) {
    (void)write_response(out, "404 Not Found", "text/plain; charset=utf-8", "尚未產生憑證");
    return true;
  }
  // Only these seven lines: the file goes out as it is stored.
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n"
      "Content-Disposition: attachment; filename=\"veko-access-root.cer\"\r\nContent-Length: {}\r\n"
      "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n",
      der->size());
  // The body follows only if the head went out. A failed write is not reported, since the
  // connection is closing anyway.
  if (out.write_all(head)) (void)out.write_all(*der);
  return true;
}

// The port is part of the comparison: with port 8443 the header must be the host name followed by
// ":8443", in upper or lower case, and a bare name does not match. The fixed name is accepted only
// on a headless host.
bool lan_host_matches(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (iequals(host, host_net::host_name() + suffix)) return true;
  return host_net::is_headless_host() && iequals(host, fmt::format("veko.local{}", suffix));
}

}  // namespace veko::web
