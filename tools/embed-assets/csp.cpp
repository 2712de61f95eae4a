/*
 * Builds the policy line and, for a page, lists a SHA-256 source for each inline script found.
 * Each script body is cut out, its line ends unified, hashed and encoded, and the collected
 * sources go to default_csp_header, which puts them behind script-src 'self'. Any later change to
 * a script's text makes its hash stale.
 */
#include "csp.h"

#include <openssl/evp.h>

#include "assembly.h"

namespace veko::embed {
namespace {

// Every three bytes, or part of three, give four characters: a 32-byte digest gives 44.
std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Browsers hash a script after normalising its line ends.
std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // CR LF becomes one line break, as does a lone CR.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// `extra` is appended directly, so it must be empty or start with a blank.
std::string default_csp_header(std::string_view extra) {
  std::string line = "Content-Security-Policy: default-src 'self'; script-src 'self'";
  line += extra;
  line +=
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "connect-src 'self'; frame-src 'self'; manifest-src 'self'; base-uri 'self'; "
      "form-action 'self'; object-src 'none'; frame-ancestors 'none'\r\n";
  return line;
}

std::string inline_script_hashes(std::string_view html) {
  std::string sources;
  std::size_t pos = 0;
  while (true) {
    const auto open = html.find("<script", pos);
    if (open == std::string_view::npos) break;
    const auto close = html.find('>', open);
    if (close == std::string_view::npos) break;
    const auto end = html.find("</script>", close + 1);
    if (end == std::string_view::npos) break;
    const auto tag = html.substr(open + 7, close - open - 7);
    // Scripts with a src attribute are covered by 'self' and get no hash.
    if (tag.find(" src=") == std::string_view::npos) {
      const auto script = html.substr(close + 1, end - close - 1);
      sources += " 'sha256-" + base64(sha256_raw(normalise_line_ends(script))) + "'";
    }
    pos = end + 9;
  }
  return default_csp_header(sources);
}

}  // namespace veko::embed
