// The route blocks of supplier invoices and returns: each reads its body or
// query, decides which invoice is meant, calls one invoice service, adds the
// refreshed invoice where the pages need it and records invoice_updated.
#include <optional>
#include <string>

#include "core/api/blocks.h"
#include "core/api/routes.h"
#include "core/codes/scan_answers.h"
#include "core/codes/scan_parser.h"
#include "core/invoices/edits.h"
#include "core/invoices/import.h"
#include "core/invoices/matching.h"
#include "core/invoices/records.h"
#include "core/invoices/scan.h"
#include "core/invoices/text_parser.h"
#include "core/stock/values.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Resolves which invoice a request means, runs one invoice service on it and answers with the
// result. Edits read the invoice again after the service has run, so the page receives the state
// after the change, and then record invoice_updated. Some routes fall back to the active draft
// when no id is given; deleting and confirming take the id from the body as it is. Image or pasted
// text passes through extraction, matching and commit, where the first two return lines to the
// page and the commit adds them to an invoice.
const Json& body_field(const RouteCall& call, std::string_view key) { return field_or_null(call.body, key); }

// Missing, null and non-integer values all become 0, which given_or_active reads as "no invoice
// named".
int64_t body_int(const RouteCall& call, std::string_view key) {
  return value_parse_int(body_field(call, key)).value_or(0);
}

std::string text_of(const RouteCall& call, std::string_view key) { return value_as_string(body_field(call, key)); }

// The user name of the body, "المسؤول" when falsy.
std::string body_user(const RouteCall& call) {
  const Json& v = body_field(call, "user_name");
  return value_is_truthy(v) ? value_as_string(v) : std::string(DEFAULT_USER_NAME);
}

// A copy of the value, or the number 1 when it is missing or null.
Json quantity_or_one(const RouteCall& call) {
  const Json& v = body_field(call, "quantity");
  // Null alone is replaced. A quantity of 0 stays 0 and reaches the service, which a truthiness
  // test would have turned into 1.
  return v.is_null() ? Json(1) : v;
}

// The body's invoice id, or the newest draft of the profile (made when there
// is none) when the body names none.
Result<int64_t> given_or_active(RouteCall& call, std::string_view user) {
  // An id that cannot be parsed is treated like a missing one and leads to the active draft.
  const int64_t id = body_int(call, "invoice_id");
  if (id != 0) return id;
  return active_invoice_id(call.ctx, user);
}

Json success_with(std::string_view key, Json value) {
  Json a = Json::object();
  a["success"] = true;
  a[std::string(key)] = std::move(value);
  return a;
}

void record_invoice_updated(RouteCall& call, int64_t invoice_id) {
  // Needs the resolved id: the body's own value may be missing when the active draft was used.
  Json payload = Json::object();
  payload["invoice_id"] = invoice_id;
  call.event("invoice_updated", std::move(payload));
}

// The finish shared by the edits: the refreshed invoice under `invoice` and
// the invoice_updated event, whatever the service's success.
ApiOutcome with_invoice(RouteCall& call, int64_t invoice_id, Result<Json> answer) {
  // The edit has already run, as it is evaluated as an argument of this call. Reading the invoice
  // therefore comes after the change, and a failed edit returns before the read and the event.
  if (!answer) return ApiError{answer.failure()};
  auto details = invoice_details(call.ctx, invoice_id);
  if (!details) return ApiError{details.failure()};
  (*answer)["invoice"] = std::move(*details);
  record_invoice_updated(call, invoice_id);
  return ApiAnswer{200, std::move(*answer)};
}

ApiOutcome answer_of(Result<Json> result) {
  if (!result) return ApiError{result.failure()};
  return ApiAnswer{200, std::move(*result)};
}

}  // namespace

ApiOutcome route_stats(RouteCall& call) { return answer_of(dashboard_stats(call.ctx)); }

ApiOutcome route_invoice_active(RouteCall& call) {
  // The request gives no user name, so a draft made here carries the default one.
  auto invoice = active_invoice(call.ctx, DEFAULT_USER_NAME);
  if (!invoice) return ApiError{invoice.failure()};
  return ApiAnswer{200, success_with("invoice", std::move(*invoice))};
}

ApiOutcome route_invoices_list(RouteCall& call) {
  // Without parameters the first 50 invoices are returned.
  auto list = list_invoices(call.ctx, query_param_i64(call.req.query, "limit", 50),
                            query_param_i64(call.req.query, "offset", 0));
  if (!list) return ApiError{list.failure()};
  return ApiAnswer{200, success_with("invoices", std::move(*list))};
}

