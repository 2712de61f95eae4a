/*
 * Serves three key texts fixed at compile time through macros; the definitions here apply only
 * where the build supplies none, and the views point at string literals.
 */
#include "core/trusted_keys.h"

#ifndef VEKO_CENTRAL_PUBLIC_KEY
#define VEKO_CENTRAL_PUBLIC_KEY ""
#endif
#ifndef VEKO_UPDATE_PUBLIC_KEY
#define VEKO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VEKO_CONNECTOR_PUBLIC_KEY
#define VEKO_CONNECTOR_PUBLIC_KEY ""
#endif

namespace veko {

std::string_view central_key_hex() { return VEKO_CENTRAL_PUBLIC_KEY; }
std::string_view update_key_hex() { return VEKO_UPDATE_PUBLIC_KEY; }
std::string_view connector_key_hex() { return VEKO_CONNECTOR_PUBLIC_KEY; }

}  // namespace veko
