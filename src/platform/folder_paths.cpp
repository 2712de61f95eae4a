/*
 * Parses folder text into a FolderPath and decides whether the server may browse it or write to
 * it. validate_output_folder joins the steps: trim, parse, check against a policy built afresh
 * from the environment and the data folder, then resolve the nearest existing ancestor and put a
 * real location other than a root through the same rules. The checks compare whole components, so
 * text must be parsed, with . and .. folded away, before it is checked. File kinds, link
 * resolution and file reads go through the shared pointer current_fs, which ScopedFolderFileSystem
 * swaps and later restores.
 */
#include "platform/folder_paths.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veko::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnixBrowseMessage =
    "基於安全限制，Linux／macOS 只允許瀏覽 /mnt、/media、/Volumes、/srv 底下的資料夾";
constexpr std::string_view kProtectedMessage =
    "基於安全限制，不允許瀏覽或修改系統、程式或使用者目錄";
constexpr std::string_view kRootMessage = "請選擇磁碟或共用資料夾底下的資料夾，不能直接用根目錄";
constexpr std::string_view kNoHostsMessage =
    "基於安全限制，預設不開放瀏覽網路共用路徑（UNC）；如需使用內網 NAS，請在本機資料目錄建立 "
    "allowed_unc_hosts.txt（或設環境變數 VEKO_ALLOWED_UNC_HOSTS）列出核准的內網主機名或私網 IP。";

// Matched against "/" plus the first component, so an entry must be a single top-level folder; a
// deeper one such as /mnt/hr would never match. The comparison is case-sensitive.
constexpr std::array<std::string_view, 4> kUnixBrowseRoots = {"/mnt", "/media", "/Volumes", "/srv"};
// Entries must be lower case, because is_protected_windows_folder lowers the component and then
// looks for an exact match.
constexpr std::array<std::string_view, 16> kProtectedWindowsFolders = {"windows",
                                                                       "program files",
                                                                       "program files (x86)",
                                                                       "programdata",
                                                                       "users",
                                                                       "recovery",
                                                                       "system volume information",
                                                                       "perflogs",
                                                                       "msocache",
                                                                       "config.msi",
                                                                       "boot",
                                                                       "efi",
                                                                       "$recycle.bin",
                                                                       "$winreagent",
                                                                       "onedrivetemp",
                                                                       "documents and settings"};

// ---- UTF-8 text ----

// Decodes one scalar value at `i`; an invalid byte counts as one U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // The caller must pass i below s.size(). The lead byte gives the length: 0xE4 >> 4 is 14, so
  // three bytes. A stray continuation byte matches no case and gets length 0.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For E4 B8 AD it is 0x7F >> 3 = 0x0F, which
  // leaves 4; the loop then shifts in six bits at a time, giving 0x138 and finally 0x4E2D.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) {
      // Skip one byte, not the whole expected length, so that the byte which broke the sequence is
      // read again as a possible start.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// One entry per scalar value lets the length limits count characters instead of bytes: a Chinese
// character counts as one although it takes three bytes.
std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_scalar(s, i));
  return out;
}

// The Unicode White_Space set, written out so that the result does not depend on the locale. It
// includes U+3000, the full-width space common in Chinese input.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Covers C0, DEL and C1.
bool is_control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

