/*
 * Feeds sample scans to parse_scanned_qr and compares the status and the stored fields with what
 * each row expects; later tests call the finishing step and the small helpers directly. A Case
 * pairs an input with an Expect, RunCases parses the input and ExpectScan does the comparing. The
 * checks are non-fatal, so a failing row does not hide the rows after it, and the row's own text
 * is printed to tell it apart.
 */
#include "core/codes/scan_parser.h"

#include <gtest/gtest.h>

#include "core/codes/keyboard_layout.h"
#include "core/util/arabic.h"

namespace kestov {
namespace {

using Opt = std::optional<std::string>;

// What one scan should give; unnamed fields are expected absent. `raw` is
// checked only when given.
struct Expect {
  // The one member without a default initializer: a row that leaves it out expects an empty
  // status, which matches none of the four status words.
  std::string status;
  // An absent field and an empty one are different expectations: std::nullopt does not equal "". A
  // row with .serial = "" therefore asserts that the identifier was found with nothing after it.
  Opt gtin = std::nullopt;
  Opt batch = std::nullopt;
  Opt serial = std::nullopt;
  // The date as it was read; expiry holds the normalised form, so "261231" here goes with
  // "2026-12-31" there.
  Opt raw_expiry = std::nullopt;
  Opt expiry = std::nullopt;
  Opt raw_prod_date = std::nullopt;
  Opt prod_date = std::nullopt;
  Opt raw = std::nullopt;
};

// One table row; what is printed when a check fails. A literal given for in ends at its first NUL,
// so a row with a NUL byte must build its string with a length.
struct Case {
  const char* what;
  std::string in;
  Expect want;
};

void ExpectScan(const ParsedScan& got, const Case& c) {
  const Expect& w = c.want;
  EXPECT_EQ(got.status, w.status) << c.what;
  // ok has no member in Expect because it follows from the status: true for "OK", false for the
  // other words.
  EXPECT_EQ(got.ok, w.status == "OK") << c.what;
  EXPECT_EQ(got.gtin, w.gtin) << c.what;
  EXPECT_EQ(got.batch, w.batch) << c.what;
  EXPECT_EQ(got.serial, w.serial) << c.what;
  EXPECT_EQ(got.raw_expiry, w.raw_expiry) << c.what;
  EXPECT_EQ(got.expiry, w.expiry) << c.what;
  EXPECT_EQ(got.raw_prod_date, w.raw_prod_date) << c.what;
  EXPECT_EQ(got.prod_date, w.prod_date) << c.what;
  // Unlike the other optionals, an absent raw here means "not checked", not "expected absent".
  if (w.raw) {
    EXPECT_EQ(got.raw, *w.raw) << c.what;
  }
}

void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) ExpectScan(parse_scanned_qr(c.in), c);
}

constexpr char GS = '\x1D';
// Puts the separator between the parts only, so a row that needs a leading, trailing or doubled
// separator has to spell it out.
std::string gs(std::string a, std::string b) { return a + GS + b; }
std::string gs(std::string a, std::string b, std::string c) { return a + GS + b + GS + c; }

