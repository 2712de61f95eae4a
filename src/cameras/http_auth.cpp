/*
 * Picks one challenge from a camera's WWW-Authenticate values and builds the matching
 * Authorization value. Header values are first split into single challenges, because one value may
 * carry several; the chosen Digest text then goes to digest_authorization, which draws a client
 * nonce and leaves parsing and hashing to digest_authorization_with_cnonce. Parameter parsing
 * serves both steps: choosing needs the realm, answering needs the nonce, algorithm and qop as
 * well. Nothing is kept between calls, so the caller supplies the nonce counter.
 */
#include "cameras/http_auth.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/text_units.h"

namespace veko::cameras {
namespace {

// Changes ASCII letters only and keeps the length, so positions found in the lowered copy also fit
// the original text.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trim_commas(std::string_view piece) {
  auto t = trim_space(piece);
  while (!t.empty() && t.back() == ',') t.remove_suffix(1);
  return std::string(trim_space(t));
}

// Positions where "basic " or "digest " starts a new challenge.
std::vector<std::size_t> challenge_starts(const std::string& lowered) {
  std::vector<std::size_t> starts;
  for (std::string_view word : {"basic ", "digest "}) {
    for (auto pos = lowered.find(word); pos != std::string::npos; pos = lowered.find(word, pos + 1)) {
      const auto before = trim_space(std::string_view(lowered).substr(0, pos));
      // Only a word at the start or after a comma counts, so realm="basic cam" does not begin a
      // challenge.
      if (before.empty() || before.back() == ',') starts.push_back(pos);
    }
  }
  // The two words are searched one after the other, so positions come out of order when Digest
  // precedes Basic.
  std::sort(starts.begin(), starts.end());
  return starts;
}

std::vector<std::string> split_challenges(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    const auto starts = challenge_starts(lower(v));
    if (starts.empty()) {
      if (auto t = std::string(trim_space(v)); !t.empty()) out.push_back(t);
      continue;
    }
    // For Basic realm="a", Digest realm="b" the starts are 0 and 17; the first piece runs up to 17
    // and trim_commas removes the separator.
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const auto end = i + 1 < starts.size() ? starts[i + 1] : v.size();
      if (auto piece = trim_commas(std::string_view(v).substr(starts[i], end - starts[i])); !piece.empty())
        out.push_back(piece);
    }
  }
  return out;
}

// Drops the scheme word, which would otherwise become part of the first key.
std::map<std::string, std::string> params_after_blank(std::string_view challenge) {
  const auto blank = challenge.find(' ');
  return blank == std::string_view::npos ? std::map<std::string, std::string>{}
                                         : parse_auth_params(challenge.substr(blank + 1));
}

std::string hex_digest(const EVP_MD* md, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Escapes backslash and quote so that neither can end the quoted value early.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Compares whole list items: "auth-int, auth" matches, "auth-int" alone does not.
bool qop_has_auth(std::string_view qop) {
  for (;;) {
    const auto comma = qop.find(',');
    if (lower(trim_space(qop.substr(0, comma))) == "auth") return true;
    if (comma == std::string_view::npos) return false;
    qop.remove_prefix(comma + 1);
  }
}

}  // namespace

std::map<std::string, std::string> parse_auth_params(std::string_view s) {
  if (s.starts_with("Digest ") || s.starts_with("digest ")) s.remove_prefix(7);
  std::map<std::string, std::string> params;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    const auto key_end = s.find_first_of("=,", i);
    const std::string key = lower(trim_space(s.substr(i, key_end == std::string_view::npos ? s.npos : key_end - i)));
    if (key_end == std::string_view::npos) break;
    if (s[key_end] == ',') {
      i = key_end + 1;
      continue;
    }
    i = key_end + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      // A backslash makes the next character literal, and commas inside quotes stay in the value.
      // Without a closing quote the value runs to the end, and the outer loop stops.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      ++i;  // the closing quote
    } else {
      const auto comma = s.find(',', i);
      value = std::string(trim_space(s.substr(i, comma == std::string_view::npos ? s.npos : comma - i)));
      i = comma == std::string_view::npos ? s.size() : comma;
    }
    if (!key.empty()) params[key] = value;
  }
  return params;
}

