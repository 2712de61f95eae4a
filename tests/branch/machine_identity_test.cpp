// The host identity from each of its sources, read under a temporary root, and
// the hardware code derived from it.
#include "branch/machine_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/sha256.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::branch {
namespace {

namespace fs = std::filesystem;

// Feeds machine_identity() made-up system files and a fake ioreg, and compares the result with the
// SHA-256 of a fixed prefix line plus the raw identifier the case expects. The raw identifier, not
// the hash, is kept in .machine-id and takes precedence on later calls, so a case that tests a
// source must start without that file. The sources and environment variables are process-wide, so
// the fixture points them into a temporary directory. The last test formats the short hardware
// code.
std::string identity_of(const std::string& raw) { return sha256_hex("veko-machine-id-1\n" + raw); }

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a failed write shows up as a mismatch and not as an
// exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MachineIdentity : public ::testing::Test {
 protected:
  MachineIdentity() {
    // The data directory moves under the temporary one, so the host's own stored identifier is
    // neither read nor overwritten. The other two variables are cleared because together they
    // would switch on the test identity.
    env_.set("VEKO_ROVEVA_DATA_DIR", (dir_.path() / "identity").string())
        .set("VEKO_ROVEVA_CLOUD_URL", std::nullopt)
        .set("VEKO_ROVEVA_TEST_MACHINE", std::nullopt);
    // Neither path exists yet: with no files under the root and no ioreg program, a test finds
    // only what it puts there.
    set_identity_sources({(dir_.path() / "root").string(), (dir_.path() / "no-ioreg").string()});
  }
  // Puts the default sources back for whatever runs next in the process.
  ~MachineIdentity() override { set_identity_sources({}); }

  // An ioreg stand-in that prints `out`.
  void ioreg_prints(const std::string& out) {
    const fs::path script = dir_.path() / "ioreg";
    // The quoted END stops the shell from expanding anything in the text. The text has to end with
    // a newline, or END would not stand on a line of its own and the output would not stop there.
    put(script, "#!/bin/sh\ncat <<'END'\n" + out + "END\n");
    ::chmod(script.c_str(), 0755);
    set_identity_sources({(dir_.path() / "root").string(), script.string()});
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path stored() const { return dir_.path() / "identity" / ".machine-id"; }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

// Unusable values are passed over, not taken as the answer: a UUID that is too short, a blank
// machine-id, a serial or MAC of zeros. The "cpu serial" row has two such lines; the zero one is
// skipped and "SERIAL " still matches despite its case and the space. Raw values are expected with
// the surrounding white space removed.
TEST_F(MachineIdentity, FirstSourceThatGivesAValueWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the root
    std::string ioreg;                         // printed by ioreg; empty: no program
    std::string raw;                           // expected identifier; empty: none found
  } cases[] = {
      {"platform uuid first",
       {{"etc/machine-id", "linux-id\n"}},
       "+-o Mac  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformSerialNumber\" = \"X\"\n"
       "    \"IOPlatformUUID\" = \"0A1B2C3D-0A1B-0A1B-0A1B-0A1B2C3D4E5F\"\n  }\n",
       "0A1B2C3D-0A1B-0A1B-0A1B-0A1B2C3D4E5F"},
      {"short uuid skipped", {{"etc/machine-id", "linux-id\n"}}, "\"IOPlatformUUID\" = \"0A1B2C3D\"\n", "linux-id"},
      {"machine-id", {{"etc/machine-id", " linux-id \n"}, {"var/lib/dbus/machine-id", "dbus"}}, "", "linux-id"},
      {"blank machine-id falls through", {{"etc/machine-id", " \n"}, {"var/lib/dbus/machine-id", "dbus\n"}}, "", "dbus"},
      {"device-tree serial", {{"sys/firmware/devicetree/base/serial-number", "sn42"}}, "", "sn42"},
      {"cpu serial", {{"proc/cpuinfo", "processor\t: 0\nSerial\t\t: 00000000\nSERIAL : 10000000abcd\n"}}, "",
       "10000000abcd"},
      {"zero cpu serial, mac", {{"proc/cpuinfo", "Serial : 0000\n"}, {"sys/class/net/eth0/address", "b8:27:eb:01:02:03\n"}},
       "", "b8:27:eb:01:02:03"},
      {"zero mac refused", {{"sys/class/net/eth0/address", "00:00:00:00:00:00\n"}}, "", ""},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    // Clears the identifier stored by the previous row as well as its files; otherwise that
    // identifier would answer for this row.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (const auto& [path, text] : c.files) put(root() / path, text);
    if (c.ioreg.empty())
      set_identity_sources({root().string(), (dir_.path() / "no-ioreg").string()});
    else
      ioreg_prints(c.ioreg);
    auto id = machine_identity();
    if (c.raw.empty()) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message, "無法取得這台電腦的識別資料") << c.name;
      // A failure must leave nothing behind, since a stored value would be used by the next call.
      EXPECT_FALSE(fs::exists(stored())) << c.name;
      continue;
    }
    ASSERT_TRUE(id) << c.name << ": " << id.error().message;
    EXPECT_EQ(*id, identity_of(c.raw)) << c.name;
    EXPECT_EQ(read(stored()), c.raw + "\n") << c.name;
  }
}

TEST_F(MachineIdentity, StoredIdentifierAndTestIdentity) {
  // The stored value wins over the machine-id written below, and its surrounding spaces are
  // trimmed before hashing.
  put(stored(), "  raw-7  \n");
  put(root() / "etc/machine-id", "other");
  auto id = machine_identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, identity_of("raw-7"));

  // Honoured only against a test service on this host.
  env_.set("VEKO_ROVEVA_TEST_MACHINE", " test-box ");
  // The variable alone has no effect; it counts only once the service address below points to this
  // host.
  EXPECT_EQ(*machine_identity(), identity_of("raw-7"));
  env_.set("VEKO_ROVEVA_CLOUD_URL", "http://127.0.0.1:8787");
  EXPECT_EQ(*machine_identity(), identity_of("test-box"));
  EXPECT_EQ(read(stored()), "  raw-7  \n") << "a test identity is never written";
}

// The code is upper-cased and split four and four. Fewer than eight digits, or a non-hex character
// among the first eight as in "1a2b3g4d9999", gives an empty code and not a partial one.
TEST(HardwareCode, FirstEightHexDigits) {
  struct Case {
    std::string identity, code;
  } cases[] = {{"1a2b3c4d" + std::string(56, '0'), "1A2B-3C4D"},
               {"", ""},
               {"1a2b3c4", ""},
               {"1a2b3g4d9999", ""},
               {"ABCDEF01", "ABCD-EF01"}};
  for (const auto& c : cases) EXPECT_EQ(format_hw_code(c.identity), c.code) << c.identity;
}

}  // namespace
}  // namespace veko::branch
