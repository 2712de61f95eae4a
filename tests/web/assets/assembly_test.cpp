/*
 * Checks how pages and script bundles are assembled from templates and part files, and then what
 * the build really embedded. The first tests feed small in-memory file sets through lookup_in() to
 * the assembly functions and compare exact text, tags and error messages. The EmbeddedAssets tests
 * instead read the finished pages, bundles and file tables and look for leftover markers, missing
 * parts, repeated ids and policies that do not fit the page. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <vector>

#include "embed-assets/assembly.h"
#include "web/assets/assets.h"
#include "web/assets/tables.h"
#include "web/http/response.h"

namespace veko::web::assets {
namespace {

using embed::admin_bundle_text;
using embed::build_asset;
using embed::expand_parts;
using embed::FileLookup;
using embed::fill_brand;
using embed::index_page_text;
using web::inline_script_hashes;
using embed::login_page_text;
using embed::self_bundle_text;
using embed::self_page_text;
using embed::terms_text;

// Unpacks in a single call, so the output must fit the 4 MiB buffer. A larger body does not reach
// Z_STREAM_END and fails the check, and the buffer would then have to grow.
std::string gunzip(std::string_view gz) {
  // Adding 16 to the window size of 15 makes zlib expect a gzip header and trailer instead of its
  // own format.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// "\"{name}-" followed by 16 lowercase hexadecimal digits and a closing quote.
bool is_tag(std::string_view tag, std::string_view name) {
  const std::string head = "\"" + std::string(name) + "-";
  // For the name idx the head has 5 characters, so a valid tag has 22: the head, 16 digits and the
  // closing quote. Checking the length first also keeps the substr below within bounds.
  if (!tag.starts_with(head) || tag.size() != head.size() + 17 || !tag.ends_with("\"")) return false;
  for (char c : tag.substr(head.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty needle would match at every position, so callers must rule it out.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The function keeps a reference to the map and returns views into its strings, so the map must
// outlive both and an entry must not change while a view of it is in use. The transparent
// std::less<> allows a search by string_view without building a string.
FileLookup lookup_in(const std::map<std::string, std::string, std::less<>>& files) {
  return [&files](std::string_view path) -> std::optional<std::string_view> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

TEST(BuildAsset, TagIsNamePlusSixteenHexDigitsOfTheDigestAndGzipRoundTrips) {
  const auto a = build_asset("idx", "<p>hello</p>");
  EXPECT_TRUE(is_tag(a.etag, "idx")) << a.etag;
  EXPECT_EQ(a.etag, build_asset("idx", "<p>hello</p>").etag);
  EXPECT_NE(a.etag, build_asset("idx", "<p>hellp</p>").etag);
  // A gzip header is ten bytes long, and the checks below read up to the last of them.
  ASSERT_GE(a.gzip_body.size(), 10u);
  // The two identifying bytes of gzip, then 8 for deflate. With the time and the system fixed
  // below, the header does not depend on when or where the build ran.
  EXPECT_EQ(a.gzip_body.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(a.gzip_body.substr(4, 4), std::string(4, '\0')) << "modification time 0";
  EXPECT_EQ(static_cast<unsigned char>(a.gzip_body[9]), 255) << "operating system unknown";
  EXPECT_EQ(gunzip(a.gzip_body), a.body);
}

// The page has three script elements, but the one with src has no inline text and adds no source,
// hence two.
TEST(InlineScriptHashes, OneSourcePerInlineScriptInPageOrderAndLineEndsNormalised) {
  const std::string page =
      "<script>a()\r\n</script><script src=\"/x.js\"></script><script type=\"module\">b()</script>";
  const auto line = inline_script_hashes(page);
  EXPECT_EQ(count(line, "'sha256-"), 2u) << line;
  // Browsers turn CR LF into LF before they hash a script. A hash over the raw bytes would not
  // match, and the browser would block the script.
  EXPECT_EQ(inline_script_hashes("<script>a()\n</script>"),
            inline_script_hashes("<script>a()\r\n</script>"));
  // sha256("b()") in Base64, the second source.
  const auto b = line.find("'sha256-", line.find("'sha256-") + 1);
  // The 53 characters are 8 for the opening quote and sha256-, 44 for the Base64 of a 32-byte
  // digest, and the closing quote.
  EXPECT_EQ(line.substr(b, 53), "'sha256-" + std::string("cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc=") + "'")
      << line;
  EXPECT_TRUE(line.starts_with("Content-Security-Policy: default-src 'self'; script-src 'self' 'sha256-"));
  // The line carries its own CR LF, so it can be put into a response head as it stands.
  EXPECT_TRUE(line.ends_with("object-src 'none'; frame-ancestors 'none'\r\n"));
}

// A part line is replaced together with its line feed. The file a.css ends in one of its own, so y
// stays on a new line; b.js does not, so its text runs straight into the exclamation mark.
TEST(ExpandParts, ReplacesWholePartLinesOnly) {
  const std::map<std::string, std::string, std::less<>> files = {{"a.css", "A{}\n"}, {"b.js", "b()"}};
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"x\n<!-- PART a.css -->\ny", "x\nA{}\ny"},
      {"<!-- PART b.js -->  \t\n!", "b()!"},                 // trailing blanks allowed
      {"  <!-- PART b.js -->\n", "  <!-- PART b.js -->\n"},  // indented: not a part line
      {"<!-- PART b.js -->", "b()"},                         // last line without line feed
  };
  for (const auto& c : cases) {
    auto got = expand_parts(c.tmpl, lookup_in(files), "fault");
    ASSERT_TRUE(got) << c.tmpl;
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

// Each page names its own list in the message, which tells the maintainer which table to extend.
TEST(ExpandParts, UnlistedFileIsTheBuildFaultOfItsPage) {
  const std::map<std::string, std::string, std::less<>> none;
  auto idx = index_page_text("<!-- PART ui/missing.js -->\n", lookup_in(none));
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message, "index.html 用到的檔案沒有列在 INDEX_PARTS");
  auto self = self_page_text("<!-- PART x -->", lookup_in(none));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message, "self.html 用到的檔案沒有列在 SELF_PARTS");
}

// The script element of the workbench template disappears from the markup, and its code comes as
// the first script of the bundle instead. Each script is followed by a line feed and a semicolon,
// so a file without a final semicolon cannot run into the next one.
TEST(AdminBundle, HtmlBecomesOneEscapedLiteralAndWorkbenchJoinsTheAttendanceView) {
  const std::map<std::string, std::string, std::less<>> files = {
      {"ui/views_attendance.html", "<section>{{BRAND}}<!-- ATTENDANCE_WORKBENCH --></section>"},
      {"attendance_workbench.html", "<div id=wb></div><script>{{WORKBENCH_SCRIPT}}</script>"},
      {"attendance_workbench.js", "wb()"},
      {"ui/js/x.js", "x()"},
  };
  const std::string_view views[] = {"ui/views_attendance.html"};
  const std::string_view scripts[] = {"attendance_workbench.js", "ui/js/x.js"};
  auto text = admin_bundle_text({"attendance", views, scripts}, lookup_in(files));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "__injectBundleHtml(\"attendance\",\"<section>Veko Roveva<div id=wb><\\/div><\\/section>\");\n"
            "wb()\n;\nx()\n;\n");
  // The placeholder must go along with its element; left inside the literal it would be shown or
  // run as text.
  EXPECT_EQ(text->find("WORKBENCH_SCRIPT"), std::string::npos);

  const std::string_view missing[] = {"ui/js/none.js"};
  auto bad = admin_bundle_text({"attendance", views, missing}, lookup_in(files));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ADMIN_LAZY 用到的檔案沒有列在 ADMIN_LAZY_FILES");
}

TEST(AdminBundle, ViewHoldingScriptEndTagStillParsesAsOneScript) {
  const std::map<std::string, std::string, std::less<>> files = {
      {"v.html", "<script>alert(1)</script>\n\"q\"\\"}};
  const std::string_view views[] = {"v.html"};
  auto text = admin_bundle_text({"people", views, {}}, lookup_in(files));
  ASSERT_TRUE(text);
  // Every "</" is written as "<\/", which JavaScript reads as the same text. No closing tag inside
  // a view can then end the surrounding script early.
  EXPECT_EQ(text->find("</"), std::string::npos) << *text;
  EXPECT_NE(text->find("<script>alert(1)<\\/script>\\n\\\"q\\\"\\\\"), std::string::npos) << *text;
}

// Unlike the administration bundles, these are joined by a bare line feed with no semicolon and
// nothing after the last one.
TEST(SelfBundle, MembersJoinedByOneLineFeed) {
  const std::map<std::string, std::string, std::less<>> files = {{"ui/js/00_payslip.js", "p()"},
                                                                 {"self_ui/payslips.js", "s()"}};
  const std::string_view members[] = {"ui/js/00_payslip.js", "self_ui/payslips.js"};
  EXPECT_EQ(*self_bundle_text({"payslips", members}, lookup_in(files)), "p()\ns()");
  const std::string_view missing[] = {"self_ui/none.js"};
  EXPECT_EQ(self_bundle_text({"x", missing}, lookup_in(files)).error().message,
            "SELF_LAZY 用到的檔案沒有列在 SELF_LAZY_FILES");
}

// The first dialog holds a div of the same class as a decoy, so the search must start at
// terms-dialog. The text runs up to the closing dialog tag, which is why the line feed after the
// div belongs to it.
TEST(LoginPage, TermsComeFromTheDialogsFileAndTheVersionIsFilled) {
  const std::string dialogs =
      "<dialog id=\"x\"><div class=\"small\">no</div></dialog>"
      "<dialog id=\"terms-dialog\"><h3>使用條款</h3><div class=\"small\"><p>T</p></div>\n</dialog>";
  EXPECT_EQ(terms_text(dialogs), "<div class=\"small\"><p>T</p></div>\n");
  EXPECT_EQ(login_page_text("{{BRAND}}|{{TERMS}}|{{TERMS_VERSION}}", dialogs),
            "Veko Roveva|<div class=\"small\"><p>T</p></div>\n|2026-11-13");
  // The div stands after the end of the dialog. It must not be taken for the terms, so the result
  // is empty.
  EXPECT_EQ(terms_text("<dialog id=\"terms-dialog\"></dialog><div class=\"small\">"), "");
}

TEST(ChangedFile, ChangesTheTagOfEveryAssetHoldingItAndNoOther) {
  std::map<std::string, std::string, std::less<>> files = {
      {"shared.js", "s()"}, {"index_only.js", "i()"}, {"self_only.js", "o()"}};
  const std::string index_tmpl = "<!-- PART shared.js -->\n<!-- PART index_only.js -->\n";
  const std::string self_tmpl = "<!-- PART shared.js -->\n<!-- PART self_only.js -->\n";
  // Captures files by reference and assembles both pages anew on each call, so every set of tags
  // reflects the map as it is at that moment.
  auto tags = [&] {
    return std::pair{build_asset("idx", *index_page_text(index_tmpl, lookup_in(files))).etag,
                     build_asset("self", *self_page_text(self_tmpl, lookup_in(files))).etag};
  };
  const auto before = tags();
  // Only the first page includes this file. A changed tag on the other page would make browsers
  // fetch it again for nothing.
  files["index_only.js"] = "j()";
  const auto after_index = tags();
  EXPECT_NE(after_index.first, before.first);
  EXPECT_EQ(after_index.second, before.second);
  files["shared.js"] = "t()";
  const auto after_shared = tags();
  EXPECT_NE(after_shared.first, after_index.first);
  EXPECT_NE(after_shared.second, after_index.second);
}

// The pages the program carries, as the build assembled them.
TEST(EmbeddedAssets, IndexHoldsEachOfItsFilesOnceAndNoTemplateWordsRemain) {
  const auto index = index_page_asset().body;
  for (auto path : tables::kIndexParts) {
    const auto text = embedded_file(path);
    ASSERT_TRUE(text) << path;
    // The page has its brand filled in, so the raw file must be filled the same way before it can
    // be found. Exactly one hit rules out a part that is missing as well as one that is included
    // twice.
    EXPECT_EQ(count(index, fill_brand(*text)), 1u) << path;
  }
  EXPECT_EQ(index.find("<!-- PART"), std::string_view::npos);
  for (const UiAsset* a : {&index_page_asset(), &self_page_asset(), &login_page_asset()}) {
    EXPECT_EQ(a->body.find("{{"), std::string_view::npos) << a->etag;
  }
  for (const auto& b : embedded_data().admin_bundles) {
    // Looks for the brand marker only, so other double braces in a bundle are not treated as a
    // fault here.
    EXPECT_EQ(b.asset.body.find("{{BRAND}}"), std::string_view::npos) << b.name;
    EXPECT_TRUE(b.asset.body.starts_with("__injectBundleHtml(\"" + std::string(b.name) + "\","))
        << b.name;
  }
}

TEST(EmbeddedAssets, SignInPageShowsTheAdministrationPageTerms) {
  const auto terms = terms_text(*embedded_file(tables::kDialogsFile));
  // An empty text would make the count below meaningless, because count() finds an empty needle
  // everywhere.
  ASSERT_FALSE(terms.empty());
  EXPECT_EQ(count(login_page_asset().body, terms), 1u);
  EXPECT_NE(login_page_asset().body.find("var TERMS_VERSION = '2026-11-13'"), std::string_view::npos);
}

// A bundle can only be shown if the index page has a slot of the same name, and exactly one. A
// bundle added to the table without its slot fails here.
TEST(EmbeddedAssets, EveryAdministrationBundleHasItsSlotAndTheNamesAgree) {
  ASSERT_EQ(embedded_data().admin_bundles.size(), std::size(tables::kAdminLazy));
  for (const auto& b : embedded_data().admin_bundles) {
    EXPECT_EQ(count(index_page_asset().body, "id=\"lazy-slot-" + std::string(b.name) + "\""), 1u)
        << b.name;
    EXPECT_TRUE(is_tag(b.asset.etag, "admjs")) << b.asset.etag;
  }
  EXPECT_NE(admin_bundle("roveva"), nullptr);
  EXPECT_EQ(admin_bundle("access"), nullptr);
  EXPECT_TRUE(admin_lazy_file("ui/views_roveva.html"));
  EXPECT_FALSE(admin_lazy_file("ui/js/00_common.js")) << "a page file is not a bundle file";
}

// Every view of the administration page lives in one document, so an id used by
// two screens makes one of them find the other's element.
TEST(EmbeddedAssets, ElementIdsAreUniqueAcrossTheAdministrationPage) {
  // Starts with the shell and the dialogs, then adds the views of every bundle, since these can
  // all be in the document together.
  std::vector<std::string_view> files{"ui/views_shell.html", tables::kDialogsFile};
  for (const auto& bundle : tables::kAdminLazy) files.insert(files.end(), bundle.views.begin(), bundle.views.end());
  std::map<std::string, std::string_view, std::less<>> owner;
  for (auto path : files) {
    const auto text = embedded_file(path);
    ASSERT_TRUE(text) << path;
    // The blank before id keeps attributes such as data-id out of the search. The match is 5
    // characters long, so the value starts at p + 5.
    for (auto p = text->find(" id=\""); p != std::string_view::npos; p = text->find(" id=\"", p + 1)) {
      const auto start = p + 5;
      const std::string id(text->substr(start, text->find('"', start) - start));
      // emplace leaves an existing entry alone, so the map keeps the first file with that id and
      // the message can name both. An id repeated within one file is caught as well.
      const auto [it, fresh] = owner.emplace(id, path);
      EXPECT_TRUE(fresh) << "id \"" << id << "\" in " << path << " and " << it->second;
    }
  }
}

TEST(EmbeddedAssets, PolicyOfEachPageAllowsExactlyItsInlineScripts) {
  for (const UiAsset* a : {&index_page_asset(), &self_page_asset(), &login_page_asset()}) {
    EXPECT_EQ(a->csp_header, inline_script_hashes(a->body));
    // Compares hashes with all closing script tags, so it holds only while each script on these
    // pages is inline. A script with src would raise the second count but not the first.
    EXPECT_EQ(count(a->csp_header, "'sha256-"), count(a->body, "</script>")) << a->etag;
    EXPECT_EQ(gunzip(a->gzip_body), a->body);
  }
}

}  // namespace
}  // namespace veko::web::assets
