/*
 * Keeps a local root certificate and issues server certificates from it with OpenSSL, storing
 * everything as DER files beside the database. A renewal loads or makes the root, asks host_net
 * for the current name and addresses, signs a fresh key and certificate for them, writes the files
 * and then has the TLS configuration reloaded. The stored name list is written last and later
 * compared with the host's current one to tell whether the certificate still fits. Renewals run
 * under one mutex, because they replace several files that belong together.
 */
#include "lan/certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "clock/clock.h"
#include "core/sha256.h"
#include "lan/tls.h"

namespace veko::lan {
namespace fs = std::filesystem;
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct GenNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Renewals from the server thread and from a settings request must not interleave:
// one could pair its key with the other's certificate.
std::mutex renewal_mutex;

constexpr std::string_view kRootName = "Veko Roveva 本機根憑證";
constexpr std::string_view kRootOrg = "Veko Roveva";

// Reports the oldest queued OpenSSL error and drops the rest. The queue belongs to the thread, so
// leftovers would otherwise turn up in the message of a later, unrelated failure.
std::string openssl_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return fmt::format("{}：{}", what, buf);
}

// Takes calendar values as written, with month 1 to 12: 2025, 1, 1 becomes tm_year 125 and tm_mon
// 0. timegm reads them as UTC, so the host's time zone does not shift a validity date.
std::time_t utc_time(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return ::timegm(&t);
}

Result<Pkey> new_p256_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("無法產生金鑰"));
  return key;
}

// With a null buffer pointer the encoder allocates the output itself; it is copied into the string
// and released with OPENSSL_free.
Result<std::string> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return fail(openssl_error("無法輸出金鑰"));
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (len <= 0) return fail(openssl_error("無法輸出金鑰"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// The decoder advances the pointer it is given, so it gets a local copy. The check at the end
// accepts EC keys in general and does not compare the curve.
Result<Pkey> parse_p256_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return fail(openssl_error("根憑證金鑰無法讀取"));
  Pkey key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return fail(openssl_error("根憑證金鑰無法讀取"));
  if (!EVP_PKEY_is_a(key.get(), "EC")) return fail("根憑證金鑰不是支援的種類");
  return key;
}

Result<Cert> parse_cert(std::string_view der, std::string_view what) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c) return fail(openssl_error(what));
  return c;
}

Result<std::string> cert_der(X509* c) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(c, &buf);
  if (len <= 0) return fail(openssl_error("無法輸出憑證"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// For a self-signed root, issuer and cert are the same object. The context lets values such as
// "hash" and "keyid:always" be derived from the certificates, so the keys and identifiers they
// draw on must be set before. X509_add_ext stores a copy, hence the free in both outcomes.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail(openssl_error("無法設定憑證延伸欄位"));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return fail(openssl_error("無法設定憑證延伸欄位"));
  return {};
}

// A fresh certificate with a random serial, the subject and the validity.
Result<Cert> new_cert(EVP_PKEY* key, X509_NAME* subject, std::time_t from, std::time_t until) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  if (!c || !X509_set_version(c.get(), 2)) return fail(openssl_error("無法建立憑證"));
  // 127 random bits fit into 16 bytes with the top bit clear, so the serial is not negative and
  // stays below the 20 bytes that X.509 allows.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(BN_new(), BN_free);
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get())))
    return fail(openssl_error("無法建立憑證"));
  // The certificate copies the subject and takes its own reference to the key; the caller keeps
  // ownership of both.
  if (!ASN1_TIME_set(X509_getm_notBefore(c.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(c.get()), until) ||
      !X509_set_subject_name(c.get(), subject) || !X509_set_pubkey(c.get(), key))
    return fail(openssl_error("無法建立憑證"));
  return c;
}

struct Root {
  Pkey key;
  Cert cert;
};

