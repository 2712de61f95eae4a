/*
 * Checks a submitted camera form and writes it as one cameras row plus its camera_doors rows.
 * save_camera drives the work, and each step feeds the next: the address decides whether a stored
 * password may be kept, the plain password helps to find the real URL behind a masked one, and
 * that URL can replace a custom camera's address. The duplicate check therefore runs last, on the
 * final address and URL, just before the write. A refusal returns early through the Result. The
 * door links are replaced after the camera row is written, so a failure there relies on the
 * caller's transaction to undo both.
 */
#include "cameras/camera_save.h"

#include <algorithm>

#include <fmt/format.h>

#include "cameras/camera_registry.h"
#include "cameras/camera_secret.h"
#include "core/text_units.h"

namespace veko::cameras {
namespace {

// Where the camera is reached. It starts from the form and, for a custom camera, is overwritten in
// snapshot_url_for once the real URL is known.
struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// Step 5: where the camera is.
Result<Address> camera_address(const CameraForm& f, const std::string& brand) {
  // A custom camera has no address fields of its own here: host and port come out of the URL, and
  // the form's host and port are ignored.
  if (brand == "custom") {
    const auto url = trim_space(f.snapshot_url);
    if (url.empty()) return fail("自訂網址類型請填寫快照（http/https）或 RTSP 網址");
    VEKO_TRY_ASSIGN(auto u, check_camera_url(url));
    return Address{u.ip, u.port};
  }
  VEKO_TRY_ASSIGN(auto host, parse_camera_host(f.host));
  return Address{host, f.port};
}

// An ONVIF form may come without a URL when an existing camera is edited. The kept URL is reused
// only if the row still has the same host; after a change of address the query finds no row and
// the user must probe again.
Result<std::string> stored_onvif_url(db::Connection& conn, const CameraForm& f, const std::string& host) {
  if (f.id) {
    auto kept = conn.query_optional<std::string>("SELECT snapshot_url FROM cameras WHERE id=?1 AND host=?2", *f.id, host);
    if (!kept) return std::unexpected(kept.error());
    if (*kept && !(*kept)->empty()) return **kept;
  }
  return fail("請先按「測試拍照」，由 ONVIF 取得抓拍網址後再儲存");
}

// Step 7: the URL to store; a custom camera's address follows it.
Result<std::string> snapshot_url_for(db::Connection& conn, const CameraForm& f, const std::string& brand,
                                     Address& address, const std::string& plain_password) {
  const auto url = trim_space(f.snapshot_url);
  if (brand == "onvif" && url.empty()) return stored_onvif_url(conn, f, address.host);
  // A URL without a mask passes through unchanged. The checks below must see the resolved text,
  // because that is what gets stored.
  VEKO_TRY_ASSIGN(auto real, resolve_masked_url(conn, f.id, url, trim_space(f.username), plain_password));
  VEKO_TRY_ASSIGN(auto checked, check_camera_url(real));
  if (brand == "custom") {
    // The earlier address was read from the URL as submitted, possibly masked; this one belongs to
    // the resolved URL, so row and URL agree.
    address = {checked.ip, checked.port};
  } else if (checked.ip != address.host) {
    return fail("快照網址的 IP 必須與攝影機 IP 一致");
  }
  // The trimmed text itself is stored, not the normalised form in checked.url.
  return std::string(trim_space(real));
}

// ONVIF cameras must differ in host, port and channel, and cameras of any brand must differ in
// snapshot URL. The id is the camera being saved, so an edit does not collide with itself; a new
// camera passes 0.
Result<void> refuse_duplicates(db::Connection& conn, const std::string& brand, const Address& a,
                               std::uint16_t channel, const std::string& url, std::int64_t id) {
  if (brand == "onvif") {
    VEKO_TRY_ASSIGN(auto other, conn.query_optional<std::string>(
                                    "SELECT name FROM cameras WHERE brand='onvif' AND host=?1 AND port=?2 AND "
                                    "channel=?3 AND id!=?4 LIMIT 1",
                                    a.host, static_cast<std::int64_t>(a.port), static_cast<std::int64_t>(channel), id));
    if (other) return fail(fmt::format("已有相同 IP、連接埠與通道的攝影機「{}」，請直接編輯它", *other));
  }
  VEKO_TRY_ASSIGN(auto same, conn.query_optional<std::string>(
                                 "SELECT name FROM cameras WHERE snapshot_url=?1 AND snapshot_url!='' AND id!=?2 LIMIT 1",
                                 url, id));
  if (same) return fail(fmt::format("攝影機「{}」已使用相同的抓拍網址，請直接編輯它", *same));
  return {};
}

// Compares normalised forms, so two spellings of one IPv6 address match. If either text is not an
// address literal the answer is false, which makes the user enter the password again.
bool same_ip(std::string_view stored, std::string_view host) {
  auto a = format_ip(stored);
  auto b = format_ip(host);
  return a && b && *a == *b;
}

}  // namespace

// Order of precedence: clearing wins over a new password, and a new password wins over the stored
// one. The username is taken from the form in each case, even when the stored password is kept.
Result<CameraCredentials> resolve_camera_password(db::Connection& conn, std::int64_t id, std::string_view new_host,
                                                  std::string_view username, std::string_view password,
                                                  bool clear_password) {
  const std::string user(trim_space(username));
  if (clear_password) return CameraCredentials{user, ""};
  if (!password.empty()) {
    VEKO_TRY_ASSIGN(auto stored, protect_camera_password(password));
    return CameraCredentials{user, stored};
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT host, password FROM cameras WHERE id=?1"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool found, st.step());
  // With no row or no stored password there is nothing to carry to another host, so the address is
  // not compared.
  if (!found || st.text(1).empty()) return CameraCredentials{user, ""};
  if (!same_ip(st.text(0), new_host)) return fail("攝影機 IP（或網址主機）已變更，請重新輸入密碼");
  // The protected text is copied as it is, without being decrypted and encrypted again.
  return CameraCredentials{user, st.text(1)};
}

Result<std::string> resolve_masked_url(db::Connection& conn, std::optional<std::int64_t> id, std::string_view url,
                                       std::string_view username, std::string_view password) {
  // Three asterisks anywhere in the text mark it as masked.
  if (url.find("***") == std::string_view::npos) return std::string(url);
  // The probe cache is asked before the row, so a URL found by a fresh probe wins over the one
  // saved earlier.
  if (auto real = find_probed_url(url, username, password, std::chrono::steady_clock::now())) return *real;
  if (id) {
    VEKO_TRY_ASSIGN(auto stored, conn.query_optional<std::string>("SELECT snapshot_url FROM cameras WHERE id=?1", *id));
    // The stored URL stands in only when its own masked form equals the submitted text exactly. An
    // edit to any other part of a masked URL ends in the refusal below.
    if (stored && mask_url_password(*stored) == url) return *stored;
  }
  return fail("網址中的密碼已遮罩（***），請重新填寫完整網址");
}

// Replaces the whole set of links: an empty list leaves the camera without doors. The delete comes
// first, so an error in a later insert leaves the set incomplete until the caller rolls back.
Result<void> rewrite_camera_doors(db::Connection& conn, std::int64_t id, const std::vector<std::string>& doors) {
  VEKO_TRY_ASSIGN(auto del, conn.prepare("DELETE FROM camera_doors WHERE camera_id=?1"));
  del.bind_all(id);
  VEKO_TRY(del.run());
  for (const auto& d : doors) {
    const auto key = trim_space(d);
    if (key.empty()) continue;
    // Keys that become equal after trimming do not fail the save: OR IGNORE skips a row that
    // breaks a uniqueness constraint.
    VEKO_TRY_ASSIGN(auto ins, conn.prepare("INSERT OR IGNORE INTO camera_doors(camera_id,device_key) VALUES(?1,?2)"));
    ins.bind_all(id, key);
    VEKO_TRY(ins.run());
  }
  return {};
}

Result<std::int64_t> save_camera(db::Connection& conn, const CameraForm& f) {
  const std::string name(trim_space(f.name));
  if (name.empty() || utf8_chars(name) > 60) return fail("攝影機名稱不可為空，且最多 60 字");
  VEKO_TRY_ASSIGN(auto brand, check_camera_brand(f.brand.empty() ? std::string_view("custom") : std::string_view(f.brand)));
  std::string mode = "off";
  // Switched off and mode "off" are one state: either of them stores enabled as false and mode as
  // "off", and the submitted mode is then not checked.
  const bool enabled = f.enabled && f.mode != "off";
  if (enabled) {
    VEKO_TRY_ASSIGN(mode, check_camera_mode(f.mode.empty() ? std::string_view("abnormal") : std::string_view(f.mode)));
  }
  // Out-of-range numbers are corrected rather than refused: channel 0 becomes 1, channel 200
  // becomes 64, and a delay of 5000 ms becomes 3000 ms.
  const std::uint16_t channel = std::clamp<std::uint16_t>(f.channel == 0 ? 1 : f.channel, 1, 64);
  const std::uint32_t delay = std::min<std::uint32_t>(f.delay_ms, 3000);

  VEKO_TRY_ASSIGN(auto address, camera_address(f, brand));
  CameraCredentials cred{std::string(trim_space(f.username)), ""};
  if (f.id) {
    // Needs the address from the step above, because a kept password is tied to the host it was
    // saved with.
    VEKO_TRY_ASSIGN(cred, resolve_camera_password(conn, *f.id, address.host, f.username, f.password, f.clear_password));
  } else if (!f.clear_password && !f.password.empty()) {
    VEKO_TRY_ASSIGN(cred.password, protect_camera_password(f.password));
  }
  // Passes the plain password from the form; cred.password is already protected and would not
  // match a probe cache entry.
  VEKO_TRY_ASSIGN(auto url, snapshot_url_for(conn, f, brand, address, f.password));
  const std::int64_t self = f.id.value_or(0);
  VEKO_TRY(refuse_duplicates(conn, brand, address, channel, url, self));

  if (!f.id) {
    VEKO_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO cameras(name,brand,host,port,channel,snapshot_url,username,"
                                           "password,allow_insecure_tls,mode,delay_ms,enabled) "
                                           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
    ins.bind_all(name, brand, address.host, static_cast<std::int64_t>(address.port), static_cast<std::int64_t>(channel),
                 url, cred.username, cred.password, f.allow_insecure_tls, mode, static_cast<std::int64_t>(delay), enabled);
    VEKO_TRY(ins.run());
    // Must be read before the door links are inserted, since those inserts can change the
    // connection's last row id.
    const auto id = conn.last_insert_rowid();
    VEKO_TRY(rewrite_camera_doors(conn, id, f.doors));
    return id;
  }
  // An UPDATE that matches no row still succeeds in SQLite, so a deleted camera has to be noticed
  // here, before door links are written for it.
  VEKO_TRY_ASSIGN(auto exists, conn.query_optional<bool>("SELECT enabled!=0 FROM cameras WHERE id=?1", *f.id));
  if (!exists) return fail("找不到要修改的攝影機");
  VEKO_TRY_ASSIGN(auto up, conn.prepare("UPDATE cameras SET name=?2,brand=?3,host=?4,port=?5,channel=?6,snapshot_url=?7,"
                                        "username=?8,password=?9,allow_insecure_tls=?10,mode=?11,delay_ms=?12,"
                                        "enabled=?13,updated_at=datetime('now','+8 hours') WHERE id=?1"));
  up.bind_all(*f.id, name, brand, address.host, static_cast<std::int64_t>(address.port),
              static_cast<std::int64_t>(channel), url, cred.username, cred.password, f.allow_insecure_tls, mode,
              static_cast<std::int64_t>(delay), enabled);
  VEKO_TRY(up.run());
  VEKO_TRY(rewrite_camera_doors(conn, *f.id, f.doors));
  return *f.id;
}

}  // namespace veko::cameras
