/*
 * Reads the first worksheet of an .xlsx workbook by walking the ZIP directory by hand and
 * searching the XML as text for literal tags. open_xlsx unpacks the wanted parts, first_sheet_part
 * finds the sheet through the workbook's relationships, parse_shared_strings builds the string
 * table, and parse_sheet_rows passes rows to a sink that collects them or writes CSV. The row,
 * cell and string searches expect element names without a namespace prefix, so such XML has to go
 * through xlsx_strip_element_prefixes first. Size limits apply while unpacking, reading cells and
 * writing CSV.
 */
#include "xlsx/xlsx_reader.h"

#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <memory>

#include "core/text_units.h"

namespace veko::xlsx {
namespace {

constexpr const char* kNotXlsx = "不是有效的 Excel（.xlsx）檔案";
constexpr const char* kTooLarge = "Excel 檔案內容過大，請拆分後再匯入";
constexpr const char* kSheetTooLarge = "Excel 工作表內容過多，請拆分後再匯入";

// Reads n little-endian bytes, at most 4: the bytes 50 4B give 0x4B50. Comparing n with b.size() -
// at, once at is known to be in range, avoids an overflow in at + n. out is left alone on failure.
bool read_le(std::string_view b, std::size_t at, int n, std::uint32_t& out) {
  if (at > b.size() || b.size() - at < static_cast<std::size_t>(n)) return false;
  out = 0;
  for (int i = n - 1; i >= 0; --i) out = out << 8 | static_cast<unsigned char>(b[at + i]);
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Inflates a raw deflate stream, stopping once the output passes `limit`.
Result<std::string> inflate_raw(std::string_view in, std::size_t limit) {
  // Negative window bits tell zlib to expect bare deflate data without a zlib header, which is how
  // ZIP stores it.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return fail(kNotXlsx);
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof chunk - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) return fail(kNotXlsx);
    // Keeps at most limit + 1 bytes; the extra byte is what shows the caller that the limit was
    // passed. With a limit of 10 and 8 bytes held, a full chunk adds 3 and the size becomes 11.
    out.append(chunk, std::min(got, limit + 1 - std::min(out.size(), limit + 1)));
    if (out.size() > limit) return out;  // the caller refuses it as too large
    if (rc == Z_STREAM_END) return out;
    if (got == 0 && z.avail_in == 0) return fail(kNotXlsx);  // truncated stream
  }
}

std::optional<std::size_t> to_size(std::string_view s) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Refuses surrogates and values above 0x10FFFF. Testing the upper bound after each digit keeps v
// small, so the multiplication cannot overflow however many digits follow.
std::optional<std::uint32_t> char_reference(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    if (v > 0x10FFFF) return std::nullopt;
  }
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return v;
}

// The tag starting at `at` (which points at "<"), without its ">"; npos when unclosed.
std::size_t tag_end(std::string_view xml, std::size_t at) { return xml.find('>', at); }

bool self_closing(std::string_view tag) {
  while (!tag.empty() && is_ws(tag.back())) tag.remove_suffix(1);
  return tag.ends_with('/');
}

// Turns a relationship target into a part name. A leading slash counts from the package root,
// other targets from xl/, so worksheets/sheet1.xml and /xl/worksheets/sheet1.xml both become
// xl/worksheets/sheet1.xml.
std::optional<std::string> normalise_target(std::string target) {
  for (char& c : target)
    if (c == '\\') c = '/';
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t slash = target.find('/', start);
    const std::size_t stop = slash == std::string::npos ? target.size() : slash;
    // Compares a whole segment: a..b passes, a/../b is refused. Parent steps are not resolved.
    if (std::string_view(target).substr(start, stop - start) == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string_view t = target;
  if (t.starts_with('/')) {
    t.remove_prefix(1);
    while (t.starts_with("./")) t.remove_prefix(2);
    return std::string(t);
  }
  while (t.starts_with("./")) t.remove_prefix(2);
  if (t.starts_with("xl/")) return std::string(t);
  return "xl/" + std::string(t);
}

}  // namespace