// Batch and serial are judged before the GTIN, so a text that yields nothing reports
// MISSING_BATCH_OR_SERIAL. Plain digits are still searched for identifiers: in 6221234567890 the
// "21" at the third digit makes the remaining 234567890 a serial, while 6224000123456 holds "01"
// with just five digits after it and yields no GTIN.
TEST(ParseScannedQr, EmptyAndPlainTexts) {
  RunCases({
      {"empty", "", {.status = "EMPTY", .raw = ""}},
      {"three spaces", "   ", {.status = "EMPTY", .raw = ""}},
      {"only a group separator is not empty", "\x1D", {.status = "MISSING_BATCH_OR_SERIAL", .raw = "\x1D"}},
      {"plain EAN-13", "6224000123456", {.status = "MISSING_BATCH_OR_SERIAL", .raw = "6224000123456"}},
      {"gtin alone", "0106221234567890", {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890"}},
      {"a 21 inside plain digits is a serial", "6221234567890",
       {.status = "MISSING_GTIN", .serial = "234567890"}},
      {"surrounding white space trimmed", " \u00A0" "0106221234567890\n",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890", .raw = "0106221234567890"}},
  });
}

// Each segment opens with its identifier. 011234 and 17261 carry too few digits for their fixed
// lengths and are skipped without stopping 10AB from being read. In 11240200 the day 00 stands for
// the last day of the month, hence 2024-02-29. The sharp s becomes two letters, so upper-casing
// has to allow the text to grow.
TEST(ParseScannedQr, ElementStringsSplitAtGroupSeparators) {
  RunCases({
      {"gtin, batch, serial", gs("0106221234567890", "10LOT7", "21SN99"),
       {.status = "OK", .gtin = "06221234567890", .batch = "LOT7", .serial = "SN99"}},
      {"symbology identifier removed but kept in raw", "]d2" + gs("0106221234567890", "10AB12", "17261231"),
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw_expiry = "261231", .expiry = "2026-12-31",
        .raw = "]d2" + gs("0106221234567890", "10AB12", "17261231")}},
      {"serial cut at a space", gs("0106221234567890", "21XYZ 99"),
       {.status = "OK", .gtin = "06221234567890", .serial = "XYZ"}},
      {"empty serial at the end", "010622123456789021",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890", .serial = ""}},
      {"last store wins", gs("0106221234567890", "10AB12", "10CD34"),
       {.status = "OK", .gtin = "06221234567890", .batch = "CD34"}},
      {"a space in place of GS", "0106221234567890 10AB12",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12"}},
      {"production date, and a date of day 00", gs("0106221234567890", "11240200", "10B1"),
       {.status = "OK", .gtin = "06221234567890", .batch = "B1", .raw_prod_date = "240200",
        .prod_date = "2024-02-29"}},
      {"fixed-length values that fall short are passed over", gs("011234", "17261", "10AB"),
       {.status = "MISSING_GTIN", .batch = "AB"}},
      {"empty segments yield nothing", "\x1D\x1D" "0106221234567890\x1D\x1D" "21S1\x1D",
       {.status = "OK", .gtin = "06221234567890", .serial = "S1"}},
      {"batch upper-cased with the full mapping", gs("0106221234567890", "10stra\u00DFe"),
       {.status = "OK", .gtin = "06221234567890", .batch = "STRASSE"}},
      {"invalid bytes read as U+FFFD", gs("0106221234567890", "10AB\xff"),
       {.status = "OK", .gtin = "06221234567890", .batch = "AB\uFFFD"}},
  });
}

// Without separators the fixed lengths do the cutting: 01 takes 14 digits, 17 takes 6, and 10
// takes the rest, giving batch 12AB34 in the first row. In the second row the batch LOT ends where
// 21 begins, yet in the last row the serial 12345108877 keeps its inner "10".
TEST(ParseScannedQr, ElementStringsWithoutSeparators) {
  RunCases({
      {"gtin, expiry, batch", "0106221234567890172612311012AB34",
       {.status = "OK", .gtin = "06221234567890", .batch = "12AB34", .raw_expiry = "261231",
        .expiry = "2026-12-31"}},
      {"five identifiers, row 4", "0106285096000842172601011124010110LOT21SER",
       {.status = "OK", .gtin = "06285096000842", .batch = "LOT", .serial = "SER", .raw_expiry = "260101",
        .expiry = "2026-01-01", .raw_prod_date = "240101", .prod_date = "2024-01-01"}},
      {"lower-case batch upper-cased later", "01095011015300031724123110ab12",
       {.status = "OK", .gtin = "09501101530003", .batch = "AB12", .raw_expiry = "241231",
        .expiry = "2024-12-31"}},
      {"no row: the sliding scan reads it", "01095011015300032112345108877",
       {.status = "OK", .gtin = "09501101530003", .serial = "12345108877"}},
  });
}

// The layout repair turns [ and ] into F and D, as the expected raw shows, yet the batch is still
// AB12. The markers must therefore be recognised apart from the repaired text, or FGSD would end
// up inside a value. A leading symbology identifier such as ]C1 switches the repair off, and raw
// keeps its brackets.
TEST(ParseScannedQr, GroupSeparatorMarkers) {
  RunCases({
      {"[GS] decoded into raw, read as GS", "0106221234567890[GS]10AB12",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw = "0106221234567890FGSD10AB12"}},
      {"with a symbology identifier nothing is decoded", "]C10106221234567890[GS]10AB12",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw = "]C10106221234567890[GS]10AB12"}},
      {"^] marker", "0106221234567890^]10AB12",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw = "0106221234567890^D10AB12"}},
      {"a marker never becomes part of a batch", "010622123456789010AB12[GS]17261231",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw_expiry = "261231", .expiry = "2026-12-31",
        .raw = "010622123456789010AB12FGSD17261231"}},
      {"marker forms in any case with spaces inside", "0106221234567890< gs >10AB12{GS}21S1[\tGs ]17261231",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .serial = "S1", .raw_expiry = "261231",
        .expiry = "2026-12-31"}},
  });
}

