#include "web/http/asset_hook.h"

namespace veko::web {

std::optional<AssetAnswer> serve_embedded_asset(const AssetRequest&) { return std::nullopt; }

}  // namespace veko::web
