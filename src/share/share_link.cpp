/*
 * Picks one address to pass on from the given inputs, the remote one before the LAN one, and turns
 * the tunnel's phase into a reason when there is neither.
 */
#include "share/share_link.h"

#include <string_view>

#include <fmt/format.h>

namespace veko::share {

ShareLinkState choose_share_link(const ShareInputs& in) {
  std::string lan;
  // A listener still running on a port other than the configured one gives no LAN address.
  if (in.lan_enabled && in.lan_running && in.lan_running_port == in.lan_port)
    lan = fmt::format("https://{}:{}/", in.first_address.empty() ? in.host_name : in.first_address, in.lan_port);
  if (in.remote_active && in.tunnel_phase == "connected" && !in.remote_host.empty())
    return {fmt::format("https://{}/", in.remote_host), "remote", ""};
  if (!lan.empty()) return {lan, "lan", ""};
  constexpr std::string_view kGeneral = "還沒有可分享的網址：請到「雲端服務」開啟遠端網址，或到「內網存取」開啟內網存取";
  const std::string& phase = in.tunnel_phase;
  // Reached only without an address, so tunnel trouble stays unmentioned while the LAN address can
  // be used.
  if (phase == "blocked" || phase == "error")
    return {"", "", in.tunnel_detail.empty() ? std::string(kGeneral) : fmt::format("遠端網址無法使用：{}", in.tunnel_detail)};
  if (phase == "starting" || phase == "downloading" || phase == "connecting")
    return {"", "", "遠端網址連線中，請稍候再試"};
  return {"", "", std::string(kGeneral)};
}

}  // namespace veko::share
