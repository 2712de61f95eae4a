/*
 * Tests how folder paths are parsed, displayed, compared and checked against the browse rules, and
 * how new folder names are validated. Pure path rules run on text or on FolderPath values alone.
 * Rules that depend on existing folders and links run through RootedFileSystem, which presents a
 * temporary folder as the root. ScopedEnv sets the variables that the policy and the drive rules
 * read. The message() helpers flatten results into one string, so case tables can hold successes
 * and refusals side by side.
 */
#include "platform/folder_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace veko::platform {
namespace {
namespace fs = std::filesystem;

// Shows a temporary folder as "/" so the browse roots can be built in a test.
class RootedFileSystem final : public FolderFileSystem {
 public:
  // The root is canonical because real_path() compares it with canonical results. If the temporary
  // folder were reached through a link, paths inside it would otherwise seem to lie outside.
  explicit RootedFileSystem(fs::path root) : root_(fs::canonical(root)) {}

  // fs::status follows links, so a dangling link counts as Missing, as does a path whose status
  // cannot be read.
  Kind kind(const std::string& path) const override {
    std::error_code ec;
    const auto st = fs::status(outside(path), ec);
    if (ec || st.type() == fs::file_type::not_found) return Kind::Missing;
    if (st.type() == fs::file_type::regular) return Kind::File;
    if (st.type() == fs::file_type::directory) return Kind::Directory;
    return Kind::Other;
  }
  // Maps the resolved host path back under "/". A link leading out of the temporary root yields
  // the real host path instead, so it is not mistaken for a path inside.
  Result<std::string> real_path(const std::string& path) const override {
    std::error_code ec;
    const auto real = fs::canonical(outside(path), ec);
    if (ec) return fail(ec.message());
    const auto rel = real.lexically_relative(root_);
    if (rel.empty() || rel.native().starts_with("..")) return real.string();
    return rel == "." ? std::string("/") : "/" + rel.string();
  }
  std::optional<std::string> read_text(const std::string& path) const override {
    std::ifstream in(outside(path));
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The leading slash is removed first, because joining an absolute path with operator/ would
  // discard root_.
  fs::path outside(const std::string& path) const {
    return path.starts_with("/") ? root_ / path.substr(1) : root_ / path;
  }

 private:
  fs::path root_;
};

// Sets or, with a null value, unsets an environment variable and restores the earlier state at the
// end of the scope. Only the pointer to the name is kept, so the name must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A separate overload is needed because a void result has no value to append after "ok".
std::string message(const Result<void>& r) {
  return r ? "ok" : r.error().message;
}
template <class T>
std::string message(const Result<T>& r) {
  return r ? "ok:" + std::string(*r) : r.error().message;
}

constexpr const char* kUnixBrowse =
    "基於安全限制，Linux／macOS 只允許瀏覽 /mnt、/media、/Volumes、/srv 底下的資料夾";
constexpr const char* kRoot = "請選擇磁碟或共用資料夾底下的資料夾，不能直接用根目錄";
constexpr const char* kProtected = "基於安全限制，不允許瀏覽或修改系統、程式或使用者目錄";

// Dots are resolved in the text without touching the disk, and ".." at the root stays at the root.
// Blank input is a valid empty path, not an error. The limit includes the slash: 1 + 399
// characters pass and 1 + 400 are refused.
TEST(FolderPathParse, NormalisesUnixTextAndRefusesOtherForms) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"  /mnt//hr/./x/../701  ", "ok:/mnt/hr/701"},
      {"/mnt/ hr /x", "ok:/mnt/hr/x"},
      {"/../..", "ok:/"},
      {"   ", "ok:"},
      {"mnt/hr", "err:路徑須為絕對路徑，例如 /mnt/hr/701_Output"},
      {"C:\\Users", "err:路徑須為絕對路徑，例如 /mnt/hr/701_Output"},
      {"\\\\nas\\hr",
       "err:Linux／macOS 請先將網路共用掛載到本機目錄（例如 /mnt/hr），再點選該資料夾"},
      {"/mnt/a\x01b", "err:路徑不可包含控制字元"},
      {"/mnt/a\xC2\x85"
       "b",
       "err:路徑不可包含控制字元"},  // U+0085 inside, not at an end
      {"/" + std::string(399, 'a'), "ok:/" + std::string(399, 'a')},
      {"/" + std::string(400, 'a'), "err:路徑最多 400 個字"},
  };
  for (const auto& c : cases) {
    auto r = check_absolute_folder_path(c.text);
    const std::string got = r ? "ok:" + format_windows_path(*r) : "err:" + r.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // 400 scalar values of three bytes each still pass.
  std::string wide = "/";
  for (int i = 0; i < 399; ++i) wide += "資";
  EXPECT_TRUE(check_absolute_folder_path(wide)) << "400 CJK characters";
}

