/*
 * Plays the receiving end of Web Push: one thread takes TLS connections one at a time, reads a
 * message, checks its VAPID token, decrypts its body with the browser key and answers with the
 * next scripted status. The constructor makes certificates and keys, opens the port and starts the
 * thread last, so the thread finds them ready. Problems found in a message go into its
 * PushDelivery as text and leave the status alone. One mutex guards the statuses, the hold flag
 * and the deliveries, and one condition variable wakes both wait_for() and a held answer.
 */
#include "support/http/push_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.h"

namespace veko::test {
namespace {

// Deleter behind Own: overload resolution picks the free function that fits the pointer. An
// OpenSSL type without an overload here does not compile in Own.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Collects bits in acc and emits a character for every 6. The byte "f" (0x66) gives 25, "Z", and
// leaves the bits 10.
std::string b64url(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += k[(acc >> (bits -= 6)) & 63];
  }
  // The leftover 2 or 4 bits are padded with zeros on the right: 10 becomes 100000, or 32, so "f"
  // ends as "Zg". No "=" is added.
  if (bits) out += k[(acc << (6 - bits)) & 63];
  return out;
}

// The reverse of b64url(). A character outside the alphabet, "=" included, fails the whole text,
// and out may then hold a partial result. Empty input succeeds with empty output.
bool unb64url(const std::string& in, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
          : c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) return false;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // Eight bits are taken as soon as they are there; bits left at the end are dropped. "Zg" gives
    // 25 << 6 | 32 = 1632, and 1632 >> 4 = 0x66.
    if (bits >= 8) out += static_cast<char>((acc >> (bits -= 8)) & 0xff);
  }
  return true;
}

// The uncompressed P-256 point: one form byte and two 32-byte coordinates, 65 bytes in all. This
// is the form that p256dh and the key derivation in open_body() use.
std::string point_of(EVP_PKEY* key) {
  std::string out(65, '\0');
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()), 65,
                                  &len);
  out.resize(len);
  return out;
}

// Builds a public key from the bytes of a point. The result is null when OpenSSL refuses them, for
// example for a point off the curve, so callers test it before use.
Own<EVP_PKEY> key_of_point(const std::string& point) {
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder may hold only a pointer to these bytes until OSSL_PARAM_BLD_to_param() runs, so
  // point must live that long.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Own<EVP_PKEY>(raw);
}

// HKDF-SHA256, extract and expand in one call, giving n bytes, or an empty string if the
// derivation fails.
std::string hkdf(const std::string& salt, const std::string& ikm, const std::string& info, std::size_t n) {
  Own<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Own<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  // The parameters point into the caller's strings rather than copying them. The const_casts are
  // there because OSSL_PARAM has no const form; the derivation only reads them.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                    OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), n, p) != 1) return {};
  return out;
}

// RFC 8292: ES256 over the first two parts with the k= key; aud, exp, sub.
void check_vapid(const std::string& authorization, PushDelivery& d) {
  // Expects "vapid t=<token>, k=<key>" in just this order and spacing. The first check that fails
  // sets vapid_problem and ends the function, so fields filled later keep their defaults.
  const std::string t = "vapid t=", k = ", k=";
  const auto at_k = authorization.find(k);
  if (!authorization.starts_with(t) || at_k == std::string::npos) return void(d.vapid_problem = "no vapid scheme");
  const std::string token = authorization.substr(t.size(), at_k - t.size());
  d.public_key = authorization.substr(at_k + k.size());
  const auto dot1 = token.find('.'), dot2 = token.rfind('.');
  std::string header, claims, sig, point;
  // Equal positions mean no dot or a single one. With more than two dots the middle part contains
  // a dot, which unb64url() refuses, so exactly three parts get through.
  if (dot1 == dot2 || !unb64url(token.substr(0, dot1), header) ||
      !unb64url(token.substr(dot1 + 1, dot2 - dot1 - 1), claims) || !unb64url(token.substr(dot2 + 1), sig) ||
      !unb64url(d.public_key, point))
    return void(d.vapid_problem = "token not base64url");
  // With exceptions off, bad JSON yields a discarded value, which is_object() then turns down.
  const auto h = nlohmann::json::parse(header, nullptr, false);
  const auto c = nlohmann::json::parse(claims, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "ES256" || h.value("typ", "") != "JWT")
    return void(d.vapid_problem = "header " + header);
  if (!c.is_object() || !c.contains("exp") || !c["exp"].is_number_integer())
    return void(d.vapid_problem = "claims " + claims);
  // Audience, subject and expiry are only recorded; whether they are right for the message is left
  // to the test.
  d.audience = c.value("aud", "");
  d.subject = c.value("sub", "");
  d.exp = c["exp"].get<std::int64_t>();
  // A JWT carries an ES256 signature as r and s, 32 bytes each. The length check must come before
  // the two fixed-size reads below.
  if (sig.size() != 64) return void(d.vapid_problem = "signature length");
  Own<EVP_PKEY> key = key_of_point(point);
  Own<ECDSA_SIG> es(ECDSA_SIG_new());
  // set0 hands both numbers over to es, which frees them.
  ECDSA_SIG_set0(es.get(), BN_bin2bn(u8(sig), 32, nullptr), BN_bin2bn(u8(sig) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify() wants an ECDSA signature in DER, so the raw pair is encoded again. A null
  // der makes OpenSSL allocate the buffer, which is freed below whether or not the check passes.
  const int der_len = i2d_ECDSA_SIG(es.get(), &der);
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // The signature covers the encoded text "header.claims" as sent, not the decoded JSON.
  const std::string input = token.substr(0, dot2);
  const bool ok = key && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), u8(input), input.size()) == 1;
  OPENSSL_free(der);
  if (!ok) d.vapid_problem = "signature does not verify";
}

}  // namespace

