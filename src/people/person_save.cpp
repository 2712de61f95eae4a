/*
 * Checks a posted person form and writes it to the people tables as one unit. save_person opens
 * the database and a transaction, save_person_in does the checks and then the writes, and a
 * refused save is rolled back and answered as JSON with the reason. The position is settled early
 * because the later checks for a duplicate employee number, card or PIN leave that position out.
 * The helpers that take a connection open no transaction of their own.
 */
#include "people/person_save.h"

#include <fmt/format.h>

#include <vector>

#include "clock/datetime.h"
#include "db/open.h"
#include "db/people.h"
#include "db/user_capacity.h"
#include "event/card_enrollment.h"
#include "lift.h"
#include "people/assignment.h"
#include "person_copy.h"
#include "protocol/card.h"
#include "server/card_format_setting.h"

namespace veko::people {
namespace {

constexpr std::int64_t kMaxPosition = 65535;

// Tells a field that was sent blank from one that was not sent. Several optional parts of the save
// depend on this: an absent key leaves the stored data alone.
bool has_key(const FormMap& form, std::string_view key) {
  return form.find(key) != form.end();
}

std::optional<std::string> opt_text(std::string v) {
  if (v.empty()) return std::nullopt;
  return v;
}

std::string json_text(std::string_view s) {
  return fmt::format("\"{}\"", db::escape_quoted_text(s));
}

// Stricter than whole_number, which would let "-123" through; empty text is not digits either.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The lowest position 1..capacity nobody holds or waits to have cleared.
Result<std::optional<std::int64_t>> lowest_free_position(db::Connection& conn,
                                                         std::int64_t capacity) {
  // Indexed by position directly, so slot 0 exists but is never looked at.
  std::vector<bool> taken(static_cast<std::size_t>(capacity) + 1, false);
  // A retired identity does not block its position here, but a pending_clear row that is not yet
  // verified does: a controller may still hold the former person's data there.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT user_no FROM person_identity WHERE retired_at IS NULL UNION "
                               "SELECT user_no FROM users UNION "
                               "SELECT user_no FROM pending_clear WHERE state<>'verified'"));
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    std::int64_t n = row.int64(0);
    // Numbers outside 1..capacity can exist in these tables and would index past the vector.
    if (n >= 1 && n <= capacity) taken[static_cast<std::size_t>(n)] = true;
  }));
  for (std::int64_t x = 1; x <= capacity; ++x)
    if (!taken[static_cast<std::size_t>(x)]) return std::optional<std::int64_t>(x);
  return std::optional<std::int64_t>{};
}

// Prefers the number after the highest one ever recorded, retired identities included, so old
// positions are reused only when the range is used up. With capacity 500 and highest 120 the
// result is 121; with highest 500 the candidate 501 is too large and the lowest free gap is taken.
Result<std::int64_t> choose_position(db::Connection& conn) {
  const std::int64_t capacity = db::effective_user_capacity(conn);
  // A failed read must end the save: falling back to 1 would overwrite that person.
  VEKO_TRY_ASSIGN(auto highest, conn.query_value<std::optional<std::int64_t>>(
                                    "SELECT MAX(user_no) FROM person_identity"));
  const std::int64_t candidate = highest ? *highest + 1 : 1;
  if (candidate <= capacity) return candidate;
  VEKO_TRY_ASSIGN(auto free, lowest_free_position(conn, capacity));
  if (!free)
    return fail(fmt::format("用戶位置已用完（{}），未儲存", check_user_position(conn, capacity)));
  return *free;
}

// The defaults describe a person who is not stored yet: active, no dates, no PIN.
struct StoredRow {
  bool exists = false;
  std::string status = "active";
  std::optional<std::string> start, end;
  std::int64_t pin = 0;
};

// A missing row is not an error. It returns the defaults with exists false, and the save relies on
// that for new people.
Result<StoredRow> stored_row(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT employment_status,employment_start,"
                               "employment_end,COALESCE(pin,0) FROM users WHERE user_no=?1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  StoredRow r;
  if (!row) return r;
  r.exists = true;
  r.status = st.text(0);
  r.start = st.opt_text(1);
  r.end = st.opt_text(2);
  r.pin = st.int64(3);
  return r;
}

