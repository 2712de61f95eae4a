// A request through the remote-access tunnel's router, served on a loopback socket
// the test accepts itself.
#pragma once

#include <string>

#include "support/http/client.h"
#include "web/middleware/router.h"

namespace veko::test {

RawResponse through_tunnel(const std::string& database_path, const web::TunnelHosts& hosts,
                           const std::string& request);

}  // namespace veko::test