// Lives on the heap behind state_, so the reference held by the thread stays valid until the
// destructor has joined it.
struct PushServiceStandIn::State {
  TempDir dir;
  std::string ca_path;
  Own<SSL_CTX> ctx;
  Own<EVP_PKEY> browser_key;
  std::string browser_point, auth_secret, p256dh_text, auth_text;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<int> statuses;
  bool held = false;
  std::vector<PushDelivery> deliveries;
  std::thread thread;

  void make_certificates();
  void serve();
  void serve_one(int fd);
  void open_body(const std::string& body, PushDelivery& d) const;
};

// Makes a CA and a server certificate signed by it, writes the CA certificate to a PEM file for
// the client to trust and loads the server's into the TLS context. The CA key is dropped on
// return.
void PushServiceStandIn::State::make_certificates() {
  Own<EVP_PKEY> ca_key(EVP_EC_gen("P-256")), leaf_key(EVP_EC_gen("P-256"));
  auto make = [](EVP_PKEY* key, const char* cn, long serial) {
    Own<X509> cert(X509_new());
    // Version numbers count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour before the system time until a day after it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
  };
  // The issuer and subject context lets values such as "hash" be worked out from the certificate,
  // so its public key must already be set. X509_add_ext() stores a copy, hence the free.
  auto extend = [](X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  Own<X509> ca = make(ca_key.get(), "push stand-in test CA", 1);
  // Issuer equal to subject makes the CA self-signed. Signing comes after the extensions because
  // the signature covers them.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  extend(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  extend(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  extend(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());
  Own<X509> leaf = make(leaf_key.get(), kHost, 2);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  // Clients match the host name against this entry, so it has to stay the same as kHost.
  extend(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:push.example.test");
  extend(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(leaf.get(), ca_key.get(), EVP_sha256());
  ca_path = dir.file("push-ca.pem");
  Own<BIO> out(BIO_new_file(ca_path.c_str(), "w"));
  if (!out || PEM_write_bio_X509(out.get(), ca.get()) != 1) throw std::runtime_error("push stand-in CA file");
  ctx.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references, so the local owners may release the certificate and key
  // on return.
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), leaf_key.get()) != 1)
    throw std::runtime_error("push stand-in certificate");
}

// RFC 8291 section 3 and RFC 8188 section 2, from the receiving side.
void PushServiceStandIn::State::open_body(const std::string& body, PushDelivery& d) const {
  using namespace std::string_literals;
  // Salt 16, record size 4, key length 1, sender key 65, then at least a delimiter and a 16-byte
  // tag: 103 bytes. The content "hello" makes a body of 108.
  if (body.size() < 16 + 4 + 1 + 65 + 17) return void(d.decrypt_problem = "body too short");
  const std::string salt = body.substr(0, 16);
  const std::uint32_t rs = static_cast<std::uint32_t>(static_cast<unsigned char>(body[16])) << 24 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(body[17])) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(body[18])) << 8 |
                           static_cast<unsigned char>(body[19]);
  // The record size is big-endian, so 4096 arrives as 00 00 10 00. The key length must be 65, as
  // the offsets below are fixed: the key starts at 21 and the sealed data at 21 + 65 = 86.
  if (rs != 4096 || static_cast<unsigned char>(body[20]) != 65) return void(d.decrypt_problem = "record header");
  const std::string sender = body.substr(21, 65);
  const std::string sealed = body.substr(86);
  Own<EVP_PKEY> peer = key_of_point(sender);
  // The browser's private key with the sender's public key gives the same 32-byte secret that the
  // sender got from the opposite halves.
  Own<EVP_PKEY_CTX> dctx(EVP_PKEY_CTX_new(browser_key.get(), nullptr));
  std::size_t len = 32;
  std::string shared(32, '\0');
  if (!peer || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1)
    return void(d.decrypt_problem = "ecdh");
  // The s suffix keeps the zero byte at the end of each label, which a plain C string would lose.
  // The receiver's point goes before the sender's; swapping them gives another key and the tag
  // fails.
  const std::string ikm = hkdf(auth_secret, shared, "WebPush: info\0"s + browser_point + sender, 32);
  const std::string cek = hkdf(salt, ikm, "Content-Encoding: aes128gcm\0"s, 16);
  // Used as it is: the record number is XORed into the nonce, and the single record has number 0.
  const std::string nonce = hkdf(salt, ikm, "Content-Encoding: nonce\0"s, 12);
  const std::string cipher = sealed.substr(0, sealed.size() - 16), tag = sealed.substr(sealed.size() - 16);
  Own<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  int n = 0, tail = 0;
  // The tag has to be set before the final call, which is where it is checked. Nothing reaches
  // d.plaintext until that has passed.
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, u8(cek), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, u8(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) != 1)
    return void(d.decrypt_problem = "tag does not verify");
  // One last record: the delimiter 0x02 after the content, then only zero padding.
  const auto last = plain.find_last_not_of('\0');
  // For "hi", 0x02 and two zero bytes, last is 2 and the plaintext is "hi". Padding alone, with no
  // delimiter, gives npos.
  if (last == std::string::npos || plain[last] != '\x02') return void(d.decrypt_problem = "no last-record delimiter");
  d.plaintext = plain.substr(0, last);
}

