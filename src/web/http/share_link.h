// Which address of this system can be passed on right now: the remote address
// through the tunnel when it is up, else the LAN HTTPS address when that
// listener runs as configured, else none with a reason the user can act on.
// Thread-safe; reads the LAN listener status and the caller's connection.
#pragma once

#include <string>

#include "db/sqlite.h"
#include "share/share_link.h"

namespace veko::web {

using share::choose_share_link;
using share::ShareInputs;
using share::ShareLinkState;

ShareLinkState share_link_state(db::Connection& conn);
// {"url","kind","reason"} and, when asked and there is an address, "qr".
std::string share_status_json(db::Connection& conn, bool with_qr);

}  // namespace veko::web
