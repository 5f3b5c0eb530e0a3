/*
 * Turns spreadsheet rows into packages on a draft invoice, one chunk at a time. A chunk's headers
 * are matched to fields, its rows are read and tied to products, with new product cards made where
 * none is found, and only then are lines and packages written. Rows without a serial get made-up
 * ones, and a serial already in the invoice is counted as a duplicate instead of added. Recounted
 * lines feed the invoice totals, which are recomputed at the end of a chunk and again by the
 * finishing call, which returns the whole invoice.
 */
#include "core/invoices/import.h"

#include <cmath>
#include <span>

#include "core/catalog/card_save.h"
#include "core/catalog/product_lookup.h"
#include "core/codes/clean_code.h"
#include "core/codes/gs1_dates.h"
#include "core/codes/scan_parser.h"
#include "core/db/query.h"
#include "core/invoices/packages.h"
#include "core/invoices/records.h"
#include "core/util/answers.h"
#include "core/util/failure.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* PRODUCT_BY_NAME = "SELECT * FROM products WHERE name_en = ? OR name_ar = ? LIMIT 1";
// Looks within one invoice only, so the same serial in another invoice does not count as a
// duplicate.
constexpr const char* SERIAL_IN_INVOICE = "SELECT id FROM scanned_serials WHERE invoice_id = ? AND serial_number = ?";
constexpr const char* REFUSAL = "لا يمكن إضافة بنود إلى فاتورة معتمدة أو غير موجودة.";

// The header aliases of each field, in the order they are tried.
const std::array<std::vector<std::string_view>, IMPORT_FIELD_COUNT>& header_aliases() {
  // The lists stand in the order of ImportField, whose values index the map, so moving one would
  // read the wrong column. Aliases are searched for as written in the normalized header, so a new
  // one must be in normalized form.
  static const std::array<std::vector<std::string_view>, IMPORT_FIELD_COUNT> aliases = {{
      {"qr", "qr_code", "datamatrix", "barcode_data", "كود qr", "كيو ار", "gs1", "qr text"},
      {"gtin", "باركود", "barcode", "ean", "جي تي ان"},
      {"product", "item code", "كود الصنف", "رمز الصنف", "كود", "code", "default_code", "reference", "sequence"},
      {"name", "product_name", "item name", "اسم الصنف", "اسم المنتج", "البيان", "description"},
      {"batch", "batch number", "bn", "lot", "تشغيلة", "رقم الباتش", "الدفعة"},
      {"serial", "sn", "سيريال", "الرقم التسلسلي"},
      {"expiry", "expiry-date", "xd", "exp", "صلاحية", "تاريخ الانتهاء", "الصلاحية"},
      {"quantite", "quantity", "qty", "الكمية", "العدد", "الكميه", "sold_qty", "count"},
      {"sales price", "sale_price", "price", "سعر البيع", "سعر"},
      {"unitprice", "cost", "unit cost", "purchase price", "سعر الوحدة", "التكلفة"},
  }};
  return aliases;
}

