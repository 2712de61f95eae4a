// The first-run wizard's progress (one record in app_settings under
// "setup_wizard_state_v1") and the site basics it edits: the site name and the
// attendance day cutoff.
// Thread-safety: plain functions on the caller's connection.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/auth_services.h"
#include "db/sqlite.h"

namespace veko::web {

inline constexpr int kWizardLastStep = 3;

// Exactly {completed, step, data}: no other member, none twice (in `data`
// neither), `completed` a boolean and `step` an unsigned 8-bit integer. `data`
// comes back as compact JSON with its members sorted by key.
Result<db::WizardState> parse_wizard_state(std::string_view text);

// The default state when nothing is stored; an unreadable text is an error.
Result<db::WizardState> load_wizard_state(db::Connection& conn);

// Checks the record, then replaces the stored one whole.
Result<void> save_wizard_state(db::Connection& conn, const db::WizardState& state);

// {"attendance_day_cutoff":…,"company_name":…,"ok":true}
Result<std::string> wizard_defaults(db::Connection& conn);

// The trimmed site name and the new cutoff; the other attendance basics are
// written back as they were. Runs inside the caller's transaction.
Result<std::string> save_company_basics(db::Connection& conn, std::string_view name, std::string_view cutoff);

// No search of this host is made: the screen offers the manual imports.
std::string detect_legacy_install();

}  // namespace veko::web
