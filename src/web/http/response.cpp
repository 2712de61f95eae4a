/*
 * Builds complete HTTP answers as one byte string and sends them over a Stream. write_response
 * goes through write_asset_response, which adds a script policy for HTML and may compress, then
 * through write_response_head to render_response, where the head is put together and the body
 * appended. Extra header lines are cleaned on that last step, and the tests for a caller's own
 * policy look at the cleaned lines too. The JSON builders only fill an ApiResponse or a string and
 * send nothing.
 */
#include "web/http/response.h"

#include <zlib.h>

#include <array>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/sha256.h"
#include "web/http/stream.h"
#include "web/http/text.h"
#include "web/http/version.h"

namespace veko::web {
namespace {

// The fixed part of the default policy after script-src. Inline styles are allowed here, whereas
// an inline script needs its hash in script-src.
constexpr std::string_view kCspRest =
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; manifest-src 'self'; base-uri 'self'; "
    "form-action 'self'; object-src 'none'; frame-ancestors 'none'";

// Message fragments whose answers carry a code the web pages tell apart; first hit wins.
constexpr std::pair<std::string_view, std::string_view> kErrorCodeTable[] = {
    {"帳號或密碼錯誤", "AUTH_INVALID_CREDENTIALS"},
    {"嘗試次數過多", "AUTH_LOCKED"},
    {"驗證碼不正確", "AUTH_CODE_INVALID"},
    {"驗證碼已失效", "AUTH_CODE_EXPIRED"},
    {"登入密碼至少 12 個字元", "PWD_TOO_SHORT"},
    {"目前密碼不正確", "PWD_CURRENT_WRONG"},
    {"尚未綁定人員，無法使用手機打卡", "PUNCH_UNBOUND"},
    {"尚未開啟手機網頁打卡功能", "PUNCH_DISABLED"},
    {"尚未設定允許打卡的網路", "PUNCH_IP_NO_RULES"},
    {"無法取得目前網路的 IP", "PUNCH_IP_UNKNOWN"},
    {"不在允許打卡的網路內", "PUNCH_IP_DENIED"},
    {"定位誤差約", "PUNCH_GPS_INACCURATE"},
    {"超出允許打卡範圍", "PUNCH_OUT_OF_RANGE"},
    {"取得 GPS 定位後再進行手機打卡", "PUNCH_GPS_REQUIRED"},
    {"缺少 GPS 定位精度", "PUNCH_GPS_REQUIRED"},
    {"目前未開放，請洽管理者", "REQ_DISABLED"},
    {"已完成月結並鎖定", "REQ_MONTH_CLOSED"},
    {"額度不足", "REQ_BALANCE_INSUFFICIENT"},
    {"可用補休不足", "REQ_COMP_OFF_INSUFFICIENT"},
    {"已有加班時段重疊", "REQ_OT_OVERLAP"},
    {"超過加班上限", "REQ_OT_CAP"},
    {"已有時段重疊", "REQ_OVERLAP"},
    {"原因請填", "REQ_REASON_SHORT"},
    {"請填寫銷假原因", "REQ_REASON_SHORT"},
    {"需要附上證明文件", "REQ_ATTACHMENT_REQUIRED"},
    {"公文號或證明文件至少需填一項", "REQ_DOC_OR_ATT_REQUIRED"},
    {"請指定職務代理人", "REQ_DELEGATE_REQUIRED"},
    {"需要指定職務代理人", "REQ_DELEGATE_REQUIRED"},
    {"職務代理人不能是", "REQ_DELEGATE_SELF"},
    {"職務代理人還沒有可用的登入帳號", "REQ_DELEGATE_NO_LOGIN"},
    {"」需要填", "REQ_DOC_NO_REQUIRED"},
    {"結束日期不可早於開始日期", "REQ_INVALID_RANGE"},
    {"實際扣 0 天", "REQ_ZERO_DAYS"},
    {"最小請假單位是", "REQ_MIN_UNIT"},
    {"目前沒有開放申請", "REQ_TYPE_CLOSED"},
    {"生理假每月上限", "REQ_MENSTRUAL_LIMIT"},
    {"單次加班申請不得超過 12 小時", "REQ_OT_TOO_LONG"},
    {"找不到簽核人", "REQ_NO_APPROVER"},
    {"只有待審中的", "REQ_NOT_PENDING"},
    {"申請已處理或不存在", "REQ_NOT_FOUND"},
    {"找不到這張假單", "REQ_NOT_FOUND"},
    {"已有一筆銷假申請在審核中", "CANCEL_PENDING_EXISTS"},
    {"這張假單已經銷假", "CANCEL_DONE"},
    {"只有已核准的假單可以申請銷假", "CANCEL_NOT_APPROVED"},
    {"待審中的假單請直接撤回", "CANCEL_USE_WITHDRAW"},
    {"只收 JPEG 照片或 PDF", "ATT_TYPE"},
    {"太大（上限 1.5 MB）", "ATT_TOO_LARGE"},
    {"每張假單最多", "ATT_TOO_MANY"},
    {"附件不是你上傳的", "ATT_EXPIRED"},
    {"附件太多，請先送出", "ATT_QUOTA"},
    {"暫存的附件已滿", "ATT_QUOTA"},
    {"還沒有卡號", "QR_NO_CARD"},
    {"沒有綁定人員，無法顯示 QR", "QR_UNBOUND"},
    {"此關已被處理", "APV_ALREADY_HANDLED"},
    {"退回原因至少", "APV_NOTE_SHORT"},
    {"退回申請請填寫", "APV_NOTE_SHORT"},
    {"這一關要指定職務代理人", "APV_DELEGATE_REQUIRED"},
};

// Four characters for each started group of three bytes: a 32-byte digest gives 44.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Turns "\r\n" and a lone "\r" into "\n", as browsers do when they parse HTML. They hash the
// script text after that step, so hashing the raw bytes would give a value that does not match.
std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts the parameters off: "text/html; charset=utf-8" gives "text/html". Without a semicolon the
// whole value is kept.
std::string_view mime_essence(std::string_view content_type) {
  return trim(content_type.substr(0, content_type.find(';')));
}

bool compressible(std::string_view content_type) {
  const std::string_view m = mime_essence(content_type);
  return m == "application/json" || m == "application/javascript" || m.starts_with("text/");
}

}  // namespace

// Splits at "\n" and drops blank lines, since one of them would end the head early. "A: 1\nB:
// 2\r\n\r\n" becomes "A: 1\r\nB: 2\r\n". Cleaning a cleaned text changes nothing, so callers may
// pass either.
std::string clean_extra_headers(std::string_view extra) {
  std::string out;
  while (!extra.empty()) {
    const auto nl = extra.find('\n');
    std::string_view line = extra.substr(0, nl);
    extra.remove_prefix(nl == std::string_view::npos ? extra.size() : nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || has_control_character(line)) continue;
    out.append(line);
    out += "\r\n";
  }
  return out;
}

// Looks only at lines that survive cleaning, so a dropped line does not count as present. The name
// must include its colon; otherwise "content-security-policy" would also match the report-only
// header.
bool has_extra_header(std::string_view extra, std::string_view lower_name_colon) {
  const std::string lines = clean_extra_headers(extra);
  std::string_view rest = lines;
  while (!rest.empty()) {
    // Cleaned lines all end in "\r\n", so this search succeeds while anything is left.
    const auto end = rest.find("\r\n");
    if (istarts_with(rest.substr(0, end), lower_name_colon)) return true;
    rest.remove_prefix(end + 2);
  }
  return false;
}

bool has_csp_header(std::string_view extra) { return has_extra_header(extra, "content-security-policy:");
}

// extra_script_sources is placed directly after 'self', so it must be empty or begin with a space.
std::string default_csp_header(std::string_view extra_script_sources) {
  return fmt::format("Content-Security-Policy: default-src 'self'; script-src 'self'{}; {}\r\n",
                     extra_script_sources, kCspRest);
}

// Returns the whole policy header line, with one hash for each inline script in the page. The
// search is for lower-case tags, and a script without its closing tag ends the scan. In
// "<script>a</script>" the ">" is at 7 and the closing tag at 9, so the one character "a" is
// hashed and the scan goes on at 18.
std::string inline_script_hashes(std::string_view html) {
  std::string sources;
  std::size_t pos = 0;
  while (true) {
    const auto open = html.find("<script", pos);
    if (open == std::string_view::npos) break;
    const auto gt = html.find('>', open);
    if (gt == std::string_view::npos) break;
    const auto close = html.find("</script>", gt + 1);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(open + 7, gt - open - 7);
    // A script with a src attribute has no inline text to allow; 'self' covers it when it comes
    // from the same origin.
    if (tag.find(" src=") == std::string_view::npos) {
      const std::string text = normalise_line_ends(html.substr(gt + 1, close - gt - 1));
      const Digest digest = sha256_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      sources += " 'sha256-" + base64(digest.data(), digest.size()) + "'";
    }
    pos = close + 9;
  }
  return default_csp_header(sources);
}

std::string render_response(std::string_view status, std::string_view content_type,
                            std::string_view cache_control, std::string_view body,
                            std::string_view extra_headers) {
  const std::string extra = clean_extra_headers(extra_headers);
  // Browsers enforce every policy they receive, so sending the default beside the caller's own
  // would narrow it.
  const std::string csp = has_csp_header(extra) ? std::string() : default_csp_header("");
  // Pages that set their own policy (the share page: no referrer at all) send only theirs.
  const std::string_view referrer =
      has_extra_header(extra, "referrer-policy:") ? std::string_view() : "Referrer-Policy: same-origin\r\n";
  // Each optional part is either empty or carries its own line end, so the last "\r\n" always
  // forms the blank line before the body. Content-Length counts the bytes passed in, which for a
  // packed body is the packed size.
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: {}\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "{}X-Veko-Version: {}\r\n{}{}\r\n",
      status, content_type, body.size(), cache_control, referrer, kProgramVersion, csp, extra);
  out.append(body);
  return out;
}