// Drive letters are shown in upper case, and a bare drive keeps its backslash. In a trail each
// pair is a label and the full path up to that point, beginning with the host entry, whose path is
// empty.
TEST(FolderPathDisplay, EveryFormAndItsTrail) {
  const auto share = FolderPath::share_path("nas01", "hr", {"701", "out"});
  EXPECT_EQ(format_windows_path(share), "\\\\nas01\\hr\\701\\out");
  EXPECT_EQ(format_windows_path(FolderPath::share_host("nas01")), "\\\\nas01");
  EXPECT_EQ(format_windows_path(FolderPath::drive('d', {"a", "b"})), "D:\\a\\b");
  EXPECT_EQ(format_windows_path(FolderPath::drive('D', {})), "D:\\");
  EXPECT_EQ(format_windows_path(FolderPath::unix_path({})), "/");

  using Trail = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list_drives(FolderPath::empty()), (Trail{{"此主機", ""}}));
  EXPECT_EQ(list_drives(share), (Trail{{"此主機", ""},
                                       {"\\\\nas01", "\\\\nas01"},
                                       {"hr", "\\\\nas01\\hr"},
                                       {"701", "\\\\nas01\\hr\\701"},
                                       {"out", "\\\\nas01\\hr\\701\\out"}}));
  EXPECT_EQ(list_drives(FolderPath::drive('D', {"a", "b"})),
            (Trail{{"此主機", ""}, {"D:\\", "D:\\"}, {"a", "D:\\a"}, {"b", "D:\\a\\b"}}));
  EXPECT_EQ(list_drives(FolderPath::unix_path({"mnt", "hr"})),
            (Trail{{"此主機", ""}, {"/", "/"}, {"mnt", "/mnt"}, {"hr", "/mnt/hr"}}));
}

TEST(FolderPathWithin, WholeComponentsAndDrivePrefixes) {
  struct Case {
    const char* inner;
    const char* outer;
    bool drive;
    bool expected;
  } cases[] = {
      {"/data/db", "/data", false, true},
      {"/database", "/data", false, false},
      {"/data", "/data", false, true},
      {"/", "/data", false, false},
      {"D:\\Data\\x", "d:\\data\\", true, true},
      {"D:\\Database", "D:\\Data", true, false},
      {"\\\\?\\D:\\data\\x", "D:\\DATA", true, true},
      {"\\\\?\\UNC\\nas\\hr\\x", "\\\\NAS\\hr", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.inner, c.outer, c.drive), c.expected) << c.inner << " in " << c.outer;
}

TEST(FolderPolicy, HostsFromEnvironmentThenFileWithoutDuplicates) {
  test::TempDir dir;
  // The file line loses its leading backslashes and its "#" remark. What remains, nas01, matches
  // NAS01 from the environment regardless of case, so the first spelling stays and no second entry
  // appears.
  std::ofstream(dir.file("allowed_unc_hosts.txt")) << " \\\\nas01 # the NAS\n\n192.168.1.9\n";
  ScopedEnv env("VEKO_ALLOWED_UNC_HOSTS", "NAS01;10.1.2.3,8.8.8.8");
  const auto policy = allowed_unc_hosts(dir.file("main.db"));
  EXPECT_EQ(policy.allowed_hosts, (std::vector<std::string>{"NAS01", "10.1.2.3", "192.168.1.9"}));
  EXPECT_EQ(policy.data_folder, fs::canonical(dir.path()).string());

  // In-memory names, URIs, an empty name and a relative name give no data folder to protect.
  for (const char* path : {":memory:", "file:x.db?mode=ro", "", "main.db"})
    EXPECT_FALSE(allowed_unc_hosts(std::string_view(path)).data_folder) << path;
}