// Builds a self-signed root: subject and issuer are the same name, and its own key signs it.
Result<Root> make_root() {
  VEKO_TRY_ASSIGN(Pkey key, new_p256_key());
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name ||
      !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kRootName.data()),
                                  static_cast<int>(kRootName.size()), -1, 0) ||
      !X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kRootOrg.data()),
                                  static_cast<int>(kRootOrg.size()), -1, 0))
    return fail(openssl_error("無法建立根憑證"));
  VEKO_TRY_ASSIGN(Cert cert, new_cert(key.get(), name.get(), utc_time(2025, 1, 1), utc_time(2035, 12, 31)));
  if (!X509_set_issuer_name(cert.get(), name.get())) return fail(openssl_error("無法建立根憑證"));
  // A path length of 0 lets this root sign server certificates but no further authority beneath
  // it.
  VEKO_TRY(add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  VEKO_TRY(add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // The hash of the public key. Server certificates refer to it through their authority key
  // identifier, so without it "keyid:always" would fail.
  VEKO_TRY(add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  // Signing comes last, because the signature covers the fields and extensions set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return fail(openssl_error("無法簽署根憑證"));
  return Root{std::move(key), std::move(cert)};
}

// The stored root when both files are there; a new one (written) otherwise.
Result<Root> stored_or_new_root(const std::string& folder) {
  const std::string key_path = folder + "/ca-key.der";
  const std::string cert_path = folder + "/ca.der";
  auto key_der = read_lan_cert_file(folder, "ca-key.der");
  if (key_der && file_exists(cert_path)) {
    // From here on a broken file is an error and does not lead to a new root. Replacing the root
    // would leave devices trusting a ca.der that no longer signs the server certificate.
    VEKO_TRY_ASSIGN(Pkey key, parse_p256_key(*key_der));
    VEKO_TRY_ASSIGN(std::string ca_der, read_lan_cert_file(folder, "ca.der"));
    VEKO_TRY_ASSIGN(Cert cert, parse_cert(ca_der, "根憑證無法讀取"));
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
      // The failed comparison leaves an entry in the error queue; the message below does not use
      // it.
      ERR_clear_error();
      return fail("根憑證與它的金鑰不相符");
    }
    return Root{std::move(key), std::move(cert)};
  }
  VEKO_TRY_ASSIGN(Root root, make_root());
  VEKO_TRY_ASSIGN(std::string key_bytes, pkcs8_der(root.key.get()));
  VEKO_TRY_ASSIGN(std::string cert_bytes, cert_der(root.cert.get()));
  // The key goes first, so in a new folder ca.der appears only once its key is stored.
  VEKO_TRY(write_file_atomic(key_path, key_bytes));
  VEKO_TRY(write_file_atomic(cert_path, cert_bytes));
  return root;
}

// The cast matters where char is signed: there a UTF-8 byte such as 0xE6 would be negative and
// pass the comparison.
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<void> add_general_name(GENERAL_NAMES* names, const std::string& name) {
  if (!is_ascii(name)) return fail(fmt::format("主機名稱「{}」含有非 ASCII 字元，無法產生憑證", name));
  GENERAL_NAME* g = nullptr;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
    g = GENERAL_NAME_new();
    if (!g) {
      ASN1_OCTET_STRING_free(ip);
      return fail(openssl_error("無法設定憑證名稱"));
    }
    // Ownership of ip passes to g here, and the same holds for dns below. Before this step each
    // must be freed by hand; afterwards freeing g is enough.
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
  } else {
    // Failing to parse as an address is the normal case for a host name, so its error entry is
    // dropped.
    ERR_clear_error();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
      ASN1_IA5STRING_free(dns);
      return fail(openssl_error("無法設定憑證名稱"));
    }
    g = GENERAL_NAME_new();
    if (!g) {
      ASN1_IA5STRING_free(dns);
      return fail(openssl_error("無法設定憑證名稱"));
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, dns);
  }
  // On success the list owns g and frees it with itself.
  if (!sk_GENERAL_NAME_push(names, g)) {
    GENERAL_NAME_free(g);
    return fail(openssl_error("無法設定憑證名稱"));
  }
  return {};
}

