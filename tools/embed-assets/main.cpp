// Build step: reads the web interface files that the tables of
// src/web/assets/tables.h name, checks that the tables, the page templates and the
// repository agree, assembles every page and bundle and writes one C++ source with
// all of it as constant data. Any disagreement fails the build with its reason.
// Usage: veko-embed-assets <source root> <output .cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pictures.h"
#include "assembly.h"
#include "web/assets/tables.h"

namespace fs = std::filesystem;
namespace tables = veko::web::assets::tables;
using namespace veko::embed;

namespace {

struct BuildFault {
  std::string message;
};

std::string read_file(const fs::path& root, std::string_view rel) {
  std::ifstream in(root / std::string(rel), std::ios::binary);
  if (!in) throw BuildFault{"missing file named by the asset tables: " + std::string(rel)};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class T>
T must(veko::Result<T> r, std::string_view what) {
  if (!r) throw BuildFault{std::string(what) + ": " + r.error().message};
  return std::move(*r);
}

struct Inputs {
  std::map<std::string, std::string, std::less<>> files;
  std::set<std::string, std::less<>> admin_lazy;
  std::string index_tmpl, self_tmpl, login_tmpl, service_worker, manifest;

  FileLookup lookup() const {
    return [this](std::string_view path) -> std::optional<std::string_view> {
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return std::string_view(it->second);
    };
  }
};

Inputs read_inputs(const fs::path& root) {
  Inputs in;
  auto add = [&](std::string_view path) {
    if (!in.files.contains(path)) in.files.emplace(std::string(path), read_file(root, path));
  };
  for (auto p : tables::kIndexParts) add(p);
  for (auto p : tables::kSelfParts) add(p);
  for (const auto& b : tables::kSelfLazy)
    for (auto p : b.members) add(p);
  for (const auto& b : tables::kAdminLazy) {
    for (auto p : b.views) add(p), in.admin_lazy.emplace(p);
    for (auto p : b.scripts) add(p), in.admin_lazy.emplace(p);
  }
  // The workbench view joins the attendance bundle when its view asks for it.
  if (auto it = in.files.find(tables::kAttendanceView);
      it != in.files.end() && it->second.find("<!-- ATTENDANCE_WORKBENCH -->") != std::string::npos) {
    add(tables::kWorkbenchView);
    in.admin_lazy.emplace(tables::kWorkbenchView);
  }
  in.index_tmpl = read_file(root, tables::kIndexTemplate);
  in.self_tmpl = read_file(root, tables::kSelfTemplate);
  in.login_tmpl = read_file(root, tables::kLoginTemplate);
  in.service_worker = read_file(root, tables::kServiceWorker);
  in.manifest = read_file(root, tables::kWebManifest);
  return in;
}

// Every file of the interface folders belongs to a table; a stray file would be
// missing from the program without anyone noticing.
void check_no_stray_files(const fs::path& root, const Inputs& in) {
  for (auto dir : {"ui", "self_ui"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      const auto rel = fs::relative(e.path(), root).generic_string();
      if (!in.files.contains(rel))
        throw BuildFault{"file not listed in any asset table: " + rel};
    }
  }
}

// The index page has one hidden slot per administration bundle and no other.
void check_slots(const Inputs& in) {
  std::set<std::string> slots, bundles;
  constexpr std::string_view kSlot = "id=\"lazy-slot-";
  for (auto pos = in.index_tmpl.find(kSlot); pos != std::string::npos;
       pos = in.index_tmpl.find(kSlot, pos + 1)) {
    const auto start = pos + kSlot.size();
    const auto end = in.index_tmpl.find('"', start);
    if (!slots.emplace(in.index_tmpl.substr(start, end - start)).second)
      throw BuildFault{"bundle slot appears twice: " + in.index_tmpl.substr(start, end - start)};
  }
  for (const auto& b : tables::kAdminLazy)
    if (!bundles.emplace(b.name).second)
      throw BuildFault{"administration bundle named twice: " + std::string(b.name)};
  for (const auto& s : slots)
    if (!bundles.contains(s)) throw BuildFault{"index.html has a slot without a bundle: " + s};
  for (const auto& b : bundles)
    if (!slots.contains(b)) throw BuildFault{"bundle without a slot in index.html: " + b};
  std::set<std::string_view> self_names;
  for (const auto& b : tables::kSelfLazy)
    if (!self_names.emplace(b.name).second)
      throw BuildFault{"self-service bundle named twice: " + std::string(b.name)};
}

// Writes bytes as a C++ string literal; octal escapes keep any byte unambiguous.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  int column = 0;
  for (unsigned char c : bytes) {
    if (column > 100) {
      out << "\"\n\"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << c;
      column += 2;
    } else if (c == '?') {
      out << "\\?";  // no trigraph can form
      column += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out << c;
      ++column;
    } else if (c == '\n') {
      out << "\\n\"\n\"";
      column = 0;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

void write_view(std::ostream& out, std::string_view bytes) {
  out << "std::string_view(";
  write_literal(out, bytes);
  out << ", " << bytes.size() << ")";
}

void write_asset(std::ostream& out, const BuiltAsset& a) {
  out << "UiAsset{";
  write_view(out, a.body);
  out << ",\n";
  write_view(out, a.gzip_body);
  out << ",\n";
  write_view(out, a.etag);
  out << ",\n";
  write_view(out, a.csp_header);
  out << "}";
}

void write_named_assets(std::ostream& out, std::string_view array,
                        const std::vector<std::pair<std::string, BuiltAsset>>& list) {
  out << "const NamedAsset " << array << "[] = {\n";
  for (const auto& [name, asset] : list) {
    out << "{";
    write_view(out, name);
    out << ", ";
    write_asset(out, asset);
    out << "},\n";
  }
  if (list.empty()) out << "{}\n";
  out << "};\n";
}

void write_blobs(std::ostream& out, std::string_view array,
                 const std::vector<std::pair<std::string, std::string>>& list) {
  out << "const EmbeddedBlob " << array << "[] = {\n";
  for (const auto& [name, bytes] : list) {
    out << "{";
    write_view(out, name);
    out << ", ";
    write_view(out, bytes);
    out << "},\n";
  }
  out << "};\n";
}

std::string generate(const fs::path& root) {
  const Inputs in = read_inputs(root);
  check_no_stray_files(root, in);
  check_slots(in);
  const auto lookup = in.lookup();

  const auto index = build_asset("idx", must(index_page_text(in.index_tmpl, lookup), "index page"));
  const auto self = build_asset("self", must(self_page_text(in.self_tmpl, lookup), "self page"));
  const auto login = build_asset(
      "login", login_page_text(in.login_tmpl, in.files.at(std::string(tables::kDialogsFile))));
  std::vector<std::pair<std::string, BuiltAsset>> self_bundles, admin_bundles;
  for (const auto& b : tables::kSelfLazy)
    self_bundles.emplace_back(b.name,
                              build_asset("selfjs", must(self_bundle_text(b, lookup), b.name)));
  for (const auto& b : tables::kAdminLazy)
    admin_bundles.emplace_back(b.name,
                               build_asset("admjs", must(admin_bundle_text(b, lookup), b.name)));

  using veko::embed::IconStyle;
  const std::vector<std::pair<std::string, std::string>> icons = {
      {"/app-icon-192.png", veko::embed::brand_icon_png(192, IconStyle::rounded_rgba)},
      {"/app-icon.png", veko::embed::brand_icon_png(256, IconStyle::rounded_rgba)},
      {"/app-icon-512.png", veko::embed::brand_icon_png(512, IconStyle::rounded_rgba)},
      {"/app-icon-maskable.png", veko::embed::brand_icon_png(512, IconStyle::full_rgb)},
      {"/apple-touch-icon.png", veko::embed::brand_icon_png(180, IconStyle::full_rgb)},
  };
  std::vector<std::pair<std::string, std::string>> pictures;
  for (auto s : {"company", "community", "lodging", "member"})
    pictures.emplace_back(std::string("scenario-") + s + ".webp", veko::embed::scenario_webp(s));

  std::ostringstream out;
  out << "// Generated by tools/embed-assets from the web interface files. Do not edit.\n"
         "#include \"web/assets/assets.h\"\n\nnamespace veko::web::assets {\nnamespace {\n\n";
  out << "const EmbeddedFile kFiles[] = {\n";
  for (const auto& [path, text] : in.files) {
    out << "{";
    write_view(out, path);
    out << ",\n";
    write_view(out, text);
    out << ", " << (in.admin_lazy.contains(path) ? "true" : "false") << "},\n";
  }
  out << "};\n";
  write_named_assets(out, "kSelfBundles", self_bundles);
  write_named_assets(out, "kAdminBundles", admin_bundles);
  write_blobs(out, "kIcons", icons);
  write_blobs(out, "kPictures", pictures);
  out << "const EmbeddedData kData{kFiles,\n";
  write_asset(out, index);
  out << ",\n";
  write_asset(out, self);
  out << ",\n";
  write_asset(out, login);
  out << ",\nstd::span<const NamedAsset>(kSelfBundles, " << self_bundles.size()
      << "),\nstd::span<const NamedAsset>(kAdminBundles, " << admin_bundles.size()
      << "),\nkIcons, kPictures,\n";
  write_view(out, in.service_worker);
  out << ",\n";
  write_view(out, in.manifest);
  out << "};\n\n}  // namespace\n\nconst EmbeddedData& embedded_data() { return kData; }\n\n"
         "}  // namespace veko::web::assets\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veko-embed-assets <source root> <output .cpp>\n");
    return 2;
  }
  try {
    const std::string text = generate(argv[1]);
    const fs::path out = argv[2];
    fs::create_directories(out.parent_path());
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << text;
      if (!f) throw BuildFault{"cannot write " + tmp.string()};
    }
    fs::rename(tmp, out);
  } catch (const BuildFault& f) {
    std::fprintf(stderr, "embed-assets: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed-assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