// A value runs up to the next "(", so a label inside it is swallowed and a space does not cut it,
// unlike 21XYZ 99 above. A repeated identifier replaces the earlier value, even with a shorter
// one. Finding a GTIN ends the parse, but dates alone do not: after (17) the text "lot AB12" is
// still read as a label.
TEST(ParseScannedQr, ParenthesisedIdentifiers) {
  RunCases({
      {"all parts", "(01)06221234567890(17)261231(10)ab12(21)x9",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .serial = "X9", .raw_expiry = "261231",
        .expiry = "2026-12-31"}},
      {"unknown AI skipped, value keeps inner spaces", "(240)ABC(01)06221234567890(21) S 1 ",
       {.status = "OK", .gtin = "06221234567890", .serial = "S 1"}},
      {"no length check", "(01)06221234567890(01)1234", {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "1234"}},
      {"dates alone do not end the parse", "(17)261231(240)REF lot AB12",
       {.status = "MISSING_GTIN", .batch = "AB12", .raw_expiry = "261231", .expiry = "2026-12-31"}},
      {"a value runs to the next parenthesis", "(01)06221234567890 LOT: AB12",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890 LOT: AB12"}},
      {"control characters removed from values", "(01)06221234567890\x1D(10)AB12\x1D",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12"}},
      {"only unknown identifiers", "(240)ABC(99)X", {.status = "MISSING_BATCH_OR_SERIAL"}},
      {"production date", "(01)06221234567890(11)240101(10)B",
       {.status = "OK", .gtin = "06221234567890", .batch = "B", .raw_prod_date = "240101",
        .prod_date = "2024-01-01"}},
  });
}

// Path pairs are stored first and query pairs after them, so 10= in the query overwrites the batch
// AB12 with an empty one. When no pair is found, the later stages search the whole address as
// text, which is why 0622 followed by 1234567890 gives the serial 234567890/10/AB12. A plus in the
// query becomes a space, while %20 in the path stays as written.
TEST(ParseScannedQr, DigitalLinkAddresses) {
  RunCases({
      {"path and query", "https://id.gs1.org/01/06221234567890/10/AB12?21=S+1&17=261231",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .serial = "S 1", .raw_expiry = "261231",
        .expiry = "2026-12-31"}},
      {"an empty query value replaces the path value", "https://id.gs1.org/01/06221234567890/10/AB12?10=",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890", .batch = ""}},
      {"pairs must start the path", "http://example.org/dl/01/06221234567890/10/AB12",
       {.status = "MISSING_GTIN", .serial = "234567890/10/AB12"}},
      {"an address browsers reject stores nothing", "https://a b/01/06221234567890/10/AB12",
       {.status = "MISSING_GTIN", .serial = "234567890/10/AB12"}},
      {"path escapes are not decoded", "https://x.org/01/06221234567890/21/S%201",
       {.status = "OK", .gtin = "06221234567890", .serial = "S%201"}},
      {"query only, names trimmed", "https://x.org/?01=06221234567890&%2010%20=%20L1",
       {.status = "OK", .gtin = "06221234567890", .batch = "L1"}},
      {"fragment ignored", "https://x.org/01/06221234567890#10=AB",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890"}},
      {"a last segment without partner ignored", "https://x.org/01/06221234567890/10",
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "06221234567890"}},
  });
}

TEST(ParseScannedQr, LabelledTexts) {
  RunCases({
      {"latin labels", "GTIN: 06221234567890 LOT: ab12 EXP: 261231",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw_expiry = "261231", .expiry = "2026-12-31"}},
      {"labels without spaces", "lot:AB12;exp:2026-12-31",
       {.status = "MISSING_GTIN", .batch = "AB12", .raw_expiry = "2026-12-31", .expiry = "2026-12-31"}},
      {"equals signs and a production date", "barcode=06221234567890 sn=77 mfg=0124",
       {.status = "OK", .gtin = "06221234567890", .serial = "77", .raw_prod_date = "0124",
        .prod_date = "2024-01"}},
      {"arabic labels are read from the text as received",
       "\u0643\u0648\u062F \u0627\u0644\u0635\u0646\u0641: 06221234567890 \u0627\u0644\u0628\u0627\u062A\u0634: AB12 "
       "\u0635\u0644\u0627\u062D\u064A\u0629: 12/2026",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw_expiry = "12/2026", .expiry = "2026-12"}},
      {"arabic-indic digits after an arabic label",
       "\u0627\u0644\u0628\u0627\u0631\u0643\u0648\u062F: "
       "\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660 "
       "\u0627\u0644\u062A\u0634\u063A\u064A\u0644\u0629=ab\u0661",
       {.status = "OK", .gtin = "06221234567890", .batch = "AB1"}},
      {"arabic serial and production labels",
       "GTIN 06221234567890 \u0627\u0644\u0633\u064A\u0631\u064A\u0627\u0644: S1 "
       "\u062A\u0627\u0631\u064A\u062E \u0627\u0644\u0627\u0646\u062A\u0627\u062C: 240101",
       {.status = "OK", .gtin = "06221234567890", .serial = "S1", .raw_prod_date = "240101",
        .prod_date = "2024-01-01"}},
  });
}

