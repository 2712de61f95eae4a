// The card routes of the people group: the card compare-and-swap, the lists of
// the enrolment screen, its rename and batch undo, and the QR code of a person's
// card. None of them writes to a controller.
#include <fmt/format.h>

#include "auth/audit.h"
#include "core/device_key.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "db/people.h"
#include "db/user_capacity.h"
#include "event/card_enrollment.h"
#include "members/members.h"
#include "people/person_form.h"
#include "protocol/card.h"
#include "protocol/events.h"
#include "server/card_format_setting.h"
#include "server/registry.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

// Serves card numbers to the enrolment screen and changes them under optimistic checks.
// card_and_enrolment picks the handler; GET handlers use the request's connection, while POST
// handlers open their own. Most workers return finished JSON or an error, and answer turns either
// into a response. A reader first asks enroll_events for a starting id, then sends back the
// returned since value to get newer events. A write must repeat what the client last saw, the old
// card or the old name, and is refused if the stored value has moved on.
constexpr std::int64_t kNoCard = 4294967295LL;

ApiResponse answer(const Result<std::string>& r) {
  return r ? ok_json(*r) : refusal(r.error().message);
}

std::string text_of(const QueryMap& q, std::string_view key) { return people::form_text(q, key); }

// The card a typed text names under the display format, 0 when it names none.
std::uint32_t card_tag_of_text(std::string_view text, bool aba) {
  // Two layers are tested: the parse can fail, or succeed without finding a card. Both give 0,
  // which is also how a users row without a card compares.
  auto parsed = protocol::parse_card_number(text, aba);
  return parsed && *parsed ? (*parsed)->tag : 0;
}

// The placeholder card of a position as the screens show it.
std::string placeholder_text(std::int64_t user_no, const std::string& display) {
  // The stored text is kept only while it still parses to the position's own number; otherwise the
  // text is built afresh from that number.
  if (!display.empty() && card_tag_of_text(display, true) == static_cast<std::uint32_t>(user_no)) return display;
  return protocol::card_site_code_text(static_cast<std::uint32_t>(user_no));
}

Result<OrderedJson> person_of(db::Connection& conn, std::int64_t user_no) {
  return event::enrollment_people(conn, static_cast<std::uint32_t>(user_no));
}

// An empty msg leaves the key out of the answer altogether.
std::string with_person(std::string_view msg, const OrderedJson& person) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  if (!msg.empty()) out["msg"] = msg;
  out["person"] = person;
  return dump_compact(out);
}

