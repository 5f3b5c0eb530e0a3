// The route blocks of stocktake counting and of the counting stores: each
// reads its body or query, calls one counting service and records the event
// that makes the other open pages reload.
#include <optional>
#include <string>
#include <vector>

#include "core/api/blocks.h"
#include "core/api/guards.h"
#include "core/api/routes.h"
#include "core/stock/store_details.h"
#include "core/stock/line_edits.h"
#include "core/stock/scan.h"
#include "core/stock/settle.h"
#include "core/stock/store_admin.h"
#include "core/stock/stores.h"
#include "core/stock/trash.h"
#include "core/stock/values.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"
#include "core/db/sql_text.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Turns a request into one counting call and then into the event that other pages follow. A write
// usually checks the store named in the body first, reads its arguments, calls the service with
// call.store and looks at the answer's success. A service failure becomes an ApiError, while a
// refusal by the service goes out as a normal 200 answer, in most routes without an event.
// Payloads are built from the answer before it is moved into the ApiAnswer, so that move has to
// stay the last step. read_ahead_scan works apart from the routes and prepares what the two scan
// routes hand to stock_scan.
const Json& body_field(const RouteCall& call, std::string_view key) { return field_or_null(call.body, key); }

bool flag(const RouteCall& call, std::string_view key) { return value_is_truthy(body_field(call, key)); }

// The trimmed text of the first truthy of two body keys.
std::string trimmed_either(const Json& body, std::string_view a, std::string_view b) {
  // The key is picked from the raw values and the trimming comes last, so a truthy first key wins
  // even if little of it is left after trimming.
  return std::string(trim_ws(value_as_string(first_truthy(field_or_null(body, a), field_or_null(body, b)))));
}

// The code a scan route counts, as its body gives it.
std::string stock_scan_code(const Json& body) { return trimmed_either(body, "code", "qr_text"); }
// Both the phone's route and read_ahead_scan take the code from here. If they read different keys,
// the scan prepared ahead would belong to another code than the one counted.
std::string mobile_scan_code(const Json& body) { return trimmed_either(body, "code", "raw_code"); }
// read_ahead_scan tells the two scan bodies apart by this path alone. It has to equal the path the
// phone's scan route is served under, or a phone's body would be read with the keys of the stock
// scan.
constexpr std::string_view MOBILE_SCAN_PATH = "/api/mobile/scan";

// The text of `key` when truthy, else the fallback; trimmed.
std::string trimmed_or(const RouteCall& call, std::string_view key, std::string_view fallback) {
  const Json& v = body_field(call, key);
  // The fallback replaces a falsy value, not one that trims away to nothing. The result can
  // therefore still be empty, and a caller that needs a text has to test it again, as
  // route_mobile_scan does with its target.
  return std::string(trim_ws(value_is_truthy(v) ? value_as_string(v) : std::string(fallback)));
}

// The line id of entry_id, else id; 0 when neither holds an integer.
int64_t entry_id_of(const RouteCall& call) {
  // The key is chosen before the number is parsed: a truthy entry_id that is no integer gives 0,
  // and id is not tried after it.
  return value_parse_int(first_truthy(body_field(call, "entry_id"), body_field(call, "id"))).value_or(0);
}

// An answer without the key counts as unsuccessful, so the routes that ask here record no event
// for it.
bool success_of(const Json& answer) { return value_is_truthy(field_or_null(answer, "success")); }

// The common start of the event payloads. The number is that of the request's store, the one the
// services were called with, and not the text of the body.
Json store_payload(const RouteCall& call) {
  Json p = Json::object();
  p["store_no"] = call.store;
  return p;
}

// The refusal answer of a write whose body names a store the profile does not
// have, or null to go on. A body without a store number works on the request
// store as resolve_store picks it.
Result<Json> unknown_store_answer(RouteCall& call) {
  // A falsy store number is passed on as an empty text, which stands for "no store named".
  const Json& named = body_field(call, "store_no");
  return unknown_store_refusal(call.ctx, value_is_truthy(named) ? value_as_string(named) : std::string());
}

// The same as the route's outcome, or none to go on.
std::optional<ApiOutcome> refuse_unknown_store(RouteCall& call) {
  auto refusal = unknown_store_answer(call);
  // Three cases come back: a failed check ends the route with an error, null lets it go on, and
  // anything else is the refusal itself, sent as an ordinary 200 answer.
  if (!refusal) return ApiError{refusal.failure()};
  if (refusal->is_null()) return std::nullopt;
  return ApiAnswer{200, std::move(*refusal)};
}