bool digits(std::string_view s) {
  // The empty check matters because all_of is true for an empty range, which would let an empty
  // date part through.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Expects text that digits() accepted. There is no overflow check; the callers here pass at most
// four digits.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}
std::string two(int v) { return std::string(v < 10 ? "0" : "").append(std::to_string(v)); }

// The date when it exists, else an invalid expiry.
ImportExpiry checked_date(int year, int month, int day) {
  // The month is tested first, so days_in_month is not asked about a month outside 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(days_in_month(year, month))) return {std::nullopt, true};
  std::string y = std::to_string(year);
  // Restores zeros lost in the conversion to a number: "0024" became 24 and is written as 0024
  // again.
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  return {y + "-" + two(month) + "-" + two(day), false};
}

// Spreadsheet data can carry this word for an empty cell, so it must not be stored as a batch or
// serial.
bool is_nan_word(std::string_view s) { return to_lower_unicode(s) == "nan"; }

// Null covers a field without a column, a row that is not an object and a row lacking that key.
// The pointer leads into the row and is valid only while the row is.
const Json* cell_of(const Json& row, const std::optional<std::string>& header) {
  if (!header || !row.is_object()) return nullptr;
  auto it = row.find(*header);
  return it == row.end() ? nullptr : &*it;
}
std::string cell_text(const Json& row, const std::optional<std::string>& header) {
  const Json* c = cell_of(row, header);
  return c ? value_as_string(*c) : std::string();
}

// Holds what write_row needs, with the product already resolved, so no product is looked up while
// lines are written.
struct PreparedRow {
  Json product;
  std::string batch, serial, expiry, gtin;
  // Zero-based and counted across chunks through idx_offset; the made-up serials are built from
  // it.
  int64_t row_index = 0;
  int64_t count = 1;
  // 0 means that the row gave no price, and the product's own price then takes its place.
  double sales_price = 0, unit_price = 0;
};

// The units differ: imported and duplicates count packages, skipped counts rows. The two lists
// hold row numbers starting at 1, and an oversized row is also counted as skipped.
struct ChunkCounts {
  int64_t imported = 0, skipped = 0, duplicates = 0;
  Json invalid_expiry_rows = Json::array();
  Json oversized_rows = Json::array();
};

// The QR text of a row: its QR column, else the first cell that looks like a
// GS1 element string.
std::string qr_text_of(const Json& row, const ImportColumnMap& map, const std::vector<Json>& columns) {
  std::string qr(trim_ws(cell_text(row, map[size_t(ImportField::Qr)])));
  if (!qr.empty()) return qr;
  for (const Json& col : columns) {
    std::string v(trim_ws(cell_text(row, value_as_string(col))));
    // Accepts the bracketed form with both GTIN (01) and batch (10), such as
    // "(01)06221234567890(10)B", or a long unbracketed text starting with 01. It is only a guess;
    // the parser decides later.
    if ((v.find("(01)") != std::string::npos && v.find("(10)") != std::string::npos) ||
        (v.size() >= 26 && v.starts_with("01")))
      return v;
  }
  return {};
}

// Reads one row into a prepared row; none when the row is skipped.
Result<std::optional<PreparedRow>> prepare_row(ApiContext& ctx, const Json& row, int64_t row_index,
                                               const ImportColumnMap& map, const std::vector<Json>& columns,
                                               ChunkCounts& counts) {
  const auto col = [&](ImportField f) -> const std::optional<std::string>& { return map[size_t(f)]; };
  PreparedRow p;
  p.row_index = row_index;
  const std::string qr = qr_text_of(row, map, columns);
  if (!qr.empty()) {
    const ParsedScan parsed = parse_scanned_qr(qr);
    // A code that does not parse cleanly leaves the fields empty, and the row's own columns fill
    // them below.
    if (parsed.status == SCAN_OK) {
      p.gtin = parsed.gtin.value_or("");
      // Batch and serial are put in upper case here and in the column path, so that "s1" and "S1"
      // meet as the same serial in the duplicate check.
      p.batch = to_upper_unicode(trim_ws(parsed.batch.value_or("")));
      p.serial = to_upper_unicode(trim_ws(parsed.serial.value_or("")));
      p.expiry = parsed.expiry.value_or("");
    }
  }
  // The separate columns only fill gaps: what the QR code gave wins over a differing cell.
  if (p.gtin.empty() && col(ImportField::Gtin)) p.gtin = clean_code(cell_text(row, col(ImportField::Gtin)));
  if (p.batch.empty() && col(ImportField::Batch))
    p.batch = to_upper_unicode(trim_ws(cell_text(row, col(ImportField::Batch))));
  if (p.serial.empty() && col(ImportField::Serial))
    p.serial = to_upper_unicode(trim_ws(cell_text(row, col(ImportField::Serial))));
  if (p.expiry.empty() && col(ImportField::Expiry)) {
    ImportExpiry e = normalize_import_expiry(cell_text(row, col(ImportField::Expiry)));
    // Reported as a number starting at 1. The row is not dropped; its date stays empty and gets
    // the default below. A bad cell goes unreported when the QR code already gave an expiry.
    if (e.invalid) counts.invalid_expiry_rows.push_back(row_index + 1);
    p.expiry = e.date.value_or("");
  }
  if (p.batch.empty() || is_nan_word(p.batch)) p.batch = "BATCH-01";
  // Cleared, not replaced by a default, because an empty serial is what makes write_row generate
  // serials.
  if (is_nan_word(p.serial)) p.serial.clear();
  if (p.expiry.empty() || is_nan_word(p.expiry)) p.expiry = "2028-12-31";

  const std::string code =
      col(ImportField::Code) ? clean_code_cell(trim_ws(cell_text(row, col(ImportField::Code)))) : std::string();
  const std::string name = col(ImportField::Name) ? std::string(trim_ws(cell_text(row, col(ImportField::Name)))) : "";
  if (col(ImportField::Count)) {
    const Json* c = cell_of(row, col(ImportField::Count));
    // A row lacking the count cell counts as one package.
    const double n = cell_as_f64(c ? *c : Json(1));
    // Fractions are cut off and the result is at least 1: 2.9 gives 2, while 0 and -3 give 1.
    // Infinite or not-a-number values keep the default of 1.
    if (std::isfinite(n)) p.count = std::max<int64_t>(f64_to_i64_saturating(std::trunc(n)), 1);
    // This return comes before the product search, so an oversized row creates no product card.
    if (p.count > IMPORT_MAX_PACKAGES_PER_ROW) {
      counts.oversized_rows.push_back(row_index + 1);
      return std::optional<PreparedRow>();
    }
  }
  p.sales_price = col(ImportField::SalesPrice) ? json_field_number(&row, *col(ImportField::SalesPrice)) : 0;
  p.unit_price = col(ImportField::UnitPrice) ? json_field_number(&row, *col(ImportField::UnitPrice)) : 0;

  // The product is sought by GTIN, then by code, then by name, and a later key is tried only when
  // the earlier ones found nothing.
  std::optional<Json> product;
  if (!p.gtin.empty()) {
    auto f = find_product_by_scan(ctx.conn, p.gtin);
    if (!f) return std::move(f).take_error();
    product = std::move(*f);
  }
  if (!product && !code.empty()) {
    auto f = product_by_code(ctx.conn, code);
    if (!f) return std::move(f).take_error();
    product = std::move(*f);
  }
  std::string card_name = name;
  if (!product && name.empty()) {
    // With no name, code or GTIN there is nothing to identify a product by, so the row is skipped
    // even if it has a batch or serial.
    if (code.empty() && p.gtin.empty()) return std::optional<PreparedRow>();
    card_name = "صنف مستورد " + (code.empty() ? p.gtin : code);
  } else if (!product) {
    auto f = sql_query_one(ctx.conn, PRODUCT_BY_NAME, {name, name});
    if (!f) return std::move(f).take_error();
    product = std::move(*f);
  }
  // Rows are prepared one after another, so a card saved here is already in the database when the
  // next row is looked up.
  if (!product) {
    Json card = Json::object();
    card["code"] = code.empty() ? Json(nullptr) : Json(code);
    card["name_en"] = card_name;
    card["name_ar"] = card_name;
    card["selling_price"] = p.sales_price;
    card["unit_price"] = p.unit_price;
    card["gtin_list"] = p.gtin.empty() ? Json::array() : Json::array({p.gtin});
    card["barcode_list"] = Json::array();
    auto saved = save_product_card(ctx.conn, card, DEFAULT_USER_NAME);
    if (!saved) return std::move(saved).take_error();
    // Reads the saved card back by the code in the answer, since the row itself may have had none,
    // and so that the product has the same form as one found by search.
    auto f = product_by_code(ctx.conn, field_as_string(*saved, "code"));
    if (!f) return std::move(f).take_error();
    if (!f->has_value()) return std::optional<PreparedRow>();
    product = std::move(*f);
  }
  p.product = std::move(*product);
  // A 0 in the sheet is treated like a missing price and replaced from the card.
  if (p.sales_price == 0) p.sales_price = field_as_f64(p.product, "selling_price");
  if (p.unit_price == 0) p.unit_price = field_as_f64(p.product, "unit_price");
  return std::optional<PreparedRow>(std::move(p));
}

Status write_row(ApiContext& ctx, int64_t invoice_id, const std::string& invoice_number, const PreparedRow& p,
                 const InvoiceImportChunk& chunk, const std::string& upload_id, ChunkCounts& counts) {
  LineProduct product = line_product(p.product, NameOrder::EnglishArabicFirst);
  // The row's prices replace those of the card for this line; they were filled from the card where
  // the row had none.
  product.sales_price = p.sales_price;
  product.unit_price = p.unit_price;
  // Adds a quantity of 0 because the number of packages is not known until duplicates are left
  // out; the recount at the end sets it.
  auto line = add_to_line(ctx, invoice_id, invoice_number, product, p.batch, p.expiry, 0);
  if (!line) return std::move(line).take_error();

  std::vector<std::string> serials;
  // A row with its own serial gives one package whatever its count says; the count is used only
  // for made-up serials.
  if (!p.serial.empty()) {
    serials.push_back(p.serial);
  } else {
    serials = import_serial_numbers(product.code, p.batch, p.row_index, 0, p.count);
    // The upload's id keeps a second file into the same draft from reusing
    // the first file's made-up serials.
    if (!upload_id.empty())
      for (std::string& s : serials) s += "-" + upload_id;
  }
  const std::string gtin_or_code = p.gtin.empty() ? product.code : p.gtin;
  for (const std::string& serial : serials) {
    auto here = sql_query_one(ctx.conn, SERIAL_IN_INVOICE, {invoice_id, serial});
    if (!here) return std::move(here).take_error();
    // The check also sees packages written earlier in this import, so a serial repeated within the
    // file is added once.
    if (here->has_value()) {
      ++counts.duplicates;
      continue;
    }
    // The values are positional, and product.code fills two neighbouring fields, so a change in
    // the order of PackageRow must be followed here.
    PackageRow row{invoice_id, invoice_number, line->line_id, product.code, product.code, gtin_or_code, p.batch,
                   serial, p.expiry, product.unit, 1, chunk.user_name};
    if (auto s = insert_package(ctx, row); !s) return s;
    ++counts.imported;
  }
  // Must follow the inserts. It also runs when every serial was a duplicate, which leaves the line
  // at what it really holds.
  if (auto q = recount_line_quantity(ctx, line->line_id); !q) return std::move(q).take_error();
  return Status::Ok();
}

Json refusal() { return failure_body(REFUSAL); }

}  // namespace