// Compare-and-swap on one position: the client sends the card it last saw as expect, and the write
// goes through only if that is still the stored card. All checks and the update share one
// transaction.
Result<std::string> set_card_work(db::Connection& conn, std::int64_t user_no, const QueryMap& q,
                                  std::int64_t actor) {
  const std::string card = text_of(q, "card");
  const std::string expect = text_of(q, "expect");
  const bool aba = server::read_card_display_format(conn);
  // An empty expect gives 0, which matches a position with no card, so a first assignment needs no
  // special case.
  const std::uint32_t expect_tag = card_tag_of_text(expect, aba);
  // Removing a card takes three things together: an empty card, an expected card that is not 0,
  // and restore_blank set to "1". An empty field alone therefore cannot erase a card.
  const bool removal = card.empty() && expect_tag != 0 && text_of(q, "restore_blank") == "1";
  std::uint32_t tag = 0;
  std::string display;
  if (!card.empty()) {
    auto parsed = protocol::parse_card_number(card, aba);
    if (!parsed) return fail(fmt::format("{}，沒有填入", parsed.error().message));
    if (*parsed) {
      tag = (*parsed)->tag;
      display = (*parsed)->text;
    }
  }
  // Tag 0 is let through only for a removal, which then stores tag 0 with an empty display text.
  if (tag == 0 && !removal) return fail("卡號無效");
  // Taken before the first read, so the stored card, the person and the other holders cannot
  // change between the checks and the update.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::int64_t stored = 0;
  std::string stored_display;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(card_tag,0),COALESCE(card_display,'') FROM users "
                                          "WHERE user_no=?1"));
    st.bind_all(user_no);
    VEKO_TRY_ASSIGN(const bool found, st.step());
    if (!found) return fail(fmt::format("#{} 沒有人員", user_no));
    stored = st.int64(0);
    stored_display = st.text(1);
    VEKO_TRY(st.run());
  }
  // If the client expected tag 500 and the row now holds 812, nothing is written and the message
  // shows the current card.
  if (std::int64_t{expect_tag} != stored)
    return fail(fmt::format("#{} 的卡號已經變成 {}，沒有修改；請重新整理", user_no, stored_display));
  // The card alone cannot show that a position has passed to someone else, for instance when both
  // people have no card. When the request carries a person id, it must match the active one.
  if (auto id = people::whole_number(text_of(q, "person_id"))) {
    VEKO_TRY_ASSIGN(const std::int64_t active, db::active_person_id(conn, user_no));
    if (active != *id) return fail("這個位置的人員已變更，請重新開始接收");
  }
  // Skipped for a removal, because many people may have tag 0. The UPDATE holds the same
  // condition; this query exists to name the holder in the message.
  if (tag != 0) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE ?1<>0 AND "
                                          "card_tag=?1 AND user_no<>?2 LIMIT 1"));
    st.bind_all(std::int64_t{tag}, user_no);
    VEKO_TRY_ASSIGN(const bool held, st.step());
    if (held) return fail(fmt::format("卡號 {} 已屬於 #{} {}，沒有填入", display, st.int64(0), st.text(1)));
    VEKO_TRY(st.run());
  }
  // Repeats the card and duplicate conditions and adds one that is tested nowhere else here: a
  // position with a pending_clear row not yet "verified" takes no card. Null and 0 both count as
  // no card.
  VEKO_TRY_ASSIGN(const int changed,
                  conn.execute("UPDATE users SET card_tag=?2,card_display=?3,updated_at=datetime('now','+8 hours') "
                               "WHERE user_no=?1 AND COALESCE(card_tag,0)=?4 AND NOT EXISTS(SELECT 1 FROM "
                               "pending_clear WHERE user_no=?1 AND state<>'verified') AND (?2=0 OR NOT EXISTS("
                               "SELECT 1 FROM users o WHERE o.card_tag=?2 AND o.user_no<>?1))",
                               user_no, std::int64_t{tag}, display, stored));
  // Zero changed rows means one of the conditions in the UPDATE failed; returning here leaves
  // before the audit row and the commit.
  if (changed == 0) return fail("卡號或人員資料已變更，請停止接收後重新開始");
  VEKO_TRY(auth::write_audit(conn, actor, "user_card_set", fmt::format("#{}", user_no), "ok"));
  // Read before commit, so the answer shows the new card and a failed read also stops the change
  // from being committed.
  VEKO_TRY_ASSIGN(const OrderedJson person, person_of(conn, user_no));
  VEKO_TRY(tx.commit());
  return with_person(tag == 0 ? "已還原為未設定卡號" : "卡號已儲存", person);
}

