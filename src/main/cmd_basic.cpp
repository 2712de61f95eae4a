/*
 * Answers three commands that need no controller: opening or creating the database file, printing
 * the version, and printing build facts as key=value lines. Of those facts, only the one about the
 * development key is worked out here, by a search in the key array; the others are printed as they
 * stand.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "db/open.h"
#include "main/build_revision.h"
#include "main/commands.h"

namespace veko::cli {
namespace {

using PublicKey = std::array<std::uint8_t, 32>;

// Ed25519 public keys of update signing. The development key signs test builds
// and must never be among the keys customer installations trust.
constexpr PublicKey kDevUpdateKey = {
    0xf2, 0xc0, 0xc3, 0x91, 0x9a, 0x8a, 0xc7, 0xc6, 0x06, 0xeb, 0xbd, 0xc1, 0xb4, 0xee, 0xc3, 0xc0,
    0x16, 0xb8, 0xf9, 0x3d, 0x14, 0xf2, 0x77, 0xf9, 0x7c, 0x35, 0xab, 0x27, 0x67, 0x5e, 0xa7, 0x6f};
constexpr std::array<PublicKey, 1> kTrustedUpdateKeys = {{
    {0x2f, 0x20, 0x17, 0x43, 0x5a, 0xf1, 0x20, 0x94, 0xb2, 0x3a, 0x12,
     0x57, 0x8b, 0xd8, 0x53, 0x99, 0xc8, 0xa1, 0xfd, 0x52, 0x74, 0xa3,
     0x2a, 0xa4, 0x88, 0x47, 0xdf, 0xa4, 0x36, 0x94, 0x46, 0x8f},
}};

}  // namespace

Result<void> cmd_init_db(Args args) {
  VEKO_TRY(db::open_database(args[0]));
  fmt::print("已建立/開啟資料庫: {}\n", args[0]);
  return {};
}

Result<void> cmd_version(Args) {
  fmt::print("0.2.271\n");
  return {};
}

Result<void> cmd_build_info(Args) {
  // Compares whole 32-byte arrays, so the printed answer follows kTrustedUpdateKeys itself and
  // turns true once the development key is added there.
  const bool dev_key_trusted =
      std::ranges::find(kTrustedUpdateKeys, kDevUpdateKey) != kTrustedUpdateKeys.end();
  fmt::print(
      "dev-update={}\ndev-key-in-customer-trust={}\ndev-key-loopback-trusted={}\nplatform={}"
      "\ncommit={}\ndemo={}\n",
      false, dev_key_trusted, false, "macos-arm64", kSourceRevision, false);
  return {};
}

}  // namespace veko::cli
