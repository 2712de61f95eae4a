/*
 * Moves fingerprint templates between controllers and the biometric_vault table. Templates read
 * from a controller or checked by validate_stored_templates travel as FingerprintTemplates, whose
 * blob holds one 384-byte block per entry in record_lengths. A transfer checks the options and the
 * count, pauses the sensor, exchanges blocks and resumes the sensor, all under one hold of the
 * controller's device lock. Errors inside that window are kept in a variable instead of being
 * returned, so the resume is still sent. A write is judged by reading the target back and
 * comparing it with the source.
 */
#include "server/fingerprint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "event/fault_point.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "server/device_params.h"
#include "server/operations.h"
#include "server/transport.h"

namespace veko::server {
namespace {

using protocol::ByteView;

// The kind ends up as the error's code, which fingerprint_refused_before_sending and other callers
// test; the message is just for people.
std::unexpected<Error> fp_fail(std::string message, std::string_view kind) {
  return fail(std::move(message), std::string(kind));
}

// Writes the high byte first: position 384 becomes 00 00 01 80. The caller must have four bytes
// free at `at`.
void put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
// Keeps the low 16 bits and drops anything above them without a sign, so a block offset has to
// stay below 65536; 384 becomes 01 80.
void put16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// A frame that cannot be built counts as invalid input, because nothing has gone out at that
// point.
Result<Bytes> extended(std::uint8_t node, ByteView data) {
  auto f = protocol::build_extended_frame(node, data);
  if (!f) return fp_fail(protocol::frame_error_text(f.error()), kFpInvalidInput);
  return std::move(*f);
}

// Sends one 0x8F request and parses the reply; a parse error is invalid data.
Result<protocol::ControllerFrame> request_8f(const std::string& address, std::uint8_t node,
                                             ByteView data) {
  VEKO_TRY_ASSIGN(Bytes frame, extended(node, data));
  // A link error is passed on with its own code; only a reply that arrived but does not parse
  // becomes kFpInvalidData.
  auto reply = device_request(address, frame);
  if (!reply) return fail(reply.error());
  auto f = protocol::parse_frame(*reply);
  if (!f) return fp_fail(protocol::frame_error_text(f.error()), kFpInvalidData);
  return std::move(*f);
}

// An ACK counts only when its first data byte repeats the station number, so an ACK from another
// station is not taken for this one. The empty test must stay ahead of data[0].
bool acked_by(const protocol::ControllerFrame& f, std::uint8_t node) {
  return f.dest == 0 && f.code == protocol::kReplyAck && !f.data.empty() && f.data[0] == node;
}

// An acknowledged request: nothing, the link error, or `message` (invalid data).
Result<void> ack_request(const std::string& address, std::uint8_t node, ByteView data,
                         const char* message) {
  VEKO_TRY_ASSIGN(auto f, request_8f(address, node, data));
  if (!acked_by(f, node)) return fp_fail(message, kFpInvalidData);
  return {};
}

// The 12-byte minimum also covers fmr_length, which reads bytes 8 to 11. Call this first and read
// the length only when it returns true.
bool fmr_marker(ByteView block) {
  return block.size() >= 12 && block[0] == 'F' && block[1] == 'M' && block[2] == 'R' &&
         block[3] == 0;
}
std::uint32_t fmr_length(ByteView block) {
  return protocol::be32(block, 8);
}
// A record is at least its 12 bytes of marker and length field and at most one block, so 12 and
// 384 pass while 11 and 385 fail.
bool length_in_range(std::uint32_t n) {
  return n >= 12 && n <= kFmrBlock;
}

// Pauses the sensor; on failure sends the resume anyway and composes the message.
Result<void> pause_or_resume(const std::string& address, std::uint8_t node, const char* one,
                             const char* both) {
  // A missing confirmation does not prove that the sensor kept scanning: the pause may have worked
  // and its reply been lost. The resume is therefore sent, and an error is returned even when it
  // succeeds, so the caller never starts a transfer with the pause unconfirmed. `one` needs one
  // placeholder and `both` needs two, because the patterns are parsed at run time.
  auto paused = fingerprint_sensor_pause(address, node, '0');
  if (paused) return {};
  auto resumed = fingerprint_sensor_pause(address, node, '1');
  if (resumed) return fp_fail(fmt::format(fmt::runtime(one), paused.error().message), kFpOther);
  return fp_fail(fmt::format(fmt::runtime(both), paused.error().message, resumed.error().message),
                 kFpOther);
}

// Reads the templates with device_lock held by the caller.
Result<FingerprintTemplates> read_templates_held(const std::string& address, std::uint8_t node,
                                                 std::uint32_t position) {
  // This runs before the pause, so an unsuitable controller, an empty position or too high a count
  // returns with the sensor untouched. An empty position is a success with no lengths and an empty
  // blob.
  VEKO_TRY_ASSIGN(FingerprintCount count, fingerprint_capacity_check(address, node, position));
  FingerprintTemplates out;
  out.user_addr = position;
  if (count.user_count == 0) return out;
  if (count.user_count >= 3) return fp_fail("每人範本數超過已驗證上限 2，停止讀取", kFpInvalidData);
  VEKO_TRY(pause_or_resume(address, node, "暫停掃描未確認；已送恢復命令：{}",
                           "暫停掃描與恢復掃描均未確認：{}; {}"));

  WipedBuffer blob(std::size_t{count.user_count} * kFmrBlock);
  std::vector<std::uint32_t> lengths;
  // Once the sensor is paused, a failure is stored here rather than returned, so that control
  // reaches the resume after the loop.
  std::optional<Error> block_error;
  for (std::uint16_t i = 0; i < count.user_count && !block_error; ++i) {
    // The request is the command byte, a 4-byte position, a 2-byte offset and a 2-byte length.
    // With two templates the offsets are 0 and 384.
    std::uint8_t req[9] = {0x23};
    put32(req + 1, position);
    put16(req + 5, i * kFmrBlock);
    put16(req + 7, kFmrBlock);
    auto frame = extended(node, req);
    if (!frame) {
      block_error = frame.error();
      break;
    }
    auto reply = server::exchange(address, *frame);
    if (!reply) {
      block_error = reply.error();
      break;
    }
    // The checks sit in a lambda so that each early return lands on the wipe of the raw reply
    // below instead of leaving the function with template bytes still in it.
    auto check = [&]() -> Result<void> {
      if (reply->empty()) return fail(std::string(kNoReplyMessage), "no_reply");
      auto expected = protocol::frame_length_from_header(*reply);
      if (!expected || *expected != reply->size())
        return fp_fail("指紋範本回應封包長度無效", kFpInvalidData);
      auto f = protocol::parse_frame(*reply);
      if (!f) return fp_fail(protocol::frame_error_text(f.error()), kFpInvalidData);
      // The data is one station byte followed by exactly one block, 385 bytes in all.
      const bool good = f->dest == 0 && f->code == protocol::kReplyData &&
                        f->data.size() == kFmrBlock + 1 && f->data[0] == node;
      if (!good) {
        wipe_bytes(f->data);
        return fp_fail("8F23 回應來源、種類或資料長度不符", kFpInvalidData);
      }
      // This is a view into f->data, so the copy into the blob has to come before that buffer is
      // wiped.
      const ByteView block = ByteView(f->data).subspan(1);
      Result<void> r;
      if (!fmr_marker(block))
        r = fp_fail("8F23 範本格式標記不符，已丟棄資料", kFpInvalidData);
      else if (!length_in_range(fmr_length(block)))
        r = fp_fail("8F23 FMR 記錄長度超出 384-byte 區塊", kFpInvalidData);
      else {
        // Block i goes to offset i * 384 and its length is appended as entry i. The two stay in
        // step because the loop ends at the first failed block.
        std::copy(block.begin(), block.end(), blob.data() + std::size_t{i} * kFmrBlock);
        lengths.push_back(fmr_length(block));
      }
      wipe_bytes(f->data);
      return r;
    }();
    // The raw reply holds its own copy of the template, so it is wiped whether or not the checks
    // passed.
    wipe_bytes(*reply);
    if (!check) block_error = check.error();
  }

  // Sent after a failed block as well as after a full read. If both the block and the resume
  // failed, the message names both.
  auto resumed = fingerprint_sensor_pause(address, node, '1');
  if (block_error && !resumed)
    return fp_fail(fmt::format("範本讀取失敗：{}; 感測器恢復掃描未確認：{}", block_error->message,
                               resumed.error().message),
                   kFpOther);
  if (block_error) return fail(std::move(*block_error));
  // The read itself worked, but a sensor that may still be paused is reported as a failure, and
  // the blob is released on return.
  if (!resumed)
    return fp_fail(
        fmt::format("範本已讀入記憶體，但感測器恢復掃描未確認：{}", resumed.error().message),
        kFpOther);
  out.record_lengths = std::move(lengths);
  out.blob = std::move(blob);
  return out;
}

// Order matters, and user_addr is left out. Comparing the whole blob also covers the bytes behind
// each record's length.
bool same_templates(const FingerprintTemplates& a, const FingerprintTemplates& b) {
  return a.record_lengths == b.record_lengths && a.blob == b.blob;
}

}  // namespace

// Looks at the code alone. A failure that can follow a change on the controller must therefore use
// another kind, such as kFpInvalidData or kFpOther.
bool fingerprint_refused_before_sending(const Error& e) {
  return e.has_code(kFpAlreadyExists) || e.has_code(kFpInvalidInput) || e.has_code(kFpUnsupported);
}

// For display; the vault column uses plain commas without brackets or spaces, which is the form
// load_vault_templates parses.
std::string record_lengths_text(const std::vector<std::uint32_t>& lengths) {
  return fmt::format("[{}]", fmt::join(lengths, ", "));
}

// Reads the options first and sends the 8F21 count request only if they show the fingerprint mode
// and a position within capacity. Both exchanges belong under the caller's lock so that the
// options still apply when the count is asked for.
Result<FingerprintCount> fingerprint_capacity_check(const std::string& address, std::uint8_t node,
                                                    std::uint32_t position) {
  VEKO_TRY_ASSIGN(Bytes params, read_params(address, node, 0));
  auto pf = protocol::parse_short_frame(params);
  auto options = pf ? protocol::parse_options_block(pf->data) : std::nullopt;
  if (!options) return fp_fail("選項參數讀回長度不足", kFpInvalidData);
  if (options->uart2_mode != 1)
    return fp_fail("控制器未設定為 Fingerprint 9000；未送出 8F 指令", kFpUnsupported);
  if (position != kAllPositions) {
    // Indexed by capacity_mode, so the range test on the mode must come first. Mode 0 allows
    // positions 0 to 16383 and refuses 16384. kAllPositions skips this check because it is not a
    // real position.
    static constexpr std::uint32_t kCapacity[] = {16384, 32768, 65536};
    if (options->capacity_mode > 2) return fp_fail("無法確認用戶容量", kFpInvalidData);
    if (position >= kCapacity[options->capacity_mode])
      return fp_fail("用戶位置超出卡機容量；未送出 8F 指令", kFpInvalidInput);
  }
  std::uint8_t req[5] = {0x21};
  put32(req + 1, position);
  VEKO_TRY_ASSIGN(auto f, request_8f(address, node, req));
  // The five bytes are the station and two 16-bit numbers. Data of station, 00 02, 01 00 gives
  // user_count 2 and device_total 256.
  if (f.dest != 0 || f.code != protocol::kReplyData || f.data.size() != 5 || f.data[0] != node)
    return fp_fail("8F21 回應來源、種類或長度不符", kFpInvalidData);
  return FingerprintCount{protocol::be16(f.data, 1), protocol::be16(f.data, 3)};
}

// Takes the lock itself, so code that already holds it calls fingerprint_capacity_check instead.
Result<FingerprintCount> fingerprint_count_locked(const std::string& address, std::uint8_t node,
                                                  std::uint32_t position) {
  std::lock_guard lock(device_lock(address));
  return fingerprint_capacity_check(address, node, position);
}

// The state goes out as the character itself, so '0' is sent as byte 0x30 and not as zero.
Result<void> fingerprint_sensor_pause(const std::string& address, std::uint8_t node, char state) {
  const std::uint8_t req[2] = {0x25, static_cast<std::uint8_t>(state)};
  return ack_request(address, node, req, "8F25 感測器狀態回應未核對");
}

Result<FingerprintTemplates> read_fingerprint_templates(const std::string& address,
                                                        std::uint8_t node, std::uint32_t position) {
  std::lock_guard lock(device_lock(address));
  return read_templates_held(address, node, position);
}

// Refuses an occupied target, then under one lock checks again, pauses, sends 8F22, sends the
// blocks and resumes. The result is the record lengths read back from the target, not the ones
// passed in.
Result<std::vector<std::uint32_t>> write_fingerprint_templates(const std::string& address,
                                                               std::uint8_t node,
                                                               std::uint32_t position,
                                                               const FingerprintTemplates& t) {
  // Templates carry the position they were read from. Moving them elsewhere means setting
  // user_addr on purpose, as copy_fingerprint does.
  if (t.user_addr != position) return fp_fail("範本用戶位置與目標位置不同", kFpInvalidInput);
  if (t.record_lengths.empty() || t.blob.empty())
    return fp_fail("來源位置沒有指紋範本", kFpInvalidInput);
  VEKO_TRY_ASSIGN(auto params, read_device_params(address, node));
  if (params.uart2_mode != 1)
    return fp_fail("目標卡機不是 Fingerprint 9000；未寫入", kFpUnsupported);
  VEKO_TRY_ASSIGN(auto first, fingerprint_count_locked(address, node, position));
  if (first.user_count != 0) return fp_fail("目標位置已有指紋範本；預設拒絕覆寫", kFpAlreadyExists);

  std::optional<Error> write_error;
  {
    std::lock_guard lock(device_lock(address));
    // The first count ran under a lock that has since been released, so another thread may have
    // filled the position. This second count shares its lock with the write, which closes that gap
    // within this process.
    VEKO_TRY_ASSIGN(auto second, fingerprint_capacity_check(address, node, position));
    if (second.user_count != 0)
      return fp_fail("目標位置在確認後已有範本；未寫入", kFpAlreadyExists);
    VEKO_TRY(pause_or_resume(address, node, "目標感測器暫停未確認；已送恢復命令：{}",
                             "目標感測器暫停／恢復均未確認：{}; {}"));
    // The same position fills both address fields. If this request is not confirmed, the loop
    // below sends no block but the resume still runs.
    std::uint8_t del[9] = {0x22};
    put32(del + 1, position);
    put32(del + 5, position);
    if (auto d = ack_request(address, node, del, "8F22 刪除確認未核對；停止寫入"); !d)
      write_error = d.error();
    // Rounds up: a 768-byte blob gives 2 blocks, and 700 bytes also give 2, the second with 316
    // bytes.
    const std::size_t blocks = (t.blob.size() + kFmrBlock - 1) / kFmrBlock;
    for (std::size_t n = 0; n < blocks && !write_error; ++n) {
      const std::size_t off = n * kFmrBlock;
      const std::size_t len = std::min(kFmrBlock, t.blob.size() - off);
      // The 11 bytes ahead of the data are the command, the 4-byte position, then total size,
      // offset and block length at 2 bytes each. For the second block of 768 bytes these last
      // three are 03 00, 01 80 and 01 80.
      WipedBuffer req(11 + len);
      req.data()[0] = 0x24;
      put32(req.data() + 1, position);
      put16(req.data() + 5, static_cast<std::uint32_t>(t.blob.size() & 0xFFFF));
      put16(req.data() + 7, static_cast<std::uint32_t>(off));
      put16(req.data() + 9, static_cast<std::uint32_t>(len));
      std::copy_n(t.blob.data() + off, len, req.data() + 11);
      auto frame = extended(node, req.view());
      // The built frame now holds its own copy of the template bytes, so both are wiped: this one
      // here, the frame right after the exchange and before the reply is judged.
      req.wipe();
      if (!frame) {
        write_error = frame.error();
        break;
      }
      auto reply = device_request(address, *frame);
      wipe_bytes(*frame);
      if (!reply) {
        write_error = reply.error();
        break;
      }
      auto f = protocol::parse_frame(*reply);
      // Setting write_error ends the loop through its condition. The block number in the message
      // counts from 1.
      if (!f || !acked_by(*f, node))
        write_error = Error{fmt::format("8F24 區塊 {} 的 ACK 未核對；停止，不重送", n + 1),
                            std::string(kFpInvalidData)};
      else
        event::fault_point("fingerprint_block_written");
    }
    // Comes before the read-back and outranks write_error: if the sensor is not confirmed as
    // running again, the function returns here without comparing anything.
    if (auto r = fingerprint_sensor_pause(address, node, '1'); !r)
      return fp_fail(fmt::format("目標感測器恢復掃描未確認：{}", r.error().message), kFpOther);
  }

  // Runs after the inner scope has released the lock, because this call takes the lock itself.
  VEKO_TRY_ASSIGN(FingerprintTemplates back, read_fingerprint_templates(address, node, position));
  // Matching content wins over write_error. If the last block was stored and only its ACK was
  // lost, the write is still reported as a success.
  if (same_templates(back, t)) return back.record_lengths;
  if (write_error)
    return fp_fail(fmt::format("寫入未完整確認（{}），讀回內容不符；未重送", write_error->message),
                   kFpInvalidData);
  return fp_fail("目標指紋讀回與來源不符；未重送", kFpInvalidData);
}

// The source lock is released before the write starts, so two device locks are not held at once
// and both positions may be on the same controller. An empty source is read without error and then
// refused by the write.
Result<std::vector<std::uint32_t>> copy_fingerprint(
    const std::string& source_address, std::uint8_t source_node, std::uint32_t source_position,
    const std::string& target_address, std::uint8_t target_node, std::uint32_t target_position) {
  VEKO_TRY_ASSIGN(FingerprintTemplates t,
                  read_fingerprint_templates(source_address, source_node, source_position));
  t.user_addr = target_position;
  return write_fingerprint_templates(target_address, target_node, target_position, t);
}

Result<FingerprintTemplates> validate_stored_templates(std::uint32_t position,
                                                       std::vector<std::uint32_t> record_lengths,
                                                       WipedBuffer blob) {
  // The size test must pass before the loop, as it keeps subspan within the blob: two lengths need
  // exactly 768 bytes.
  const bool shape = (record_lengths.size() == 1 || record_lengths.size() == 2) &&
                     std::all_of(record_lengths.begin(), record_lengths.end(), length_in_range) &&
                     blob.size() == record_lengths.size() * kFmrBlock;
  if (!shape) return fp_fail("保存的指紋範本格式無效", kFpInvalidData);  // blob wiped on return
  for (std::size_t i = 0; i < record_lengths.size(); ++i) {
    const ByteView block = blob.view().subspan(i * kFmrBlock, kFmrBlock);
    // The stored length must equal the one inside the block, so a list that was changed or
    // reordered apart from its blob is refused.
    if (!fmr_marker(block) || fmr_length(block) != record_lengths[i])
      return fp_fail("保存的範本格式標記無效", kFpInvalidData);
  }
  FingerprintTemplates t;
  t.record_lengths = std::move(record_lengths);
  t.blob = std::move(blob);
  t.user_addr = position;
  return t;
}

// Checks only that the row exists and that its lengths parse. The blob's size and markers are left
// to validate_stored_templates.
Result<VaultTemplates> load_vault_templates(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT card_tag,source_device,record_lengths,template_blob FROM biometric_vault "
          "WHERE user_no=?1"));
  st.bind(1, user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("尚未保存指紋範本");
  VaultTemplates v;
  v.card_tag = static_cast<std::uint32_t>(st.int64(0));
  v.source_device = st.text(1);
  const std::string lengths = st.text(2);
  // Read straight into the wiping buffer: no unwiped copy of the blob is made.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), 3));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 3));
  // SQLite gives a null pointer for a NULL or zero-length blob, which becomes an empty buffer
  // here.
  v.blob = WipedBuffer(std::span<const std::uint8_t>(bytes, bytes ? size : 0));
  std::string_view rest = lengths;
  // Takes "344,360" apart into 344 and 360 and allows one leading plus sign per number. An empty
  // text, a trailing comma, a space or a number beyond 32 bits fails the whole load.
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc{} || p != piece.data() + piece.size())
      return fail("保存的範本長度格式無效");
    v.record_lengths.push_back(n);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return v;
}

