#include "core/api/guards.h"

#include "core/api/routes.h"
#include "core/call/context.h"
#include "core/devices/backup_access.h"
#include "core/devices/lookup.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STAMP_COUNTED_BY =
    "UPDATE stocktake_entries SET counted_by = ? WHERE id = ? AND store_no = ? AND " KESTOV_LINE_UNNAMED;

}  // namespace

ApiOutcome main_device_refusal() {
  Json body = Json::object();
  body["success"] = false;
  body["admin_only"] = true;
  body["message"] = "هذه العملية متاحة من الجهاز الرئيسي فقط.";
  return failed(ErrorKind::Forbidden, std::move(body));
}

ApiOutcome no_store_refusal() {
  Json body = Json::object();
  body["success"] = false;
  body["device_locked"] = true;
  body["message"] = "📦 اختار الستور اللي هتجرده الأول.";
  return failed(ErrorKind::Forbidden, std::move(body));
}

ApiOutcome other_store_refusal(const std::string& assigned) {
  Json body = Json::object();
  body["success"] = false;
  body["device_locked"] = true;
  body["assigned_store"] = assigned;
  body["message"] = "🔒 الجهاز ده شغال على الستور (" + assigned +
                    ") — اضغط \"انتهيت\" الأول عشان تختار ستور تاني.";
  return failed(ErrorKind::Forbidden, std::move(body));
}

// The phone scan counts for the stocktake unless its target says otherwise.
bool counts_for_stocktake(const Json& body) {
  const Json& target = field_or_null(body, "target");
  std::string t = value_is_truthy(target) ? std::string(trim_ws(value_as_string(target))) : std::string();
  return t.empty() || t == "stocktake";
}

// Another device may work only on the store it was given. An empty asked
// store becomes the device's own. Returns the refusal, or none to go on.
std::optional<ApiOutcome> device_lock(Db& db, const ApiRequest& req, Json& body) {
  if (req.device_id.empty()) return no_store_refusal();
  auto row = device_by_id(db, req.device_id);
  if (!row) return ApiError{row.failure()};
  if (!row->has_value()) return no_store_refusal();
  std::string assigned = device_assigned_store(std::move(**row));
  if (assigned.empty()) return no_store_refusal();
  std::string asked = json_field_text(body, "store_no");
  if (asked.empty()) {
    body["store_no"] = assigned;
    return std::nullopt;
  }
  if (asked == assigned) return std::nullopt;
  return other_store_refusal(assigned);
}

// The backups: a device the main device approved, under its proven id. One
// still waiting is told so, with its code, so that its screen can show it.
std::optional<ApiOutcome> backup_device_refusal(Db& db, const ApiRequest& req) {
  auto access = backup_access_of(db, req.device_id);
  if (!access) return ApiError{access.error()};
  if (access->state == BackupAccessState::Approved) return std::nullopt;
  Json body = Json::object();
  body["success"] = false;
  if (access->state == BackupAccessState::Asking) {
    body["backup_pending"] = true;
    body["backup_code"] = access->code;
    body["message"] = backup_waiting_message(access->code);
  } else {
    body["message"] = std::string(BACKUP_NOT_ALLOWED_MESSAGE);
  }
  return failed(ErrorKind::Forbidden, std::move(body));
}

std::optional<ApiOutcome> guard_refusal(const Route& route, Db& db, const ApiRequest& req, Json& body) {
  if (req.is_admin) return std::nullopt;
  if (route.guard == Guard::BackupDevice) return backup_device_refusal(db, req);
  // The other guards are those of writes.
  if (method_class(req.method) == MethodClass::Read) return std::nullopt;
  switch (route.guard) {
    case Guard::MainDeviceOnly:
      return main_device_refusal();
    case Guard::MainDeviceOnlyClearAll:
      if (value_is_truthy(field_or_null(body, "clear_all"))) return main_device_refusal();
      return std::nullopt;
    case Guard::StoreLockedStocktake:
      if (!counts_for_stocktake(body)) return std::nullopt;
      [[fallthrough]];
    case Guard::StoreLocked:
      return device_lock(db, req, body);
    case Guard::Open:
    case Guard::DeviceRoute:
    case Guard::BackupDevice:
      break;
  }
  return std::nullopt;
}

std::string request_store(const Json& body) {
  const Json& fallback = Json("ST-001");
  std::string store(trim_ws(value_as_string(first_truthy(field_or_null(body, "store_no"), fallback))));
  return store.empty() ? "ST-001" : store;
}

std::string counter_name(Db& db, const ApiRequest& req) {
  return main_device_name(db, req.device_id, req.is_admin);
}

// Stamps the counted line of the request store with the name of the device
// that counted it; a line keeps the first name it got.
ApiOutcome stamp_counted_by(Db& db, const std::string& name, const Json& body, std::string_view store,
                            ApiOutcome outcome) {
  auto* answer = std::get_if<ApiAnswer>(&outcome);
  if (answer == nullptr || answer->status >= 400 || !value_is_truthy(field_or_null(answer->body, "success")))
    return outcome;
  const Json& id_value = first_truthy(field_or_null(answer->body, "entry_id"),
                                      first_truthy(field_or_null(body, "entry_id"), field_or_null(body, "id")));
  auto entry_id = value_parse_int(id_value);
  if (!entry_id || *entry_id <= 0) return outcome;
  if (name.empty()) return outcome;
  auto r = sql_execute(db, STAMP_COUNTED_BY, {name, *entry_id, std::string(store)});
  if (!r) return ApiError{r.failure()};
  return outcome;
}

}  // namespace kestov
