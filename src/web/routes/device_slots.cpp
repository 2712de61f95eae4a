// The person slots of one controller beside the program's people (never a PIN),
// and the copy of cards, PINs and aliases from the controller into the program.
// The copy reads every slot first and then changes the people in one immediate
// transaction with its audit row; it never writes to a controller.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "auth/audit.h"
#include "core/device_key.h"
#include "core/text_units.h"
#include "db/open.h"
#include "protocol/big5.h"
#include "server/device_params.h"
#include "server/operations.h"
#include "server/registry.h"
#include "web/routes/device_jobs_form.h"
#include "web/routes/device_params.h"
#include "web/routes/device_sync.h"

namespace veko::web {
namespace {

using Json = nlohmann::ordered_json;
using jobs_form::message;
using jobs_form::param;

// Indexed by the two-bit access mode, so there must be exactly four entries in this order.
constexpr const char* kModeNames[] = {"不可通行", "讀卡即可", "讀卡或密碼", "讀卡加密碼"};
// Limits both the list and the import, because each person costs at least one read from the
// controller. People after the first 500 by user number are neither shown nor copied.
constexpr std::size_t kSlotPersons = 500;

struct Controller {
  std::string key, address;
  std::uint8_t node = 0;
  // Chooses the H or the E calls for reading slots, and rules out aliases, which are read for E
  // only.
  bool h = false;
};

// Has three outcomes: an error if the devices can't be listed, an empty optional if no active one
// has this key, else the controller. Callers must check both layers before using it.
Result<std::optional<Controller>> active_controller(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto active, server::list_active_devices(conn));
  for (const auto& d : active)
    if (device_key(d.address, d.node) == key)
      return std::optional<Controller>(
          Controller{std::string(key), d.address, d.node,
                     server::device_model(conn, std::string(key)) == "H"});
  return std::optional<Controller>{};
}

// A slot as the controller holds it, in one form for both series.
struct Slot {
  std::uint32_t card = 0;
  // 0 stands for no PIN: it is shown as has_pin false and is not imported.
  std::uint16_t pin = 0;
  std::uint8_t mode = 0;
  std::uint8_t zone = 0;
  // Stays 0 for an H controller, as does the expiry date; slot_json leaves both out for that
  // series.
  std::uint16_t doors = 0;
  // Year without the century, month, day.
  std::array<std::uint8_t, 3> expire{};
  bool antipassback = false;
};

// A person's slot position is the user number itself. Nothing comes back for a number out of
// range, a failed read or an empty slot alike, so callers can't tell these apart.
std::optional<Slot> read_slot(const Controller& c, std::uint32_t position) {
  // Without this check the cast below would wrap: 65537 would become 1 and another person's slot
  // would be read.
  if (position > 0xFFFF) return std::nullopt;
  const auto pos = static_cast<std::uint16_t>(position);
  if (c.h) {
    auto u = server::read_user_h_locked(c.address, c.node, pos);
    if (!u || u->all_zero()) return std::nullopt;
    // The H option byte carries the mode in its low two bits and antipassback in the top one: 0x82
    // means mode 2 with antipassback on.
    return Slot{u->card_tag, u->pin, static_cast<std::uint8_t>(u->option1 & 3), u->option2, 0, {},
                (u->option1 & 0x80) != 0};
  }
  auto users = server::read_users_e_locked(c.address, c.node, pos, 1);
  if (!users || users->empty() || users->front().empty_slot()) return std::nullopt;
  // In the E mode byte 0xC0 gives mode 3, as the shift by six drops the lower bits. The zone keeps
  // only its low six bits, and antipassback is again the top bit of its byte.
  const auto& u = users->front();
  // The access mode sits in the top two bits of the E mode byte.
  return Slot{u.card_tag, u.pin, static_cast<std::uint8_t>(u.mode >> 6), static_cast<std::uint8_t>(u.zone & 0x3F),
              u.doors, u.expire, (u.antipassback & 0x80) != 0};
}

// Joins byte pairs in the given order: 2D 4E read as little-endian and 4E 2D read as big-endian
// both give U+4E2D.
std::string decode_utf16(std::string_view bytes, bool little) {
  std::string out;
  // The condition needs a full pair, so an odd last byte is dropped and never read past.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<std::uint8_t>(bytes[i]), b = static_cast<std::uint8_t>(bytes[i + 1]);
    std::uint32_t unit = little ? (b << 8 | a) : (a << 8 | b);
    // Surrogate values aren't characters by themselves and have no valid UTF-8 form, so each one
    // becomes the replacement character.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;  // pairs are not expected in 16 bytes
    append_utf8(out, unit);
  }
  return out;
}