std::string utf8_lossy(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    // min is the smallest code point that needs this length, which later rejects overlong forms.
    // Lead bytes that match no branch leave n at 0 and are replaced one at a time.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; min = 0x10000; }
    std::size_t k = 0;
    if (n != 0) {
      for (k = 0; k < n && i + 1 + k < b.size(); ++k) {
        const auto d = static_cast<unsigned char>(b[i + 1 + k]);
        if ((d & 0xC0) != 0x80) break;
        cp = cp << 6 | (d & 0x3F);
      }
    }
    if (n != 0 && k == n && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(b.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // A sequence cut short is replaced as a unit: E4 B8 41 has k = 1, moves by 2 and gives one
      // U+FFFD, then A. A complete but forbidden one, such as the surrogate ED A0 80, moves by 1,
      // so its bytes become three U+FFFD.
      i += 1 + (k < n ? k : 0);
    }
  }
  return out;
}

// Returns the parts that keep accepts, in directory order. One bad part among them fails the whole
// call, while the contents of refused parts are not looked at.
Result<std::vector<XlsxPart>> open_xlsx(std::string_view f, const XlsxPartPredicate& keep) {
  if (f.size() < 22) return fail(kNotXlsx);
  std::size_t eocd = std::string_view::npos;
  // Searches backwards, as the end record comes last but may carry a comment of up to 65535 bytes.
  // 70000 steps cover that and bound the scan.
  for (std::size_t k = 0, pos = f.size() - 22; k < 70000; ++k, --pos) {
    if (f.substr(pos, 4) == "PK\x05\x06") { eocd = pos; break; }
    if (pos == 0) break;
  }
  if (eocd == std::string_view::npos) return fail(kNotXlsx);
  std::uint32_t count = 0, cd = 0;
  if (!read_le(f, eocd + 10, 2, count) || !read_le(f, eocd + 16, 4, cd)) return fail(kNotXlsx);

  std::vector<XlsxPart> parts;
  std::size_t total = 0;
  std::size_t p = cd;
  for (std::uint32_t e = 0; e < count; ++e) {
    std::uint32_t method, csize, usize, nlen, xlen, clen, local;
    if (f.substr(p, 4) != "PK\x01\x02" || !read_le(f, p + 10, 2, method) || !read_le(f, p + 20, 4, csize) ||
        !read_le(f, p + 24, 4, usize) || !read_le(f, p + 28, 2, nlen) || !read_le(f, p + 30, 2, xlen) ||
        !read_le(f, p + 32, 2, clen) || !read_le(f, p + 42, 4, local) || f.size() - (p + 46) < nlen)
      return fail(kNotXlsx);
    const std::string name = utf8_lossy(f.substr(p + 46, nlen));
    // Advances before keep can skip the entry; otherwise the continue would read the same entry
    // again.
    p += 46 + std::size_t{nlen} + xlen + clen;
    if (!keep(name)) continue;
    // Cannot wrap, since each part had to fit its budget before being added to total. The declared
    // size is tested here to save the unpacking, the real one afterwards.
    const std::size_t budget = kXlsxTotalLimit - total;
    if (usize > kXlsxPartLimit || usize > budget) return fail(kTooLarge);
    std::uint32_t lnlen, lxlen;
    if (f.substr(local, 4) != "PK\x03\x04" || !read_le(f, std::size_t{local} + 26, 2, lnlen) ||
        !read_le(f, std::size_t{local} + 28, 2, lxlen))
      return fail(kNotXlsx);
    // Uses the lengths from the local header, because its extra field may differ in size from the
    // one in the directory.
    const std::size_t data = std::size_t{local} + 30 + lnlen + lxlen;
    if (data > f.size() || f.size() - data < csize) return fail(kNotXlsx);
    const std::string_view packed = f.substr(data, csize);
    std::string content;
    if (method == 0) {
      content = std::string(packed);
    } else if (method == 8) {
      // Bounded by what is left of the total, not by the part limit, so the check below has to
      // test both.
      VEKO_TRY_ASSIGN(content, inflate_raw(packed, budget));
    } else {
      return fail("Excel 檔案使用不支援的壓縮方式；請另存為 CSV 再匯入");
    }
    if (content.size() > kXlsxPartLimit || content.size() > budget) return fail(kTooLarge);
    if (content.size() != usize) return fail(kNotXlsx);
    total += usize;
    parts.push_back({name, std::move(content)});
  }
  return parts;
}

bool xlsx_keep_part(std::string_view name) {
  return name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" || name == "xl/sharedStrings.xml" ||
         (name.starts_with("xl/worksheets/") && name.ends_with(".xml"));
}

// The view points into the part's bytes, so parts must outlive it. With duplicate names the first
// one wins.
std::optional<std::string_view> find_part(const std::vector<XlsxPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return std::string_view(p.bytes);
  return std::nullopt;
}

