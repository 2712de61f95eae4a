// The cloud service's base address: VEKO_ROVEVA_CLOUD_URL only when it names a
// port on 127.0.0.1 (a test service on this host), else the built-in address (a
// build setting). Pure apart from reading the environment; thread-safe.
#pragma once

#include <string>

namespace veko::branch {

// No trailing "/".
std::string cloud_base_url();

// The built-in address of this build.
std::string builtin_cloud_url();

}  // namespace veko::branch