// The device events of the devices a store deletion freed.
void record_released_devices(RouteCall& call, const Json& answer) {
  // An answer without this list, or with something other than an array there, frees no device and
  // records nothing.
  const Json& released = field_or_null(answer, "released_devices");
  if (!released.is_array()) return;
  for (const Json& id : released) {
    Json assigned = Json::object();
    assigned["device_id"] = id;
    // An empty store number says that the device now holds no store, the same form
    // route_devices_release uses. The devices_changed event follows it for pages that show the
    // device list.
    assigned["store_no"] = "";
    call.device_event("device_assigned", std::move(assigned));
    Json changed = Json::object();
    changed["device_id"] = id;
    call.device_event("devices_changed", std::move(changed));
  }
}

// Takes the result by reference and moves its answer out, so the caller must be done reading it.
ApiOutcome answer_of(Result<Json>& result) {
  if (!result) return ApiError{result.failure()};
  return ApiAnswer{200, std::move(*result)};
}

}  // namespace

ApiOutcome route_stock_stores(RouteCall& call) {
  std::string search(trim_ws(query_param(call.req.query, "q")));
  // The older of the two keys does not matter here: q is tried first, and query is read only when
  // q is blank after trimming.
  if (search.empty()) search = std::string(trim_ws(query_param(call.req.query, "query")));
  auto result = store_list(call.ctx, search);
  return answer_of(result);
}

ApiOutcome route_stock_store_details(RouteCall& call) {
  std::string store(trim_ws(query_param(call.req.query, "store_no")));
  // A request that names no store, or a blank one, gets the details of ST-001.
  if (store.empty()) store = "ST-001";
  std::string search = query_param(call.req.query, "query");
  // The emptiness test runs on the untrimmed text, so a query of one space still keeps q from
  // being read. Only leading whitespace is dropped afterwards; a trailing space stays part of the
  // search.
  if (search.empty()) search = query_param(call.req.query, "q");
  auto result = kept_store_details_text(call.ctx, store, trim_start_whitespace(search));
  if (!result) return ApiError{result.failure()};
  // The service hands back finished text, not a Json value. It travels in the last member while
  // the Json body stays null, so the details are not parsed or built again here.
  return ApiAnswer{200, Json(), {}, std::move(*result)};
}

ApiOutcome route_stock_trash(RouteCall& call) {
  // Unlike the details route, no default store is put in: a missing store number reaches the
  // service as an empty text.
  auto result = stock_trash_list(call.ctx, trim_ws(query_param(call.req.query, "store_no")));
  return answer_of(result);
}