ApiOutcome route_invoices_get(RouteCall& call) {
  QueryMap trimmed;
  // query_param_i64 reads from a map, so the trimmed id is put into a small one of its own. Blanks
  // around the number then play no part in parsing.
  trimmed.emplace("id", std::string(trim_ws(query_param(call.req.query, "id"))));
  auto invoice = invoice_details(call.ctx, query_param_i64(trimmed, "id", 0));
  if (!invoice) return ApiError{invoice.failure()};
  // An unknown invoice comes back as an empty object and not as a failure, so it has to be turned
  // into NotFound here.
  if (!invoice->is_object() || invoice->empty()) {
    return ApiError{"الفاتورة غير موجودة", ErrorKind::NotFound};
  }
  return ApiAnswer{200, success_with("invoice", std::move(*invoice))};
}

ApiOutcome route_invoice_new(RouteCall& call) {
  auto invoice = create_invoice(call.ctx, text_of(call, "notes"), body_user(call));
  if (!invoice) return ApiError{invoice.failure()};
  return ApiAnswer{200, success_with("invoice", std::move(*invoice))};
}

ApiOutcome route_invoice_scan(RouteCall& call) {
  // Trimmed once and used for both a new draft and the scan.
  const std::string user(trim_ws(body_user(call)));
  auto id = given_or_active(call, user);
  if (!id) return ApiError{id.failure()};
  const std::string qr_text = json_field_text(call.body, "qr_text");
  // Parsed here just to enrich the answer; the service receives the raw text and not this result.
  const ParsedScan parsed = parse_scanned_qr(qr_text);
  auto answer = invoice_scan_package(call.ctx, *id, qr_text, user);
  if (!answer) return ApiError{answer.failure()};
  auto details = invoice_details(call.ctx, *id);
  if (!details) return ApiError{details.failure()};
  Json& a = *answer;
  a["invoice"] = std::move(*details);
  Json parsed_qr = Json::object();
  if (parsed.ok) {
    parsed_qr = gs1_scan_result(parsed);
    // The page sent the scanned text itself, so it is not repeated in parsed_qr.
    parsed_qr.erase("raw");
  }
  for (const char* key : {"gtin", "batch", "serial", "expiry"}) {
    const Json& v = field_or_null(parsed_qr, key);
    // Fills gaps only: a key the service has set stays as it is, even with a null value, because
    // contains looks at the key and not at the value.
    if (value_is_truthy(v) && !a.contains(key)) a[key] = v;
  }
  // The loop above reads from parsed_qr, so it can be moved into the answer only now. It is an
  // empty object when the scan was not understood.
  a["parsed_qr"] = std::move(parsed_qr);
  record_invoice_updated(call, *id);
  return ApiAnswer{200, std::move(a)};
}

// The invoice half of the phone's scan, entered from route_mobile_scan with a non-empty code. It
// records two events: invoice_updated for invoice pages and mobile_scan for those that follow the
// phone.
ApiOutcome route_mobile_scan_invoice(RouteCall& call, const std::string& code, const std::string& target) {
  const int64_t named = body_int(call, "invoice_id");
  // The phone's scan is booked under the default user, both on a new draft and on the line.
  Result<int64_t> id = named != 0 ? Result<int64_t>(named) : active_invoice_id(call.ctx, DEFAULT_USER_NAME);
  if (!id) return ApiError{id.failure()};
  auto answer = invoice_scan_package(call.ctx, *id, code, DEFAULT_USER_NAME);
  if (!answer) return ApiError{answer.failure()};
  auto details = invoice_details(call.ctx, *id);
  if (!details) return ApiError{details.failure()};
  Json& a = *answer;
  a["invoice"] = std::move(*details);
  record_invoice_updated(call, *id);

  // Gives an empty text for null or false, so the event holds no text form of a missing value.
  const auto truthy_or_empty = [&](const char* key) {
    const Json& v = field_or_null(a, key);
    return value_is_truthy(v) ? value_as_string(v) : std::string();
  };
  Json event = Json::object();
  event["id"] = random_hex(8);
  event["code"] = code;
  event["target"] = target;
  event["store_no"] = call.store;
  // The resolved id, so the event names the invoice even when the phone sent none.
  event["invoice_id"] = *id;
  event["success"] = value_is_truthy(field_or_null(a, "success"));
  // The invoice service keeps the product's name under "name", while the stocktake scan has it
  // under "product_name". The event uses one key for both.
  event["product_name"] = truthy_or_empty("name");
  event["product_code"] = truthy_or_empty("product_code");
  event["batch"] = to_upper_unicode(trim_ws(value_as_string(field_or_null(a, "batch"))));
  event["message"] = value_as_string(field_or_null(a, "message"));
  event["timestamp"] = number_json(now_unix_secs());
  // Recorded as a copy before the move below, so the phone and the other pages get an equal event.
  call.event("mobile_scan", event);
  a["event"] = std::move(event);
  return ApiAnswer{200, std::move(a)};
}