// The result is a view into s, so the caller's text must outlive it.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_scalar(s, j))) break;
    begin = j;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The scalar must end exactly at `end`. In "a \x80" the step back lands on the space, whose
    // decoding stops one byte short of the end, so the stray byte and the space before it are
    // kept.
    std::size_t j = start;
    if (!is_white_space(next_scalar(s, j)) || j != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: a UTF-8 byte can be a negative char, and passing that to tolower is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

std::vector<std::string> split_any(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character to emit the final piece, and the size test must
  // precede s[i]. Empty pieces are kept: "/mnt//hr" gives "", "mnt", "" and "hr", and callers drop
  // the blanks themselves.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Length and control-character rule shared by the parser and the output check.
Result<void> check_path_text(std::string_view trimmed) {
  const auto chars = scalars(trimmed);
  if (chars.size() > kMaxPathChars) return fail(fmt::format("路徑最多 {} 個字", kMaxPathChars));
  if (std::any_of(chars.begin(), chars.end(), is_control)) return fail("路徑不可包含控制字元");
  return {};
}

// ---- addresses and hosts ----

enum class IpKind { NotIp, Private, Public };

IpKind classify_ip(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so a[0] is the first octet on any machine.
    const auto a = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    const bool priv =
        a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
    return priv ? IpKind::Private : IpKind::Public;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1)
    return (v6.s6_addr[0] & 0xFE) == 0xFC ? IpKind::Private : IpKind::Public;
  return IpKind::NotIp;
}

// Leading backslashes are dropped, so \\nas and nas are the same entry. Blanks, Public addresses
// and duplicates in another letter case are skipped, and the first spelling stays in the list.
void add_allowed_host(std::vector<std::string>& hosts, std::string_view raw) {
  std::string_view h = trim(raw);
  while (!h.empty() && h.front() == '\\') h.remove_prefix(1);
  if (h.empty()) return;
  if (classify_ip(h) == IpKind::Public) return;
  for (const auto& existing : hosts)
    if (iequals(existing, h)) return;
  hosts.emplace_back(h);
}

Result<void> check_share_host(std::string_view host, const FolderPolicy& policy) {
  if (classify_ip(host) == IpKind::Public)
    return fail("基於安全限制，不允許連線到外部或受保留的網路位址");
  // Tells an empty approval list from a list that lacks this host, because the two refusals give
  // the administrator different advice.
  bool any = false;
  for (const auto& allowed : policy.allowed_hosts) {
    // A FolderPolicy can be filled without add_allowed_host, so Public entries are passed over
    // here as well and do not count as approvals.
    if (classify_ip(allowed) == IpKind::Public) continue;
    any = true;
    if (iequals(allowed, host)) return {};
  }
  if (!any) return fail(std::string(kNoHostsMessage));
  return fail(fmt::format(
      "網路主機「{}」未在核准清單中，已拒絕連線；請先在本機 allowed_unc_hosts.txt 核准該內網主機。",
      host));
}

char system_drive_letter() {
  const char* root = std::getenv("SystemRoot");
  // The tests run in this order so that root[1] is read only when root[0] is a letter and not the
  // terminator.
  if (root != nullptr && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':')
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  return 'C';
}

std::string undo_extended_prefix(std::string_view s) {
  // The longer prefix goes first because the shorter one matches it too. \\?\UNC\nas\hr becomes
  // \\nas\hr, and \\?\D:\hr becomes D:\hr.
  if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(s.substr(8));
  if (s.starts_with("\\\\?\\")) return std::string(s.substr(4));
  return std::string(s);
}

// Dropping empty pieces makes doubled and trailing slashes irrelevant; . and .. stay as ordinary
// pieces.
std::vector<std::string> unix_components(std::string_view s) {
  std::vector<std::string> out;
  for (auto& piece : split_any(s, "/"))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// ---- the real file system ----

class SystemFolderFileSystem final : public FolderFileSystem {
 public:
  Kind kind(const std::string& path) const override {
    struct stat st {};
    // stat follows links: a link to a folder reports Directory, and a dangling link reports
    // Missing.
    if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
  }
  Result<std::string> real_path(const std::string& path) const override {
    std::error_code ec;
    // canonical fails unless the whole path exists, which is why validate_output_folder first
    // looks for an existing ancestor.
    auto real = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    return real.string();
  }
  std::optional<std::string> read_text(const std::string& path) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    // Inserting an empty file sets a failure bit on buf, not on in, so an empty file comes back as
    // empty text and not as nullopt.
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
  }
};

const SystemFolderFileSystem system_fs;
// A borrowed pointer: the installed object must stay alive for as long as it is installed.
std::atomic<const FolderFileSystem*> current_fs{&system_fs};

// An in-memory database, a file: URI and a bare file name yield no data folder, and the policy
// then has none to protect.
std::optional<std::string> data_folder_of(std::string_view database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.starts_with("file:"))
    return std::nullopt;
  const fs::path parent = fs::path(std::string(database_path)).parent_path();
  if (parent.empty()) return std::nullopt;
  std::string folder = parent.string();
  if (!parent.is_absolute()) {
    std::error_code ec;
    folder = (fs::current_path(ec) / parent).string();
    if (folder.empty()) folder = ".";
  }
  // The resolved form is preferred because path_within compares text, and a link in the configured
  // path would hide a match. If resolution fails, the unresolved folder still serves.
  if (auto real = folder_file_system().real_path(folder)) return *real;
  return folder;
}

}  // namespace

// ---- FolderPath ----

FolderPath FolderPath::unix_path(std::vector<std::string> components) {
  FolderPath p;
  p.form = Form::Unix;
  p.components = std::move(components);
  return p;
}

FolderPath FolderPath::drive(char letter, std::vector<std::string> components) {
  FolderPath p;
  p.form = Form::Drive;
  // check_browse_allowed compares this letter with the upper-case result of system_drive_letter,
  // so it has to be upper case here.
  p.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  p.components = std::move(components);
  return p;
}