// Follows the first sheet tag to its relationship id, the id to a target and the target to a part.
// A break anywhere gives nullopt, as does a target whose part is not in parts.
std::optional<std::string> first_sheet_part(const std::vector<XlsxPart>& parts) {
  const auto wb_bytes = find_part(parts, "xl/workbook.xml");
  const auto rels_bytes = find_part(parts, "xl/_rels/workbook.xml.rels");
  if (!wb_bytes || !rels_bytes) return std::nullopt;
  // Kept in named strings because sheet_tag, id and the relationship tags are views into them.
  const std::string wb = xlsx_strip_element_prefixes(utf8_lossy(*wb_bytes));
  const std::string rels = xlsx_strip_element_prefixes(utf8_lossy(*rels_bytes));

  std::string_view sheet_tag;
  for (std::size_t at = wb.find("<sheet"); at != std::string::npos; at = wb.find("<sheet", at + 1)) {
    // White space must follow the name, or the enclosing sheets tag would match first.
    if (at + 6 < wb.size() && is_ws(wb[at + 6])) {
      const std::size_t gt = tag_end(wb, at);
      sheet_tag = std::string_view(wb).substr(at, gt == std::string::npos ? std::string::npos : gt - at);
      break;
    }
  }
  if (sheet_tag.empty()) return std::nullopt;
  // Stripping touches element names but not attributes, so the id still carries its r: prefix
  // here; a bare id is the fallback.
  auto id = xlsx_attribute(sheet_tag, "r:id");
  if (!id) id = xlsx_attribute(sheet_tag, "id");
  if (!id) return std::nullopt;

  const std::string_view r = rels;
  for (std::size_t at = r.find("<Relationship"); at != std::string::npos; at = r.find("<Relationship", at + 1)) {
    if (at + 13 >= r.size() || !is_ws(r[at + 13])) continue;
    const std::size_t gt = tag_end(r, at);
    if (gt == std::string::npos) return std::nullopt;
    const std::string_view tag = r.substr(at, gt - at);
    if (xlsx_attribute(tag, "Id") != id) continue;
    const auto target = xlsx_attribute(tag, "Target");
    if (!target) return std::nullopt;
    auto name = normalise_target(std::string(*target));
    if (!name || !find_part(parts, *name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Turns x:row into row in opening and closing tags, so that the literal searches work whatever
// prefix a file uses. Text and attributes are copied unchanged.
std::string xlsx_strip_element_prefixes(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(xml.substr(i));
      break;
    }
    out.append(xml.substr(i, lt + 1 - i));
    i = lt + 1;
    if (i < xml.size() && xml[i] == '/') {
      out += '/';
      ++i;
    }
    std::size_t end = i;
    while (end < xml.size() && !is_ws(xml[end]) && xml[end] != '>' && xml[end] != '/' && xml[end] != '<') ++end;
    std::string_view name = xml.substr(i, end - i);
    if (!name.starts_with('?') && !name.starts_with('!')) {
      if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    }
    out.append(name);
    i = end;
  }
  return out;
}

// Wants a space before the name and double quotes round the value. The space keeps id from
// matching the end of r:id. The result is a view into tag with its entities still escaped.
std::optional<std::string_view> xlsx_attribute(std::string_view tag, std::string_view name) {
  std::string needle(1, ' ');
  needle.append(name);
  needle.append("=\"");
  const std::size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t quote = tag.find('"', start);
  if (quote == std::string_view::npos) return std::nullopt;
  return tag.substr(start, quote - start);
}

// Cells refer to these strings by position, so an empty item must still add an entry; dropping it
// would shift the strings after it.
std::vector<std::string> parse_shared_strings(std::string_view xml) {
  std::vector<std::string> out;
  for (std::size_t at = xml.find("<si"); at != std::string_view::npos; at = xml.find("<si", at + 1)) {
    if (at + 3 >= xml.size()) break;
    const char next = xml[at + 3];
    if (next != '/' && next != '>' && !is_ws(next)) continue;
    const std::size_t gt = tag_end(xml, at);
    if (gt == std::string_view::npos) break;
    if (self_closing(xml.substr(at, gt - at))) {
      out.emplace_back();
      at = gt;
      continue;
    }
    const std::size_t close = xml.find("</si>", gt + 1);
    if (close == std::string_view::npos) break;
    out.push_back(xlsx_text_runs(xml.substr(gt + 1, close - gt - 1)));
    at = close;
  }
  return out;
}

// Joins the text pieces of one string: rich text runs Ab and cd give Abcd. Phonetic guides (rPh)
// are cut out first, because their own t elements would mix the reading into the text.
std::string xlsx_text_runs(std::string_view item) {
  std::string plain;
  if (item.find("<rPh") != std::string_view::npos) {
    std::size_t i = 0;
    while (i < item.size()) {
      const std::size_t at = item.find("<rPh", i);
      if (at == std::string_view::npos) {
        plain.append(item.substr(i));
        break;
      }
      const char next = at + 4 < item.size() ? item[at + 4] : '\0';
      if (next != '/' && next != '>' && !is_ws(next)) {
        plain.append(item.substr(i, at + 4 - i));
        i = at + 4;
        continue;
      }
      plain.append(item.substr(i, at - i));
      const std::size_t gt = tag_end(item, at);
      if (gt == std::string_view::npos) break;
      if (self_closing(item.substr(at, gt - at))) {
        i = gt + 1;
        continue;
      }
      const std::size_t close = item.find("</rPh>", gt + 1);
      if (close == std::string_view::npos) break;
      i = close + 6;
    }
    // item now views plain, which is why plain is declared outside this block and must live until
    // the function ends.
    item = plain;
  }
  std::string out;
  for (std::size_t at = item.find("<t"); at != std::string_view::npos; at = item.find("<t", at + 1)) {
    if (at + 2 >= item.size() || (item[at + 2] != '>' && item[at + 2] != ' ')) continue;
    const std::size_t gt = tag_end(item, at);
    if (gt == std::string_view::npos) break;
    if (self_closing(item.substr(at, gt - at))) {
      at = gt;
      continue;
    }
    const std::size_t close = item.find("</t>", gt + 1);
    if (close == std::string_view::npos) break;
    out += xlsx_xml_unescape(item.substr(gt + 1, close - gt - 1));
    at = close;
  }
  return out;
}

// Decodes in a single pass, so &amp;lt; becomes &lt; and is not decoded again. Unknown or invalid
// entities stay as written, as does an ampersand with no semicolon after it.
std::string xlsx_xml_unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      out.append(text.substr(amp));
      break;
    }
    const std::string_view e = text.substr(amp + 1, semi - amp - 1);
    std::optional<std::uint32_t> cp;
    if (e == "amp") cp = '&';
    else if (e == "lt") cp = '<';
    else if (e == "gt") cp = '>';
    else if (e == "quot") cp = '"';
    else if (e == "apos") cp = '\'';
    else if (e.starts_with("#x")) cp = char_reference(e.substr(2), 16);
    else if (e.starts_with("#")) cp = char_reference(e.substr(1), 10);
    if (cp) append_utf8(out, *cp);
    else out.append(text.substr(amp, semi + 1 - amp));
    i = semi + 1;
  }
  return out;
}

