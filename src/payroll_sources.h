// The seven official insurance and tax tables: their fixed definitions, the
// fetch from the national open-data catalogue into reviewed versions
// (payroll_source_versions: pending -> active -> superseded, or revoked), the
// version list, and the choice of the approved version in force for a payroll
// month with its digest re-checked. Nothing here trusts a stored payload without
// that check.
// Thread-safety: plain functions over the caller's connection; the downloads of
// a synchronisation happen before its transaction opens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

enum class ParserKind { labor_grade_api, labor_share_api, json_table, csv_table };

struct OfficialSourceDef {
  ParserKind kind;
  std::size_t min_rows;
  std::span<const std::string_view> required;
  std::string_view key;
  std::string_view snapshot_key;
  std::string_view title;
  std::string_view short_title;
  std::string_view dataset;
  std::string_view resource_name;
  std::string_view format;
};

// In display order.
std::span<const OfficialSourceDef> source_defs();
const OfficialSourceDef* find_source_def(std::string_view key);

struct CatalogueResource {
  std::string description;
  std::int32_t year = 0;  // Republic of China era; 0 when the description names none
  std::int32_t month = 0;
  std::string url;
};

// The usable downloads of one catalogue answer's /result/distribution array.
std::vector<CatalogueResource> read_catalogue_resources(const nlohmann::json& entries,
                                                        const OfficialSourceDef& def);
Result<std::vector<nlohmann::json>> parse_official_json(const OfficialSourceDef& def, std::string_view text);

// The catalogue's address: the build's, or VEKO_ROVEVA_CATALOGUE_URL when it
// names a port on http://127.0.0.1 (local tests).
std::string catalogue_base_url();

// Fetch, validate and store one table as a pending version (or refresh an
// identical one). Requires: no open transaction on `conn`.
Result<std::string> sync_official_source(db::Connection& conn, std::string_view key, std::int64_t actor);
Result<std::string> activate_official_source(db::Connection& conn, std::string_view id,
                                             std::string_view applicable_from, std::int64_t actor);
Result<std::string> revoke_official_source(db::Connection& conn, std::string_view id, std::string_view reason,
                                           std::int64_t actor);
// The answer of the version list: {ok, meta, sources}.
Result<std::string> official_sources_json(db::Connection& conn);

struct ApprovedSource {
  std::int64_t id = 0;
  std::string payload;
  std::string sha256;
};

bool verify_payload_sha256(std::string_view payload, std::string_view stored);
// The reviewed version in force for the whole payroll month "YYYY-MM".
Result<ApprovedSource> approved_source_for_month(db::Connection& conn, std::string_view key,
                                                 std::string_view month);

}  // namespace veko::payroll
