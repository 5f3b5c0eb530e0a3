/*
 * Adds packages to a draft invoice, either one scanned package or a typed quantity of one product.
 * Both paths clean up their input, find the product and check that the invoice is a draft before
 * they write. The writes then run in a fixed order: add_to_line supplies the line id,
 * insert_package stores the row that needs it, and recompute_invoice_totals reads the changed
 * lines. Refusals come back as JSON with success false, while failed queries come back as errors.
 * The scan path also looks for the serial in earlier rows, which the typed path replaces with a
 * generated serial.
 */
#include "core/invoices/scan.h"

#include <string>

#include "core/catalog/product_lookup.h"
#include "core/codes/gs1_dates.h"
#include "core/codes/keyboard_layout.h"
#include "core/codes/scan_parser.h"
#include "core/db/query.h"
#include "core/invoices/edits.h"
#include "core/invoices/packages.h"
#include "core/invoices/records.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The serial alone decides here, whatever the product. A returned package no longer blocks its
// serial.
constexpr const char* SERIAL_IN_INVOICE =
    "SELECT id FROM scanned_serials WHERE invoice_id = ? AND serial_number = ? AND is_returned = 0 LIMIT 1";
// Here the product code must match as well, and rows that are not confirmed do not count. The
// subselect ties the search to invoices of the profile.
constexpr const char* SERIAL_CONFIRMED_ELSEWHERE =
    "SELECT invoice_number FROM scanned_serials WHERE serial_number = ? AND product_code = ? AND is_confirmed = 1 "
    "AND is_returned = 0 AND invoice_id IN (SELECT id FROM invoices WHERE profile_id = ?) LIMIT 1";

// Without a code the key is left out entirely, not set to null; some refusals of typed lines use
// this.
Json result(bool success, std::optional<std::string_view> code, std::string_view message) {
  Json a = Json::object();
  a["success"] = success;
  if (code) a["code"] = std::string(*code);
  a["message"] = std::string(message);
  return a;
}

std::string or_empty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The keys of a refused duplicate after its serial (and earlier invoice).
void add_duplicate_keys(Json& a, const std::string& gtin, const std::string& batch, const std::string& expiry,
                        const std::string& code, const std::string& name) {
  a["gtin"] = gtin;
  a["batch"] = batch;
  a["expiry"] = expiry;
  a["product_code"] = code;
  a["name"] = name;
}

}  // namespace

Result<Json> invoice_scan_package(ApiContext& ctx, int64_t invoice_id, std::string_view scanned_text,
                                  std::string_view user_name) {
  const ParsedScan parsed = parse_scanned_qr(scanned_text);
  if (!parsed.ok) return result(false, parsed.status.empty() ? "INVALID_QR" : parsed.status, parsed.message);

  const std::string gtin = or_empty(parsed.gtin);
  // The batch is part of what identifies a line, so " ab12" and "AB12" must end up the same. The
  // serial below is trimmed but keeps its case.
  const std::string batch = to_upper_unicode(trim_ws(or_empty(parsed.batch)));
  const std::string serial(trim_ws(or_empty(parsed.serial)));
  const std::string expiry = or_empty(parsed.expiry);
  // Tested after trimming, so a batch or serial made of blanks is refused even when the parse went
  // well.
  if (serial.empty() || batch.empty()) return result(false, "MISSING_BATCH_OR_SERIAL", SCAN_MISSING_BATCH_OR_SERIAL_MESSAGE);

  auto found = find_product_by_scan(ctx.conn, gtin);
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) {
    Json a = result(false, "ITEM_NOT_FOUND", "لم يتم العثور على الصنف المرتبط بهذا GTIN أو الباركود (" + gtin + ").");
    a["gtin"] = gtin;
    a["batch"] = batch;
    a["serial"] = serial;
    a["expiry"] = expiry;
    return a;
  }
  const LineProduct product = line_product(**found, NameOrder::NameFirst);

  auto head = invoice_head(ctx, invoice_id);
  if (!head) return std::move(head).take_error();
  if (!head->has_value()) return result(false, "NO_INVOICE", "الفاتورة غير موجودة");
  // Any status other than draft locks the invoice, not just the confirmed one.
  if ((*head)->status != DRAFT_STATUS)
    return result(false, "INVOICE_LOCKED", "هذه الفاتورة معتمدة ولا يمكن إضافة عبوات جديدة إليها");

  auto here = sql_query_one(ctx.conn, SERIAL_IN_INVOICE, {invoice_id, serial});
  if (!here) return std::move(here).take_error();
  if (here->has_value()) {
    Json a = result(false, "DUPLICATE_IN_CURRENT", "هذا السيريال مسجل بالفعل، ولم تتم إضافة العبوة مرة أخرى.");
    a["serial"] = serial;
    add_duplicate_keys(a, gtin, batch, expiry, product.code, product.product_name);
    return a;
  }
  // Reached once the serial is known to be absent from this invoice, so a hit points to another
  // one, whose number goes into the message and prev_invoice.
  auto earlier = sql_query_one(ctx.conn, SERIAL_CONFIRMED_ELSEWHERE, {serial, product.code, ctx.profile_id});
  if (!earlier) return std::move(earlier).take_error();
  if (earlier->has_value()) {
    const std::string prev = field_as_string(**earlier, "invoice_number");
    Json a = result(false, "ALREADY_CONFIRMED",
                    "هذا السيريال مسجل بالفعل في فاتورة معتمدة سابقة (رقم: " + prev + ")، ولم تتم إضافة العبوة.");
    a["serial"] = serial;
    a["prev_invoice"] = prev;
    add_duplicate_keys(a, gtin, batch, expiry, product.code, product.product_name);
    return a;
  }

  // The refusals are all behind this point; from here on the database is changed.
  auto line = add_to_line(ctx, invoice_id, (*head)->number, product, batch, expiry, 1);
  if (!line) return std::move(line).take_error();
  // Filled by position, so the order must follow the fields of PackageRow. Its text fields are
  // views into the locals and arguments here, which outlive the insert. The scanned text is stored
  // as it came in, next to the parsed parts.
  PackageRow row{invoice_id, (*head)->number, line->line_id, product.code, scanned_text, gtin, batch, serial,
                 expiry, product.unit, 1, user_name};
  if (auto s = insert_package(ctx, row); !s) return std::move(s).take_error();
  // No profile id is needed, since invoice_head has already found the invoice under this profile.
  if (auto s = recompute_invoice_totals(ctx, invoice_id); !s) return std::move(s).take_error();

  Json a = result(true, "ADDED", "تمت إضافة عبوة واحدة (حبة)، والكمية الحالية: " + std::to_string(line->quantity) + ".");
  // The total after the addition: a line that held 4 now reports 5, with added_qty 1.
  a["line_qty"] = line->quantity;
  a["added_qty"] = 1;
  a["product_code"] = product.code;
  a["name"] = product.product_name;
  a["name_en"] = product.name_en;
  a["name_ar"] = product.name_ar;
  a["gtin"] = gtin;
  a["batch"] = batch;
  a["serial"] = serial;
  a["expiry"] = expiry;
  return a;
}

