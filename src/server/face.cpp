/*
 * Reads, checks, copies and deletes face templates by exchanging extended frames whose first data
 * byte selects the sub-command. kBlocks sets the order and size of the pieces for reads and writes
 * alike. read_face_template is the shared reader: face_copy loads the source, checks that the
 * target is empty and verifies the result with it, and face_delete confirms the removal. Both
 * therefore succeed on what is read back. face_check runs its own block loop, which prints a
 * failed block.
 */
#include "server/face.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "clock/clock.h"
#include "server/operations.h"
#include "server/transport.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::ByteView;

constexpr auto kBlockWait = 600ms;

struct FaceBlock {
  std::uint16_t offset;
  std::uint16_t length;
};
// The blocks must follow each other without a gap and add up to kFaceTemplate: 3 × 200 + 184 =
// 784. Each must also stay within the 200 bytes check_face_range allows.
constexpr FaceBlock kBlocks[] = {{0, 200}, {200, 200}, {400, 200}, {600, 184}};

// High byte first: 258 is appended as 00 00 01 02.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Takes the low 16 bits, high byte first: 784 becomes 03 10.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Result<Bytes> extended(std::uint8_t node, ByteView data) {
  auto f = protocol::build_extended_frame(node, data);
  if (!f) return fail(protocol::frame_error_text(f.error()));
  return std::move(*f);
}

// A reply under 8 bytes gives 0, so a printed 0x00 can also mean a reply too short to carry a
// code.
std::uint8_t reply_code(ByteView reply) {
  return reply.size() >= 8 ? reply[7] : 0;
}

std::string first12(ByteView reply) {
  return protocol::hex_bytes(reply.subspan(0, std::min<std::size_t>(12, reply.size())));
}

std::size_t nonzero(ByteView b) {
  return static_cast<std::size_t>(std::count_if(b.begin(), b.end(), [](auto x) { return x != 0; }));
}

// Compares position by position over the shorter length; bytes beyond it count as neither equal
// nor different.
std::size_t equal_bytes(ByteView a, ByteView b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] == b[i];
  return n;
}

}  // namespace

Result<void> check_face_range(std::uint16_t offset, std::uint16_t length) {
  // The sum is taken in size_t so that it cannot wrap at 16 bits. Offset 600 with length 184
  // reaches exactly 784 and passes; length 185 is refused.
  if (length < 1 || length > 200 || std::size_t{offset} + length > kFaceTemplate)
    return fail("EA 臉部資料區塊須為 1～200 bytes，且不得超出 784-byte 範本");
  return {};
}

Result<Bytes> face_read_frame(std::uint8_t node, std::uint32_t position, std::uint16_t offset,
                              std::uint16_t length) {
  VEKO_TRY(check_face_range(offset, length));
  Bytes d{0x33};
  put32(d, position);
  put16(d, offset);
  put16(d, length);
  return extended(node, d);
}

// The position goes in twice, as both ends of the range, so one template is deleted. The
// whole-controller address is refused before a frame exists.
Result<Bytes> face_delete_frame(std::uint8_t node, std::uint32_t position) {
  if (position == 0xFFFFFFFF) return fail("臉部刪除範圍不可使用全機刪除位址");
  Bytes d{0x32};
  put32(d, position);
  put32(d, position);
  return extended(node, d);
}

Result<std::optional<WipedBuffer>> read_face_template(const std::string& address, std::uint8_t node,
                                                      std::uint32_t position) {
  WipedBuffer out(kFaceTemplate);
  for (std::size_t i = 0; i < std::size(kBlocks); ++i) {
    const auto [offset, length] = kBlocks[i];
    clock().sleep_for(kBlockWait);
    VEKO_TRY_ASSIGN(Bytes req, face_read_frame(node, position, offset, length));
    VEKO_TRY_ASSIGN(Bytes reply, exchange_locked(address, node, req));
    auto block = check_face_reply(reply, node, length);
    // Code 5 means "no face data" only on the first block; on a later one it is an error, because
    // part of the template has already been read. The code must be looked at before the reply is
    // wiped.
    const bool absent = !block && i == 0 && reply.size() >= 8 && reply[7] == 5;
    wipe_bytes(reply);
    if (absent) return std::optional<WipedBuffer>{};
    if (!block)
      return fail(
          fmt::format("#{} offset {} 讀取失敗：{}", position, offset, block.error().message));
    std::copy(block->begin(), block->end(), out.data() + offset);
    wipe_bytes(*block);
  }
  return std::optional<WipedBuffer>(std::move(out));
}