FolderPath FolderPath::share_host(std::string host) {
  FolderPath p;
  p.form = Form::ShareHost;
  p.host = std::move(host);
  return p;
}

FolderPath FolderPath::share_path(std::string host, std::string share,
                                  std::vector<std::string> components) {
  FolderPath p;
  p.form = Form::SharePath;
  p.host = std::move(host);
  p.share = std::move(share);
  p.components = std::move(components);
  return p;
}

bool FolderPath::is_root() const {
  switch (form) {
    case Form::Empty:
    case Form::ShareHost:
      return true;
    case Form::Drive:
    case Form::Unix:
      return components.empty();
    // A share without components already names one folder on a host, so it does not count as a
    // root.
    case Form::SharePath:
      return false;
  }
  return false;
}

const FolderFileSystem& folder_file_system() {
  return *current_fs.load(std::memory_order_acquire);
}

ScopedFolderFileSystem::ScopedFolderFileSystem(const FolderFileSystem& fs)
    : previous_(current_fs.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFolderFileSystem::~ScopedFolderFileSystem() {
  current_fs.store(previous_, std::memory_order_release);
}

// ---- parsing and display ----

Result<FolderPath> check_absolute_folder_path(std::string_view text) {
  const std::string_view t = trim(text);
  VEKO_TRY(check_path_text(t));
  if (t.empty()) return FolderPath::empty();
  // Tested before the leading slash so that someone who enters a network share is told to mount it
  // instead of getting the general message about absolute paths.
  if (t.starts_with("\\\\"))
    return fail("Linux／macOS 請先將網路共用掛載到本機目錄（例如 /mnt/hr），再點選該資料夾");
  if (!t.starts_with("/")) return fail("路徑須為絕對路徑，例如 /mnt/hr/701_Output");
  std::vector<std::string> components;
  for (const auto& raw : split_any(t, "/")) {
    // Pieces are trimmed before the dot tests, so "/mnt/ .. /etc" climbs just as "/mnt/../etc"
    // does and both give /etc.
    const std::string_view piece = trim(raw);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // At the top, .. stays at the top. The folding works on text alone and does not follow
      // links.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.emplace_back(piece);
  }
  return FolderPath::unix_path(std::move(components));
}

// Writes the Unix form as well. With no components the join is empty, which leaves "/" or "D:\"
// for a root.
std::string format_windows_path(const FolderPath& p) {
  switch (p.form) {
    case FolderPath::Form::Empty:
      return {};
    case FolderPath::Form::ShareHost:
      return "\\\\" + p.host;
    case FolderPath::Form::SharePath: {
      std::string out = "\\\\" + p.host + "\\" + p.share;
      for (const auto& c : p.components) out += "\\" + c;
      return out;
    }
    case FolderPath::Form::Drive:
      return std::string(1, p.letter) + ":\\" + join(p.components, "\\");
    case FolderPath::Form::Unix:
      return "/" + join(p.components, "/");
  }
  return {};
}

bool is_private_lan_address(std::string_view text) {
  return classify_ip(text) == IpKind::Private;
}

// ---- policy ----

FolderPolicy allowed_unc_hosts(std::optional<std::string_view> database_path) {
  FolderPolicy policy;
  if (database_path) policy.data_folder = data_folder_of(*database_path);
  // Environment entries, separated by commas or semicolons, go in before the file's lines, so
  // their spelling wins when both name the same host.
  if (const char* env = std::getenv("VEKO_ALLOWED_UNC_HOSTS"))
    for (const auto& piece : split_any(env, ",;")) add_allowed_host(policy.allowed_hosts, piece);
  if (policy.data_folder) {
    const auto file = (fs::path(*policy.data_folder) / "allowed_unc_hosts.txt").string();
    if (auto text = folder_file_system().read_text(file)) {
      for (const auto& line : split_any(*text, "\n")) {
        // Text after # is a remark. Without one, hash is npos and substr takes the whole line; a
        // trailing carriage return goes in the trim of add_allowed_host.
        const auto hash = line.find('#');
        add_allowed_host(policy.allowed_hosts, std::string_view(line).substr(0, hash));
      }
    }
  }
  return policy;
}

bool is_protected_windows_folder(std::string_view component) {
  const std::string lower = ascii_lower(component);
  return std::find(kProtectedWindowsFolders.begin(), kProtectedWindowsFolders.end(), lower) !=
         kProtectedWindowsFolders.end();
}

// A folder counts as within itself. Drive style ignores letter case and trailing backslashes; Unix
// style is case-sensitive.
bool path_within(std::string_view inner, std::string_view outer, bool drive_style) {
  if (drive_style) {
    auto norm = [](std::string_view s) {
      std::string t = ascii_lower(undo_extended_prefix(s));
      while (!t.empty() && t.back() == '\\') t.pop_back();
      return t;
    };
    const std::string i = norm(inner), o = norm(outer);
    // The character after the prefix must be a backslash, or D:\veko2 would count as inside
    // D:\veko.
    return i == o || (i.size() > o.size() && i.starts_with(o) && i[o.size()] == '\\');
  }
  const auto i = unix_components(inner), o = unix_components(outer);
  // The size test guards std::equal, which reads o.size() elements from i. Comparing components
  // keeps /srv/veko-old outside /srv/veko.
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

// Expects a parsed path. The Empty form passes because it stands for the top of the browser, and
// `creating` changes the answer at the root of the system drive alone.
Result<void> check_browse_allowed(const FolderPath& path, const FolderPolicy& policy,
                                  bool creating) {
  switch (path.form) {
    case FolderPath::Form::Empty:
      return {};
    case FolderPath::Form::ShareHost:
    case FolderPath::Form::SharePath:
      return check_share_host(path.host, policy);
    case FolderPath::Form::Drive: {
      if (policy.data_folder && path_within(format_windows_path(path), *policy.data_folder, true))
        return fail(std::string(kProtectedMessage));
      if (path.letter != system_drive_letter()) return {};
      if (!path.components.empty()) {
        // Only the first component counts: with C as the system drive, C:\Windows is refused and
        // C:\data\Windows is not.
        if (is_protected_windows_folder(path.components.front()))
          return fail(std::string(kProtectedMessage));
        return {};
      }
      if (creating) return fail("請先進入允許的資料夾或改用其他磁碟，再建立新資料夾");
      return {};
    }
    case FolderPath::Form::Unix: {
      // Comes before the list of open roots, so a data folder such as /srv/veko stays closed
      // although /srv is open.
      if (policy.data_folder && path_within(format_windows_path(path), *policy.data_folder, false))
        return fail(std::string(kUnixBrowseMessage));
      if (!path.components.empty()) {
        const std::string top = "/" + path.components.front();
        if (std::find(kUnixBrowseRoots.begin(), kUnixBrowseRoots.end(), top) !=
            kUnixBrowseRoots.end())
          return {};
      }
      return fail(std::string(kUnixBrowseMessage));
    }
  }
  return fail(std::string(kUnixBrowseMessage));
}

Result<void> check_folder_allowed(const FolderPath& path, const FolderPolicy& policy,
                                  bool legacy_701) {
  if (legacy_701) {
    if (path.form == FolderPath::Form::ShareHost || path.form == FolderPath::Form::SharePath)
      return fail("701 資料夾不支援網路共用路徑，請在這台電腦上選擇");
    // Admits a folder directly under Program Files whose name starts with 701, for example
    // C:\Program Files\701Client, which the protected list would refuse on the system drive.
    if (path.form == FolderPath::Form::Drive && path.components.size() >= 2) {
      const std::string first = ascii_lower(path.components[0]);
      if ((first == "program files" || first == "program files (x86)") &&
          ascii_lower(path.components[1]).starts_with("701"))
        return {};
    }
  }
  return check_browse_allowed(path, policy, false);
}

Result<std::string> canonical_folder(std::string_view path) {
  auto real = folder_file_system().real_path(std::string(path));
  if (!real)
    return fail(fmt::format("無法驗證資料夾真實路徑「{}」：{}", path, real.error().message));
  // Invalid UTF-8 in a link target is shown, never passed on raw.
  std::string clean;
  for (std::size_t i = 0; i < real->size();) {
    const std::size_t start = i;
    // next_scalar returns U+FFFD both for a bad byte and for a genuine U+FFFD. Comparing the three
    // source bytes tells them apart, so genuine ones are copied and bad bytes replaced.
    if (next_scalar(*real, i) == 0xFFFD && real->compare(start, 3, "\xEF\xBF\xBD") != 0)
      clean += "\xEF\xBF\xBD";
    else
      clean.append(*real, start, i - start);
  }
  return clean;
}

Result<std::string> validate_output_folder(std::optional<std::string_view> database_path,
                                           std::string_view text, bool legacy_701) {
  const std::string_view t = trim(text);
  VEKO_TRY(check_path_text(t));
  // Needed here because check_absolute_folder_path accepts blank text as the Empty form.
  if (t.empty()) return fail("請填寫資料夾路徑");
  VEKO_TRY_ASSIGN(const FolderPath path, check_absolute_folder_path(t));
  // On Unix a mount root such as /mnt is refused as well, unless legacy_701 is set; /mnt/hr passes
  // this step.
  const bool root_refused = path.is_root() || (path.form == FolderPath::Form::Unix &&
                                               path.components.size() == 1 && !legacy_701);
  if (root_refused) return fail(std::string(kRootMessage));

  const FolderPolicy policy = allowed_unc_hosts(database_path);
  VEKO_TRY(check_folder_allowed(path, policy, legacy_701));

  const std::string display = format_windows_path(path);
  const auto& fsys = folder_file_system();
  if (fsys.kind(display) == FolderFileSystem::Kind::File) return fail("此路徑是檔案，請指定資料夾");

  std::optional<std::string> existing;
  // The folder need not exist yet. If /mnt/hr/new/x and /mnt/hr/new are missing, the climb stops
  // at /mnt/hr. At the top the parent equals the path itself, which ends the loop.
  for (fs::path p(display);; p = p.parent_path()) {
    if (fsys.kind(p.string()) != FolderFileSystem::Kind::Missing) {
      existing = p.string();
      break;
    }
    if (p == p.parent_path()) break;
  }
  if (!existing) return display;

  VEKO_TRY_ASSIGN(const std::string real_text, canonical_folder(*existing));
  VEKO_TRY_ASSIGN(const FolderPath real, check_absolute_folder_path(real_text));
  if (real.is_root() && real.components != path.components) return display;
  // Catches links that lead out of the permitted area: /mnt/out pointing to /etc passes the first
  // check and is refused here.
  VEKO_TRY(check_folder_allowed(real, policy, legacy_701));
  // The caller gets the chosen path with its dots folded, not the link target.
  return display;
}

Result<std::string> validate_new_folder_name(std::string_view text) {
  const std::string_view name = trim(text);
  if (name.empty()) return fail("請輸入新資料夾名稱");
  const auto chars = scalars(name);
  if (chars.size() > kMaxFolderNameChars)
    return fail(fmt::format("資料夾名稱最多 {} 個字", kMaxFolderNameChars));
  if (name == "." || name == "..") return fail("資料夾名稱不可為 . 或 ..");
  // chars cannot be empty here, since a blank name has already returned. Windows drops a trailing
  // period, so such a name would not match the folder it creates.
  if (chars.back() == U'.' || is_white_space(chars.back()))
    return fail("資料夾名稱不可用句點或空白結尾");
  // Refusing both separators keeps the name to a single component, so it cannot point into another
  // folder.
  constexpr std::u32string_view kForbidden = U"/\\:*?\"<>|";
  for (char32_t c : chars)
    if (is_control(c) || kForbidden.find(c) != std::u32string_view::npos)
      return fail("資料夾名稱不可包含 / \\ : * ? \" < > | 或控制字元");
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Windows reserves device names whatever follows the first period: con.txt has the stem CON and
  // is refused, while console passes.
  const std::string stem = ascii_upper(name.substr(0, name.find('.')));
  if (std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end())
    return fail(fmt::format("「{}」是系統保留名稱，請換一個資料夾名稱", name));
  return std::string(name);
}

// Each pair carries the full path up to its label, so any step can be opened directly. /mnt/hr
// gives an empty path for the host, then "/", "/mnt" and "/mnt/hr".
std::vector<std::pair<std::string, std::string>> list_drives(const FolderPath& p) {
  std::vector<std::pair<std::string, std::string>> trail{{"此主機", ""}};
  switch (p.form) {
    case FolderPath::Form::Empty:
      break;
    case FolderPath::Form::ShareHost:
    case FolderPath::Form::SharePath: {
      const std::string host = "\\\\" + p.host;
      trail.emplace_back(host, host);
      if (p.form == FolderPath::Form::ShareHost) break;
      std::string so_far = host + "\\" + p.share;
      trail.emplace_back(p.share, so_far);
      for (const auto& c : p.components) {
        so_far += "\\" + c;
        trail.emplace_back(c, so_far);
      }
      break;
    }
    case FolderPath::Form::Drive: {
      const std::string root = std::string(1, p.letter) + ":\\";
      trail.emplace_back(root, root);
      // Starts without the backslash because the loop puts one before each component; starting
      // from root would double it.
      std::string so_far = std::string(1, p.letter) + ":";
      for (const auto& c : p.components) {
        so_far += "\\" + c;
        trail.emplace_back(c, so_far);
      }
      break;
    }
    case FolderPath::Form::Unix: {
      trail.emplace_back("/", "/");
      std::string so_far;
      for (const auto& c : p.components) {
        so_far += "/" + c;
        trail.emplace_back(c, so_far);
      }
      break;
    }
  }
  return trail;
}

}  // namespace veko::platform