ApiOutcome route_invoice_manual_item(RouteCall& call) {
  auto id = given_or_active(call, DEFAULT_USER_NAME);
  if (!id) return ApiError{id.failure()};
  // Upper case here and in route_invoice_ai_commit, so a batch typed as "ab12" and one read as
  // "AB12" are passed on alike.
  const std::string batch = to_upper_unicode(json_field_text(call.body, "batch"));
  const std::string user(trim_ws(body_user(call)));
  // The last argument stays empty for an item typed by hand; route_invoice_ai_commit puts the
  // product code there.
  return with_invoice(call, *id,
                      invoice_manual_item(call.ctx, *id, json_field_text(call.body, "gtin"), batch,
                                          json_field_text(call.body, "expiry"), quantity_or_one(call), user,
                                          std::nullopt));
}

ApiOutcome route_invoice_update_line_qty(RouteCall& call) {
  auto id = given_or_active(call, DEFAULT_USER_NAME);
  if (!id) return ApiError{id.failure()};
  // A missing quantity sets the line to 1, while an explicit 0 is handed on as 0.
  return with_invoice(call, *id,
                      update_invoice_line_qty(call.ctx, *id, body_int(call, "line_id"), quantity_or_one(call)));
}

ApiOutcome route_invoice_delete_line(RouteCall& call) {
  // No fallback to the active draft: without an id the service is called with 0, so a line is not
  // removed from an invoice the page did not name.
  const int64_t id = body_int(call, "invoice_id");
  return with_invoice(call, id, delete_invoice_line(call.ctx, id, body_int(call, "line_id")));
}

ApiOutcome route_invoice_delete_serial(RouteCall& call) {
  const int64_t id = body_int(call, "invoice_id");
  return with_invoice(call, id, delete_invoice_serial(call.ctx, id, body_int(call, "serial_id")));
}

ApiOutcome route_invoice_clear(RouteCall& call) {
  // Clearing accepts a request without an id and then empties the active draft. If there was none,
  // one is made first and cleared.
  auto id = given_or_active(call, DEFAULT_USER_NAME);
  if (!id) return ApiError{id.failure()};
  return with_invoice(call, *id, clear_invoice(call.ctx, *id));
}

ApiOutcome route_invoice_confirm(RouteCall& call) {
  // Confirming takes the named invoice alone. The newest draft is not confirmed in place of a
  // missing id.
  const int64_t id = body_int(call, "invoice_id");
  return with_invoice(call, id, confirm_invoice(call.ctx, id));
}

ApiOutcome route_invoice_import_rows(RouteCall& call) {
  const Json& columns = body_field(call, "columns");
  const Json& rows = body_field(call, "rows");
  InvoiceImportChunk chunk;
  // Handed on as raw Json and not through body_int, so the service can still tell a missing id
  // from 0.
  chunk.invoice_id = body_field(call, "invoice_id");
  if (columns.is_array()) chunk.columns = columns.get<std::vector<Json>>();
  if (rows.is_array()) chunk.rows = rows.get<std::vector<Json>>();
  chunk.idx_offset = body_int(call, "idx_offset");
  chunk.user_name = body_user(call);
  chunk.upload_id = text_of(call, "upload_id");
  // One chunk of a longer upload, so no event is recorded here. route_invoice_import_finish sends
  // a single one for the whole import.
  return answer_of(commit_invoice_import_rows(call.ctx, chunk));
}

ApiOutcome route_invoice_import_finish(RouteCall& call) {
  auto answer = finish_invoice_import(call.ctx, body_field(call, "invoice_id"), body_int(call, "imported_count"),
                                      body_int(call, "skipped_count"));
  if (!answer) return ApiError{answer.failure()};
  // Follows any answer that is not a failure. The id is the body's, or 0 when it has none.
  record_invoice_updated(call, body_int(call, "invoice_id"));
  return ApiAnswer{200, std::move(*answer)};
}

ApiOutcome route_invoice_ai_extract(RouteCall& call) {
  // Taken before anything else, so the reported time for an image includes reading its text.
  const int64_t start = now_unix_ms();
  const std::string text = text_of(call, "text");
  Json answer;
  // Text wins over an image. The image is read only when the text is blank, and both then go
  // through the same extraction under different source names.
  if (!trim_ws(text).empty()) {
    answer = invoice_ai_extract(text, "local-text", now_unix_ms() - start);
  } else if (value_is_truthy(body_field(call, "image"))) {
    // The reader may be unset; calling an empty function would throw, so an error takes its place
    // and follows the same path as a failed read.
    Result<std::string> read = call.ocr ? call.ocr(text_of(call, "image"))
                                        : Result<std::string>(Error{"التعرف على النص غير متاح"});
    // A picture that cannot be read is an ordinary answer with success false, not a route error.
    if (!read) return ApiAnswer{200, failure_body("تعذر قراءة الصورة: " + read.error())};
    answer = invoice_ai_extract(*read, "windows-ocr", now_unix_ms() - start);
  } else {
    return ApiAnswer{200, failure_body("لا يوجد نص أو صورة للقراءة")};
  }
  const Json& match = body_field(call, "match");
  // Matching is on by default: an explicit false turns it off, while a missing key, null or 0
  // leaves it on.
  if (value_is_truthy(field_or_null(answer, "success")) && !(match.is_boolean() && !match.get<bool>())) {
    const Json& items = field_or_null(answer, "items");
    auto matched = invoice_ai_match(call.ctx.conn, items.is_array() ? items.get<std::vector<Json>>() : std::vector<Json>(),
                                    [&call] { return call.req.caller_gone(); });
    if (!matched) return ApiError{matched.failure()};
    // Replaces the extracted items with the matched ones, so the page finds them under the same
    // key either way.
    answer["items"] = std::move(*matched);
  }
  return ApiAnswer{200, std::move(answer)};
}