// Sends the body as well as the head, in a single write_all.
Result<void> write_response_head(Stream& out, std::string_view status, std::string_view content_type,
                                 std::string_view cache_control, std::string_view body,
                                 std::string_view extra_headers) {
  return out.write_all(render_response(status, content_type, cache_control, body, extra_headers));
}

std::optional<std::string> gzip_fast(std::string_view data) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound needs the initialised stream. It gives room for the worst case, so a single
  // deflate call with Z_FINISH can complete; any other result is treated as failure.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

// extra_headers must be empty or end with a line end, because further lines are joined straight
// on: "A: 1" would run into the next header's name.
Result<void> write_asset_response(Stream& out, std::string_view status, std::string_view content_type,
                                  std::string_view body, std::string_view extra_headers, bool gzip_allowed) {
  std::string extra(extra_headers);
  // Hashes the body before it is packed, since browsers check scripts after decoding.
  if (content_type.starts_with("text/html") && !has_csp_header(extra)) extra += inline_script_hashes(body);
  if (gzip_allowed && body.size() >= 1024 && compressible(content_type)) {
    // The packed form is used only when it is smaller; failed compression also falls through to
    // the plain body.
    if (auto packed = gzip_fast(body); packed && packed->size() < body.size()) {
      extra += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
      return write_response_head(out, status, content_type, "no-store", *packed, extra);
    }
  }
  return write_response_head(out, status, content_type, "no-store", body, extra);
}

