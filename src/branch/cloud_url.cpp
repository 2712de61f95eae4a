/*
 * Chooses the cloud service's base address, letting the environment replace the built-in one only
 * in a narrow loopback form.
 */
#include "branch/cloud_url.h"

#include <cstdlib>
#include <string_view>

#include "core/text_units.h"

#ifndef VEKO_CLOUD_BUILTIN_URL
// Defining this macro in the build replaces the default.
#define VEKO_CLOUD_BUILTIN_URL "https://cloud.veko-roveva.com"
#endif

namespace veko::branch {

std::string builtin_cloud_url() { return VEKO_CLOUD_BUILTIN_URL; }

std::string cloud_base_url() {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (const char* env = std::getenv("VEKO_ROVEVA_CLOUD_URL")) {
    const std::string_view v = trim_space(env);
    if (v.starts_with(kLoopback)) {
      std::string_view rest = v.substr(kLoopback.size());
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      // Only digits may remain: "8080/" is trimmed and accepted, "8080/x" falls through to the
      // built-in address.
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
        return std::string(kLoopback) + std::string(rest);
    }
  }
  return builtin_cloud_url();
}

}  // namespace veko::branch