// The conflict clause on user_no turns a second save into an update of the same row, replacing the
// lengths and the blob together so that they cannot drift apart.
Result<void> store_vault_templates(db::Connection& conn, std::int64_t user_no,
                                   std::uint32_t card_tag, const std::string& source_device,
                                   const FingerprintTemplates& t,
                                   std::optional<std::int64_t> actor_id) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("INSERT INTO "
                   "biometric_vault(user_no,card_tag,source_device,template_blob,record_lengths,"
                   "updated_at,actor_id) "
                   "VALUES(?1,?2,?3,?4,?5,datetime('now'),?6) ON CONFLICT(user_no) DO UPDATE SET "
                   "card_tag=excluded.card_tag,"
                   "source_device=excluded.source_device,template_blob=excluded.template_blob,"
                   "record_lengths=excluded.record_lengths,updated_at=datetime('now'),actor_id="
                   "excluded.actor_id"));
  st.bind(1, user_no)
      .bind(2, std::int64_t{card_tag})
      .bind(3, source_device)
      .bind(4, db::Blob{t.blob.view()});
  // Joined without spaces because load_vault_templates rejects them.
  st.bind(5, fmt::format("{}", fmt::join(t.record_lengths, ","))).bind(6, actor_id);
  return st.run();
}

}  // namespace veko::server
