/*
 * Checks and trims e-mail addresses. has_email_shape is the single rule, which normalize_email
 * turns into an error and account_contact_email uses to choose between two texts.
 */
#include "auth/email.h"

#include <algorithm>

#include "auth/text.h"

namespace veko::auth {

bool has_email_shape(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  if (t.empty() || t.size() >= 255) return false;
  // Bytes of non-ASCII characters fail whether char is signed or not.
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) return false;
  auto at = t.find('@');
  if (at == std::string_view::npos || at == 0 || t.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = t.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  // The dot found above proves the domain is not empty, which front() and back() need.
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  return true;
}

Result<std::string> normalize_email(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return std::string();
  if (!has_email_shape(t)) return fail("Email 格式不正確");
  return std::string(t);
}

std::optional<std::string> account_contact_email(std::string_view username,
                                                 std::string_view email) {
  // The shape check trims only its own view, so the result is trimmed again.
  if (has_email_shape(email)) return std::string(trim_unicode(email));
  if (has_email_shape(username)) return std::string(trim_unicode(username));
  return std::nullopt;
}

}  // namespace veko::auth