// Either permission is enough, since both groups of users may edit cards.
ApiResponse set_card(const ApiRequest& r) {
  if (!holds(r.session, "people") && !holds(r.session, "roveva")) return json_forbidden("沒有權限修改卡號");
  const QueryMap q = parse_query(r.body);
  auto user_no = people::whole_number(text_of(q, "user_no"));
  if (!user_no) return refusal("用戶位置無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  return answer(set_card_work(*conn, *user_no, q, r.session.id));
}

// Compares the built key of each active device, so text that is not exactly such a key counts as
// not in use.
Result<bool> device_in_use(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(const auto devices, server::list_active_devices(conn));
  for (const auto& d : devices)
    if (device_key(d.address, d.node) == key) return true;
  return false;
}

// Works as a cursor over events: without since it returns only the newest id, with since it
// returns the card events after that id.
Result<std::string> enroll_events(db::Connection& conn, const QueryMap& q) {
  VEKO_TRY_ASSIGN(const bool in_use, device_in_use(conn, text_of(q, "device")));
  if (!in_use) return fail("請選擇使用中的卡機");
  OrderedJson out = OrderedJson::object();
  OrderedJson cards = OrderedJson::array();
  const std::string since_text = text_of(q, "since");
  if (since_text.empty()) {
    // Starting at the current top id keeps old events off the screen. An empty table gives 0, so
    // the first event will be picked up.
    VEKO_TRY_ASSIGN(const std::int64_t top,
                    conn.query_value<std::int64_t>("SELECT COALESCE(MAX(id),0) FROM roveva_events"));
    out["ok"] = true;
    out["since"] = top;
    out["cards"] = std::move(cards);
    return dump_compact(out);
  }
  auto since = people::whole_number(since_text);
  if (!since) return fail("起點無效");
  // Starts at the given value so that a poll without rows returns the same cursor.
  std::int64_t last = *since;
  // Both subqueries pick the lowest user_no, so number and name belong to the same person if
  // several hold the card. Ascending ids are needed because the last row sets the cursor; with
  // more than 200 waiting, the next poll continues from there.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT e.id,COALESCE(e.event_time,''),e.card_tag,COALESCE(e.card_display,''),"
                               "COALESCE(e.event_name,''),(SELECT u.user_no FROM users u WHERE u.card_tag=e.card_tag "
                               "ORDER BY u.user_no LIMIT 1),(SELECT COALESCE(u.name,'') FROM users u WHERE "
                               "u.card_tag=e.card_tag ORDER BY u.user_no LIMIT 1) FROM roveva_events e WHERE "
                               "e.source_device=?1 AND e.id>?2 AND e.card_tag NOT IN (0,?3) ORDER BY e.id LIMIT 200"));
  st.bind_all(text_of(q, "device"), *since, kNoCard);
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    OrderedJson c = OrderedJson::object();
    // With since 100 and rows 103 and 107, the answer carries 107 and the next call asks for ids
    // above it.
    last = row.int64(0);
    c["id"] = last;
    c["time"] = row.text(1);
    c["card_tag"] = row.int64(2);
    std::string display = row.text(3);
    // Events without a stored text get one built from the tag, so the card field is filled either
    // way.
    if (display.empty()) display = protocol::card_site_code_text(static_cast<std::uint32_t>(row.int64(2)));
    c["card"] = display;
    c["event"] = row.text(4);
    // A null user_no tells the client that nobody holds this card.
    if (row.is_null(5)) c["user_no"] = nullptr;
    else c["user_no"] = row.int64(5);
    c["user_name"] = row.text(6);
    cards.push_back(std::move(c));
  }));
  out["ok"] = true;
  out["since"] = last;
  out["cards"] = std::move(cards);
  return dump_compact(out);
}

// A valid user_no wins and card_tag is then not read. The tag is taken as a plain number, not in
// the display format that set_card_work parses; 0 is refused because it means no card.
Result<std::string> enroll_person(db::Connection& conn, const QueryMap& q) {
  std::int64_t user_no = 0;
  if (auto n = people::whole_number(text_of(q, "user_no"))) {
    user_no = *n;
  } else {
    auto tag = people::whole_number(text_of(q, "card_tag"));
    if (!tag || *tag == 0) return fail("卡號無效");
    VEKO_TRY_ASSIGN(const auto found, conn.query_optional<std::int64_t>(
                                          "SELECT user_no FROM users WHERE card_tag=?1 ORDER BY user_no LIMIT 1", *tag));
    if (!found) return fail("查無資料");
    user_no = *found;
  }
  VEKO_TRY_ASSIGN(const OrderedJson person, person_of(conn, user_no));
  return with_person("", person);
}