TEST(FolderBrowse, ShareAndDriveRules) {
  // Makes C: the system drive, which is why C:\Program Files is refused while E:\windows is
  // allowed.
  ScopedEnv root("SystemRoot", "C:\\Windows");
  FolderPolicy none;
  FolderPolicy listed{{"nas01", "10.0.0.9"}, std::string("D:\\VekoData")};
  // The cases separate three refusals for shares: a public address, an empty list, and a host
  // missing from a filled list. Listed hosts match regardless of case, but Unix roots do not:
  // /volumes is refused and /Volumes passes. The root of C: may be browsed, yet no folder may be
  // created in it.
  struct Case {
    FolderPath path;
    const FolderPolicy* policy;
    bool creating;
    std::string expected;
  } cases[] = {
      {FolderPath::empty(), &none, true, "ok"},
      {FolderPath::share_host("8.8.8.8"), &listed, false,
       "基於安全限制，不允許連線到外部或受保留的網路位址"},
      {FolderPath::share_host("nas01"), &none, false,
       "基於安全限制，預設不開放瀏覽網路共用路徑（UNC）；如需使用內網 NAS，請在本機資料目錄建立 "
       "allowed_unc_hosts.txt（或設環境變數 VEKO_ALLOWED_UNC_HOSTS）列出核准的內網主機名或私網 "
       "IP。"},
      {FolderPath::share_path("NAS01", "hr", {}), &listed, false, "ok"},
      {FolderPath::share_path("nas02", "hr", {}), &listed, false,
       "網路主機「nas02」未在核准清單中，已拒絕連線；請先在本機 allowed_unc_hosts.txt "
       "核准該內網主機。"},
      {FolderPath::drive('C', {"Program Files"}), &none, false, kProtected},
      {FolderPath::drive('C', {"Reports"}), &none, false, "ok"},
      {FolderPath::drive('C', {}), &none, true,
       "請先進入允許的資料夾或改用其他磁碟，再建立新資料夾"},
      {FolderPath::drive('C', {}), &none, false, "ok"},
      {FolderPath::drive('E', {"windows"}), &none, true, "ok"},
      {FolderPath::drive('D', {"VekoData", "x"}), &listed, false, kProtected},
      {FolderPath::unix_path({}), &none, false, kUnixBrowse},
      {FolderPath::unix_path({"volumes", "x"}), &none, false, kUnixBrowse},
      {FolderPath::unix_path({"Volumes", "x"}), &none, false, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(check_browse_allowed(c.path, *c.policy, c.creating)), c.expected)
        << format_windows_path(c.path);

  // The 701 rules: no shares, and the legacy program folder on the system drive.
  EXPECT_EQ(message(check_folder_allowed(FolderPath::share_path("nas01", "hr", {}), listed, true)),
            "701 資料夾不支援網路共用路徑，請在這台電腦上選擇");
  EXPECT_EQ(message(check_folder_allowed(
                FolderPath::drive('C', {"Program Files (x86)", "701Savelo"}), none, true)),
            "ok");
  // Without the 701 flag the same folder falls under the ordinary protection of program folders.
  EXPECT_EQ(message(check_folder_allowed(
                FolderPath::drive('C', {"Program Files (x86)", "701Savelo"}), none, false)),
            kProtected);
}

class OutputFolder : public ::testing::Test {
 protected:
  // /media is deliberately not created, and mnt/link points to a folder outside the browse roots.
  // The cases below depend on both.
  void SetUp() override {
    for (const char* d : {"mnt", "Volumes/NAS", "Users/x", "srv/data", "srv/other"})
      fs::create_directories(dir_.path() / d);
    std::ofstream(dir_.path() / "srv/other/file.txt") << "x";
    fs::create_directory_symlink(dir_.path() / "Users/x", dir_.path() / "mnt/link");
  }
  // These members build on one another: rooted_ needs the folder of dir_ to exist, and scoped_
  // takes rooted_. Keep this order.
  test::TempDir dir_;
  RootedFileSystem rooted_{dir_.path()};
  ScopedFolderFileSystem scoped_{rooted_};
};

// The path need not exist. For /mnt/link/deeper the nearest existing folder is the link, whose
// real path is /Users/x, so the request is refused although its text starts with /mnt. A browse
// root itself is accepted only with the 701 flag, and "/" is refused even then.
TEST_F(OutputFolder, ChecksTheRealPathOfTheNearestExistingFolder) {
  struct Case {
    const char* text;
    bool legacy_701;
    std::string expected;
  } cases[] = {
      {"/Volumes/NAS/hr", false, "ok:/Volumes/NAS/hr"},
      {" /mnt//hr/./x/../701 ", false, "ok:/mnt/hr/701"},
      {"/media/hr", false, "ok:/media/hr"},  // no /media: the root differs, accepted
      {"/mnt/link", false, kUnixBrowse},     // a link out of the browse roots
      {"/mnt/link/deeper", false, kUnixBrowse},
      {"/mnt", false, kRoot},
      {"/mnt", true, "ok:/mnt"},
      {"/", true, kRoot},
      {"", false, "請填寫資料夾路徑"},
      {"/srv/data/out", false, kUnixBrowse},  // inside the data folder
      {"/srv/other", false, "ok:/srv/other"},
      {"/srv/other/file.txt", false, "此路徑是檔案，請指定資料夾"},
      {"/Users/x/out", false, kUnixBrowse},
      {"srv/other", false, "路徑須為絕對路徑，例如 /mnt/hr/701_Output"},
  };
  // Puts the data folder at /srv/data, so /srv/data/out is refused while its neighbour /srv/other
  // passes.
  const std::string db = "/srv/data/main.db";
  EXPECT_EQ(allowed_unc_hosts(std::string_view(db)).data_folder, "/srv/data");
  for (const auto& c : cases) {
    EXPECT_EQ(message(validate_output_folder(std::string_view(db), c.text, c.legacy_701)),
              c.expected)
        << c.text << " 701=" << c.legacy_701;
  }
}

TEST_F(OutputFolder, UnresolvableRealPathIsReported) {
  // The target is never created, so the link exists but cannot be resolved.
  fs::create_directory_symlink(dir_.path() / "mnt/missing-target", dir_.path() / "mnt/dangling");
  // A dangling link: its status cannot be read, so /mnt is the nearest existing folder.
  EXPECT_EQ(message(validate_output_folder(std::nullopt, "/mnt/dangling/x", false)),
            "ok:/mnt/dangling/x");
  // Asking for the link itself forces resolution, which fails. The end of the message comes from
  // the system, so only its beginning is compared.
  auto r = canonical_folder("/mnt/dangling");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("無法驗證資料夾真實路徑「/mnt/dangling」："))
      << r.error().message;
}

