/*
 * Reads one parameter block of a controller and decodes it: block 0 for the options, 22 for the
 * relay times, 4 for the master card slots. The three readers share block_frame and differ in
 * block number, decoder and message. read_user_h_locked does not go through it.
 */
#include "server/device_params.h"

#include "server/operations.h"

namespace veko::server {
namespace {
// A failed exchange passes on its own error, and a reply that is no short frame gives the frame
// error text, so the callers' messages concern only the block's content.
Result<protocol::ControllerFrame> block_frame(const std::string& address, std::uint8_t node, std::uint8_t block) {
  VEKO_TRY_ASSIGN(Bytes reply, read_params_locked(address, node, block));
  auto f = protocol::parse_short_frame(reply);
  if (!f) return fail(protocol::frame_error_text(f.error()));
  return std::move(*f);
}
}  // namespace

Result<protocol::OptionsBlock> read_device_params(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(auto f, block_frame(address, node, 0));
  auto o = protocol::parse_options_block(f.data);
  if (!o) return fail("選項參數讀回長度不足");
  return std::move(*o);
}

Result<protocol::RelayTimes> read_relay_times(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(auto f, block_frame(address, node, 22));
  auto r = protocol::parse_relay_time_reply(f.data);
  if (!r) return fail("繼電器時間讀回長度不足");
  return *r;
}

Result<protocol::MasterCardSlots> read_master_card(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(auto f, block_frame(address, node, 4));
  auto s = protocol::parse_slot_block(f.data);
  if (!s) return fail("主卡讀回長度不足");
  return *s;
}

Result<protocol::CtrlUserH> read_user_h_locked(const std::string& address, std::uint8_t node,
                                               std::uint16_t user_addr) {
  std::lock_guard lock(device_lock(address));
  return read_user_h(address, node, user_addr);
}

}  // namespace veko::server
