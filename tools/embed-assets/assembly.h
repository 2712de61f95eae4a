// Page assembly: turns the embedded files and the page templates into the texts the
// server sends (three pages, two families of script bundles), each with its entity
// tag, gzip copy and Content-Security-Policy line. The build runs these functions
// once in the embed-assets tool and embeds their results; tests call them directly.
// Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/assets/tables.h"

namespace veko::embed {

using web::assets::AdminLazyBundle;
using web::assets::SelfLazyBundle;
namespace tables = web::assets::tables;

// One assembled text with what serving it needs, owned.
struct BuiltAsset {
  std::string body;
  std::string gzip_body;   // empty when compression failed
  std::string etag;        // "\"idx-0123456789abcdef\"" (quotes included)
  std::string csp_header;  // "Content-Security-Policy: ...\r\n"
};

// Finds an embedded file's text by exact path.
using FileLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

inline constexpr std::string_view kTermsVersion = "2026-11-13";

BuiltAsset build_asset(std::string_view tag, std::string_view text);

// "{{BRAND}}" and "{{TAGLINE}}" replaced by the product's name and tag line.
std::string fill_brand(std::string_view text);

// Replaces each line "<!-- PART path -->" of `tmpl` by the file's text; a path the
// lookup does not know fails with `fault`. The result is not yet brand-filled.
Result<std::string> expand_parts(std::string_view tmpl, const FileLookup& lookup,
                                 std::string_view fault);

// The terms-of-use text inside the terms dialog of the dialogs file, or "".
std::string terms_text(std::string_view dialogs);

// The finished texts (brand filled) of the pages and bundles.
Result<std::string> index_page_text(std::string_view tmpl, const FileLookup& lookup);
Result<std::string> self_page_text(std::string_view tmpl, const FileLookup& lookup);
std::string login_page_text(std::string_view tmpl, std::string_view dialogs);
Result<std::string> self_bundle_text(const SelfLazyBundle& bundle, const FileLookup& lookup);
Result<std::string> admin_bundle_text(const AdminLazyBundle& bundle, const FileLookup& lookup);

// gzip member (deflate level 6, no name, mtime 0, OS byte 255), or "" on failure.
std::string gzip_compress(std::string_view data, int level = 6);

}  // namespace veko::embed