AuthChoice choose_auth_challenge(const std::vector<std::string>& values) {
  const auto challenges = split_challenges(values);
  bool basic = false, tp_link = false;
  // Points into challenges, which must not change while it is in use; the first Digest challenge
  // wins.
  const std::string* digest = nullptr;
  for (const auto& c : challenges) {
    const auto l = lower(c);
    if (l.starts_with("basic")) basic = true;
    if (!digest && l.starts_with("digest ")) digest = &c;
    auto p = params_after_blank(c);
    if (auto r = p.find("realm"); r != p.end() && r->second == "TP-Link IP-Camera") tp_link = true;
  }
  // These cameras offer Digest but only accept Basic.
  if (tp_link && basic) return {AuthChoice::Kind::basic, {}};
  if (digest) return {AuthChoice::Kind::digest, *digest};
  if (basic) return {AuthChoice::Kind::basic, {}};
  return {};
}

std::string basic_authorization(std::string_view username, std::string_view password) {
  return "Basic " + base64_encode(fmt::format("{}:{}", username, password));
}

std::optional<std::string> digest_authorization_with_cnonce(std::string_view challenge, std::string_view method,
                                                            std::string_view uri, std::string_view username,
                                                            std::string_view password, std::uint32_t counter,
                                                            std::string_view cnonce) {
  auto p = parse_auth_params(challenge);
  if (!p.contains("realm") || !p.contains("nonce")) return std::nullopt;
  const auto& realm = p["realm"];
  const auto& nonce = p["nonce"];
  // Digest without an algorithm means MD5. The camera's own spelling is echoed in the reply, while
  // the upper-cased copy selects the hash and the session variant.
  const std::string algorithm = p.contains("algorithm") ? p["algorithm"] : "MD5";
  const auto up = upper(algorithm);
  const EVP_MD* md = up.starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
  const auto H = [&](std::string_view x) { return hex_digest(md, x); };
  // Fixed at eight hex digits, 1 giving 00000001; the hash and the header must carry the same
  // text.
  const std::string nc = fmt::format("{:08x}", counter);

  std::string ha1 = H(fmt::format("{}:{}:{}", username, realm, password));
  // The -sess variants bind the first hash to both nonces.
  if (up.ends_with("-SESS")) ha1 = H(fmt::format("{}:{}:{}", ha1, nonce, cnonce));
  const std::string ha2 = H(fmt::format("{}:{}", method, uri));
  const bool qop = p.contains("qop") && qop_has_auth(p["qop"]);
  // Without a qop of auth the older formula applies, and the header leaves out nc and cnonce to
  // match.
  const std::string response = qop ? H(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2))
                                   : H(fmt::format("{}:{}:{}", ha1, nonce, ha2));

  std::string header = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}, algorithm={}",
                                   quoted(username), quoted(realm), quoted(nonce), quoted(uri), quoted(response),
                                   algorithm);
  if (p.contains("opaque")) header += fmt::format(", opaque={}", quoted(p["opaque"]));
  if (qop) header += fmt::format(", qop=auth, nc={}, cnonce={}", nc, quoted(cnonce));
  return header;
}

std::optional<std::string> digest_authorization(std::string_view challenge, std::string_view method,
                                                std::string_view uri, std::string_view username,
                                                std::string_view password, std::uint32_t counter) {
  std::array<unsigned char, 8> bytes{};
  // Failing here gives nothing rather than a predictable nonce; eight bytes become 16 hex digits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string cnonce;
  for (auto b : bytes) cnonce += fmt::format("{:02x}", b);
  return digest_authorization_with_cnonce(challenge, method, uri, username, password, counter, cnonce);
}

}  // namespace veko::cameras