// Aliases are the outer loop, so their order beats the column order: with the columns "qty" and
// "quantity", the Count field takes "quantity". A match anywhere in the header is enough, and a
// header already taken can serve another field too.
ImportColumnMap invoice_import_column_map(const std::vector<Json>& columns) {
  const auto headers = headers_with_normalized(columns);
  ImportColumnMap map;
  for (std::size_t f = 0; f < IMPORT_FIELD_COUNT; ++f) {
    for (std::string_view alias : header_aliases()[f]) {
      for (const auto& [normalized, text] : headers)
        if (normalized.find(alias) != std::string::npos) {
          // Keeps the header's own text, not the normalized one, because the rows are searched by
          // it.
          map[f] = text;
          break;
        }
      if (map[f]) break;
    }
  }
  return map;
}

ImportExpiry normalize_import_expiry(std::string_view cell) {
  std::string_view t = trim_ws(cell);
  // Drops a time part: "2027-12-31 00:00:00" becomes "2027-12-31". Without a space the whole text
  // stays.
  t = t.substr(0, t.find(' '));
  if (t.empty()) return {};
  // YYYY-MM-DD
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && digits(t.substr(0, 4)) && digits(t.substr(5, 2)) &&
      digits(t.substr(8, 2))) {
    // The shape alone is not enough: 2027-02-30 fits the pattern but is reported as invalid.
    ImportExpiry e = checked_date(to_int(t.substr(0, 4)), to_int(t.substr(5, 2)), to_int(t.substr(8, 2)));
    return e.invalid ? e : ImportExpiry{std::string(t), false};
  }
  // D/M/YYYY, either separator
  const std::size_t a = t.find_first_of("-/");
  if (a != std::string_view::npos) {
    const std::size_t b = t.find_first_of("-/", a + 1);
    if (b != std::string_view::npos) {
      // The day is read first: 5/3/2027 becomes 2027-03-05. A year of two digits does not match
      // and falls through to the cases below.
      std::string_view d = t.substr(0, a), m = t.substr(a + 1, b - a - 1), y = t.substr(b + 1);
      if (digits(d) && d.size() <= 2 && digits(m) && m.size() <= 2 && digits(y) && y.size() == 4)
        return checked_date(to_int(y), to_int(m), to_int(d));
    }
  }
  // YYMMDD, day 00 the last day of the month
  if (t.size() == 6 && digits(t)) {
    const int year = 2000 + to_int(t.substr(0, 2)), month = to_int(t.substr(2, 2));
    int day = to_int(t.substr(4, 2));
    // 270200 becomes 2027-02-28. With a month outside the range the day stays 0 and checked_date
    // refuses it.
    if (day == 0 && month >= 1 && month <= 12) day = static_cast<int>(days_in_month(year, month));
    return checked_date(year, month, day);
  }
  // Text in another form, such as "12/2027", is kept as it stands and not marked invalid.
  return {std::string(t), false};
}

