// The parameter page of the controller routes: one parameter record per active
// controller, read in parallel (one thread each, joined before answering), and
// named snapshots of such a record. Controller passwords are secrets: a record
// says only whether the Edit and general passwords are set, never their values,
// and a snapshot stores the record as answered.
// Thread-safe; each route uses its request's connection or one of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/routes/api.h"

namespace veko::web {

// The parameter record of one controller as JSON text; "ok":false with the reason
// when it cannot be read. `model` is the stored series ("H" or anything else for E).
std::string controller_param_record(std::string_view key, const std::string& address,
                                    std::uint8_t node, std::string_view model,
                                    std::string* biometric_out = nullptr);

// Block 0x19: free access main door, free access WG door, black list, capacity mode,
// PIN mode. "存取模式讀回長度不足" when the reply is short.
Result<std::array<std::uint8_t, 5>> read_roveva_mode(const std::string& address, std::uint8_t node);

// "{site}:{code:05}" of a card tag; empty for 0 and 0xFFFFFFFF.
std::string card_text(std::uint32_t tag);

// The name of a UART2 function value (4 and above: undeterminable).
std::string_view uart2_name(std::uint8_t mode);

ApiResponse get_params(const ApiRequest& r);
ApiResponse list_param_snapshots(const ApiRequest& r);
ApiResponse save_param_snapshot(const ApiRequest& r);
ApiResponse delete_param_snapshot(const ApiRequest& r);

}  // namespace veko::web
