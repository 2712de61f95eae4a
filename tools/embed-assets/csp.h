// The Content-Security-Policy lines of the server's answers: the default policy and
// the policy of one HTML page that allows exactly that page's inline scripts.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace veko::embed {

// "Content-Security-Policy: default-src 'self'; script-src 'self'{extra}; ...\r\n"
std::string default_csp_header(std::string_view extra_script_sources);

// The default policy with one 'sha256-...' source per inline script of `html`.
std::string inline_script_hashes(std::string_view html);

}  // namespace veko::embed