ApiOutcome route_stock_scan(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  // Read once, so the code that is counted and the code in the event are the same.
  const std::string code = stock_scan_code(call.body);
  // The scan prepared ahead is only lent: the request keeps its shared_ptr, which holds the object
  // for the length of the call.
  auto result = stock_scan(call.ctx, code, call.store, flag(call, "force_direct"),
                           json_field_text(call.body, "product_code"), flag(call, "light"), call.req.scan_ahead.get());
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    payload["code"] = code;
    payload["product_name"] = value_as_string(field_or_null(*result, "product_name"));
    payload["product_code"] = value_as_string(field_or_null(*result, "product_code"));
    call.event("stock_scan", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

// Looks up a scan's data from the bare request, before any RouteCall is needed. It must derive the
// same code and product code as the route that later uses the result: a phone's scan passes an
// empty product code because route_mobile_scan does so too. Null means that nothing was prepared.
std::shared_ptr<const ScanAhead> read_ahead_scan(Db& db, const ApiRequest& request) {
  const Json& body = request.body;
  const bool mobile = request.path == MOBILE_SCAN_PATH;
  // A phone's scan for an invoice counts nothing.
  if (mobile && !counts_for_stocktake(body)) return nullptr;
  auto ahead = mobile ? read_scan_ahead(db, mobile_scan_code(body), "")
                      : read_scan_ahead(db, stock_scan_code(body), json_field_text(body, "product_code"));
  // A failed read gives null, not an error, so the failure is not reported from here.
  return ahead ? std::move(*ahead) : nullptr;
}

// Counts a phone's scan, or passes it to the invoice route when the target says so. Both ways end
// in a mobile_scan event that is also returned to the phone under "event".
ApiOutcome route_mobile_scan(RouteCall& call) {
  const std::string code = mobile_scan_code(call.body);
  std::string target = trimmed_or(call, "target", "stocktake");
  // A target of blanks is truthy as text but empty once trimmed, so the default has to be set a
  // second time.
  if (target.empty()) target = "stocktake";
  // Tested before the target is looked at, so route_mobile_scan_invoice receives a non-empty code
  // as well.
  if (code.empty()) {
    return ApiError{"لم يتم إرسال أي كود"};
  }
  // The match is exact: any other text, "Stocktake" included, is treated as an invoice scan.
  if (target != "stocktake") return route_mobile_scan_invoice(call, code, target);

  // A refusal of the store is an answer like any other: the phone's scan is recorded.
  auto result = unknown_store_answer(call);
  // A store check that itself fails ends here without an event; only a real answer is recorded
  // below.
  if (!result) return ApiError{result.failure()};
  // Null means the store is accepted, and the scan's own result then takes its place. Otherwise
  // the refusal stays in result and runs through the same event code as a count.
  if (result->is_null())
    result = stock_scan(call.ctx, code, call.store, flag(call, "force_direct"), "", flag(call, "light"),
                        call.req.scan_ahead.get());
  if (!result) return ApiError{result.failure()};
  Json& answer = *result;
  const Json& product = field_or_null(answer, "product");
  // A named empty object lets record be a plain reference in both cases. The fallbacks below can
  // then look up name and code without first asking whether the answer holds a product.
  const Json no_product = Json::object();
  const Json& record = product.is_object() ? product : no_product;

  Json event = Json::object();
  event["id"] = random_hex(8);
  event["code"] = code;
  event["target"] = target;
  event["store_no"] = call.store;
  // Copied as the body gave it, and null when the body has none. The invoice route puts the
  // resolved id here instead.
  event["invoice_id"] = body_field(call, "invoice_id");
  event["success"] = success_of(answer);
  // The answer's own field comes first and the product record fills in when that is falsy; the
  // product code below works the same way.
  event["product_name"] = truthy_text(field_or_null(answer, "product_name"), field_or_null(record, "name"));
  event["product_code"] = truthy_text(field_or_null(answer, "product_code"), field_or_null(record, "code"));
  event["batch"] = to_upper_unicode(trim_ws(truthy_text(field_or_null(answer, "batch"), field_or_null(answer, "batch_number"))));
  event["message"] = value_as_string(field_or_null(answer, "message"));
  event["timestamp"] = number_json(now_unix_secs());
  // Copied into the record first and moved into the answer second, so pages and phone see the same
  // event with the same id. In the opposite order an emptied value would be recorded.
  call.event("mobile_scan", event);
  answer["event"] = std::move(event);
  return ApiAnswer{200, std::move(answer)};
}

ApiOutcome route_stock_save_batch_qty(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  BatchQtyRequest req;
  // A falsy entry_id leaves the default of BatchQtyRequest untouched; a truthy one that is no
  // integer sets 0.
  if (flag(call, "entry_id")) req.entry_id = value_parse_int(body_field(call, "entry_id")).value_or(0);
  req.store_no = call.store;
  req.product_code = json_field_text(call.body, "product_code");
  // Upper case makes "ab12" and "AB12" reach the service as one batch. The phone's event and the
  // invoice routes write batches the same way.
  req.batch_number = to_upper_unicode(json_field_text(call.body, "batch_number"));
  req.expiry_date = json_field_text(call.body, "expiry_date");
  req.counted_qty = value_as_f64(body_field(call, "counted_qty"));
  req.system_qty = value_as_f64(body_field(call, "system_qty"));
  req.cost_price = value_as_f64(body_field(call, "cost_price"));
  req.selling_price = value_as_f64(body_field(call, "selling_price"));
  auto result = stock_save_batch_qty(call.ctx, req, flag(call, "light"));
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    payload["product_code"] = req.product_code;
    // The event repeats the quantity of the request, not a figure from the answer.
    payload["counted_qty"] = number_json(req.counted_qty);
    call.event("stock_qty_updated", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_update_qty(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  const int64_t entry_id = entry_id_of(call);
  // Converted once, so the service and the event work with the same number, whichever of the two
  // keys held it.
  const double quantity = value_as_f64(first_truthy(body_field(call, "quantity"), body_field(call, "qty")));
  auto result = stock_update_qty(call.ctx, entry_id, quantity, call.store, flag(call, "light"));
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    payload["entry_id"] = entry_id;
    payload["quantity"] = number_json(quantity);
    call.event("stock_qty_updated", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_edit_item(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  auto result = stock_edit_item(call.ctx, entry_id_of(call), json_field(call.body, "updates"), call.store);
  if (!result) return ApiError{result.failure()};
  // The payload carries just the store: it names neither the line nor the fields that changed.
  if (success_of(*result)) call.event("stock_qty_updated", store_payload(call));
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_delete_item(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  const int64_t entry_id = entry_id_of(call);
  auto result = stock_delete_item(call.ctx, entry_id, call.store);
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    payload["entry_id"] = entry_id;
    call.event("stock_item_deleted", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_bulk_delete(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  const Json& list = body_field(call, "entry_ids");
  std::vector<int64_t> ids;
  // Anything but an array leaves the list empty. The service is still called then and decides what
  // an empty deletion answers.
  if (list.is_array()) ids = numeric_ids(list.get_ref<const Json::array_t&>());
  auto result = stock_bulk_delete(call.ctx, ids, call.store);
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    // These are the ids that were asked for, which need not all have been deleted.
    payload["entry_ids"] = ids;
    call.event("stock_item_deleted", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_trash_restore(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  auto result = stock_trash_restore(call.ctx, call.store, value_as_string(body_field(call, "batch_id")));
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = store_payload(call);
    // The count is copied out of the answer, so this has to come before the answer is moved.
    // Restored lines are announced as a quantity change, not under an event of their own.
    payload["restored"] = field_or_null(*result, "restored_count");
    call.event("stock_qty_updated", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_clear(RouteCall& call) {
  // Asked before the store is checked, so an unconfirmed request reaches neither the database nor
  // the service.
  if (!confirmation_given(call.body)) return needs_confirm_response();
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  auto result = store_clear(call.ctx, call.store);
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) call.event("stock_cleared", store_payload(call));
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_reset_all(RouteCall& call) {
  if (!confirmation_given(call.body)) return needs_confirm_response();
  // No store is checked or passed on, since the reset is not tied to the store of the request.
  auto result = stock_reset_all(call.ctx);
  if (!result) return ApiError{result.failure()};
  // Recorded for any answer the service returns, without a look at success. The released devices
  // are read from that answer next, before it is moved out.
  call.event("stock_reset", Json::object());
  record_released_devices(call, *result);
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_populate_all(RouteCall& call) {
  if (auto refusal = refuse_unknown_store(call)) return std::move(*refusal);
  auto result = stock_populate_all(call.ctx, call.store);
  if (!result) return ApiError{result.failure()};
  // Follows any answer that is not a failure; success is not asked.
  call.event("stock_qty_updated", store_payload(call));
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_settle(RouteCall& call) {
  const bool commit_all = flag(call, "commit_all");
  const Json& list = body_field(call, "store_nos");
  std::vector<std::string> store_nos;
  if (list.is_array()) store_nos = values_as_strings(list.get_ref<const Json::array_t&>());
  std::vector<std::string> scope;
  // commit_all outranks a list, and an empty or missing list falls back to the store of the
  // request. For example, commit_all with ["ST-002"] settles "ALL", ["ST-002"] alone settles that
  // store, and [] settles call.store.
  if (commit_all) scope = {"ALL"};
  else if (!store_nos.empty()) scope = store_nos;
  else scope = {call.store};

  auto result = stock_commit(call.ctx, scope);
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    std::vector<std::string> named = !store_nos.empty() ? store_nos
                                     : commit_all      ? std::vector<std::string>{"ALL"}
                                                       : std::vector<std::string>{call.store};
    Json payload = Json::object();
    payload["store_nos"] = named;
    call.event("stock_settled", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_stores_create(RouteCall& call) {
  const std::string name = json_field_text(call.body, "store_name");
  auto result = store_create(call.ctx, name, trimmed_or(call, "branch_name", DEFAULT_BRANCH_NAME),
                             trimmed_or(call, "user_name", DEFAULT_CREATED_BY));
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    Json payload = Json::object();
    // The number is taken from the answer because the body supplies just the names.
    payload["store_no"] = field_or_null(*result, "store_no");
    payload["store_name"] = name;
    call.event("store_created", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_stores_update(RouteCall& call) {
  // Both texts go on untrimmed and without defaults, unlike on creation, so the service sees what
  // the page sent.
  auto result = store_update(call.ctx, call.store, value_as_string(body_field(call, "store_name")),
                             value_as_string(body_field(call, "branch_name")));
  if (!result) return ApiError{result.failure()};
  // Recorded on every answer, a refusal included, so that other pages reload the store list.
  call.event("store_updated", store_payload(call));
  return ApiAnswer{200, std::move(*result)};
}

ApiOutcome route_stock_stores_delete(RouteCall& call) {
  auto result = store_delete(call.ctx, call.store);
  if (!result) return ApiError{result.failure()};
  if (success_of(*result)) {
    call.event("store_deleted", store_payload(call));
    // The freed devices are announced after the deletion itself, and only when it succeeded.
    record_released_devices(call, *result);
  }
  return ApiAnswer{200, std::move(*result)};
}

}  // namespace kestov
