// The route blocks of the general stock and the stocktake reports: the
// three steps of the general-stock upload, its clearing, the in-store search,
// the uncounted-items report and the pre-inventory search.
#include "core/api/blocks.h"
#include "core/api/routes.h"
#include "core/reports/general_stock_clear.h"
#include "core/reports/preinventory_search.h"
#include "core/reports/store_search.h"
#include "core/reports/uncounted_report.h"
#include "core/reports/upload_columns.h"
#include "core/reports/upload_finish.h"
#include "core/reports/upload_rows.h"
#include "core/util/json_value.h"
#include "core/util/text.h"
#include "core/util/text_stream.h"

#include <memory>
#include <optional>

namespace kestov {
namespace {

constexpr const char* DEFAULT_STORE = "ST-001";
constexpr const char* UNCOUNTED_FAILURE = "خطأ في جلب الأصناف غير المجرودة: ";

const Json& body_field(const RouteCall& call, std::string_view key) { return field_or_null(call.body, key); }

// The items of a body array, or no items for anything else.
std::vector<Json> body_rows(const RouteCall& call, std::string_view key) {
  const Json& v = body_field(call, key);
  if (!v.is_array()) return {};
  return std::vector<Json>(v.begin(), v.end());
}

// False only for the JSON boolean false: a missing key, null, 0 and "false" all mean yes.
bool yes_unless_false(const RouteCall& call, std::string_view key) {
  const Json& v = body_field(call, key);
  return !(v.is_boolean() && !v.get<bool>());
}

std::string query_store(const RouteCall& call) {
  std::string store(trim_ws(query_param(call.req.query, "store_no")));
  return store.empty() ? std::string(DEFAULT_STORE) : store;
}

// `query`, or `q` when `query` is missing or empty; untrimmed.
std::string query_text(const RouteCall& call) {
  std::string text = query_param(call.req.query, "query");
  return text.empty() ? query_param(call.req.query, "q") : text;
}

ApiOutcome answer_of(Result<Json>& result) {
  if (!result) return ApiError{result.failure()};
  return ApiAnswer{200, std::move(*result)};
}

}  // namespace

ApiOutcome route_stock_store_search(RouteCall& call) {
  std::string mode = query_param(call.req.query, "mode");
  if (mode.empty()) mode = "start";
  auto result = store_search_text(call.ctx, query_store(call), query_text(call), mode);
  if (!result) return ApiError{result.failure()};
  return ApiAnswer{200, Json(), std::move(*result)};
}

ApiOutcome route_stock_uncounted(RouteCall& call) {
  const std::string category(trim_ws(query_param(call.req.query, "category")));
  auto failure = [](const Error& error) -> ApiOutcome {
    // A database fault is answered as every other one, its text kept for the log.
    if (is_host_fault(error.kind)) return error;
    Json body = Json::object();
    body["detail"] = UNCOUNTED_FAILURE + error.text;
    return failed(ErrorKind::Internal, std::move(body));
  };
  if (call.req.open_stream) {
    // Some 25 MB for a whole stock: its first items go out while the rest are
    // still being read. A failure before them is answered as below; one after
    // them cuts the answer short.
    std::optional<TextStreamWriter> out;
    auto st = write_uncounted_items_report(call.ctx, query_store(call), category, [&](std::string piece) {
      if (!out) {
        auto stream = std::make_shared<TextStream>();
        call.req.open_stream(stream);
        out.emplace(std::move(stream));
      }
      out->add(std::move(piece));
    });
    if (!st) return failure(st.failure());
    if (out) out->finish();
    return ApiAnswer{200};
  }
  auto result = uncounted_items_report_text(call.ctx, query_store(call), category);
  if (!result) return failure(result.failure());
  return ApiAnswer{200, Json(), std::move(*result)};
}

ApiOutcome route_stock_preinventory_search(RouteCall& call) {
  const QueryMap& q = call.req.query;
  std::string mode = to_lower_unicode(trim_ws(query_param(q, "mode")));
  if (mode.empty()) mode = "start";
  const std::string stock_only = to_lower_unicode(trim_ws(query_param(q, "stock_only")));
  const std::string text = query_text(call);
  auto result = preinventory_search(call.ctx, trim_start_whitespace(text), query_param_i64(q, "limit", 100),
                                    query_param_i64(q, "offset", 0), mode,
                                    stock_only == "1" || stock_only == "yes" || stock_only == "true");
  return answer_of(result);
}

ApiOutcome route_stock_upload_detect(RouteCall& call) {
  Json answer = stock_upload_detect(body_rows(call, "rows"));
  answer["success"] = true;
  return ApiAnswer{200, std::move(answer)};
}

ApiOutcome route_stock_upload_rows(RouteCall& call) {
  auto result = stock_upload_rows(call.ctx.conn, body_rows(call, "rows"), body_field(call, "col_idx"),
                                  yes_unless_false(call, "replace_existing"),
                                  value_is_truthy(body_field(call, "is_first")),
                                  value_as_string(body_field(call, "upload_id")));
  return answer_of(result);
}

ApiOutcome route_stock_upload_finish(RouteCall& call) {
  const int64_t total_added = value_parse_int(body_field(call, "total_added")).value_or(0);
  auto result = stock_upload_finish(call.ctx, call.store, total_added, value_as_string(body_field(call, "upload_id")),
                                    yes_unless_false(call, "replace_existing"));
  if (!result) return ApiError{result.failure()};
  // An upload that staged nothing changes nothing: 400 rolls the call back.
  if (!value_is_truthy(field_or_null(*result, "success"))) return failed(ErrorKind::InvalidArgument, std::move(*result));
  std::string event_store =
      value_as_string(field_or_null(field_or_null(field_or_null(*result, "store_details"), "store"), "store_no"));
  if (event_store.empty()) event_store = call.store;
  Json payload = Json::object();
  payload["store_no"] = event_store;
  call.event("inventory_uploaded", std::move(payload));
  return ApiAnswer{200, std::move(*result)};
}

// The general stock is one for all stores, so clearing it always clears
// everything and always asks for the typed confirmation word, whatever store
// the request names; the event still says whether all stores were chosen.
ApiOutcome route_stock_clear_inventory(RouteCall& call) {
  const bool clear_all = value_is_truthy(body_field(call, "clear_all")) || to_upper_unicode(call.store) == "ALL";
  if (!confirmation_given(call.body)) return needs_confirm_response();
  auto result = general_stock_delete(call.ctx, call.store);
  if (!result) return ApiError{result.failure()};
  if (value_is_truthy(field_or_null(*result, "success"))) {
    Json payload = Json::object();
    payload["store_no"] = call.store;
    payload["clear_all"] = clear_all;
    call.event("inventory_cleared", std::move(payload));
  }
  return ApiAnswer{200, std::move(*result)};
}

}  // namespace kestov