// Surrounding blanks are trimmed before the checks, while inner blanks stay. Reserved names are
// compared without regard to case and up to the dot, so con.txt is refused but console is allowed.
// The limit counts 120 characters inclusive.
TEST(NewFolderName, Rules) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"  報表  ", "ok:報表"},
      {"月 報表", "ok:月 報表"},
      {"console", "ok:console"},
      {std::string(120, 'a'), "ok:" + std::string(120, 'a')},
      {std::string(121, 'a'), "資料夾名稱最多 120 個字"},
      {"   ", "請輸入新資料夾名稱"},
      {"..", "資料夾名稱不可為 . 或 .."},
      {"報表.", "資料夾名稱不可用句點或空白結尾"},
      {"a:b", "資料夾名稱不可包含 / \\ : * ? \" < > | 或控制字元"},
      {"a\x7f"
       "b",
       "資料夾名稱不可包含 / \\ : * ? \" < > | 或控制字元"},
      {"NUL.txt", "「NUL.txt」是系統保留名稱，請換一個資料夾名稱"},
      {"con.txt", "「con.txt」是系統保留名稱，請換一個資料夾名稱"},
      {"Lpt1", "「Lpt1」是系統保留名稱，請換一個資料夾名稱"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(validate_new_folder_name(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace veko::platform