std::string wrap(const Error& e, std::string_view format_tail) {
  return fmt::format("{}{}", e.message, format_tail);
}

// An unset member means no value, not "unchanged". The profile upsert overwrites every one of
// these columns, so a form that sends the profile key but omits the phone erases the stored phone.
struct Profile {
  std::optional<std::int64_t> gender;
  std::optional<std::string> birthday, email, national_id, phone, address, car_no;
};

Result<Profile> read_profile(const FormMap& form) {
  Profile p;
  std::string gender = form_text(form, "gender");
  if (gender == "0" || gender == "1")
    p.gender = gender == "1" ? 1 : 0;
  else if (!gender.empty())
    return fail("性別無效，未儲存");
  // Shared by the text fields below: a blank value leaves the member unset, and a too long one
  // ends the whole read with the label in the message.
  auto limited = [&](std::string_view key, std::size_t limit, std::string_view label,
                     std::optional<std::string>& out) -> Result<void> {
    auto v = form_text_max(form, key, limit, label);
    if (!v) return fail(wrap(v.error(), "，未儲存"));
    out = std::move(*v);
    return {};
  };
  VEKO_TRY(limited("birthday", 10, "生日", p.birthday));
  if (p.birthday && !check_iso_date(*p.birthday)) return fail("生日格式須為 YYYY-MM-DD，未儲存");
  VEKO_TRY(limited("email", 120, "Email", p.email));
  if (p.email &&
      (p.email->find('@') == std::string::npos || p.email->find(' ') != std::string::npos))
    return fail("Email 格式無效，未儲存");
  VEKO_TRY(limited("national_id", 20, "身分證", p.national_id));
  VEKO_TRY(limited("phone", 30, "手機", p.phone));
  VEKO_TRY(limited("address", 200, "地址", p.address));
  VEKO_TRY(limited("car_no", 20, "車號", p.car_no));
  return p;
}

}  // namespace

// Checks the upper bound only; a position equal to the capacity passes. Callers must make sure
// that the number is at least 1.
Result<void> check_position_capacity(db::Connection& conn, std::int64_t user_no) {
  const std::int64_t capacity = db::effective_user_capacity(conn);
  if (user_no > capacity) return fail(check_user_position(conn, capacity));
  return {};
}

Result<void> insert_person_row(db::Connection& conn, std::int64_t user_no, const AccessFields& f) {
  // The table may be absent from a database, and preparing a query on a missing table fails in
  // SQLite, so its existence is asked first. Without the table no zone counts as retired.
  VEKO_TRY_ASSIGN(bool has_retired,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE "
                                         "type='table' AND name='timezone_retired')"));
  if (has_retired) {
    VEKO_TRY_ASSIGN(bool retired, conn.query_value<bool>(
                                      "SELECT EXISTS(SELECT 1 FROM timezone_retired WHERE idx=?1 "
                                      "OR idx=?2)",
                                      f.zone, f.zone2));
    if (retired) return fail("所選時段已移除，請重新載入人員並改選有效時段");
  }
  // Inserts or replaces the full set of access columns, so the caller must fill in all of
  // AccessFields; a field left at its default overwrites the stored value. The arguments follow
  // the order ?1 to ?15.
  VEKO_TRY(conn.execute(
      "INSERT INTO user_roveva(user_no,mode,zone,group_id,zone2,patrol,fp_card_omit,card_fp_omit,"
      "expire_enable,guest,pwd_change,antipassback,expire_y,expire_m,expire_d) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(user_no) DO UPDATE "
      "SET mode=?2,zone=?3,group_id=?4,zone2=?5,patrol=?6,fp_card_omit=?7,card_fp_omit=?8,"
      "expire_enable=?9,guest=?10,pwd_change=?11,antipassback=?12,expire_y=?13,expire_m=?14,"
      "expire_d=?15",
      user_no, f.mode, f.zone, f.group_id, f.zone2, f.patrol, f.fp_card_omit, f.card_fp_omit,
      f.expire_enable, f.guest, f.pwd_change, f.antipassback, f.expire_y, f.expire_m, f.expire_d));
  return {};
}

