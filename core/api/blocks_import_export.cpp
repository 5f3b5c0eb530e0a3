// The route blocks of the spreadsheet exchange: the catalogue import's lookup,
// commit and finish, and the data behind every spreadsheet export.
#include "core/api/blocks.h"
#include "core/api/guards.h"
#include "core/export/export_data.h"
#include "core/imports/catalog_import.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

// The refusal of a commit over CATALOG_IMPORT_COMMIT_MAX_ITEMS, before anything is written.
constexpr std::string_view IMPORT_CHUNK_TOO_LARGE_MESSAGE =
    "الدفعة الواحدة تقبل 2000 صنف بالكتير: ابعت الأصناف على دفعات أصغر.";
static_assert(CATALOG_IMPORT_COMMIT_MAX_ITEMS == 2000, "the refusal names the limit");

ApiOutcome answer(Result<Json> r) {
  if (!r) return ApiError{r.failure()};
  return ApiAnswer{200, std::move(*r)};
}

int64_t int_field(const Json& body, std::string_view key) {
  return value_parse_int(field_or_null(body, key)).value_or(0);
}

}  // namespace

ApiOutcome route_catalog_import_lookup(RouteCall& call) {
  return answer(catalog_import_lookup(call.ctx.conn, field_or_null(call.body, "codes"),
                                      field_or_null(call.body, "barcodes")));
}

ApiOutcome route_catalog_import_commit(RouteCall& call) {
  const Json& items = field_or_null(call.body, "items");
  if (items.is_array() && items.size() > CATALOG_IMPORT_COMMIT_MAX_ITEMS)
    return ApiError{std::string(IMPORT_CHUNK_TOO_LARGE_MESSAGE), ErrorKind::TooLarge};
  const bool replace = value_is_truthy(field_or_null(call.body, "replace_barcodes"));
  // Replacing the registered barcodes of existing cards can strip the whole
  // catalogue of its scan codes, so only the main device may do it.
  if (replace && !call.req.is_admin) {
    auto replaces = import_replaces_existing_codes(call.ctx.conn, items);
    if (!replaces) return ApiError{replaces.failure()};
    if (*replaces) return main_device_refusal();
  }
  return answer(catalog_import_commit(call.ctx.conn, items, replace,
                                      value_is_truthy(field_or_null(call.body, "only_new"))));
}

ApiOutcome route_catalog_import_finish(RouteCall& call) {
  const Json& body = call.body;
  const int64_t updated = int_field(body, "updated_count");
  const int64_t added = int_field(body, "new_count");
  auto done = catalog_import_finish(call.ctx.conn, value_as_string(field_or_null(body, "file_name")), updated, added,
                                    value_is_truthy(field_or_null(body, "replace_barcodes")));
  if (!done) return ApiError{done.failure()};
  Json payload = Json::object();
  // Saturating: two counts from the page must not overflow into a negative total.
  payload["imported"] = (added > 0 && updated > INT64_MAX - added) ? INT64_MAX
                        : (added < 0 && updated < INT64_MIN - added) ? INT64_MIN
                                                                      : updated + added;
  call.event("catalog_updated", std::move(payload));
  return ApiAnswer{200, std::move(*done)};
}

ApiOutcome route_export_data(RouteCall& call) {
  auto data = export_data(call.ctx, value_as_string(field_or_null(call.body, "kind")), field_or_null(call.body, "params"));
  if (!data) return ApiError{data.failure()};
  // The export answers that it found nothing to export ({"success": false, "detail"}).
  const Json& success = field_or_null(*data, "success");
  if (success.is_boolean() && !success.get<bool>()) return failed(ErrorKind::NotFound, std::move(*data));
  return ApiAnswer{200, std::move(*data)};
}

}  // namespace kestov
