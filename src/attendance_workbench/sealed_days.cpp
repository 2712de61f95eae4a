/*
 * Answers a person-day from the snapshot stored when its month was closed. sealed_day_record looks
 * for the month in the context, then in the scoped cache, and only then has load_sealed_month
 * read, verify and index the snapshot by person and date. The context also remembers months that
 * are not closed, so later days of the same month skip the query.
 */
#include "attendance_workbench/sealed_days.h"

#include "core/json_strict.h"
#include "core/sha256.h"

namespace veko::attendance_workbench {
namespace {

struct CloseRow {
  std::int64_t version = 0;
  std::string digest;
};

Result<SharedSealedMonth> load_sealed_month(db::Connection& conn, const std::string& month, std::int64_t version,
                                            const std::string& digest) {
  // The version is part of the query so that the text belongs to the same close row the digest was
  // read from.
  VEKO_TRY_ASSIGN(std::string text, conn.query_value<std::string>(
                                        "SELECT snapshot_json FROM attendance_period_closes WHERE month=?1 AND "
                                        "status='closed' AND version=?2",
                                        month, version));
  // The digest covers the stored text byte for byte, so it is compared before parsing; a
  // re-serialized document could hash differently.
  if (sha256_hex(text) != digest) return fail(std::string(kSealedDigestMismatch));
  VEKO_TRY_ASSIGN(OrderedJson snapshot, parse_json_strict(text));
  auto sealed = std::make_shared<SealedMonth>();
  if (snapshot.is_object()) {
    auto rows = snapshot.find("daily_rows");
    if (rows != snapshot.end() && rows->is_array()) {
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto engine = row.find("engine"), person = row.find("person_id"), date = row.find("date");
        if (engine == row.end() || !engine->is_string() || engine->get_ref<const std::string&>() != "workbench_v1")
          continue;
        if (person == row.end() || !person->is_number_integer() || date == row.end() || !date->is_string()) continue;
        // The dump and parse convert the ordered JSON into the plain nlohmann type the map holds.
        // If a person and date occur twice, the later row wins.
        sealed->rows[{person->get<std::int64_t>(), date->get<std::string>()}] =
            nlohmann::json::parse(dump_compact(row));
      }
    }
  }
  return SharedSealedMonth(std::move(sealed));
}

}  // namespace

Result<std::optional<nlohmann::json>> sealed_day_record(EvalContext& ctx, std::int64_t person_id,
                                                        std::string_view date) {
  if (date.size() < 7) return std::optional<nlohmann::json>{};
  const std::string month(date.substr(0, 7));
  auto cached = ctx.closed_months.find(month);
  if (cached == ctx.closed_months.end()) {
    std::optional<CloseRow> close;
    {
      VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT version,snapshot_sha256 FROM attendance_period_closes WHERE "
                                                 "month=?1 AND status='closed' ORDER BY version DESC LIMIT 1"));
      st.bind_all(month);
      VEKO_TRY_ASSIGN(bool row, st.step());
      if (row) close = CloseRow{st.int64(0), st.text(1)};
    }
    // Stays empty for a month without a closed row, and is stored that way as the "not closed"
    // answer.
    std::optional<ClosedMonth> entry;
    if (close) {
      // Version and digest belong to the key, so a month closed again under a new version does not
      // pick up the older rows.
      SharedSealedMonth rows = scoped_sealed_month(month, close->version, close->digest);
      if (!rows) {
        // A failed check is not kept: every later day of the month checks again.
        VEKO_TRY_ASSIGN(rows, load_sealed_month(*ctx.conn, month, close->version, close->digest));
        keep_scoped_sealed_month(month, close->version, close->digest, rows);
      }
      entry = ClosedMonth{close->version, std::move(rows)};
    }
    cached = ctx.closed_months.emplace(month, std::move(entry)).first;
  }
  if (!cached->second) return std::optional<nlohmann::json>{};
  const ClosedMonth& closed = *cached->second;
  auto it = closed.rows->rows.find({person_id, std::string(date)});
  if (it == closed.rows->rows.end()) return std::optional<nlohmann::json>{};
  // The two marks go on a copy, leaving the cached rows as the snapshot had them.
  nlohmann::json record = it->second;
  record["frozen"] = true;
  record["close_version"] = closed.version;
  return std::optional<nlohmann::json>(std::move(record));
}

}  // namespace veko::attendance_workbench