struct Issued {
  std::string key_der;
  std::string cert_der;
};

Result<Issued> issue_server_cert(const Root& root, const host_net::HostAddresses& host, bool headless) {
  std::vector<std::string> names{host.name, "localhost"};
  // Covers the name that the multicast DNS responder answers for; the comparison avoids listing it
  // twice when the host itself bears it.
  if (headless && !iequals_ascii(host.name, "veko.local")) names.push_back("veko.local");
  for (const auto& a : host.addresses) names.push_back(host_net::ipv4_text(a));

  std::unique_ptr<GENERAL_NAMES, GenNamesFree> alt(sk_GENERAL_NAME_new_null());
  if (!alt) return fail(openssl_error("無法設定憑證名稱"));
  for (const auto& n : names) VEKO_TRY(add_general_name(alt.get(), n));

  std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
  if (!subject || !X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(host.name.data()),
                                              static_cast<int>(host.name.size()), -1, 0))
    return fail(openssl_error("無法設定憑證名稱"));

  // Valid until the first day of this UTC month, two years on.
  const std::time_t now = static_cast<std::time_t>(clock().now_unix_seconds());
  std::tm today{};
  ::gmtime_r(&now, &today);
  // On 17 March 2026 tm_year is 126 and tm_mon is 2, which gives 1 March 2028. Day 1 exists in
  // every month, so 29 February needs no special case.
  const std::time_t until = utc_time(today.tm_year + 1900 + 2, today.tm_mon + 1, 1);

  VEKO_TRY_ASSIGN(Pkey key, new_p256_key());
  VEKO_TRY_ASSIGN(Cert cert, new_cert(key.get(), subject.get(), utc_time(2025, 1, 1), until));
  // Issued under the stored root's own subject and key identifier, so the chain
  // matches the ca.der that devices installed.
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(root.cert.get())))
    return fail(openssl_error("無法建立憑證"));
  // The list is encoded directly. A textual value, as add_ext takes, would treat a comma inside a
  // name as a separator.
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT))
    return fail(openssl_error("無法設定憑證名稱"));
  VEKO_TRY(add_ext(cert.get(), root.cert.get(), NID_basic_constraints, "CA:FALSE"));
  // Copies the key identifier out of the root certificate, which is why the root is passed as
  // issuer.
  VEKO_TRY(add_ext(cert.get(), root.cert.get(), NID_authority_key_identifier, "keyid:always"));
  // Phones refuse a server certificate without it.
  VEKO_TRY(add_ext(cert.get(), root.cert.get(), NID_ext_key_usage, "serverAuth"));
  if (!X509_sign(cert.get(), root.key.get(), EVP_sha256())) return fail(openssl_error("無法簽署憑證"));
  VEKO_TRY_ASSIGN(std::string key_bytes, pkcs8_der(key.get()));
  VEKO_TRY_ASSIGN(std::string cert_bytes, cert_der(cert.get()));
  return Issued{std::move(key_bytes), std::move(cert_bytes)};
}

// Two hex digits per byte and a colon before each but the first: 0A, FF becomes "0A:FF", and 32
// bytes give 64 + 31 = 95 characters.
std::string fingerprint_of(std::string_view der) {
  const auto digest = sha256_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return out;
}

}  // namespace

// "/data/app.db" gives "/data/lan-https"; a bare "app.db" gives "./lan-https", relative to the
// working directory.
std::string lan_cert_folder(const std::string& database_path) {
  fs::path parent = fs::path(database_path).parent_path();
  if (parent.empty()) parent = ".";
  return (parent / "lan-https").string();
}