Result<Json> commit_invoice_import_rows(ApiContext& ctx, const InvoiceImportChunk& chunk) {
  int64_t invoice_id = value_parse_int(chunk.invoice_id).value_or(0);
  // A missing, unreadable or zero id falls back to the default user's active invoice.
  if (invoice_id == 0) {
    auto active = active_invoice_id(ctx, DEFAULT_USER_NAME);
    if (!active) return std::move(active).take_error();
    invoice_id = *active;
  }
  auto details = invoice_details(ctx, invoice_id);
  if (!details) return std::move(details).take_error();
  // Empty details mean that no such invoice was found, which gets the same refusal as a confirmed
  // one.
  if (!details->is_object() || details->empty()) return refusal();
  if (value_as_string(field_or_null(*details, "status")) == CONFIRMED_STATUS) return refusal();
  std::string invoice_number = value_as_string(field_or_null(*details, "invoice_number"));
  if (invoice_number.empty()) invoice_number = "INV";

  const ImportColumnMap map = invoice_import_column_map(chunk.columns);
  const std::string upload_id = sanitize_upload_id(chunk.upload_id, IMPORT_UPLOAD_ID_MAX_CHARS);
  ChunkCounts counts;
  std::vector<PreparedRow> prepared;
  // The whole chunk is read before a line is written, so a failed lookup leaves the invoice as it
  // was, though product cards made for earlier rows may exist. With idx_offset 500, the third row
  // gets index 502.
  for (std::size_t i = 0; i < chunk.rows.size(); ++i) {
    auto p = prepare_row(ctx, chunk.rows[i], chunk.idx_offset + static_cast<int64_t>(i), map, chunk.columns, counts);
    if (!p) return std::move(p).take_error();
    if (p->has_value()) prepared.push_back(std::move(**p));
    else ++counts.skipped;
  }
  for (const PreparedRow& p : prepared)
    if (auto s = write_row(ctx, invoice_id, invoice_number, p, chunk, upload_id, counts); !s)
      return std::move(s).take_error();
  // Once after the last row is enough, since the rows only recount their own lines.
  if (auto s = recompute_invoice_totals(ctx, invoice_id, ctx.profile_id); !s) return std::move(s).take_error();

  Json a = Json::object();
  a["success"] = true;
  a["invoice_id"] = invoice_id;
  a["imported_count"] = counts.imported;
  a["skipped_count"] = counts.skipped;
  a["duplicate_count"] = counts.duplicates;
  a["invalid_expiry_rows"] = std::move(counts.invalid_expiry_rows);
  a["oversized_rows"] = std::move(counts.oversized_rows);
  // Sent back in its sanitized form, the one used in the serials, and left out when nothing
  // remains of it.
  if (!upload_id.empty()) a["upload_id"] = upload_id;
  return a;
}

// Both counts come from the caller and are passed through unchecked, as a single chunk knows only
// its own.
Result<Json> finish_invoice_import(ApiContext& ctx, const Json& invoice_id_value, int64_t imported_count,
                                   int64_t skipped_count) {
  // Unlike the chunk call, an unreadable id becomes 0 here with no fallback to the active invoice.
  const int64_t invoice_id = value_parse_int(invoice_id_value).value_or(0);
  // Must come before the details are read, so that the returned invoice shows the fresh totals.
  if (auto s = recompute_invoice_totals(ctx, invoice_id, ctx.profile_id); !s) return std::move(s).take_error();
  auto details = invoice_details(ctx, invoice_id);
  if (!details) return std::move(details).take_error();
  Json a = Json::object();
  a["success"] = true;
  a["message"] = "تم استيراد الفاتورة وتفريغ " + std::to_string(imported_count) + " عبوة بنجاح مع ربط GTIN.";
  a["imported_count"] = imported_count;
  a["skipped_count"] = skipped_count;
  a["invoice"] = std::move(*details);
  return a;
}

}  // namespace kestov