Result<void> face_check(const std::string& address, std::uint8_t node, std::uint32_t position,
                        const std::optional<std::string>& fxl_path, const Print& print) {
  Bytes status{0x31};
  put32(status, position);
  VEKO_TRY_ASSIGN(Bytes sreq, extended(node, status));
  VEKO_TRY_ASSIGN(Bytes sreply, exchange_locked(address, node, sreq));
  print(fmt::format("8F31 回應 {} bytes：{}\n", sreply.size(), protocol::hex_bytes(sreply)));
  // An unreadable status is only printed and the block reads still follow. An accepted one holds
  // the node, then two 16-bit fields at bytes 1 and 3.
  if (auto f = protocol::parse_frame(sreply); !f)
    print(fmt::format("8F31 解析失敗：{}\n", protocol::frame_error_text(f.error())));
  else if (f->dest == 0 && f->code == protocol::kReplyData && f->data.size() == 5 &&
           f->data[0] == node)
    print(fmt::format("8F31 解析：欄位1={} 欄位2={}\n", protocol::be16(f->data, 1),
                      protocol::be16(f->data, 3)));
  else
    print("8F31 解析失敗：EA 8F31 回應來源、種類或長度不符\n");

  WipedBuffer read(kFaceTemplate);
  for (const auto [offset, length] : kBlocks) {
    clock().sleep_for(kBlockWait);
    VEKO_TRY_ASSIGN(Bytes req, face_read_frame(node, position, offset, length));
    VEKO_TRY_ASSIGN(Bytes reply, exchange_locked(address, node, req));
    auto block = check_face_reply(reply, node, length);
    // A failed block shows up in the printed line only: the check ends here with success and the
    // file is not compared.
    if (!block) {
      print(fmt::format("8F33 offset {} 失敗：{}（回應 {} bytes，前 12：{}）\n", offset,
                        block.error().message, reply.size(), first12(reply)));
      wipe_bytes(reply);
      return {};
    }
    std::copy(block->begin(), block->end(), read.data() + offset);
    wipe_bytes(*block);
    wipe_bytes(reply);
  }
  print(fmt::format("8F33 讀出 {} bytes，非零 {}\n", kFaceTemplate, nonzero(read.view())));
  if (!fxl_path) return {};

  std::ifstream in(*fxl_path, std::ios::binary);
  if (!in) return fail(fmt::format("無法讀取 {}", *fxl_path));
  WipedBuffer file;
  {
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0);
    // tellg gives -1 on failure, which must be caught before the cast to size_t would make it a
    // huge buffer size.
    if (size < 0) return fail(fmt::format("無法讀取 {}", *fxl_path));
    file = WipedBuffer(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(file.data()), size))
      return fail(fmt::format("無法讀取 {}", *fxl_path));
  }
  const ByteView r = read.view();
  const ByteView f = file.view();
  std::string at = "None";
  if (auto it = std::search(f.begin(), f.end(), r.begin(), r.end()); it != f.end())
    at = fmt::format("Some({})", it - f.begin());
  // The template is compared with the last 784 bytes of the file: in a 1000-byte file these start
  // at 216. A shorter file is compared whole, from its start.
  const ByteView tail = f.size() > kFaceTemplate ? f.subspan(f.size() - kFaceTemplate) : f;
  print(fmt::format("FxL {} bytes；整段出現在檔案位移：{}；與檔案尾端 784 bytes 相同位元組數 {}\n",
                    f.size(), at, equal_bytes(r, tail)));
  // Both sides are cut every 200 bytes, and the shorter one ends the loop: a 300-byte file gives
  // two pieces, of 200 and 100.
  for (std::size_t piece = 0; piece * 200 < r.size() && piece * 200 < tail.size(); ++piece) {
    const auto a = r.subspan(piece * 200, std::min<std::size_t>(200, r.size() - piece * 200));
    const auto b = tail.subspan(piece * 200, std::min<std::size_t>(200, tail.size() - piece * 200));
    print(fmt::format("  第 {} 段：讀回非零 {}，檔案非零 {}，相同 {}\n", piece + 1, nonzero(a),
                      nonzero(b), equal_bytes(a, b)));
  }
  return {};
}

