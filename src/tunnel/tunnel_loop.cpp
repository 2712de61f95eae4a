/*
 * Drives the remote-access tunnel from one thread, a pass about every two seconds. A pass rereads
 * the saved cloud state and, while remote access or branch links are on, walks a fixed chain: bind
 * the loopback listener, register its port with the cloud service, publish the host names, start
 * the connector child and probe it. The listener and registration steps end the pass when they
 * return false, so the connector starts only with a bound port and a saved token. A failed step
 * sets the time before which it is not tried again. With both features off, the pass tears all
 * this down instead.
 */
#include "tunnel/tunnel_loop.h"

#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/update_download.h"
#include "branch/cloud_state.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_connector.h"
#include "platform/http_client.h"
#include "tunnel/listener.h"
#include "web/http/stream.h"

namespace veko::tunnel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// For "data/app.db" this gives "data/connector/cloudflared". A bare "app.db" has an empty parent,
// so the current folder stands in for it.
std::string connector_path(const std::string& database_path) {
  std::filesystem::path folder = std::filesystem::path(database_path).parent_path();
  if (folder.empty()) folder = ".";
  return (folder / "connector" / "cloudflared").string();
}

// Binding port 0 lets the kernel pick an unused port, which is read back from the probe; 0 means
// the bind failed.
std::uint16_t free_metrics_port() {
  auto probe = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  return probe ? probe->address().port() : 0;
}