// Passes rows on one at a time, so a sink can process a sheet without holding it whole. If xml
// still has element prefixes, no row is found and the call succeeds with nothing delivered. An
// error from the sink stops the reading; rows passed on before that are not taken back.
Result<> parse_sheet_rows(std::string_view xml, const std::vector<std::string>& shared, std::size_t max_rows,
                          const XlsxRowSink& sink) {
  std::size_t rows_read = 0;
  std::size_t total = 0;
  std::size_t at = 0;
  for (;;) {
    at = xml.find("<row", at);
    if (at == std::string_view::npos) return {};
    const std::size_t gt = tag_end(xml, at);
    if (gt == std::string_view::npos) return fail("Excel 工作表列格式不完整");
    const std::string_view tag = xml.substr(at, gt - at);
    // Self-closing rows have no cells; they reach neither the sink nor the row count.
    if ((tag != "<row" && !tag.starts_with("<row ")) || self_closing(tag)) {
      at += 4;
      continue;
    }
    const std::size_t close = xml.find("</row>", gt + 1);
    if (close == std::string_view::npos) return fail("Excel 工作表列格式不完整");
    const std::string_view content = xml.substr(gt + 1, close - gt - 1);

    XlsxRow row;
    const auto r = xlsx_attribute(tag, "r");
    const auto rn = r ? to_size(*r) : std::nullopt;
    row.number = rn ? *rn : rows_read + 1;
    // Tested before the count goes up, so exactly max_rows rows pass and the next one fails.
    if (rows_read == max_rows) return fail("Excel 列數超過匯入上限，請拆分檔案");
    ++rows_read;

    for (std::size_t c = content.find("<c"); c != std::string_view::npos; c = content.find("<c", c + 1)) {
      const std::size_t cgt = tag_end(content, c);
      if (cgt == std::string_view::npos) break;
      const std::string_view ctag = content.substr(c, cgt - c);
      if (ctag != "<c" && !ctag.starts_with("<c ")) continue;
      std::string_view body;
      if (!self_closing(ctag)) {
        const std::size_t cend = content.find("</c>", cgt + 1);
        body = content.substr(cgt + 1, cend == std::string_view::npos ? std::string_view::npos : cend - cgt - 1);
      }
      // A cell without a reference goes right after the last column filled so far.
      std::size_t col = row.cells.size();
      if (const auto ref = xlsx_attribute(ctag, "r")) {
        std::size_t v = 0, letters = 0;
        bool overflow = false;
        // Reads the letters as base 26 with A as 1 and stops at the row digits: AB12 gives 1, then
        // 1 * 26 + 2 = 28, so the zero-based column is 27.
        for (char ch : *ref) {
          const char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
          if (up < 'A' || up > 'Z') break;
          ++letters;
          if (v > (SIZE_MAX - 26) / 26) overflow = true;
          else v = v * 26 + static_cast<std::size_t>(up - 'A' + 1);
        }
        if (letters > 0 && !overflow) col = v - 1;
      }
      // Has to come before the resize below, or one cell with a far column would make the row
      // huge.
      if (col >= kXlsxColumnLimit) return fail(fmt::format("第 {} 列超出範本欄位範圍", row.number));

      XlsxCell cell;
      if (const auto t = xlsx_attribute(ctag, "t")) cell.type = std::string(*t);
      std::string raw;
      if (const std::size_t v = body.find("<v>"); v != std::string_view::npos) {
        if (const std::size_t ve = body.find("</v>", v + 3); ve != std::string_view::npos)
          raw = xlsx_xml_unescape(body.substr(v + 3, ve - v - 3));
      }
      // The value is an index into shared. One that is not a number or is out of range leaves the
      // cell empty instead of failing.
      if (cell.type == "s") {
        const auto index = to_size(raw);
        if (index && *index < shared.size()) cell.value = shared[*index];
      } else if (cell.type == "inlineStr") {
        cell.value = xlsx_text_runs(body);
      } else if (cell.type == "b") {
        cell.value = raw == "1" ? "TRUE" : "FALSE";
      } else {
        cell.value = std::move(raw);
      }
      if (cell.value.size() > kXlsxCellLimit) return fail(fmt::format("第 {} 列有過長的欄位", row.number));
      // Counts expanded values: a long shared string can be used by many cells, so a small file
      // may still grow past the limit.
      total += cell.value.size();
      if (total > kXlsxTotalLimit) return fail(kSheetTooLarge);
      for (std::size_t f = body.find("<f"); f != std::string_view::npos; f = body.find("<f", f + 1)) {
        const char n = f + 2 < body.size() ? body[f + 2] : '\0';
        if (n == '>' || n == ' ' || n == '/' || n == '\t' || n == '\n' || n == '\r') {
          cell.has_formula = true;
          break;
        }
      }
      // Fills gaps with empty cells so that cells[i] is column i. A second cell for the same
      // column replaces the first.
      if (row.cells.size() <= col) row.cells.resize(col + 1);
      row.cells[col] = std::move(cell);
    }
    VEKO_TRY(sink(std::move(row)));
    at = close + 6;
  }
}

// The sink holds a reference to out, so out must outlive it.
XlsxRowSink collect_sheet_rows(std::vector<XlsxRow>& out) {
  return [&out](XlsxRow&& row) -> Result<> {
    out.push_back(std::move(row));
    return {};
  };
}

XlsxRowSink xlsx_rows_to_csv(std::string& out) {
  // Copies of the sink share this flag. Testing out for emptiness would not do, since an empty
  // first row writes nothing but still needs a line break after it.
  auto first = std::make_shared<bool>(true);
  return [&out, first](XlsxRow&& row) -> Result<> {
    if (!*first) out += '\n';
    *first = false;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& v = row.cells[i].value;
      // Quotes a field just when it holds a comma, a quote or a line break, doubling inner quotes:
      // a"b becomes "a""b".
      if (v.find_first_of(",\"\n\r") == std::string::npos) {
        out += v;
        continue;
      }
      out += '"';
      for (char c : v) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    // Checked once the row is written, so out can be over the limit when this fails.
    if (out.size() > kXlsxTotalLimit) return fail(kSheetTooLarge);
    return {};
  };
}

}  // namespace veko::xlsx