// The alias kept at a position: the name field up to its first zero byte, decoded
// by its byte-order mark or else as Big5, trailing white space removed.
Result<std::string> read_alias_text(const Controller& c, std::uint16_t position) {
  VEKO_TRY_ASSIGN(auto names, server::read_names_e_locked(c.address, c.node, position, 1));
  if (names.empty()) return fail("別名讀回為空");
  std::string raw(names.front().begin(), names.front().end());
  raw = raw.substr(0, raw.find('\0'));
  std::string text;
  if (raw.starts_with("\xEF\xBB\xBF"))
    text = raw.substr(3);
  else if (raw.starts_with("\xFF\xFE"))
    text = decode_utf16(std::string_view(raw).substr(2), true);
  else if (raw.starts_with("\xFE\xFF"))
    text = decode_utf16(std::string_view(raw).substr(2), false);
  else
    text = protocol::decode_big5(protocol::ByteView(
        reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // An alias that is blank after trimming is an error and not an empty text, so an import can't
  // replace a stored alias with nothing.
  if (text.empty()) return fail("別名讀回為空");
  return text;
}

// Builds the controller's half of one list entry. The PIN is always null here and only its
// presence is told. For E this reads from the controller again to fetch the alias.
Json slot_json(const Controller& c, const Slot& s, std::uint32_t position) {
  Json j{{"ok", true}, {"card", card_text(s.card)}, {"pin", nullptr}, {"has_pin", s.pin != 0},
         {"mode", kModeNames[s.mode & 3]}, {"zone", s.zone}};
  if (c.h) {
    j["alias"] = nullptr;
    return j;
  }
  j["doors"] = s.doors;
  // A date counts only if month and day are both nonzero: 26, 3, 9 gives "2026-03-09", while 26,
  // 0, 0 gives an empty string.
  j["expire"] = s.expire[1] != 0 && s.expire[2] != 0
                    ? fmt::format("20{:02}-{:02}-{:02}", s.expire[0], s.expire[1], s.expire[2])
                    : std::string();
  j["antipassback"] = s.antipassback;
  auto alias = read_alias_text(c, static_cast<std::uint16_t>(position));
  // A failed alias read doesn't spoil the entry; the alias is then null and the rest stands.
  j["alias"] = alias ? Json(*alias) : Json(nullptr);
  return j;
}

ApiResponse list_slots(const ApiRequest& r) {
  auto c = active_controller(r.connection, param(r, "device"));
  if (!c) return message(false, c.error().message);
  if (!*c) return message(false, "請選擇使用中的卡機");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto st, r.connection.prepare(fmt::format(
                                 "SELECT user_no,COALESCE(name,''),COALESCE(card_display,''),"
                                 "COALESCE(alias,'') FROM users ORDER BY user_no LIMIT {}",
                                 kSlotPersons)));
    std::vector<Json> people;
    std::vector<std::uint32_t> positions;
    // The rows are gathered completely before the first controller read, so the query isn't kept
    // open during slow device traffic. Both vectors grow together and share their index.
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      positions.push_back(static_cast<std::uint32_t>(row.int64(0)));
      people.push_back(Json{{"user_no", row.int64(0)},
                            {"name", row.text(1)},
                            {"prog_card", row.text(2)},
                            {"prog_alias", row.text(3)}});
    }));
    Json users = Json::array();
    for (std::size_t i = 0; i < people.size(); ++i) {
      Json entry = std::move(people[i]);
      // The merge adds the slot's fields, "ok":true among them, to the program's own. A slot that
      // is empty or unreadable leaves the program's fields with "ok":false.
      if (auto slot = read_slot(**c, positions[i])) entry.update(slot_json(**c, *slot, positions[i]));
      else entry["ok"] = false;
      users.push_back(std::move(entry));
    }
    // The replace handler matters because names and aliases may hold bytes that aren't valid
    // UTF-8; by default dump would throw on them.
    return Json{{"ok", true}, {"model", (*c)->h ? "H" : "E"}, {"users", std::move(users)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
  }();
  if (!body) return message(false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

struct ImportFields {
  bool card = false, pin = false, alias = false, overwrite = false;
};

// The defaults match the COALESCE values of the query: card 0, PIN -1 and an empty alias stand for
// nothing stored.
struct ProgramPerson {
  std::uint32_t user_no = 0;
  std::uint32_t card = 0;
  std::int64_t pin = -1;
  std::string alias;
};

// An empty optional leaves that column as it is, so one person can get a card without a change to
// PIN or alias.
struct Change {
  std::uint32_t user_no = 0;
  std::optional<std::uint32_t> card;
  std::optional<std::uint16_t> pin;
  std::optional<std::string> alias;
};

struct Counts {
  int card = 0, pin = 0, alias = 0, duplicate = 0;
};

// Writes the prepared changes and counts them in `n`. A failed update of one field is not counted
// and the loop goes on, but a failed duplicate check or audit row returns before the commit.
Result<void> store_changes(db::Connection& conn, const ApiRequest& r, const Controller& c,
                           const std::vector<Change>& changes, Counts& n) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  for (const Change& ch : changes) {
    const auto user = static_cast<std::int64_t>(ch.user_no);
    if (ch.card) {
      // The check runs inside the transaction and so also sees cards written by earlier rounds of
      // this loop. If users 5 and 9 bring the same new card, 5 gets it and 9 counts as a
      // duplicate.
      VEKO_TRY_ASSIGN(bool taken, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE "
                                                         "card_tag=?1 AND user_no!=?2)",
                                                         static_cast<std::int64_t>(*ch.card), user));
      if (taken)
        ++n.duplicate;
      else if (conn.execute("UPDATE users SET card_tag=?1,card_display=?2 WHERE user_no=?3",
                            static_cast<std::int64_t>(*ch.card), card_text(*ch.card), user))
        ++n.card;
    }
    if (ch.pin && conn.execute("UPDATE users SET pin=?1 WHERE user_no=?2",
                               static_cast<std::int64_t>(*ch.pin), user))
      ++n.pin;
    if (ch.alias && conn.execute("UPDATE users SET alias=?1 WHERE user_no=?2", *ch.alias, user))
      ++n.alias;
  }
  // The final counts go into the audit row, which is why it comes after the loop but still before
  // the commit.
  VEKO_TRY(auth::write_audit(conn, r.session.id, "params_users_import", c.key,
                             fmt::format("card={};pin={};alias={};duplicate={}", n.card, n.pin,
                                         n.alias, n.duplicate)));
  return tx.commit();
}