// Gives the screen two lists up to the effective capacity: people with an active identity, and
// positions that must not be offered.
Result<std::string> enroll_positions(db::Connection& conn) {
  const std::int64_t capacity = db::effective_user_capacity(conn);
  OrderedJson users = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT u.user_no,p.id,COALESCE(u.name,''),COALESCE(u.alias,''),"
                                          "COALESCE(u.card_tag,0),COALESCE(u.card_display,'') FROM users u JOIN "
                                          "person_identity p ON p.user_no=u.user_no AND p.retired_at IS NULL WHERE "
                                          "u.user_no BETWEEN 1 AND ?1 ORDER BY u.user_no"));
    st.bind_all(capacity);
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      OrderedJson o = OrderedJson::object();
      const std::int64_t no = row.int64(0), card = row.int64(4);
      o["user_no"] = no;
      o["person_id"] = row.int64(1);
      o["name"] = row.text(2);
      o["alias"] = row.text(3);
      // The card field has three forms: "" for no card, text for a placeholder, null for a real
      // card. At position 12, tag 0 gives "", tag 12 gives the placeholder text and tag 900 gives
      // null.
      if (card == 0) o["card"] = "";
      else if (card == no) o["card"] = placeholder_text(no, row.text(5));
      else o["card"] = nullptr;
      users.push_back(std::move(o));
    }));
  }
  OrderedJson blocked = OrderedJson::array();
  {
    // Blocked are positions with a clear not yet "verified", and active identities that have no
    // users row. UNION drops a position found by both halves.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "SELECT user_no FROM pending_clear WHERE state<>'verified' AND user_no BETWEEN 1 AND ?1 "
                                 "UNION SELECT p.user_no FROM person_identity p WHERE p.retired_at IS NULL AND "
                                 "p.user_no BETWEEN 1 AND ?1 AND NOT EXISTS(SELECT 1 FROM users u WHERE "
                                 "u.user_no=p.user_no) ORDER BY 1"));
    st.bind_all(capacity);
    VEKO_TRY(st.each_row([&](db::Statement& row) { blocked.push_back(row.int64(0)); }));
  }
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["capacity"] = capacity;
  out["users"] = std::move(users);
  out["blocked"] = std::move(blocked);
  return dump_compact(out);
}

// Lists the people whose card tag equals their own position, which is the placeholder case of
// enroll_positions. The limit here is the fixed range 1 to 65535, not the capacity.
Result<std::string> enroll_reserved(db::Connection& conn) {
  OrderedJson users = OrderedJson::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,''),COALESCE(alias,''),COALESCE(card_display,'') "
                                        "FROM users WHERE card_tag=user_no AND user_no BETWEEN 1 AND 65535 "
                                        "ORDER BY user_no"));
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    OrderedJson o = OrderedJson::object();
    o["user_no"] = row.int64(0);
    o["name"] = row.text(1);
    o["alias"] = row.text(2);
    o["card"] = placeholder_text(row.int64(0), row.text(3));
    users.push_back(std::move(o));
  }));
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["users"] = std::move(users);
  return dump_compact(out);
}

// Finds cards that were recently read but belong to nobody, one line for each card, with the
// newest first.
Result<std::string> enroll_unregistered(db::Connection& conn) {
  OrderedJson cards = OrderedJson::array();
  // The inner query keeps the newest event of each card and the join fetches that event's texts.
  // The window counts ids, not rows: with a top id of 12000 only ids above 7000 are searched. The
  // outer ORDER BY is needed because a join does not promise to keep the inner order.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT COALESCE(e.card_display,''),COALESCE(e.event_time,''),COALESCE(NULLIF("
                               "e.device_name_snapshot,''),e.source_device,'') FROM roveva_events e JOIN (SELECT "
                               "card_tag,MAX(id) AS id FROM roveva_events v WHERE id>(SELECT COALESCE(MAX(id),0)-5000 "
                               "FROM roveva_events) AND card_tag NOT IN (0,?1) AND COALESCE(card_display,'')<>'' AND "
                               "NOT EXISTS(SELECT 1 FROM users u WHERE u.card_tag=v.card_tag) GROUP BY card_tag "
                               "ORDER BY id DESC LIMIT 10) t ON t.id=e.id ORDER BY e.id DESC"));
  st.bind_all(kNoCard);
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    OrderedJson o = OrderedJson::object();
    o["card"] = row.text(0);
    o["time"] = row.text(1);
    o["device"] = row.text(2);
    cards.push_back(std::move(o));
  }));
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["cards"] = std::move(cards);
  return dump_compact(out);
}