ApiOutcome route_invoice_ai_match(RouteCall& call) {
  const Json& items = body_field(call, "items");
  auto matched = invoice_ai_match(call.ctx.conn, items.is_array() ? items.get<std::vector<Json>>() : std::vector<Json>(),
                                  [&call] { return call.req.caller_gone(); });
  if (!matched) return ApiError{matched.failure()};
  return ApiAnswer{200, success_with("items", std::move(*matched))};
}

// Adds the lines the user kept from a read invoice, one manual item each. A refused line is noted
// and the loop goes on, whereas a service failure ends the route.
ApiOutcome route_invoice_ai_commit(RouteCall& call) {
  auto id = given_or_active(call, DEFAULT_USER_NAME);
  if (!id) return ApiError{id.failure()};
  int64_t added = 0;
  Json errors = Json::array();
  const Json& lines = body_field(call, "lines");
  if (lines.is_array()) {
    for (const Json& line : lines) {
      const std::string code(trim_ws(value_as_string(field_or_null(line, "product_code"))));
      // A line without a product code is skipped silently and does not count as an error.
      if (code.empty()) continue;
      // At least one package per line: a missing quantity, 0 and -3 all become 1, and 12 stays 12.
      const int64_t quantity = std::max<int64_t>(value_parse_int(field_or_null(line, "quantity")).value_or(1), 1);
      const std::string batch = to_upper_unicode(trim_ws(value_as_string(field_or_null(line, "batch"))));
      const std::string expiry(trim_ws(value_as_string(field_or_null(line, "expiry"))));
      auto answer = invoice_manual_item(call.ctx, *id, code, batch, expiry, Json(quantity), DEFAULT_USER_NAME, code);
      if (!answer) return ApiError{answer.failure()};
      if (value_is_truthy(field_or_null(*answer, "success"))) {
        const int64_t n = f64_to_i64_saturating(value_as_f64(field_or_null(*answer, "added_qty")));
        // On overflow the total stays at INT64_MAX instead of wrapping to a negative number.
        if (__builtin_add_overflow(added, n, &added)) added = INT64_MAX;
      } else {
        errors.push_back(code + ": " + value_as_string(field_or_null(*answer, "message")));
      }
    }
  }
  record_invoice_updated(call, *id);
  auto details = invoice_details(call.ctx, *id);
  if (!details) return ApiError{details.failure()};
  Json a = Json::object();
  // Partial success counts as success. With three lines, one of them refused and two packages
  // added, this is true and the message mentions one failed line. It is false only when there are
  // errors and nothing was added.
  a["success"] = errors.empty() || added > 0;
  a["added_packages"] = added;
  // Has to be built before errors is moved into the answer on the next line, as its size would be
  // gone afterwards.
  const std::string suffix = errors.empty() ? std::string() : " (تعذر " + std::to_string(errors.size()) + " سطر)";
  a["errors"] = std::move(errors);
  a["invoice"] = std::move(*details);
  a["message"] = "تمت إضافة " + std::to_string(added) + " عبوة من الفاتورة المقروءة" + suffix;
  return ApiAnswer{200, std::move(a)};
}

ApiOutcome route_returns_process(RouteCall& call) {
  const Json& reason = body_field(call, "reason");
  // A falsy reason is replaced by the fixed text for returning a package, and a falsy user name by
  // the default user.
  auto answer = return_package(call.ctx, text_of(call, "serial_number"), text_of(call, "invoice_number"),
                               value_is_truthy(reason) ? value_as_string(reason) : std::string("إرجاع عبوة"),
                               body_user(call));
  if (!answer) return ApiError{answer.failure()};
  // The return is looked up by serial and invoice number, so no id is at hand and the payload is
  // empty. It is recorded for any answer that is not a failure.
  call.event("invoice_updated", Json::object());
  return ApiAnswer{200, std::move(*answer)};
}

}  // namespace kestov
