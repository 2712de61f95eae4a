// The installation's card-number convention (setting card_display_format):
// "aba10" for ABA decimal numbers, anything else "wg34" (site:card).
#pragma once

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::server {

// True for "aba10"; a missing row or a read error gives false.
bool read_card_display_format(db::Connection& conn);
Result<void> save_card_display_format(db::Connection& conn, bool aba10);

}  // namespace veko::server
