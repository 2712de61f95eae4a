/*
 * Imitates an ONVIF camera that has a password and a clock of its own. answer() treats a GET as a
 * snapshot download; for other requests it takes the action from the first element in the SOAP
 * body, records it, and replies. The time query is answered without credentials, and the remaining
 * actions must pass signed_ok() first. Both use the same clock, host_now_ plus ahead_, so a client
 * can learn the time from the one and sign for the other. The recorded lists are read through
 * getters that take the same lock.
 */
#include "support/http/onvif_camera.h"

#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace veko::test {
namespace {

// Returns the text between the first opening marker and the next closing one. A missing marker
// gives the same empty string as an empty element, and the match is literal, so namespace prefixes
// must be exactly those given.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const auto a = s.find(open);
  if (a == std::string::npos) return "";
  const auto b = s.find(close, a + open.size());
  return b == std::string::npos ? "" : s.substr(a + open.size(), b - a - open.size());
}

std::string b64(const unsigned char* p, int n) {
  // Four characters for each started group of three bytes, plus one for the terminator
  // EVP_EncodeBlock() writes. For 20 bytes that is 29, cut to 28 below.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string unb64(const std::string& s) {
  std::string out(s.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return "";
  std::size_t pad = 0;
  // EVP_DecodeBlock() counts padding as decoded zero bytes, so each trailing "=" takes one off. A
  // 16-byte nonce arrives as 24 characters, decodes to 18 and ends at 16.
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

long long parse_utc(const std::string& t) {
  std::tm tm{};
  // All six numbers must be read, otherwise the result is -1.
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return -1;
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm()
  // then reads the fields as UTC, whatever the local time zone.
  tm.tm_year -= 1900, tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm));
}

std::string soap(const std::string& body) {
  return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\">"
         "<env:Body>" + body + "</env:Body></env:Envelope>";
}

}  // namespace

OnvifCamera::OnvifCamera(std::string username, std::string password)
    : user_(std::move(username)), pass_(std::move(password)),
      peer_([this](const PeerRequest& r) { return answer(r); }) {}

std::string OnvifCamera::device_url() const { return peer_.base_url() + "/onvif/device_service"; }

// These getters return copies made under the lock, since a request may append to the lists at the
// same time.
std::vector<std::string> OnvifCamera::actions() const { std::lock_guard l(mu_); return actions_; }
std::vector<std::string> OnvifCamera::created_times() const { std::lock_guard l(mu_); return created_; }
std::vector<std::string> OnvifCamera::profile_tokens() const { std::lock_guard l(mu_); return tokens_; }
std::size_t OnvifCamera::snapshot_requests() const { std::lock_guard l(mu_); return snapshots_; }

// Takes no lock itself and relies on answer() holding mu_ while it appends to created_.
bool OnvifCamera::signed_ok(const std::string& body) {
  const std::string user = between(body, "<wsse:Username>", "</wsse:Username>");
  const std::string digest = between(body, "#PasswordDigest\">", "</wsse:Password>");
  const std::string nonce = unb64(between(body, "#Base64Binary\">", "</wsse:Nonce>"));
  const std::string created = between(body, "<wsu:Created>", "</wsu:Created>");
  // Recorded before the checks, so the times of refused requests are listed too.
  created_.push_back(created);
  // The digest is SHA-1 over the decoded nonce bytes, the creation time as sent and the password,
  // in that order; hashing the Base64 text of the nonce would give another result.
  const std::string material = nonce + created + pass_;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), d);
  const long long t = parse_utc(created);
  // With host_now_ at 1000 and ahead_ at 3600, creation times from 4595 to 4605 pass, both ends
  // included.
  const long long camera_now = host_now_ + ahead_;
  return user == user_ && digest == b64(d, SHA_DIGEST_LENGTH) && nonce.size() == 16 && t >= camera_now - 5 &&
         t <= camera_now + 5;
}

