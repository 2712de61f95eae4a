// The local certificate authority: files, renewals, names and the status.
#include "lan/certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lan/tls.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::lan {
namespace {

using host_net::InterfaceAddress;

// Reads in binary mode, because the DER files are compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The certificate as the openssl tool prints it.
std::string openssl_text(const std::string& der_path) {
  std::string out;
  // Error output is joined to the text, so when the tool fails its message shows up in the failed
  // expectation.
  FILE* p = ::popen(("openssl x509 -inform der -noout -text -in '" + der_path + "' 2>&1").c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// Gives each test its own certificate folder, a fixed host name, two known addresses and a fake
// date, so that names and validity dates can be compared literally. Tests renew with
// ensure_lan_certificates and then read the files back, directly or through the openssl tool.
class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("COMPUTERNAME", "Office-Mac").set("VEKO_ROVEVA_HEADLESS", "0");
    use_addresses({{192, 168, 1, 20}, {10, 0, 0, 5}});
  }
  // The lister is process-wide and would otherwise carry this fixture's addresses into later
  // tests.
  void TearDown() override { host_net::set_interface_lister(nullptr); }
  // Callable again in the middle of a test to play a change of network. The list is captured by
  // value because the lister runs after this call has returned.
  void use_addresses(std::vector<host_net::Ipv4> list) {
    host_net::set_interface_lister([list] {
      std::vector<InterfaceAddress> out;
      for (const auto& a : list) out.push_back({"en0", true, false, a, true});
      return std::optional(out);
    });
  }
  std::string file(const std::string& name) const { return folder + "/" + name; }

  test::ScopedEnv env;
  test::FakeClock fake{1797724800000};  // 2026-12-20T00:00:00Z
  ScopedClock scoped{fake};
  test::TempDir dir;
  // The fixture does not create this file; its path is what the certificate folder is derived
  // from. These members build on each other, so dir, db and folder must stay in this order.
  std::string db = dir.file("veko.sqlite");
  std::string folder = lan_cert_folder(db);
};

TEST_F(Certificates, FirstRenewalWritesEveryFileAndIsCurrent) {
  // Before the first renewal there is nothing to compare with, so loading is an error with its own
  // message and not a status that is out of date.
  auto missing = load_server_names(db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "尚未產生憑證");

  auto status = ensure_lan_certificates(db);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->current);
  EXPECT_EQ(status->server_names, "office-mac,10.0.0.5,192.168.1.20");
  EXPECT_EQ(slurp(file("server-names.txt")), "office-mac,10.0.0.5,192.168.1.20");
  EXPECT_EQ(status->fingerprint.size(), 95u);
  for (const char* name : {"ca-key.der", "ca.der", "server-key.der", "server.der"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0) << name;
    // The mask keeps the permission bits and drops the file type. The certificates get the same
    // owner-only mode as the keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Renewal also makes the TLS configuration available in this process, without a separate load.
  EXPECT_NE(current_lan_tls_config(), nullptr);

  const std::string root = openssl_text(file("ca.der"));
  // A path length of 0 means the root may sign server certificates but no further authority below
  // it.
  EXPECT_NE(root.find("CA:TRUE, pathlen:0"), std::string::npos) << root;
  EXPECT_NE(root.find("Certificate Sign, CRL Sign"), std::string::npos) << root;
  EXPECT_NE(root.find("Not Before: Jan  1 00:00:00 2025 GMT"), std::string::npos) << root;
  EXPECT_NE(root.find("Not After : Dec 31 00:00:00 2035 GMT"), std::string::npos) << root;
  const std::string server = openssl_text(file("server.der"));
  // localhost is in the certificate although server-names.txt does not list it, so comparing the
  // stored names with this line would not match.
  EXPECT_NE(server.find("DNS:office-mac, DNS:localhost, IP Address:10.0.0.5, IP Address:192.168.1.20"),
            std::string::npos)
      << server;
  EXPECT_NE(server.find("TLS Web Server Authentication"), std::string::npos) << server;
  EXPECT_NE(server.find("Authority Key Identifier"), std::string::npos) << server;
  // Made on 2026-12-20: valid until the first of the month two years on.
  EXPECT_NE(server.find("Not After : Dec  1 00:00:00 2028 GMT"), std::string::npos) << server;
  // The spacing around the equals sign is how the openssl tool prints it, not something the
  // certificate contains.
  EXPECT_NE(server.find("Subject: CN = office-mac"), std::string::npos) << server;
}

TEST_F(Certificates, SecondRenewalKeepsTheRootAndReplacesTheServerFiles) {
  ASSERT_TRUE(ensure_lan_certificates(db));
  // The bytes are read before the second renewal, since it writes to the same paths.
  const std::string ca = slurp(file("ca.der")), ca_key = slurp(file("ca-key.der"));
  const std::string server = slurp(file("server.der")), server_key = slurp(file("server-key.der"));
  auto again = ensure_lan_certificates(db);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(slurp(file("ca.der")), ca);
  EXPECT_EQ(slurp(file("ca-key.der")), ca_key);
  // The server pair is replaced even though the first one was still current; the root stays, so
  // devices that trust it need no new installation.
  EXPECT_NE(slurp(file("server.der")), server);
  EXPECT_NE(slurp(file("server-key.der")), server_key);
  // The renewed certificate still chains to the stored root.
  std::string out;
  // The files are DER while verify reads its CA file as PEM, hence the two conversions. The steps
  // are joined by &&, so a failed conversion ends the chain and its message makes the exact
  // comparison below fail.
  const std::string cmd = "cd '" + folder + "' && openssl x509 -inform der -in ca.der -out ca.pem && "
                          "openssl x509 -inform der -in server.der -out server.pem && "
                          "openssl verify -CAfile ca.pem server.pem 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  EXPECT_EQ(out, "server.pem: OK\n");
}

TEST_F(Certificates, DeletingTheRootKeyMakesANewRoot) {
  auto first = ensure_lan_certificates(db);
  ASSERT_TRUE(first);
  // ca.der is still there, but without its key it cannot sign a new server certificate, so the
  // renewal cannot reuse it.
  std::filesystem::remove(file("ca-key.der"));
  auto second = ensure_lan_certificates(db);
  ASSERT_TRUE(second);
  EXPECT_NE(first->fingerprint, second->fingerprint);
}

TEST_F(Certificates, AnAddressChangeMakesTheCertificateOutOfDate) {
  ASSERT_TRUE(ensure_lan_certificates(db));
  use_addresses({{192, 168, 1, 21}});
  auto status = load_server_names(db);
  ASSERT_TRUE(status);
  // Loading compares the stored names with the present addresses and writes nothing: the status
  // turns out of date and still reports the old names.
  EXPECT_FALSE(status->current);
  EXPECT_EQ(status->server_names, "office-mac,10.0.0.5,192.168.1.20");
}

TEST_F(Certificates, NamesBecomeTheRightEntries) {
  struct Case {
    std::string host;
    std::string headless;
    std::string names;
  } cases[] = {
      {"192.168.1.7", "0", "IP Address:192.168.1.7, DNS:localhost, IP Address:10.0.0.5"},
      {"box", "1", "DNS:box, DNS:localhost, DNS:veko.local, IP Address:10.0.0.5, IP Address:10.77.0.1"},
      {"VEKO.LOCAL", "1", "DNS:veko.local, DNS:localhost, IP Address:10.0.0.5, IP Address:10.77.0.1"},
  };
  use_addresses({{10, 0, 0, 5}});
  for (const auto& c : cases) {
    // Overrides the fixture's environment for one round; its destructor puts the earlier values
    // back before the next case.
    test::ScopedEnv e;
    e.set("COMPUTERNAME", c.host).set("VEKO_ROVEVA_HEADLESS", c.headless);
    auto status = ensure_lan_certificates(db);
    ASSERT_TRUE(status) << c.host << ": " << status.error().message;
    const std::string text = openssl_text(file("server.der"));
    EXPECT_NE(text.find(c.names), std::string::npos) << c.host << "\n" << text;
  }
}

TEST_F(Certificates, NonAsciiHostNameFailsAndLeavesTheOldFiles) {
  ASSERT_TRUE(ensure_lan_certificates(db));
  // Taken after a good renewal, to show that the refused one stops before it touches the server
  // certificate.
  const std::string server = slurp(file("server.der"));
  test::ScopedEnv e;
  e.set("COMPUTERNAME", "辦公室");
  auto refused = ensure_lan_certificates(db);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("ASCII"), std::string::npos) << refused.error().message;
  EXPECT_EQ(slurp(file("server.der")), server);
}

TEST_F(Certificates, AtomicWriteRefusesAMissingFolderWithThePath) {
  // The parent folder does not exist, and the writer reports that instead of creating it. The
  // message must start with the full target path.
  const std::string target = dir.file("absent/server.der");
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("無法寫入 " + target + "：")) << r.error().message;
  ASSERT_TRUE(write_file_atomic(dir.file("plain"), "bytes"));
  EXPECT_EQ(slurp(dir.file("plain")), "bytes");
  // The temporary file carries the process id in its name and must be gone once the write has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("plain.tmp") + std::to_string(::getpid()))));
}

}  // namespace
}  // namespace veko::lan