Result<void> write_response(Stream& out, std::string_view status, std::string_view content_type,
                            std::string_view body, std::string_view extra_headers) {
  return write_asset_response(out, status, content_type, body, extra_headers, false);
}

// Changes the text before it is quoted as JSON: double quotes become apostrophes and line feeds
// become spaces, so the client sees say 'yes' for say "yes".
static std::string message_literal(std::string_view message) {
  std::string m(message);
  for (char& c : m) {
    if (c == '"') c = '\'';
    if (c == '\n') c = ' ';
  }
  return json_string(m);
}

std::string json_message(bool ok, std::string_view message) {
  return fmt::format("{{\"ok\":{},\"msg\":{}}}", ok ? "true" : "false", message_literal(message));
}

// Searches for each fragment anywhere in the message, so names or numbers around it do not matter:
// "定位誤差約 80" gives PUNCH_GPS_INACCURATE. Rewording a message so that it loses its fragment also
// loses its code.
std::optional<std::string_view> error_code_for_message(std::string_view message) {
  for (const auto& [fragment, code] : kErrorCodeTable)
    if (message.find(fragment) != std::string_view::npos) return code;
  return std::nullopt;
}

// The code field is left out when no fragment matches, so a client has to cope with its absence.
std::string json_error(std::string_view message) {
  const auto code = error_code_for_message(message);
  if (!code) return json_message(false, message);
  return fmt::format("{{\"ok\":false,\"code\":{},\"msg\":{}}}", json_string(*code), message_literal(message));
}

ApiResponse json_answer(std::string_view status, std::string body) {
  return ApiResponse{std::string(status), "application/json", std::move(body), {}};
}

ApiResponse text_answer(std::string_view status, std::string body) {
  return ApiResponse{std::string(status), "text/plain", std::move(body), {}};
}

ApiResponse json_ok(std::string_view message) { return json_answer("200 OK", json_message(true, message)); }

ApiResponse json_bad_request(std::string_view message) {
  return json_answer("400 Bad Request", json_message(false, message));
}

ApiResponse json_forbidden(std::string_view message) {
  return json_answer("403 Forbidden", json_message(false, message));
}

// A successful result must already be JSON, as it is sent unchanged. The error text goes to the
// client with status 400 and without a code field.
ApiResponse json_response_from_result(const Result<std::string>& result) {
  if (result) return json_answer("200 OK", *result);
  return json_bad_request(result.error().message);
}

// Unlike json_response_from_result, this keeps the error text from the client: the detail goes to
// stderr and the answer is a fixed message with status 500.
ApiResponse db_error_response(const Result<std::string>& result) {
  if (result) return json_answer("200 OK", *result);
  fmt::print(stderr, "API database query failed: {}\n", result.error().message);
  return json_answer("500 Internal Server Error", json_message(false, "資料讀取失敗，請稍後重試"));
}

}  // namespace veko::web