std::string custom_host_of(const branch::CloudState& s) {
  if (s.remote_custom.is_object())
    if (auto it = s.remote_custom.find("host"); it != s.remote_custom.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// Runs on the loop thread, so the 2 s timeouts bound how long a silent connector can hold up a
// pass. A failed request counts as not ready, like any status other than 200.
bool ready_answer(std::uint16_t metrics_port) {
  platform::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/ready", metrics_port);
  req.timeout = req.connect_timeout = 2s;
  req.max_body = 4096;
  auto answer = platform::http_request(req);
  return answer && answer->status == 200;
}

}  // namespace

TunnelLoop::TunnelLoop(std::string database_path) : db_(std::move(database_path)) {}

TunnelLoop::~TunnelLoop() {
  // The connector goes first because it forwards to the listener.
  connector_.stop();
  stop_listener();
}

void TunnelLoop::set_status(std::string phase, std::string message) {
  branch::TunnelStatus s;
  s.phase = std::move(phase);
  s.detail = std::move(message);
  s.port = listener_port_;
  s.remote_active = remote_on_;
  s.tunnel_host = tunnel_host_;
  s.custom_host = custom_host_;
  // A custom host, when there is one, takes precedence over the host the cloud service assigned.
  s.remote_host = custom_host_.empty() ? tunnel_host_ : custom_host_;
  branch::publish_tunnel_status(std::move(s));
}

// Only raises the flag and does not wait for the thread. The detached accept loop holds its own
// share of the flag, so dropping ours here, or destroying this object, leaves it valid for that
// loop.
void TunnelLoop::stop_listener() {
  if (listener_stop_) listener_stop_->store(true, std::memory_order_release);
  listener_stop_.reset();
  listener_port_ = 0;
}

void TunnelLoop::forget_waits() {
  // The clock's epoch lies in the past, so each `now < ..._after_` test fails and the next pass
  // may try every step at once.
  bind_after_ = request_after_ = start_after_ = release_after_ = TimePoint{};
  backoff_seconds_ = 0;
}

void TunnelLoop::release_tunnel(TimePoint now) {
  if (now < release_after_) return;
  // Held across the request as well, so the state loaded here is still the current one when it is
  // saved.
  std::lock_guard lock(branch::cloud_state_lock());
  auto state = branch::load_cloud_state(db_);
  if (!state || !state->tunnel_ready) return;
  auto answer = cloud_http_request("DELETE", base_, "/api/v1/tunnel", state, json::object());
  if (answer && cloud_accepted(*answer)) {
    state->tunnel_ready = false;
    state->tunnel_token.clear();
    // If the save fails, the file still says the tunnel is ready, so control falls through to the
    // 900 s wait and the DELETE is sent again later.
    if (branch::save_cloud_state(db_, *state)) return;
  }
  release_after_ = now + 900s;
}

bool TunnelLoop::ensure_listener(TimePoint now) {
  if (now < bind_after_) return listener_port_ != 0;
  auto state = branch::load_cloud_state(db_);
  if (!state) return false;
  const std::uint16_t wanted = state->remote_port;
  // An automatic port (wanted 0) accepts whatever port is already bound; a fixed one must match
  // exactly, otherwise the listener is replaced.
  if (listener_port_ != 0 && (wanted == 0 || wanted == listener_port_)) return true;
  stop_listener();
  Result<web::Listener> bound = fail("");
  std::string error;
  if (wanted != 0) {
    bound = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", wanted));
    if (!bound) error = fmt::format("遠端專用埠 {} 已被其他程式使用，請換一個或改成自動", wanted);
  } else {
    // Tries the port used last time before asking for any free one. Keeping it matters because
    // ensure_registration compares it with the registered port, and a new number forces a new
    // registration. `bound` starts out failed, so with no remembered port the next line binds port
    // 0.
    if (state->remote_bound != 0) bound = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", state->remote_bound));
    if (!bound) bound = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
    if (!bound) error = fmt::format("無法開啟遠端專用埠：{}", bound.error().message);
  }
  if (!bound) {
    set_status("error", error);
    bind_after_ = now + 30s;
    return false;
  }
  listener_port_ = bound->address().port();
  listener_stop_ = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copies of the path and the flag pointer, since it may outlive this
  // object.
  std::thread(run_tunnel_listener, std::move(*bound), db_, listener_stop_).detach();
  if (listener_port_ != state->remote_bound) {
    std::lock_guard lock(branch::cloud_state_lock());
    // Reloaded under the lock, because the copy read at the top was taken without it and saving
    // that could undo another thread's change.
    if (auto fresh = branch::load_cloud_state(db_)) {
      fresh->remote_bound = listener_port_;
      (void)branch::save_cloud_state(db_, *fresh);
    }
  }
  return true;
}

bool TunnelLoop::ensure_registration(TimePoint now) {
  auto state = branch::load_cloud_state(db_);
  if (!state) return false;
  // The registration holds only for the port it was made with: registered for 5001 but now
  // listening on 5002 means registering again.
  if (state->tunnel_ready && state->tunnel_port == listener_port_ && !state->tunnel_token.empty()) return true;
  if (now < request_after_) return false;
  // A connector still running was started for the previous registration, so it must end before the
  // token and port change.
  connector_.stop();
  set_status("starting", "正在向雲端服務申請遠端網址");
  Result<void> registered;
  {
    std::lock_guard lock(branch::cloud_state_lock());
    auto fresh = branch::load_cloud_state(db_);
    if (!fresh) return false;
    auto answer = cloud_post(base_, "/api/v1/tunnel", fresh,
                             json{{"port", listener_port_}, {"connector_product", kConnectorProduct}});
    // Yields an empty string when the request failed, the member is absent or it is not a string,
    // so the checks below need only test for empty.
    const auto text = [&](const char* pointer) {
      const json::json_pointer p(pointer);
      return answer && answer->contains(p) && answer->at(p).is_string() ? answer->at(p).get<std::string>()
                                                                          : std::string();
    };
    if (!answer) {
      registered = fail(answer.error());
    } else if (!cloud_accepted(*answer)) {
      registered = fail(json_text_or(*answer, "雲端服務拒絕了這個要求"));
    } else if (text("/token").empty() || text("/hostname").empty()) {
      registered = fail("雲端服務的回應缺少遠端網址資料");
    } else {
      fresh->tunnel_token = text("/token");
      fresh->remote_host = text("/hostname");
      fresh->tunnel_port = listener_port_;
      fresh->tunnel_ready = true;
      fresh->remote_blocked = false;
      // The manifest and its signature are replaced only as a pair, since start_connector verifies
      // one against the other.
      const json::json_pointer manifest("/connector/manifest"), sig("/connector/sig");
      if (answer->contains(manifest) && answer->at(manifest).is_string() && answer->contains(sig) &&
          answer->at(sig).is_string()) {
        fresh->connector_manifest = answer->at(manifest).get<std::string>();
        fresh->connector_sig = answer->at(sig).get<std::string>();
      }
      registered = branch::save_cloud_state(db_, *fresh);
    }
  }
  if (!registered) {
    set_status("error", registered.error().message);
    request_after_ = now + 60s;
    return false;
  }
  return true;
}

// Refreshes the hosts but repeats the current phase and detail, so an error message stays visible
// while start_after_ holds back the next start.
void TunnelLoop::publish_hosts() {
  auto state = branch::load_cloud_state(db_);
  tunnel_host_ = state ? state->remote_host : std::string();
  custom_host_ = state ? custom_host_of(*state) : std::string();
  // The router reads the hosts from the status, also while a start waits.
  const branch::TunnelStatus current = branch::tunnel_status();
  set_status(current.phase, current.detail);
}

void TunnelLoop::start_connector(TimePoint now) {
  if (connector_.running() || now < start_after_) return;
  auto state = branch::load_cloud_state(db_);
  if (!state) return;
  // Gathers every way a start can fail into one Result, so that all of them lead to the same
  // status update and 300 s wait below.
  auto started = [&]() -> Result<void> {
    metrics_port_ = free_metrics_port();
    if (state->connector_manifest.empty()) return fail("安裝廠商尚未提供連線程式，請稍後再試");
    VEKO_TRY_ASSIGN(const ConnectorManifest m, parse_connector_manifest(state->connector_manifest));
    // Must pass before the manifest's address, digest and size are used to check or fetch the
    // program.
    VEKO_TRY(verify_connector_manifest(state->connector_manifest, state->connector_sig));
    const std::string program = connector_path(db_);
    const backup::DownloadTarget target{m.url, m.sha256, m.size};
    // A program already on disk is reused only if it still matches the manifest, so a changed
    // manifest brings a new download.
    if (!std::filesystem::exists(program) || !backup::verify_update_file(program, target)) {
      set_status("downloading", fmt::format("正在下載連線程式 {}", m.version));
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(program).parent_path(), ec);
      if (ec) return fail(fmt::format("無法建立連線程式資料夾：{}", ec.message()));
      if (auto got = backup::download_update(target, program); !got)
        return fail(fmt::format("連線程式下載失敗：{}", got.error().message));
    }
    ::chmod(program.c_str(), 0755);
    if (auto run = connector_.start(program, state->tunnel_token, metrics_port_); !run)
      return fail(fmt::format("連線程式無法啟動：{}", run.error().message));
    return {};
  }();
  if (!started) {
    set_status("error", started.error().message);
    start_after_ = now + 300s;
    return;
  }
  set_status("connecting", "正在連線到 Cloudflare");
}