// Lam and alef together stand for the single key B, so the five Arabic letters in the second row
// give the four letters ABAS. raw keeps the repaired text in lower case, and only the batch is
// upper-cased.
TEST(ParseScannedQr, ArabicKeyboardLayout) {
  RunCases({
      {"arabic-indic digits and letters typed under the arabic layout",
       "\u0660\u0661\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661\u0667"
       "\u0662\u0666\u0661\u0662\u0663\u0661\u0661\u0660\u0621\u0628\u0661\u0662",
       {.status = "OK", .gtin = "06221234567890", .batch = "XF12", .raw_expiry = "261231", .expiry = "2026-12-31",
        .raw = "01062212345678901726123110xf12"}},
      {"a batch typed under the layout after GS",
       gs("0106221234567890", "10\u0634\u0644\u0627\u0634\u0633"),
       {.status = "OK", .gtin = "06221234567890", .batch = "ABAS"}},
  });
}

// A raw U+001D inside a JSON string is invalid, so the object must be read before markers are
// replaced; A[GS]B then survives whole. With lot A, batch B, lot C the result is C: the repeated
// name takes its last position as well as its last value. A numeric GTIN becomes text without
// padding to 14 digits.
TEST(ParseScannedQr, JsonObjects) {
  // Kept in a variable because the expected raw is computed from the same text by the layout
  // repair.
  const std::string plain = R"({"gtin":"06221234567890","lot":"ab12","exp":"261231"})";
  RunCases({
      {"members by name; raw is still the decoded text", plain,
       {.status = "OK", .gtin = "06221234567890", .batch = "AB12", .raw_expiry = "261231", .expiry = "2026-12-31",
        .raw = decode_arabic_keyboard_layout(plain)}},
      {"names lower-cased and trimmed, values as text",
       R"({" GTIN ": 6221234567890, "Batch_Number": " L1 ", "Expiry_Date": "2026-12-31", "MFG_DATE": "240101"})",
       {.status = "OK", .gtin = "6221234567890", .batch = "L1", .raw_expiry = "2026-12-31", .expiry = "2026-12-31",
        .raw_prod_date = "240101", .prod_date = "2024-01-01"}},
      {"a later member of the same field wins", R"({"01":"1","gtin":"06221234567890","10":"A","lot":"B"})",
       {.status = "OK", .gtin = "06221234567890", .batch = "B"}},
      {"a repeated member name counts where it stands last",
       R"({"gtin":"06221234567890","lot":"A","batch":"B","lot":"C"})",
       {.status = "OK", .gtin = "06221234567890", .batch = "C"}},
      {"serial names", R"({"item":"06221234567890","serial_number":"x1"})",
       {.status = "OK", .gtin = "06221234567890", .serial = "X1"}},
      {"after a symbology identifier", R"(]Q1{"barcode":"06221234567890","sn":"7"})",
       {.status = "OK", .gtin = "06221234567890", .serial = "7"}},
      {"no key field: the other stages go on", R"({"exp":"261231"})",
       {.status = "MISSING_BATCH_OR_SERIAL", .raw_expiry = "261231", .expiry = "2026-12-31"}},
      {"a marker inside a string leaves it valid JSON", R"({"gtin":"06221234567890","lot":"A[GS]B"})",
       {.status = "OK", .gtin = "06221234567890", .batch = "A[GS]B"}},
      {"not JSON", "{not json}", {.status = "MISSING_BATCH_OR_SERIAL"}},
      {"deep nesting is skipped", R"({"gtin":[[[[[[[[[[[["1"]]]]]]]]]]]],"sn":"S"})",
       {.status = "MISSING_GTIN", .gtin = "", .serial = "S"}},
  });
}

// Collected fields, stored the way the stages store them.
ScanFields Fields(std::initializer_list<std::pair<std::string_view, std::string>> stores) {
  ScanFields f;
  // The names are the words ai_field_name returns, and the stores run in list order.
  for (const auto& [field, value] : stores) set_qr_field(f, field, value);
  return f;
}

