/*
 * Joins templates and looked-up files into finished pages and script bundles, and packs a finished
 * text with what serving it needs. Index and self pages run through expand_parts and then
 * fill_brand, the login page has its markers replaced, and bundles append their members in table
 * order. An unknown path ends the work with a fault that names the table to correct. build_asset
 * comes last, because the tag and the script hashes hold only for the exact bytes they were
 * computed from.
 */
#include "assembly.h"

#include <zlib.h>

#include "core/sha256.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::embed {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty string matches at
// every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string hex_prefix(const Digest& digest, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
    const auto b = digest[i];
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Dropping the line end lets a marker match in files with LF or CRLF ends. Leading blanks stay, so
// an indented marker counts as ordinary text.
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

constexpr std::string_view kPartOpen = "<!-- PART ";
constexpr std::string_view kPartClose = " -->";
constexpr std::string_view kWorkbenchMarker = "<!-- ATTENDANCE_WORKBENCH -->";
constexpr std::string_view kWorkbenchScript = "<script>{{WORKBENCH_SCRIPT}}</script>";

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  gz_header header{};
  header.os = 255;  // unknown: the same bytes whatever the build host
  header.time = 0;
  std::string out;
  if (deflateSetHeader(&zs, &header) == Z_OK) {
    // The output is sized for the worst case up front, so a single deflate call with Z_FINISH can
    // complete the stream.
    out.resize(deflateBound(&zs, data.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) == Z_STREAM_END)
      out.resize(zs.total_out);
    else
      out.clear();
  }
  deflateEnd(&zs);
  return out;
}

BuiltAsset build_asset(std::string_view tag, std::string_view text) {
  BuiltAsset a;
  a.body = std::string(text);
  a.etag.push_back('"');
  a.etag += tag;
  a.etag += '-';
  a.etag += hex_prefix(
      sha256_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 8);
  a.etag += '"';
  a.gzip_body = gzip_compress(text, 6);
  a.csp_header = web::inline_script_hashes(text);
  return a;
}

std::string fill_brand(std::string_view text) {
  std::string s(text);
  replace_all(s, "{{BRAND}}", "Veko Roveva");
  replace_all(s, "{{TAGLINE}}", "智慧門禁與人員管理");
  return s;
}

Result<std::string> expand_parts(std::string_view tmpl, const FileLookup& lookup,
                                 std::string_view fault) {
  std::string out;
  out.reserve(1 << 20);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    auto nl = tmpl.find('\n', pos);
    const auto end = nl == std::string_view::npos ? tmpl.size() : nl + 1;
    const auto line = tmpl.substr(pos, end - pos);
    const auto bare = trim_right(line);
    // The prefix and suffix can share a blank: "<!-- PART -->" has 13 characters and passes both
    // tests, but the two need 14. Without the size check the path length below would wrap around.
    if (bare.starts_with(kPartOpen) && bare.ends_with(kPartClose) &&
        bare.size() >= kPartOpen.size() + kPartClose.size()) {
      const auto path =
          bare.substr(kPartOpen.size(), bare.size() - kPartOpen.size() - kPartClose.size());
      const auto text = lookup(path);
      if (!text) return fail(std::string(fault));
      // The marker's own line end is dropped with it, and the inserted text is not searched for
      // further markers.
      out += *text;
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

std::string terms_text(std::string_view dialogs) {
  const auto dialog = dialogs.find("id=\"terms-dialog\"");
  if (dialog == std::string_view::npos) return {};
  const auto start = dialogs.find("<div class=\"small\"", dialog);
  const auto stop = dialogs.find("</dialog>", dialog);
  // A stop before the start means the div belongs to a later dialog, so nothing is returned.
  if (start == std::string_view::npos || stop == std::string_view::npos || stop < start) return {};
  return std::string(dialogs.substr(start, stop - start));
}

Result<std::string> index_page_text(std::string_view tmpl, const FileLookup& lookup) {
  VEKO_TRY_ASSIGN(auto page,
                  expand_parts(tmpl, lookup, "index.html 用到的檔案沒有列在 INDEX_PARTS"));
  return fill_brand(page);
}

Result<std::string> self_page_text(std::string_view tmpl, const FileLookup& lookup) {
  VEKO_TRY_ASSIGN(auto page, expand_parts(tmpl, lookup, "self.html 用到的檔案沒有列在 SELF_PARTS"));
  return fill_brand(page);
}

std::string login_page_text(std::string_view tmpl, std::string_view dialogs) {
  std::string page(tmpl);
  // The terms go in first, so placeholders inside them are filled by the steps that follow.
  replace_all(page, "{{TERMS}}", terms_text(dialogs));
  replace_all(page, "{{TERMS_VERSION}}", kTermsVersion);
  return fill_brand(page);
}

Result<std::string> self_bundle_text(const SelfLazyBundle& bundle, const FileLookup& lookup) {
  std::string out;
  for (std::size_t i = 0; i < bundle.members.size(); ++i) {
    const auto text = lookup(bundle.members[i]);
    if (!text) return fail("SELF_LAZY 用到的檔案沒有列在 SELF_LAZY_FILES");
    // The line break keeps a closing line comment in one file from swallowing the start of the
    // next.
    if (i) out += '\n';
    out += *text;
  }
  return out;
}

Result<std::string> admin_bundle_text(const AdminLazyBundle& bundle, const FileLookup& lookup) {
  constexpr std::string_view kFault = "ADMIN_LAZY 用到的檔案沒有列在 ADMIN_LAZY_FILES";
  std::string html;
  for (auto view : bundle.views) {
    const auto text = lookup(view);
    if (!text) return fail(std::string(kFault));
    std::string part(*text);
    if (view == tables::kAttendanceView && part.find(kWorkbenchMarker) != std::string::npos) {
      const auto workbench = lookup(tables::kWorkbenchView);
      if (!workbench) return fail(std::string(kFault));
      std::string wb(*workbench);
      // The script placeholder goes before the view is joined in, so it does not reach the
      // bundle's HTML.
      replace_all(wb, kWorkbenchScript, "");
      replace_all(part, kWorkbenchMarker, wb);
    }
    html += part;
  }
  std::string literal = web::json_string(fill_brand(html));
  // In a script string "<\/" means the same as "</", but the text can no longer close a
  // surrounding script element.
  replace_all(literal, "</", "<\\/");
  std::string script = "__injectBundleHtml(";
  script += web::json_string(bundle.name);
  script += ',';
  script += literal;
  script += ");\n";
  for (auto path : bundle.scripts) {
    const auto text = lookup(path);
    if (!text) return fail(std::string(kFault));
    script += *text;
    // The line break ends a trailing comment, and the semicolon keeps a script that opens with a
    // bracket from being read as a call on the one before.
    script += "\n;\n";
  }
  return fill_brand(script);
}

}  // namespace veko::embed