// Follows symbolic links and is also true for a directory. A path that cannot be examined counts
// as missing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Written to server-names.txt and compared as a whole string later, so format and order must stay
// stable. The order is the caller's; host_net supplies the addresses sorted.
std::string server_names_text(std::string_view host_name, const std::vector<host_net::Ipv4>& addresses) {
  std::string out(host_name);
  for (const auto& a : addresses) {
    out += ',';
    out += host_net::ipv4_text(a);
  }
  return out;
}

Result<std::string> read_lan_cert_file(const std::string& folder, std::string_view name) {
  const std::string path = folder + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("讀取 {} 失敗：{}", name, std::strerror(errno)));
  std::ostringstream s;
  // An empty file sets the fail bit on s, not on in, so it is returned as an empty string and not
  // as an error.
  s << in.rdbuf();
  if (in.bad()) return fail(fmt::format("讀取 {} 失敗：{}", name, std::strerror(errno)));
  return std::move(s).str();
}

// Replaces a file so that readers see either the old content or the new, never a partly written
// one. The folder must exist already. The temporary name depends on the process and the target's
// stem, so two threads must not write the same target at once; renewals ensure this through
// renewal_mutex.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  auto refused = [&](int err) { return fail(fmt::format("無法寫入 {}：{}", path, std::strerror(err))); };
  if (target.has_parent_path() && ::chmod(target.parent_path().c_str(), 0700) != 0) return refused(errno);
  fs::path temp = target;
  // For server.der and process 4242 this is server.tmp4242. It lies in the same folder because
  // rename cannot cross file systems. A leftover of that name is removed first, since O_EXCL
  // refuses an existing file.
  temp.replace_extension(fmt::format("tmp{}", ::getpid()));
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refused(errno);
  // Takes the error number as an argument, because close and unlink may change errno before the
  // message is built.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return refused(err);
  };
  // The process umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return give_up(errno);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Before the rename, so that the final name does not come to point at data still missing from
  // the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return refused(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return refused(err);
  }
  return {};
}

Result<LanCertStatus> load_server_names(const std::string& database_path) {
  const std::string folder = lan_cert_folder(database_path);
  auto ca = read_lan_cert_file(folder, "ca.der");
  if (!ca) return fail("尚未產生憑證");
  LanCertStatus s;
  s.server_names = read_lan_cert_file(folder, "server-names.txt").value_or("");
  const auto host = host_net::host_names_and_addresses();
  s.fingerprint = fingerprint_of(*ca);
  s.current = s.server_names == server_names_text(host.name, host.addresses) && file_exists(folder + "/server.der");
  return s;
}

Result<LanCertStatus> ensure_lan_certificates(const std::string& database_path) {
  // Held to the end, so that key, certificate, name list and TLS reload belong to one renewal.
  std::lock_guard lock(renewal_mutex);
  const std::string folder = lan_cert_folder(database_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("無法建立憑證資料夾：{}", ec.message()));
  VEKO_TRY_ASSIGN(Root root, stored_or_new_root(folder));
  const auto host = host_net::host_names_and_addresses();
  VEKO_TRY_ASSIGN(Issued issued, issue_server_cert(root, host, host_net::is_headless_host()));
  VEKO_TRY(write_file_atomic(folder + "/server-key.der", issued.key_der));
  VEKO_TRY(write_file_atomic(folder + "/server.der", issued.cert_der));
  {
    // Written after the certificate: if issuing for changed names fails earlier, the old list
    // stays and the status still shows as not current.
    std::ofstream names(folder + "/server-names.txt", std::ios::binary | std::ios::trunc);
    if (!names) return fail(std::strerror(errno));
    names << server_names_text(host.name, host.addresses);
    // Closing flushes the buffer, so a full disk shows up in the check after it.
    names.close();
    if (!names) return fail(std::strerror(errno));
  }
  (void)load_lan_tls_config(database_path);
  return load_server_names(database_path);
}

}  // namespace veko::lan