// Changes a name only if the person id and the old name sent by the client still match the stored
// ones.
Result<std::string> rename_work(db::Connection& conn, const QueryMap& q, std::int64_t actor) {
  const std::string name = text_of(q, "name");
  // Counts characters, not bytes, so 80 Chinese characters fit although they take 240 bytes in
  // UTF-8.
  const std::size_t chars = people::utf8_length(name);
  if (chars == 0 || chars > 80) return fail("姓名請填 1～80 個字");
  const auto user_no = people::whole_number(text_of(q, "user_no"));
  if (!user_no) return fail("人員或姓名已被修改，請重新核對");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const OrderedJson before, person_of(conn, *user_no));
  // The id is compared as text, so it must be sent exactly as it was given out: "007" does not
  // match 7. The UPDATE needs no such condition because the write lock is already held.
  if (std::to_string(before["person_id"].get<std::int64_t>()) != text_of(q, "person_id") ||
      before["name"].get<std::string>() != text_of(q, "expected"))
    return fail("人員或姓名已被修改，請重新核對");
  VEKO_TRY(conn.execute("UPDATE users SET name=?2,updated_at=datetime('now','+8 hours') WHERE user_no=?1", *user_no,
                        name));
  VEKO_TRY(auth::write_audit(conn, actor, "enroll_name", fmt::format("#{}", *user_no), "ok"));
  VEKO_TRY_ASSIGN(const OrderedJson person, person_of(conn, *user_no));
  VEKO_TRY(tx.commit());
  return with_person("", person);
}

// The connection lives until work has returned, so work must hand back finished text and nothing
// that points into the database.
ApiResponse with_own_connection(const ApiRequest& r, auto work) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  return answer(work(*conn));
}

ApiResponse enroll_batch(const ApiRequest& r, bool apply) {
  const QueryMap q = parse_query(r.body);
  std::optional<std::string> token;
  // Whether token has a value decides between the two modes: the preview passes none, while apply
  // passes one even if the field is empty.
  if (apply) token = text_of(q, "token");
  auto it = q.find("entries");
  const std::string entries = it == q.end() ? std::string() : it->second;
  // Hands the audit function to the enrolment code as a callback; it writes on the connection it
  // is given, so the entry belongs to whatever transaction is open there.
  const event::AuditWriter audit = [](db::Connection& conn, std::int64_t actor, std::string_view action,
                                      std::string_view target, std::string_view outcome) {
    return auth::write_audit(conn, actor, action, target, outcome);
  };
  return with_own_connection(
      r, [&](db::Connection& conn) { return event::run_card_enrollment(conn, r.session.id, entries, token, audit); });
}

ApiResponse card_qr(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  auto user_no = people::whole_number(text_of(q, "user_no"));
  // The range check comes before the cast to 32 bits and also refuses a person who has no position
  // yet.
  if (!user_no || *user_no < 1 || *user_no > 65535) return refusal("人員編號無效；新人員請先儲存");
  return answer(members::issue_card_qr(r.connection, static_cast<std::uint32_t>(*user_no), r.session.id, "admin"));
}

// Returns a newly allocated number as card text; no person is given it here, so that takes a
// separate save.
ApiResponse qr_card_number(const ApiRequest& r) {
  return with_own_connection(r, [](db::Connection& conn) -> Result<std::string> {
    VEKO_TRY_ASSIGN(const std::uint32_t card, members::allocate_qr_card_number(conn));
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    out["card"] = protocol::card_site_code_text(card);
    return dump_compact(out);
  });
}

}  // namespace

// Returns no value for a path or method it does not serve, which differs from a refusal: a refusal
// is a finished answer.
RouteAnswer card_and_enrolment(const ApiRequest& r) {
  if (r.method == "GET") {
    const QueryMap q = parse_query(r.query);
    if (r.path == "/api/enroll") return answer(enroll_events(r.connection, q));
    if (r.path == "/api/enroll/person") return answer(enroll_person(r.connection, q));
    if (r.path == "/api/enroll/positions") return answer(enroll_positions(r.connection));
    if (r.path == "/api/enroll/reserved") return answer(enroll_reserved(r.connection));
    if (r.path == "/api/enroll/unregistered") return answer(enroll_unregistered(r.connection));
    if (r.path == "/api/people/card-qr") return card_qr(r);
    return std::nullopt;
  }
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/api/user/set-card") return set_card(r);
  if (r.path == "/api/enroll/name")
    return with_own_connection(r, [&](db::Connection& conn) {
      return rename_work(conn, parse_query(r.body), r.session.id);
    });
  if (r.path == "/api/enroll/cards/preview") return enroll_batch(r, false);
  if (r.path == "/api/enroll/cards/apply") return enroll_batch(r, true);
  if (r.path == "/api/people/qr-card-number") return qr_card_number(r);
  return std::nullopt;
}

}  // namespace veko::web::people_routes