// Uses the same order and limit as the list, so an import covers the same people the page shows.
Result<std::vector<ProgramPerson>> program_people(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT user_no,COALESCE(card_tag,0),COALESCE(pin,-1),"
                               "COALESCE(alias,'') FROM users ORDER BY user_no LIMIT {}",
                               kSlotPersons)));
  std::vector<ProgramPerson> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    out.push_back({static_cast<std::uint32_t>(row.int64(0)),
                   static_cast<std::uint32_t>(row.int64(1)), row.int64(2), row.text(3)});
  }));
  return out;
}

// Collects the changes from the controller first and stores them afterwards, so the database write
// lock is not held while slow device reads are running.
ApiResponse import_slots(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto c = active_controller(*conn, param(r, "device"));
  if (!c) return message(false, c.error().message);
  if (!*c) return message(false, "請選擇使用中的卡機");
  ImportFields f;
  const std::string fields = param(r, "fields");
  // Walks through the comma-separated words: "card,alias" sets card, drops five characters, then
  // sets alias and stops for want of another comma. Unknown words are ignored.
  for (std::string_view rest = fields; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    f.card |= word == "card", f.pin |= word == "pin", f.alias |= word == "alias";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!f.card && !f.pin && !f.alias) return message(false, "請選擇要存回的欄位（卡號／密碼／別名）");
  if (f.alias && (*c)->h) return message(false, "H 系列沒有別名");
  f.overwrite = param(r, "overwrite") == "1";
  auto people = program_people(*conn);
  if (!people) return message(false, people.error().message);
  std::vector<Change> changes;
  for (const ProgramPerson& p : *people) {
    auto slot = read_slot(**c, p.user_no);
    // A slot that is empty or couldn't be read is skipped, so it never clears what the program
    // holds.
    if (!slot) continue;
    Change ch{p.user_no, {}, {}, {}};
    // A zero card is not copied, even with overwrite. Without overwrite only a person who has no
    // card gets one.
    if (f.card && slot->card != 0 && (p.card == 0 || f.overwrite)) ch.card = slot->card;
    // `p.pin < 1` covers both a missing PIN (-1) and a stored 0.
    if (f.pin && slot->pin != 0 && (p.pin < 1 || f.overwrite)) ch.pin = slot->pin;
    // The alias needs another controller read, so the need for it is tested first.
    if (f.alias && (p.alias.empty() || f.overwrite)) {
      auto alias = read_alias_text(**c, static_cast<std::uint16_t>(p.user_no));
      // An alias equal to the stored one is no change, and so isn't counted.
      if (alias && *alias != p.alias) ch.alias = *alias;
    }
    if (ch.card || ch.pin || ch.alias) changes.push_back(std::move(ch));
  }
  Counts n;
  // Called even if no change was found, so that an import without effect still leaves an audit row
  // with zero counts.
  if (auto stored = store_changes(*conn, r, **c, changes, n); !stored)
    return message(false, stored.error().message);
  return message(true, fmt::format("已存回程式：卡號 {} · 密碼 {} · 別名 {}{}（只改程式，未變更卡機或通行）",
                                   n.card, n.pin, n.alias,
                                   n.duplicate > 0 ? fmt::format(" · 跳過重複卡號 {}", n.duplicate)
                                                   : std::string()));
}

}  // namespace

// Both paths have to match exactly together with their method; for all else the empty answer
// leaves the request to other handlers.
RouteAnswer handle_device_slot_routes(const ApiRequest& r) {
  if (r.method == "GET" && r.path == "/api/params/users") return list_slots(r);
  if (r.method == "POST" && r.path == "/api/params/users/import") return import_slots(r);
  return std::nullopt;
}

}  // namespace veko::web