Result<void> face_copy(const std::string& address, std::uint8_t node, std::uint32_t source,
                       std::uint32_t target, const Print& print) {
  VEKO_TRY_ASSIGN(auto src, read_face_template(address, node, source));
  if (!src) return fail("來源位置沒有臉部資料");
  print(fmt::format("讀出 #{}：{} bytes\n", source, src->size()));
  {
    // An occupied target, or one that cannot be read, ends the copy before any command that
    // changes the controller.
    VEKO_TRY_ASSIGN(auto existing, read_face_template(address, node, target));
    if (existing) return fail(fmt::format("#{} 已有臉部資料，不覆寫", target));
  }
  print(fmt::format("#{} 目前沒有臉部資料\n", target));

  clock().sleep_for(kBlockWait);
  VEKO_TRY_ASSIGN(Bytes del, face_delete_frame(node, target));
  VEKO_TRY_ASSIGN(Bytes dreply, exchange_locked(address, node, del));
  // The reply code of the delete is printed but not judged; the block ACKs and the final read
  // decide the outcome.
  print(fmt::format("8F32 刪除 #{} 回應 func 0x{:02X}（{} bytes）\n", target, reply_code(dreply),
                    dreply.size()));

  for (const auto [offset, length] : kBlocks) {
    clock().sleep_for(kBlockWait);
    Bytes data;
    // The header takes 1 + 4 + 2 + 2 + 2 = 11 bytes. Reserving the full size keeps the vector from
    // reallocating, which would leave template bytes in freed memory that wipe_bytes cannot reach.
    data.reserve(11 + length);
    data.push_back(0x34);
    put32(data, target);
    put16(data, kFaceTemplate);
    put16(data, offset);
    put16(data, length);
    data.insert(data.end(), src->data() + offset, src->data() + offset + length);
    auto req = extended(node, data);
    // Wiped before req is checked, so the failure path leaves no template bytes here either.
    wipe_bytes(data);
    if (!req) return fail(req.error());
    const auto started = clock().steady_now();
    auto reply = fresh_exchange(address, *req, 3s, 30s);
    wipe_bytes(*req);
    std::string why;
    Bytes got;
    if (!reply) {
      why = reply.error().message;
    } else {
      got = std::move(reply->bytes);
      if (reply->end == LinkEnd::Complete) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - started)
                .count();
        print(fmt::format("  回覆 {} ms\n", ms));
      }
      // Whatever arrived is parsed, however the link ended: a whole ACK counts even if the
      // connection broke afterwards. The link's own error is reported only when no frame can be
      // parsed.
      auto f = protocol::parse_frame(got);
      if (!f)
        why = reply->end == LinkEnd::IoError && reply->error
                  ? reply->error->message
                  : protocol::frame_error_text(f.error());
      else if (f->dest != 0 || f->code != protocol::kReplyAck || f->data.empty() ||
               f->data[0] != node)
        why = "EA 8F34 回應不是指定卡機的 ACK";
    }
    // Stopping here leaves the target partly written: a failure at offset 400 comes after two
    // acknowledged blocks. Nothing is rolled back, and a new copy is refused if the target then
    // reads as occupied.
    if (!why.empty())
      return fail(
          fmt::format("8F34 offset {} 未確認（不重送）：{}；回應 {}", offset, why, first12(got)));
    print(fmt::format("8F34 offset {} 長度 {}：ACK\n", offset, length));
  }

  VEKO_TRY_ASSIGN(auto back, read_face_template(address, node, target));
  if (!back) {
    print(fmt::format("讀回 #{}：沒有臉部資料\n", target));
    return fail(fmt::format("#{} 寫入後讀回沒有臉部資料；未重送", target));
  }
  // The ACKs alone do not make a success; all 784 bytes read back must equal the source.
  if (*back == *src) {
    print(fmt::format("讀回 #{}：784 bytes 與來源相同 ✔\n", target));
    return {};
  }
  print(fmt::format("讀回 #{}：不同（相同位元組 {}）\n", target,
                    equal_bytes(back->view(), src->view())));
  return fail(fmt::format("#{} 讀回與來源不同；未重送", target));
}

Result<void> face_delete(const std::string& address, std::uint8_t node, std::uint32_t position,
                         const Print& print) {
  VEKO_TRY_ASSIGN(Bytes del, face_delete_frame(node, position));
  VEKO_TRY_ASSIGN(Bytes reply, exchange_locked(address, node, del));
  print(fmt::format("8F32 刪除 #{} 回應 func 0x{:02X}\n", position, reply_code(reply)));
  // The read-back decides, whatever code the delete returned. If the read itself fails, its error
  // is returned and it stays unknown whether the template is gone.
  VEKO_TRY_ASSIGN(auto back, read_face_template(address, node, position));
  if (!back) {
    print(fmt::format("讀回 #{}：已沒有臉部資料 ✔\n", position));
    return {};
  }
  print(fmt::format("讀回 #{}：仍有臉部資料\n", position));
  return fail(fmt::format("#{} 刪除後讀回仍有臉部資料", position));
}

}  // namespace veko::server
