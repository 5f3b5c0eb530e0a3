// The route blocks of the product catalogue: list and search, one card, the
// next free code, the change feed, the offline stock pack, card
// save and deletion.
#include <cmath>

#include "core/api/blocks.h"
#include "core/api/guards.h"
#include "core/catalog/card_delete.h"
#include "core/catalog/card_save.h"
#include "core/stock/offline_pack.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/snapshot.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Saves and deletions from the pages are always the administrator's.
constexpr const char* ADMIN = "المسؤول";

// Folds a service result into a route outcome: a failure becomes an ApiError carrying the
// service's own failure, and a value is moved out as the body of a 200. Routes that add fields or
// send an event unpack their result themselves instead.
ApiOutcome answer(Result<Json> r) {
  if (!r) return ApiError{r.failure()};
  return ApiAnswer{200, std::move(*r)};
}

Json message(bool success, std::string text) {
  Json body = Json::object();
  body["success"] = success;
  body["message"] = std::move(text);
  return body;
}

}  // namespace

ApiOutcome route_catalog_products(RouteCall& call) {
  const auto& q = call.req.query;
  // "query" wins over "q", which is read only when the first is empty.
  std::string term = query_param(q, "query");
  if (term.empty()) term = query_param(q, "q");
  std::string mode = to_lower_unicode(trim_ws(query_param(q, "mode")));
  if (mode.empty()) mode = "start";
  // Only leading whitespace is cut from the term, so a trailing space still reaches the search.
  // The mode, by contrast, is trimmed at both ends and lowercased, so " START " and a missing mode
  // both arrive as "start".
  return answer(list_products(call.ctx.conn, trim_start_whitespace(term), query_param_i64(q, "limit", 50),
                              query_param_i64(q, "offset", 0), mode));
}

ApiOutcome route_catalog_product(RouteCall& call) {
  // The result has two layers: a failed lookup is passed on as its own error, while a lookup that
  // succeeded with no card becomes NotFound. Both must be ruled out before the double dereference
  // below.
  auto card = product_by_code(call.ctx.conn, trim_ws(query_param(call.req.query, "code")));
  if (!card) return ApiError{card.failure()};
  if (!card->has_value()) return ApiError{"الصنف غير موجود", ErrorKind::NotFound};
  Json body = Json::object();
  body["success"] = true;
  body["product"] = std::move(**card);
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_catalog_next_code(RouteCall& call) {
  auto code = next_product_code(call.ctx.conn);
  if (!code) return ApiError{code.failure()};
  Json body = Json::object();
  body["code"] = *code;
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_catalog_changes(RouteCall& call) {
  double since = text_to_f64(query_param(call.req.query, "since_ts"));
  // NaN needs its own test because NaN < 0 is false and would slip through. With this, a since_ts
  // of -5 asks for changes since 0.
  if (std::isnan(since) || since < 0) since = 0;
  return answer(catalog_changes_since(call.ctx.conn, since));
}

ApiOutcome route_stock_offline_pack(RouteCall& call) {
  return answer(offline_pack(call.ctx, trim_ws(query_param(call.req.query, "store_no"))));
}

ApiOutcome route_catalog_save(RouteCall& call) {
  auto saved = save_product_card(call.ctx.conn, call.body, ADMIN);
  if (!saved) return ApiError{saved.failure()};
  // The event is built only once the save has succeeded, and takes the code from the saved answer
  // rather than the request. It must be read before the answer is moved into the return value.
  Json payload = Json::object();
  payload["code"] = field_or_null(*saved, "code");
  call.event("catalog_updated", std::move(payload));
  return ApiAnswer{200, std::move(*saved)};
}

// Serves three forms of deletion, tried in order: clear_all, then a list in "codes", then a single
// "code". The first that applies returns, so a body with both "codes" and "code" deletes only the
// list. Each form sends its own event, and only after its deletion has succeeded.
ApiOutcome route_catalog_delete(RouteCall& call) {
  Db& db = call.ctx.conn;
  const Json& body = call.body;
  if (value_is_truthy(field_or_null(body, "clear_all"))) {
    if (auto st = clear_catalog(db); !st) return ApiError{st.failure()};
    if (auto gen = bump_snapshot_generation(db); !gen) return ApiError{gen.failure()};
    call.event("catalog_cleared", Json::object());
    return ApiAnswer{200, message(true, "تم تفريغ دليل الأصناف بالكامل بنجاح")};
  }

  const Json& codes = field_or_null(body, "codes");
  // An empty list falls through to the single-code form. The array check also keeps get_ref below
  // from throwing on another JSON type.
  if (codes.is_array() && !codes.empty()) {
    // A list can empty most of the catalogue, so it is the main device's, like clear_all.
    if (!call.req.is_admin) return main_device_refusal();
    auto deleted = bulk_delete_products(db, codes.get_ref<const Json::array_t&>());
    if (!deleted) return ApiError{deleted.failure()};
    Json payload = Json::object();
    payload["codes"] = codes;
    // The count is what the deletion reported, not the length of the list sent.
    payload["count"] = *deleted;
    call.event("catalog_bulk_deleted", std::move(payload));
    Json out = Json::object();
    out["success"] = true;
    out["deleted_count"] = *deleted;
    out["message"] = "تم حذف " + std::to_string(*deleted) + " صنف بنجاح";
    return ApiAnswer{200, std::move(out)};
  }

  const Json& code = field_or_null(body, "code");
  auto deleted = delete_product(db, code);
  if (!deleted) return ApiError{deleted.failure()};
  // A deletion that ran without error but reports false is answered with status 200 and a failure
  // body, and no event goes out.
  if (!*deleted) return ApiAnswer{200, failure_body("فشل الحذف")};
  Json payload = Json::object();
  payload["code"] = code;
  call.event("catalog_deleted", std::move(payload));
  return ApiAnswer{200, message(true, "تم حذف بطاقة الصنف بنجاح")};
}

}  // namespace kestov