PeerReply OnvifCamera::answer(const PeerRequest& r) {
  std::lock_guard l(mu_);
  // Any path will do for a GET, which needs no credentials and is not added to the actions.
  if (r.method == "GET") {
    ++snapshots_;
    std::string jpeg(300, 'j');
    // The first bytes are the JPEG start marker and the beginning of the next one; the rest is
    // filler and does not decode as a picture.
    jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF';
    return PeerReply::http(200, jpeg, "image/jpeg");
  }
  const auto body_start = r.body.find("<s:Body>");
  // Eight is the length of "<s:Body>", so the client has to use the prefix s for its envelope.
  std::string action = body_start == std::string::npos ? "" : r.body.substr(body_start + 8);
  // Drops the "<" and stops at the first space, slash or ">": "<tds:GetCapabilities xmlns=..."
  // gives "tds:GetCapabilities".
  action = action.substr(1, action.find_first_of(" />") - 1);
  actions_.push_back(action);
  // Handled before the signature check, because a client whose clock differs needs this answer to
  // produce a creation time that passes.
  if (action == "tds:GetSystemDateAndTime") {
    std::time_t now = static_cast<std::time_t>(host_now_ + ahead_);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char xml[512];
    std::snprintf(xml, sizeof xml,
                  "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Time><tt:Hour>%d"
                  "</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d"
                  "</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
                  "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return PeerReply::http(200, soap(xml), "application/soap+xml");
  }
  // A refused action has already been recorded above, so actions() includes it.
  if (!signed_ok(r.body))
    return PeerReply::http(400, soap("<env:Fault><env:Code><env:Subcode><env:Value>ter:NotAuthorized"
                                     "</env:Value></env:Subcode></env:Code></env:Fault>"),
                           "application/soap+xml");
  const std::string self = "http://127.0.0.1:" + std::to_string(peer_.port());
  // Two media addresses are listed, and the first names a different host. A client that follows it
  // as written does not reach this peer; the second leads back here.
  if (action == "tds:GetCapabilities")
    return PeerReply::http(200, soap("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>http://"
                                     "10.9.9.9/onvif/media</tt:XAddr></tt:Media><tt:Media><tt:XAddr>" +
                                     self + "/onvif/media</tt:XAddr></tt:Media></tds:Capabilities>"
                                     "</tds:GetCapabilitiesResponse>"),
                           "application/soap+xml");
  if (action == "trt:GetProfiles") {
    std::string xml = "<trt:GetProfilesResponse>";
    for (const auto& p : profiles_)
      xml += "<trt:Profiles fixed=\"true\" token=\"" + p.token + "\"><tt:Name>p</tt:Name><tt:VideoSourceConfiguration>"
             "<tt:SourceToken>" + p.source + "</tt:SourceToken></tt:VideoSourceConfiguration>"
             "<tt:VideoEncoderConfiguration><tt:Encoding>" + p.encoding + "</tt:Encoding><tt:Resolution><tt:Width>" +
             std::to_string(p.width) + "</tt:Width></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>";
    return PeerReply::http(200, soap(xml + "</trt:GetProfilesResponse>"), "application/soap+xml");
  }
  // Reached by signed requests that no earlier branch answered, so an unknown action adds an entry
  // as well, empty if it names no profile.
  tokens_.push_back(between(r.body, "<trt:ProfileToken>", "</trt:ProfileToken>"));
  if (action == "trt:GetSnapshotUri") {
    if (no_snapshot_) return PeerReply::http(500, soap("<env:Fault/>"), "application/soap+xml");
    const std::string host = snapshot_host_.empty() ? self : "http://" + snapshot_host_;
    // The ampersand is escaped for XML, so a client has to unescape the URI before requesting it.
    return PeerReply::http(200, soap("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>" + host +
                                     "/snap.jpg?pwd=cam&amp;ch=1</tt:Uri></trt:MediaUri></trt:GetSnapshotUriResponse>"),
                           "application/soap+xml");
  }
  if (action == "trt:GetStreamUri")
    return PeerReply::http(200, soap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://127.0.0.1:1/live"
                                     "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>"),
                           "application/soap+xml");
  return PeerReply::http(400, soap("<env:Fault/>"), "application/soap+xml");
}

}  // namespace veko::test