Result<Json> invoice_manual_item(ApiContext& ctx, int64_t invoice_id, std::string_view typed_code,
                                 std::string_view batch_text, std::string_view expiry_text, const Json& quantity_value,
                                 std::string_view user_name, std::optional<std::string_view> product_code) {
  const std::string typed(trim_ws(typed_code));
  if (typed.empty()) return result(false, std::nullopt, "يرجى كتابة كود الصنف أو الباركود أو GTIN.");

  Result<std::optional<ProductCard>> found = std::optional<ProductCard>();
  // A given product code is the sole lookup, with no fallback to the typed text. That text must
  // still not be blank, and it goes into the package row.
  if (product_code) {
    found = product_by_code(ctx.conn, *product_code);
  } else {
    found = find_product_by_scan(ctx.conn, typed);
    // The second lookup runs after a miss, not after a failure; otherwise its result would
    // overwrite the database error.
    if (found && !found->has_value()) found = product_by_code(ctx.conn, typed);
  }
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) return result(false, "ITEM_NOT_FOUND", "لم يتم العثور على الصنف (" + typed + ").");

  // Trimmed, read back from the Arabic keyboard layout, then put in upper case, so that a typed
  // batch can meet the line of a scanned one.
  std::string batch = to_upper_unicode(decode_arabic_keyboard_layout(trim_ws(batch_text)));
  if (batch.empty()) batch = "BATCH1";
  std::string expiry = normalize_gs1_date(expiry_text).value_or(std::string());
  // Text that normalize_gs1_date cannot turn into a date is kept as typed and becomes part of what
  // identifies the line.
  if (expiry.empty()) expiry = expiry_text.empty() ? std::string("2027-12-31") : std::string(expiry_text);
  // A falsy quantity is replaced by 1 before parsing, so it does not count as a parse error.
  auto parsed = int_parse_error(value_is_truthy(quantity_value) ? quantity_value : Json(1));
  if (!parsed) return std::move(parsed).take_error();
  // 0 and -5 both become 1, while 3 stays 3.
  const int64_t quantity = *parsed < 2 ? 1 : *parsed;

  std::string hex = random_hex(6);
  const std::string serial = "MANUAL-" + to_upper_unicode(hex);
  // Stands in for the scanned text in the package row. Typed code 123 with batch AB1 and quantity
  // 10 gives "MANUAL|123|AB1|", then the expiry, the serial and "QTY:10", parted by bars.
  const std::string raw = "MANUAL|" + typed + "|" + batch + "|" + expiry + "|" + serial + "|QTY:" + std::to_string(quantity);

  auto head = invoice_head(ctx, invoice_id);
  if (!head) return std::move(head).take_error();
  // A missing invoice and a locked one share this answer, which has no code key.
  if (!head->has_value() || (*head)->status != DRAFT_STATUS)
    return result(false, std::nullopt, "الفاتورة غير موجودة أو معتمدة.");

  const LineProduct product = line_product(**found, NameOrder::EnglishFirst);
  // The line grows by the same quantity that the single package row below carries, so
  // recount_line_quantity would arrive at the same figure.
  auto line = add_to_line(ctx, invoice_id, (*head)->number, product, batch, expiry, quantity);
  if (!line) return std::move(line).take_error();
  PackageRow row{invoice_id, (*head)->number, line->line_id, product.code, raw, typed, batch, serial,
                 expiry, product.unit, quantity, user_name};
  if (auto s = insert_package(ctx, row); !s) return std::move(s).take_error();
  if (auto s = recompute_invoice_totals(ctx, invoice_id); !s) return std::move(s).take_error();

  Json a = result(true, "ADDED",
                  "تمت إضافة " + std::to_string(quantity) + " عبوة من الصنف (" + product.product_name + ") بنجاح.");
  a["product_code"] = product.code;
  a["name"] = product.product_name;
  a["name_en"] = product.name_en;
  a["batch"] = batch;
  a["expiry"] = expiry;
  a["serial"] = serial;
  // For a line that held 4 and gains 10, line_qty is 14 and added_qty is 10.
  a["line_qty"] = line->quantity;
  a["added_qty"] = quantity;
  return a;
}

}  // namespace kestov
