/*
 * Builds the XML parts of a spreadsheet package as strings and gathers them into one list for the
 * archive. Small builders write the content types, relationships, workbook and styles, and
 * worksheet writes one part per sheet. The parts agree through numbering: sheet n is the part
 * sheet{n}.xml, the relationship rId{n} and the sheetId n, so a change to one builder needs the
 * matching change in the others.
 */
#include "xlsx/xlsx_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "xlsx/zip.h"

namespace veko::xlsx {
namespace {

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string content_types(std::size_t sheets) {
  std::string x(kDecl);
  x += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
  x += R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
  x += R"(<Default Extension="xml" ContentType="application/xml"/>)";
  x += R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  x += R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
  // A worksheet needs its own override, because the default for the xml extension gives just the
  // plain application/xml type.
  for (std::size_t n = 1; n <= sheets; ++n)
    x += fmt::format(
        R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
        n);
  x += "</Types>";
  return x;
}

std::string root_rels() {
  return fmt::format(
      R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
      kDecl, kPackageRelNs, kRelNs);
}

std::string workbook(const std::vector<XlsxSheet>& sheets) {
  std::string x = fmt::format(R"({}<workbook xmlns="{}" xmlns:r="{}"><sheets>)", kDecl, kMainNs, kRelNs);
  for (std::size_t i = 0; i < sheets.size(); ++i)
    x += fmt::format(R"(<sheet name="{}" sheetId="{}"{} r:id="rId{}"/>)", xlsx_xml_escape(sheets[i].name), i + 1,
                     sheets[i].hidden ? R"( state="hidden")" : "", i + 1);
  x += "</sheets></workbook>";
  return x;
}

std::string workbook_rels(std::size_t sheets) {
  std::string x = fmt::format(R"({}<Relationships xmlns="{}">)", kDecl, kPackageRelNs);
  // Targets are relative to the xl folder, so worksheets/sheet1.xml means the part
  // xl/worksheets/sheet1.xml.
  for (std::size_t n = 1; n <= sheets; ++n)
    x += fmt::format(R"(<Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.xml"/>)", n,
                     kRelNs, n);
  // Styles take the id after the last sheet, which keeps sheet ids equal to sheet positions: with
  // 3 sheets they are rId1 to rId3 and styles is rId4.
  x += fmt::format(R"(<Relationship Id="rId{}" Type="{}/styles" Target="styles.xml"/>)", sheets + 1, kRelNs);
  x += "</Relationships>";
  return x;
}

// Cells pick a format by its position in cellXfs: 0 is the default, 1 is bold text for the header,
// 2 is plain text. worksheet writes these positions as literals, so the order must stay. Number
// format 49 is the built-in text format.
std::string styles() {
  return fmt::format(
      R"({}<styleSheet xmlns="{}"><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
      R"(<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
      R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
      R"(<borders count="1"><border/></borders><cellStyleXfs count="1"><xf/></cellStyleXfs>)"
      R"(<cellXfs count="3"><xf/><xf fontId="1" numFmtId="49" applyFont="1" applyNumberFormat="1"/>)"
      R"(<xf numFmtId="49" applyNumberFormat="1"/></cellXfs></styleSheet>)",
      kDecl, kMainNs);
}

// The child elements keep the order the schema fixes: sheetViews, cols, sheetData,
// dataValidations.
std::string worksheet(const XlsxSheet& sheet) {
  std::string x = fmt::format(R"({}<worksheet xmlns="{}">)", kDecl, kMainNs);
  // The default header_row is the largest size_t, so this is false for it and the additions below
  // never see a value that wraps. With header_row 0, one row is frozen and the scrolling pane
  // starts at A2.
  const bool has_header = sheet.header_row < sheet.rows.size();
  if (has_header)
    x += fmt::format(
        R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="{}" topLeftCell="A{}" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)",
        sheet.header_row + 1, sheet.header_row + 2);
  if (!sheet.column_widths.empty()) {
    x += "<cols>";
    // Style 2 on the column also covers cells that are not written, so a code such as 007 typed
    // there later stays text.
    for (std::size_t i = 0; i < sheet.column_widths.size(); ++i)
      x += fmt::format(R"(<col min="{0}" max="{0}" width="{1:.1f}" style="2" customWidth="1"/>)", i + 1,
                       sheet.column_widths[i]);
    x += "</cols>";
  }
  x += "<sheetData>";
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    x += fmt::format(R"(<row r="{}">)", r + 1);
    const char* style = has_header && r == sheet.header_row ? "1" : "2";
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const std::string& text = sheet.rows[r][c];
      // Leaving out an empty text shifts nothing, since each written cell carries its own
      // reference.
      if (text.empty()) continue;
      x += fmt::format(R"(<c r="{}{}" t="inlineStr" s="{}"><is><t xml:space="preserve">{}</t></is></c>)",
                       xlsx_column_letters(c), r + 1, style, xlsx_xml_escape(text));
    }
    x += "</row>";
  }
  x += "</sheetData>";
  if (!sheet.validations.empty()) {
    x += fmt::format(R"(<dataValidations count="{}">)", sheet.validations.size());
    for (const auto& v : sheet.validations) {
      const std::string col = xlsx_column_letters(v.column);
      x += fmt::format(
          R"(<dataValidation type="list" allowBlank="1" showErrorMessage="1" sqref="{0}2:{0}1000"><formula1>{1}</formula1></dataValidation>)",
          col, xlsx_xml_escape(v.formula));
    }
    x += "</dataValidations>";
  }
  x += "</worksheet>";
  return x;
}

}  // namespace

std::string xlsx_xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the 0x20 test below instead of counting as
    // negative.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
      default:
        // XML 1.0 does not allow the other control characters even when escaped, so they are
        // dropped.
        if (c >= 0x20) out += static_cast<char>(c);
    }
  }
  return out;
}

// Letters come out last first and have no zero digit, hence the - 1 after each division. Index 25
// gives Z; 26 gives A, then 26 / 26 - 1 = 0 gives another A, so AA; 701 gives ZZ and 702 gives
// AAA.
std::string xlsx_column_letters(std::size_t index) {
  std::string letters;
  for (;;) {
    letters += static_cast<char>('A' + index % 26);
    if (index < 26) break;
    index = index / 26 - 1;
  }
  std::reverse(letters.begin(), letters.end());
  return letters;
}

std::string write_xlsx(const std::vector<XlsxSheet>& sheets) {
  std::vector<ZipEntry> entries{{"[Content_Types].xml", content_types(sheets.size())},
                                {"_rels/.rels", root_rels()},
                                {"xl/workbook.xml", workbook(sheets)},
                                {"xl/_rels/workbook.xml.rels", workbook_rels(sheets.size())},
                                {"xl/styles.xml", styles()}};
  for (std::size_t i = 0; i < sheets.size(); ++i)
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1), worksheet(sheets[i])});
  return write_zip_archive(entries);
}

}  // namespace veko::xlsx
