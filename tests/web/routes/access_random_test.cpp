// A random access table (seed printed) written through apply jobs to an E and an
// H controller simulated on loopback, then many cards shown at their readers.
// The simulator decides each card from its own memory; the host's diagnosis must
// agree wherever it claims to know, and the explanation of every collected
// refusal must name a case that fits it.
#include <random>

#include "event/apply_jobs.h"
#include "event/apply_runner.h"
#include "event/receipts.h"
#include "support/simulator/door.h"
#include "web/routes/access_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

struct Trial {
  std::int64_t user_no;
  bool e;
  unsigned door;
  int day;  // of January 2027
  int minute;
};

class RandomTable : public AccessRoutes {
 protected:
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h3_{sim::Series::H, 1, "127.0.0.3"};
  std::string e_, h_;
  std::mt19937 rng_;
  std::map<std::int64_t, std::int64_t> cards_;

  void SetUp() override {
    ASSERT_TRUE(e2_.start());
    ASSERT_TRUE(h3_.start());
    e_ = add(e2_, "大門", "E");
    h_ = add(h3_, "側門", "H");
    const unsigned seed = std::random_device{}();
    std::printf("random access table seed %u\n", seed);
    RecordProperty("seed", std::to_string(seed));
    rng_.seed(seed);
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void build_table() {
    auto c = db();
    for (int idx = 1; idx <= 5; ++idx) {
      std::string days;
      for (int d = 0; d < 7; ++d) {
        const bool shut = pick(0, 4) == 0;
        const int start = shut ? 0 : pick(0, 12) * 60, end = shut ? 0 : std::min(1439, start + pick(2, 16) * 60);
        days += fmt::format("{}{},{}", d ? "," : "", start, end);
      }
      ASSERT_TRUE(c.execute("INSERT INTO time_zones(idx,name,holiday_pass,link,days) VALUES(?1,'z',?2,127,?3)", idx,
                            pick(0, 1), days));
    }
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(c.execute("INSERT OR IGNORE INTO holiday_dates(date,name) VALUES(?1,'假')",
                            fmt::format("2027-01-{:02}", pick(4, 28))));
    std::vector<std::int64_t> groups{0};
    for (int g = 0; g < 2; ++g) {
      ASSERT_TRUE(c.execute("INSERT INTO roveva_groups(name) VALUES(?1)", fmt::format("組{}", g)));
      const auto id = c.last_insert_rowid();
      groups.push_back(id);
      ASSERT_TRUE(c.execute("INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES(?1,?2,?3)", id, e_,
                            pick(1, 3)));
      // The H series keeps no door mask: a group either covers it or not.
      if (pick(0, 1)) {
        ASSERT_TRUE(c.execute("INSERT INTO roveva_group_devices VALUES(?1,?2,65535)", id, h_));
      }
    }
    for (std::int64_t u = 1; u <= 12; ++u) {
      cards_[u] = 70000 + u;
      person(u, fmt::format("人{}", u), cards_[u], pick(0, 5) == 0 ? 0 : 1, pick(0, 5),
             groups[static_cast<std::size_t>(pick(0, 2))]);
      if (pick(0, 3) == 0) {  // expiry somewhere in January; the H series ignores it
        ASSERT_TRUE(c.execute("UPDATE user_roveva SET expire_enable=1,expire_y=27,expire_m=1,expire_d=?2 WHERE "
                              "user_no=?1",
                              u, pick(1, 28)));
      }
    }
  }

  void apply_everything() {
    auto c = db();
    event::ApplySelection s;
    s.timezones = s.holidays = s.persons = true;
    ASSERT_TRUE(event::queue_apply_for_targets(c, admin_id(), s, {}, std::nullopt));
    for (auto* sim : {&e2_, &h3_})
      for (int i = 0; i < 20; ++i) {
        auto more = event::run_apply_items(c, sim->address());
        ASSERT_TRUE(more) << more.error().message;
        if (!*more) break;
      }
    EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE state<>'verified'"), 0);
  }
  std::int64_t admin_id() { return count("SELECT id FROM auth_accounts WHERE username='boss'"); }

  // The simulator's queued event stored and ingested the way the collector does.
  std::int64_t collect(sim::ControllerSim& s) {
    bool close = false;
    const sim::Bytes reply = s.answer(sim::wire::short_frame(s.node(), 0x25, sim::Bytes{}), close);
    s.with_state([](sim::SimState& st) { st.events.pop_front(); });
    auto c = db();
    EXPECT_TRUE(event::store_receipt(c, s.address(), s.node(), reply));
    return count("SELECT MAX(id) FROM roveva_events");
  }

  json diagnose(const Trial& t) {
    return get(fmt::format("/api/roveva/diagnose?user_no={}&device={}&door={}&at=2027-01-{:02}T{:02}:{:02}", t.user_no,
                           form_value(t.e ? e_ : h_), t.door, t.day, t.minute / 60, t.minute % 60));
  }

  std::uint8_t show(const Trial& t, bool stranger = false) {
    sim::ControllerSim& s = t.e ? e2_ : h3_;
    const auto local = (days_from_civil(2027, 1, static_cast<unsigned>(t.day))) * 86400 + t.minute * 60 + 17;
    s.set_clock(sim::ClockReading::at(local));
    return sim::present_card(s, stranger ? 99999u : static_cast<std::uint32_t>(cards_[t.user_no]), t.door);
  }
};

TEST_F(RandomTable, DiagnosisAgreesWithTheControllerAndRefusalsExplain) {
  build_table();
  apply_everything();
  int decided = 0, refusals = 0;
  std::set<std::string> cases;
  std::optional<std::pair<std::int64_t, std::int64_t>> zone_refusal;  // (event, person)
  for (int n = 0; n < 150; ++n) {
    const Trial t{pick(1, 12), pick(0, 1) == 0, 1, pick(1, 28), pick(0, 1439)};
    Trial trial = t;
    if (trial.e) trial.door = static_cast<unsigned>(pick(1, 2));
    const bool stranger = pick(0, 14) == 0;  // a card nobody holds
    const std::uint8_t code = show(trial, stranger);
    if (stranger) {
      EXPECT_EQ(code, sim::kCardUnknown);
      EXPECT_EQ(get(fmt::format("/api/roveva/why?id={}", collect(trial.e ? e2_ : h3_)))["case"], "unknown_card");
      continue;
    }
    const json d = diagnose(trial);
    bool blocked = false, all_ok = true;
    std::string why;
    for (const auto& item : d["items"]) {
      const std::string label = item["label"];
      if (label == "卡機資料一致性" || label == "最近拒絕事件") continue;
      // The H series keeps no expiry and no door mask (fixed rows below).
      if (!trial.e && (label == "有效期限" || label == "門組")) continue;
      if (item["status"] == "blocked") blocked = true, why += label + " ";
      if (item["status"] != "ok") all_ok = false;
    }
    const std::string where = fmt::format("user {} {} door {} 2027-01-{:02} {:02}:{:02} code {} {}", trial.user_no,
                                          trial.e ? "E" : "H", trial.door, trial.day, trial.minute / 60,
                                          trial.minute % 60, code, d.dump());
    if (blocked) { EXPECT_NE(code, sim::kCardAllowed) << why << where; }
    if (all_ok) { EXPECT_EQ(code, sim::kCardAllowed) << where; }
    decided += blocked || all_ok;
    const std::int64_t event = collect(trial.e ? e2_ : h3_);
    if (code == sim::kCardAllowed) continue;
    ++refusals;
    const json w = get(fmt::format("/api/roveva/why?id={}", event));
    const std::string kind = w["case"];
    cases.insert(kind);
    EXPECT_TRUE(kind == "unknown_card" || kind == "disabled" || kind == "no_door" || kind == "other")
        << kind << " " << w.dump() << where;
    if (code == sim::kCardNoAccess) { EXPECT_EQ(kind, "disabled") << where; }
    if (code == sim::kCardNoDoor) { EXPECT_EQ(kind, "no_door") << where; }
    // On E the zone is the last check, so the group there covers the door.
    if (code == sim::kCardZoneClosed && trial.e && !zone_refusal) zone_refusal = {event, trial.user_no};
  }
  std::printf("%d of 150 decided by the diagnosis, %d refusals, cases:", decided, refusals);
  for (const auto& k : cases) std::printf(" %s", k.c_str());
  std::printf("\n");
  // A host change that no controller has yet: the same refusal is now pending there.
  if (zone_refusal) {
    auto c = db();
    ASSERT_TRUE(c.execute("UPDATE user_roveva SET zone=0 WHERE user_no=?1", zone_refusal->second));
    EXPECT_EQ(get(fmt::format("/api/roveva/why?id={}", zone_refusal->first))["case"], "not_applied");
  }
}

TEST_F(RandomTable, FixedRowsOfWhatTheHSeriesDoesNotHold) {
  auto c = db();
  // A group covering the H controller with the second door only, one without the
  // H controller, and a person whose expiry has passed: the host blocks all three,
  // the H controller holds neither a door mask nor an expiry.
  ASSERT_TRUE(c.execute("INSERT INTO roveva_groups(name) VALUES('二門')"));
  const auto g = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO roveva_group_devices VALUES(?1,?2,2)", g, h_));
  ASSERT_TRUE(c.execute("INSERT INTO roveva_groups(name) VALUES('只有大門')"));
  const auto e_only = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO roveva_group_devices VALUES(?1,?2,1)", e_only, e_));
  cards_[1] = 81001;
  cards_[2] = 81002;
  cards_[3] = 81003;
  person(1, "門", cards_[1], 1, 0, g);
  person(2, "期", cards_[2], 1, 0, 0);
  person(3, "外", cards_[3], 1, 0, e_only);
  ASSERT_TRUE(c.execute("UPDATE user_roveva SET expire_enable=1,expire_y=27,expire_m=1,expire_d=2 WHERE user_no=2"));
  apply_everything();
  struct Row {
    std::int64_t user_no;
    std::string label;
  } rows[] = {{1, "門組"}, {2, "有效期限"}, {3, "門組"}};
  for (const auto& r : rows) {
    const Trial t{r.user_no, false, 1, 20, 600};
    const json d = diagnose(t);
    bool blocked = false;
    for (const auto& item : d["items"])
      if (item["label"] == r.label) blocked = item["status"] == "blocked";
    EXPECT_TRUE(blocked) << r.label << d.dump();
    EXPECT_EQ(show(t), sim::kCardAllowed) << r.label;
  }
}

}  // namespace
}  // namespace veko::web
