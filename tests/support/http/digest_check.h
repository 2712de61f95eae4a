// The camera side of HTTP Digest: parses an Authorization header and checks its
// response against a password, as a camera would (RFC 7616 with MD5, SHA-256
// and -sess). Shared by the camera stand-ins; includes nothing of the server.
#pragma once

#include <map>
#include <string>

namespace veko::test {

// Field names lower-cased, quoted values unescaped; empty for a non-Digest header.
std::map<std::string, std::string> digest_fields(const std::string& authorization);

// True when the header answers `nonce` for this user, password, method and realm.
bool digest_valid(const std::string& authorization, const std::string& method, const std::string& realm,
                  const std::string& nonce, const std::string& user, const std::string& password);

}  // namespace veko::test