Result<std::string> enrollment_people(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto person, event::enrollment_people(conn, static_cast<std::uint32_t>(user_no)));
  return person.dump();
}

// Must run inside the caller's transaction. The writes are separate statements and some can still
// refuse after earlier ones have succeeded, so the caller has to roll back on failure.
Result<SavedPerson> save_person_in(db::Connection& conn, const FormMap& form,
                                   std::string_view actor) {
  // In this mode the form must name a position that is free and a card that nobody holds; without
  // it, the same call also updates a stored person. The value is compared untrimmed.
  const bool create_only = [&] {
    auto it = form.find("create_only");
    return it != form.end() && it->second == "1";
  }();

  const std::string name = form_text(form, "name");
  if (name.empty()) return fail("姓名必填");

  std::string status = "active";
  if (has_key(form, "employment_status")) status = form_text(form, "employment_status");
  if (status != "active" && status != "leave_pending" && status != "inactive")
    return fail("任職狀態無效");

  std::optional<std::string> end = opt_text(form_text(form, "employment_end"));
  if (end && !check_iso_date(*end)) return fail("離職生效日格式須為 YYYY-MM-DD");

  const bool start_given = has_key(form, "employment_start");
  std::optional<std::string> start = opt_text(form_text(form, "employment_start"));
  if (start && !check_iso_date(*start)) return fail("到職生效日格式須為 YYYY-MM-DD");

  // Together these two rules keep an end date present exactly when the status is not active.
  // Returning someone to active therefore needs a form without an end date.
  if (status != "active" && !end) return fail("待離職或已離職人員必須設定離職生效日");
  if (status == "active" && end) return fail("在職人員不可保留離職生效日");

  std::optional<std::string> kind = opt_text(form_text(form, "person_kind"));
  if (kind && *kind != "staff" && *kind != "member") return fail("人員身分無效");

  // Position
  std::int64_t user_no = 0;
  const std::string user_no_text = form_text(form, "user_no");
  if (!user_no_text.empty()) {
    auto n = whole_number(user_no_text);
    if (!n || *n < 1 || *n > kMaxPosition) return fail("用戶位置須為 1~65535");
    user_no = *n;
  } else if (create_only) {
    return fail("請指定要建立人員的用戶位置");
  } else {
    VEKO_TRY_ASSIGN(user_no, choose_position(conn));
    // choose_position is bounded by the capacity alone, so the upper limit for typed positions is
    // applied to its result too.
    if (user_no > kMaxPosition) return fail("沒有可用的用戶位置");
  }
  VEKO_TRY_ASSIGN(StoredRow stored, stored_row(conn, user_no));
  if (create_only && stored.exists)
    return fail(fmt::format("位置 {} 已有人員，請重新核對", user_no));
  // Only a new person is held to the capacity. Someone already stored above a capacity that was
  // lowered later can still be edited.
  if (!stored.exists) {
    if (auto cap = check_position_capacity(conn, user_no); !cap)
      return fail(cap.error().message + "；未儲存");
  }

  // A form without the start key keeps the stored date, while a key sent blank clears it. This has
  // to precede the comparison below so that a kept start is checked against a new end.
  if (!start_given && !create_only) start = stored.start;
  // Comparing as text is enough because both dates have the fixed YYYY-MM-DD form: "2024-09-30"
  // sorts before "2024-10-01". Equal dates pass.
  if (start && end && *start > *end) return fail("到職日不可晚於離職日");

  const std::string emp_id = form_text(form, "emp_id");
  // A blank employee number is not checked, so any number of people may have none. The person's
  // own row is left out, otherwise saving unchanged data would be refused.
  if (!emp_id.empty()) {
    auto taken = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM users WHERE emp_id=?1 AND user_no<>?2)", emp_id, user_no);
    if (!taken) return fail(fmt::format("無法檢查工號：{}", taken.error().message));
    if (*taken) return fail("工號已被其他人員使用，請確認後再儲存");
  }

  AccessFields access;
  {
    auto mode = whole_number(form_text(form, "roveva_mode"));
    if (!mode || *mode < 0 || *mode > 3) return fail("請選擇通行狀態");
    // An inactive person gets mode 0 whatever was posted, though the posted mode must still be
    // valid. This also keeps the card-plus-PIN check further down from refusing someone who has
    // left.
    access.mode = status == "inactive" ? 0 : *mode;
    auto zone = whole_number(form_text(form, "zone"));
    if (!zone || *zone < 0 || *zone > 63) return fail("時段須為 0~63");
    access.zone = *zone;
    auto zone2 = whole_number(form_text(form, "zone2"));
    // Unlike zone, a missing, non-numeric or negative zone2 quietly becomes 0; only a value above
    // 63 is refused.
    access.zone2 = zone2 && *zone2 >= 0 ? *zone2 : 0;
    if (access.zone2 > 63) return fail("WG 時段2 須為 0~63");
    auto group = whole_number(form_text(form, "group_id"));
    if (!group) return fail("請選擇門組");
    VEKO_TRY_ASSIGN(auto groups, conn.query_value<std::int64_t>(
                                     "SELECT COUNT(*) FROM roveva_groups WHERE id=?1", *group));
    if (groups != 1) return fail("門組不存在");
    access.group_id = *group;
  }
  if (form_flag(form, "pwd_change"))
    return fail("開門密碼僅由管理者設定，不允許啟用卡機自行改密碼");
  // The date and the expire_enable flag are read independently. A blank date leaves the three
  // fields at their defaults and does not turn the flag off.
  if (std::string until = form_text(form, "expire_until"); !until.empty()) {
    auto d = check_iso_date(until);
    // The year is kept modulo 100 and read back as 2000 plus it.
    if (!d || d->year < 2000 || d->year > 2099) return fail("指定期限日格式須為 YYYY-MM-DD");
    access.expire_y = d->year % 100;
    access.expire_m = d->month;
    access.expire_d = d->day;
  }
  access.patrol = form_flag(form, "patrol");
  access.fp_card_omit = form_flag(form, "fp_card_omit");
  access.card_fp_omit = form_flag(form, "card_fp_omit");
  access.expire_enable = form_flag(form, "expire_enable");
  access.guest = form_flag(form, "guest");
  access.antipassback = form_flag(form, "antipassback");

  const std::string alias = form_text(form, "alias");

  std::int64_t card_tag = 0;
  std::string card_display;
  {
    auto it = form.find("card");
    std::string_view card_text =
        it == form.end() ? std::string_view() : std::string_view(it->second);
    // How the text is read depends on the configured card format. An empty result is not an error:
    // it means no card, and the tag stays 0.
    auto parsed = protocol::parse_card_number(card_text, server::read_card_display_format(conn));
    if (!parsed) return fail(parsed.error().message + "，未儲存");
    if (*parsed) {
      card_tag = (*parsed)->tag;
      card_display = (*parsed)->text;
    }
    // Tag 0 is shared by everyone without a card, so it must not be looked up as a duplicate.
    if (card_tag != 0) {
      VEKO_TRY_ASSIGN(auto st,
                      conn.prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE "
                                   "card_tag=?1 AND user_no<>?2 ORDER BY user_no LIMIT 1"));
      st.bind_all(card_tag, user_no);
      VEKO_TRY_ASSIGN(bool row, st.step());
      if (row) return fail(fmt::format("卡號已屬於 #{} {}，未儲存", st.int64(0), st.text(1)));
    }
  }

  std::int64_t pin = 0;
  {
    // A form without pin_action follows the legacy rules, where a blank PIN removes the stored
    // one. Only "preserve" keeps it, and in create_only mode that leaves 0.
    std::string action = has_key(form, "pin_action") ? form_text(form, "pin_action") : "legacy";
    const std::string pin_text = form_text(form, "pin");
    if (action == "preserve") {
      if (!create_only) pin = stored.pin;
    } else if (action == "clear") {
      pin = 0;
    } else if (action == "set") {
      if (pin_text.size() != 4 || !all_digits(pin_text)) return fail("密碼須為 4 碼數字，未儲存");
      if (pin_text == "0000" || pin_text == "1234" || pin_text == "4321")
        return fail("0000、1234、4321 不能當開門密碼，請換一組；未儲存");
      // Four digits are proven above, so the optional has a value. Leading zeros are lost: "0042"
      // becomes 42.
      pin = *whole_number(pin_text);
    } else if (action == "legacy") {
      if (!pin_text.empty()) {
        // The digit check shuts out signs and the length check long input. The 65535 limit lets
        // the value fit the 16-bit casts below without being cut.
        auto n =
            all_digits(pin_text) && pin_text.size() <= 5 ? whole_number(pin_text) : std::nullopt;
        if (!n || *n > 65535) return fail("密碼須為 0~65535 的數字，未儲存");
        pin = *n;
      }
    } else {
      return fail("密碼操作無效，未儲存");
    }
    // A preserved PIN is not compared with others, so an unrelated edit is not refused because of
    // a PIN that was stored earlier.
    if (action != "preserve") {
      auto owner = db::find_pin_owner(conn, static_cast<std::uint16_t>(pin), user_no);
      if (!owner) return fail(fmt::format("無法檢查密碼是否重複：{}", owner.error().message));
      if (*owner)
        return fail(
            fmt::format("密碼與 #{} {} 相同，請換一組；未儲存", (*owner)->user_no, (*owner)->name));
    }
  }
  // Needs the final mode and the final PIN, so it comes after both. Preserving a stored PIN of 0
  // while choosing mode 3 is refused here.
  if (access.mode == 3 && pin == 0)
    return fail(
        "管制模式是「讀卡加密碼」，但沒有開門密碼，刷卡後會無法開門；請設定密碼或改成「讀卡即可」，"
        "未儲存");

  std::optional<Profile> profile;
  if (has_key(form, "profile")) {
    VEKO_TRY_ASSIGN(profile, read_profile(form));
  }

  struct Assign {
    std::optional<std::int64_t> department, position;
    std::string from;
  };
  std::optional<Assign> assign;
  if (has_key(form, "assign")) {
    Assign a;
    for (auto [key, out] :
         {std::pair{"department_id", &a.department}, std::pair{"position_id", &a.position}}) {
      std::string v = form_text(form, key);
      // A blank id stays unset and is passed on that way; text that is not a number is refused.
      if (v.empty()) continue;
      auto n = whole_number(v);
      if (!n) return fail("編號無效，未儲存");
      *out = *n;
    }
    a.from = form_text(form, "assign_from");
    if (a.from.empty()) a.from = today_text();
    assign = std::move(a);
  }

  // Unset means the key was not sent and the stored floors stay. A sent value goes to the check
  // untrimmed.
  std::optional<std::string> lift_floors;
  if (has_key(form, "lift_floors")) {
    VEKO_TRY_ASSIGN(lift_floors, lift::check_lift_floor_name(conn, form.find("lift_floors")->second));
  }

  // Writing
  if (create_only) {
    VEKO_TRY(check_position_capacity(conn, user_no));
    // Wider than the earlier test on users alone: a position with a live identity but no users row
    // is also refused.
    VEKO_TRY_ASSIGN(bool held, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1) OR "
                                   "EXISTS(SELECT 1 FROM person_identity WHERE user_no=?1 AND "
                                   "retired_at IS NULL)",
                                   user_no));
    if (held) return fail(fmt::format("位置 {} 已有人員，請重新核對", user_no));
    // No position is left out of this search, since a person being created cannot already own the
    // card.
    VEKO_TRY_ASSIGN(
        bool card_held,
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE card_tag=?1)", card_tag));
    if (card_held) return fail("卡號已登記，請重新核對");
    if (card_tag == 0 || card_tag == 4294967295LL) return fail("卡號無效");
  }
  // Goes first among the writes because the updates below need the users row. An UPDATE that
  // matches no row is no error in SQLite, so the values would be lost silently.
  VEKO_TRY(db::insert_user(conn, static_cast<std::uint32_t>(user_no), card_tag, card_display,
                           emp_id, name, alias, static_cast<std::uint16_t>(pin), 0, 0));
  if (lift_floors)
    VEKO_TRY(
        conn.execute("UPDATE users SET lift_floors=?1 WHERE user_no=?2", *lift_floors, user_no));
  if (kind)
    VEKO_TRY(conn.execute("UPDATE users SET person_kind=?1 WHERE user_no=?2", *kind, user_no));

  // Read before the employment columns are updated; afterwards old and new would be equal and no
  // history would be written.
  VEKO_TRY_ASSIGN(StoredRow now_row, stored_row(conn, user_no));
  const auto text_or_empty = [](const std::optional<std::string>& v) {
    return v ? *v : std::string();
  };
  // A missing date and an empty one count as equal. Going from active to inactive with end
  // 2024-09-30 adds one history row; saving the same form again adds none.
  const bool history = now_row.status != status ||
                       text_or_empty(now_row.start) != text_or_empty(start) ||
                       text_or_empty(now_row.end) != text_or_empty(end);
  // SQLite's 'now' is UTC, so the eight hours are added to store UTC+8 time, without a zone mark.
  if (history)
    VEKO_TRY(conn.execute(
        "INSERT INTO employment_history(user_no,old_status,new_status,old_start,new_start,old_end,"
        "new_end,changed_by,changed_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,datetime('now','+8 hours'))",
        user_no, now_row.status, status, now_row.start, start, now_row.end, end, actor));
  VEKO_TRY(
      conn.execute("UPDATE users SET employment_status=?1,employment_start=?2,employment_end=?3 "
                   "WHERE user_no=?4",
                   status, start, end, user_no));
  // A retired zone is detected only here, after users and possibly the history were written, so
  // its refusal relies on the rollback.
  VEKO_TRY(insert_person_row(conn, user_no, access));
  if (profile)
    VEKO_TRY(conn.execute(
        "INSERT INTO legacy_user_profiles(user_no,gender,birthday,national_id,phone,email,address,"
        "car_no,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,datetime('now','+8 hours')) "
        "ON CONFLICT(user_no) DO UPDATE SET gender=?2,birthday=?3,national_id=?4,phone=?5,email=?6,"
        "address=?7,car_no=?8,updated_at=datetime('now','+8 hours')",
        user_no, profile->gender, profile->birthday, profile->national_id, profile->phone,
        profile->email, profile->address, profile->car_no));
  if (assign)
    VEKO_TRY(save_hr_assignment(conn, user_no, assign->department, assign->position, assign->from,
                                actor));

  SavedPerson saved;
  saved.user_no = user_no;
  // The notice about leaving appears only when the status or a date changed. Saving an inactive
  // person again unchanged gives the plain message.
  saved.message =
      history && status == "inactive"
          ? fmt::format("已儲存使用者 #{}（已改為離職，門禁已設為不可通行，請確認同步工作完成）",
                        user_no)
          : fmt::format("已儲存使用者 #{}", user_no);
  // Read last, on the same connection, so the answer includes the writes above before they are
  // committed.
  VEKO_TRY_ASSIGN(saved.person_json, enrollment_people(conn, user_no));
  return saved;
}

std::string save_person(const std::string& database_path, const FormMap& form,
                        std::string_view actor) {
  auto refused = [](std::string_view msg) {
    return fmt::format("{{\"ok\":false,\"msg\":{}}}", json_text(msg));
  };
  auto conn = db::open_database(database_path);
  if (!conn) return refused(conn.error().message);
  // An immediate transaction takes SQLite's write lock before the checks. Otherwise another
  // connection could take the chosen position, card or PIN between check and write.
  auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
  if (!tx) return refused(tx.error().message);
  auto saved = save_person_in(*conn, form, actor);
  if (!saved) {
    tx->rollback();
    return refused(saved.error().message);
  }
  // Success is answered only after the commit; a failed commit is reported as a refusal.
  if (auto c = tx->commit(); !c) return refused(c.error().message);
  // The message is quoted and escaped, but the person is already JSON text and goes in as it is;
  // quoting it would turn the object into a string.
  return fmt::format("{{\"ok\":true,\"msg\":{},\"user_no\":{},\"person\":{}}}",
                     json_text(saved->message), saved->user_no, saved->person_json);
}

}  // namespace veko::people