PushServiceStandIn::PushServiceStandIn() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.make_certificates();
  s.browser_key.reset(EVP_EC_gen("P-256"));
  s.browser_point = point_of(s.browser_key.get());
  s.auth_secret.assign(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.auth_secret.data()), 16);
  s.p256dh_text = b64url(s.browser_point);
  s.auth_text = b64url(s.auth_secret);
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  // The port was left at 0, so the system picks a free one and getsockname() reads it back.
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 16) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    throw std::runtime_error("push stand-in listen");
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] { s.serve(); });
}

PushServiceStandIn::~PushServiceStandIn() {
  // Releasing a held answer first lets the thread leave its wait; otherwise join() would block.
  // The socket is closed only after the join because serve() still polls it.
  hold(false);
  state_->stop = true;
  state_->thread.join();
  ::close(state_->listen_fd);
}

std::uint16_t PushServiceStandIn::port() const { return state_->port; }
const std::string& PushServiceStandIn::ca_file() const { return state_->ca_path; }
std::string PushServiceStandIn::endpoint(const std::string& path) const {
  return std::string("https://") + kHost + "/" + path;
}
const std::string& PushServiceStandIn::p256dh() const { return state_->p256dh_text; }
const std::string& PushServiceStandIn::auth() const { return state_->auth_text; }

void PushServiceStandIn::script(std::vector<int> statuses) {
  std::lock_guard lock(state_->mu);
  // Replaces whatever is left of an earlier script.
  state_->statuses.assign(statuses.begin(), statuses.end());
}

void PushServiceStandIn::hold(bool on) {
  std::lock_guard lock(state_->mu);
  state_->held = on;
  state_->cv.notify_all();
}

std::vector<PushDelivery> PushServiceStandIn::deliveries() const {
  std::lock_guard lock(state_->mu);
  return state_->deliveries;
}

bool PushServiceStandIn::wait_for(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  // Counts all deliveries since construction, not since the last call; false means the time ran
  // out.
  return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->deliveries.size() >= n; });
}

void PushServiceStandIn::State::serve() {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void PushServiceStandIn::State::serve_one(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Own<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  // A failed handshake or an incomplete message returns before anything is recorded.
  if (SSL_accept(ssl.get()) != 1) return;
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos, need = 0;
  while (true) {
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      const auto cl = in.find("Content-Length: ");
      // The body length is worked out once, when the blank line is found; a match beyond the head
      // belongs to the body and is ignored. With a 200-byte head and a length of 108, reading
      // stops at 308 bytes.
      need = cl == std::string::npos || cl > head_end ? 0 : std::stoul(in.substr(cl + 16));
    }
    if (head_end != std::string::npos && in.size() >= head_end + need) break;
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  PushDelivery d;
  const std::string head = in.substr(0, head_end);
  const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  d.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes the name in lower case and finds it only at the start of a line. The value is cut from
  // the original head, since lower-casing would spoil the Base64url token.
  auto header = [&](const std::string& name) {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower_head.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    // Skips the line break, the name and the colon: 2 + 3 + 1 = 6 characters for "ttl".
    std::size_t from = at + 3 + name.size();
    while (head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
  };
  d.ttl = header("ttl");
  d.content_encoding = header("content-encoding");
  d.content_type = header("content-type");
  d.urgency = header("urgency");
  check_vapid(header("authorization"), d);
  const std::string body = in.substr(head_end, need);
  d.body_size = body.size();
  open_body(body, d);
  int status = 201;
  {
    std::unique_lock lock(mu);
    // Recorded before the wait, so wait_for() sees a message whose answer is still held.
    deliveries.push_back(d);
    cv.notify_all();
    cv.wait(lock, [&] { return !held || stop; });
    // The status is chosen after the release, so a script() call made during the hold applies to
    // this message.
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.pop_front();
    }
  }
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
  SSL_shutdown(ssl.get());
}

}  // namespace veko::test