// Emptiness is judged after cleaning: a batch of "\x01\x1D " shrinks to "" and counts as missing.
// Raw dates of "" and "--" both leave the normalised date absent while the raw date itself stays
// present.
TEST(QrParseStatus, StatusFollowsTheCleanedFields) {
  struct Row {
    const char* what;
    ScanFields in;
    Expect want;
  } rows[] = {
      {"gtin only", Fields({{"gtin", "1"}}), {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "1"}},
      {"empty batch and serial", Fields({{"gtin", "1"}, {"batch", ""}, {"serial", ""}}),
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "1", .batch = "", .serial = ""}},
      {"batch of control characters only", Fields({{"gtin", "1"}, {"batch", "\x01\x1D "}}),
       {.status = "MISSING_BATCH_OR_SERIAL", .gtin = "1", .batch = ""}},
      {"empty gtin", Fields({{"gtin", ""}, {"serial", "s"}}), {.status = "MISSING_GTIN", .gtin = "", .serial = "S"}},
      {"gtin of control characters", Fields({{"gtin", "\x1D"}, {"batch", "b"}}),
       {.status = "MISSING_GTIN", .gtin = "", .batch = "B"}},
      {"ok", Fields({{"gtin", " 1\x1D"}, {"batch", "b\x7F"}}), {.status = "OK", .gtin = "1", .batch = "B"}},
      {"empty raw date leaves the date absent", Fields({{"raw_expiry", ""}, {"raw_prod_date", ""}}),
       {.status = "MISSING_BATCH_OR_SERIAL", .raw_expiry = "", .raw_prod_date = ""}},
      {"a raw date with nothing to read", Fields({{"raw_expiry", "--"}}),
       {.status = "MISSING_BATCH_OR_SERIAL", .raw_expiry = "--"}},
  };
  // Moving from the row is fine because each one is used once, which is also why rows is not
  // const. The empty input is a filler: ExpectScan reads only what and want.
  for (Row& r : rows) ExpectScan(qr_parse_status(std::move(r.in)), Case{r.what, "", r.want});
}

// The messages are written out instead of using the header's constants, so an edit to a constant
// fails here.
TEST(QrParseStatus, EachStatusHasItsMessage) {
  EXPECT_EQ(parse_scanned_qr("").message, "كود QR فارغ ولا يحتوي على أي بيانات.");
  EXPECT_EQ(parse_scanned_qr("0106221234567890").message, "كود QR لا يحتوي على رقم الباتش أو السيريال المطلوب.");
  EXPECT_EQ(parse_scanned_qr("LOT: A").message, "كود QR لا يحتوي على كود الصنف أو GTIN للتعرف عليه.");
  EXPECT_EQ(parse_scanned_qr(gs("0106221234567890", "10A")).message, "تمت قراءة كود QR بنجاح.");
}

TEST(ScanParserHelpers, NormalizeGsSeparators) {
  // The literals are split after \x1D because a hex escape takes every hex digit that follows:
  // "\x1Db" would be read as one escape. Mismatched brackets, a space between G and S, and a lone
  // ^ must all pass unchanged.
  const std::pair<const char*, std::string> cases[] = {
      {"a<GS>b", "a\x1D" "b"},     {"a< gs\t>b", "a\x1D" "b"}, {"a[Gs]b", "a\x1D" "b"},
      {"a{ gS }b", "a\x1D" "b"},   {"a^]b^]", "a\x1D" "b\x1D"}, {"a<G S>b", "a<G S>b"},
      {"a[GS}b", "a[GS}b"},        {"^", "^"},                  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_gs_separators(in), out) << in;
}

TEST(ScanParserHelpers, StripControlCharsAndAiFieldName) {
  // U+0085 lies outside the stripped range and goes as trailing white space; U+0080 is not white
  // space and stays. Removal comes before trimming, so the space in front of \x01 goes too.
  EXPECT_EQ(strip_control_chars(" \x01" "A\x1D" "B\x7F\u0085 "), "AB");
  EXPECT_EQ(strip_control_chars("\u0080x"), "\u0080x");  // C1 controls stay
  const std::pair<const char*, std::optional<std::string_view>> ais[] = {
      {"01", "gtin"}, {"10", "batch"}, {"21", "serial"}, {"17", "raw_expiry"}, {"11", "raw_prod_date"},
      {"240", std::nullopt}, {" 01", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [ai, field] : ais) EXPECT_EQ(ai_field_name(ai), field) << ai;
}

}  // namespace
}  // namespace kestov