void TunnelLoop::watch_connector(TimePoint now) {
  if (!connector_.running()) return;
  if (connector_.reap_if_ended()) {
    // Successive crashes wait 5, 10, 20, 40, 80, 160 and then 300 s, as doubling 160 to 320 hits
    // the cap.
    backoff_seconds_ = backoff_seconds_ == 0 ? 5 : std::min(backoff_seconds_ * 2, 300);
    ready_since_.reset();
    set_status("error", fmt::format("連線程式意外結束，{} 秒後重新啟動", backoff_seconds_));
    start_after_ = now + std::chrono::seconds(backoff_seconds_);
    return;
  }
  if (ready_answer(metrics_port_)) {
    if (!ready_since_) ready_since_ = now;
    // The backoff is cleared only after more than 59 s of unbroken readiness; a connector that
    // comes up briefly and dies keeps lengthening its wait. One failed probe restarts the count.
    if (now - *ready_since_ > 59s) backoff_seconds_ = 0;
    set_status("connected", "");
    return;
  }
  ready_since_.reset();
  set_status("connecting", "正在連線到 Cloudflare");
}

void TunnelLoop::pass() {
  base_ = cloud_base_url();
  // One reading serves the whole pass, so the waits set by its steps count from the start of the
  // pass.
  const TimePoint now = clock().steady_now();
  auto state = branch::load_cloud_state(db_);
  remote_on_ = state && state->remote_enabled && !state->remote_blocked;
  const bool branch_on = state && state->branch_enabled && !state->remote_blocked;
  branch::branch_links_active().store(branch_on);
  if (!remote_on_ && !branch_on) {
    connector_.stop();
    stop_listener();
    tunnel_host_.clear();
    custom_host_.clear();
    if (!state) return set_status("disabled", "");
    // Returns before release_tunnel, so a blocked installation keeps its saved registration.
    if (state->remote_blocked) return set_status("blocked", "遠端網址已被安裝廠商停用");
    set_status("disabled", "");
    if (state->tunnel_ready) release_tunnel(now);
    return;
  }
  if (!ensure_listener(now)) return;
  if (!ensure_registration(now)) return;
  publish_hosts();
  start_connector(now);
  watch_connector(now);
}

void TunnelLoop::wait_between_passes() {
  for (int i = 0; i < 10; ++i) {
    // The exchange consumes the wake, so it counts once. One raised during a pass stays set and is
    // seen here before the first sleep.
    if (branch::tunnel_wake().exchange(false)) {
      forget_waits();
      return;
    }
    clock().sleep_for(200ms);
  }
}

void run_remote_tunnel(std::string database_path) {
  pthread_setname_np(pthread_self(), "tunnel");
  TunnelLoop loop(std::move(database_path));
  for (;;) {
    loop.pass();
    loop.wait_between_passes();
  }
}

}  // namespace veko::tunnel
