#include "core/api/routes.h"

#include <array>

#include "core/api/read_routes.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

using M = MethodClass;
using G = Guard;

// Blocks are null where the service behind the route is not part of this
// build; the dispatcher answers those paths like unknown ones.
constexpr std::array<Route, 83> kRoutes = {{
    // Reads.
    {M::Get, "/api/stats", G::Open, true, false, nullptr},
    {M::Get, "/api/health", G::Open, true, false, route_health},
    {M::Get, "/api/cloud/health", G::Open, true, false, route_cloud_health},
    {M::Get, "/api/profiles", G::Open, true, false, route_profiles},
    {M::Get, "/api/devices", G::Open, false, false, nullptr},
    {M::Get, "/api/devices/me", G::Open, false, false, nullptr},
    {M::Get, "/api/sync/events", G::Open, true, false, route_poll_events},
    {M::Get, "/api/mobile/poll", G::Open, true, false, route_poll_events},
    {M::Get, "/api/catalog/products", G::Open, true, false, nullptr},
    {M::Get, "/api/catalog/product", G::Open, true, false, nullptr},
    {M::Get, "/api/catalog/next-code", G::Open, true, false, nullptr},
    {M::Get, "/api/catalog/snapshot", G::Open, false, false, nullptr},
    {M::Get, "/api/catalog/changes", G::Open, true, false, nullptr},
    {M::Get, "/api/stock/general", G::Open, false, false, route_stock_general},
    {M::Get, "/api/stock/stores", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/store/details", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/store/search", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/preinventory-search", G::Open, true, false, nullptr},
    {M::Get, "/api/stock/uncounted", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/review", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/trash", G::Open, false, false, nullptr},
    {M::Get, "/api/stock/offline-pack", G::Open, false, false, nullptr},
    {M::Get, "/api/invoice/active", G::Open, false, false, nullptr},
    {M::Get, "/api/invoices/list", G::Open, true, false, nullptr},
    {M::Get, "/api/invoices/get", G::Open, true, false, nullptr},
    // Devices and profiles.
    {M::Other, "/api/devices/hello", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/claim", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/join-request", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/request", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/finish", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/approve", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/devices/reject", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/devices/release", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/devices/forget", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/devices/rename", G::DeviceRoute, false, false, nullptr},
    {M::Other, "/api/devices/assign", G::MainDeviceOnly, false, false, route_devices_assign_retired},
    {M::Other, "/api/profiles/create", G::MainDeviceOnly, false, false, route_profiles_retired},
    {M::Other, "/api/profiles/rename", G::Open, false, false, route_profiles_retired},
    {M::Other, "/api/profiles/delete", G::Open, false, false, route_profiles_retired},
    // Counting.
    {M::Other, "/api/stock/scan", G::StoreLocked, false, true, nullptr},
    {M::Other, "/api/mobile/scan", G::StoreLockedStocktake, false, true, nullptr},
    {M::Other, "/api/stock/save-batch-qty", G::StoreLocked, false, true, nullptr},
    {M::Other, "/api/stock/update-qty", G::StoreLocked, false, true, nullptr},
    {M::Other, "/api/stock/edit-item", G::StoreLocked, false, true, nullptr},
    {M::Other, "/api/stock/delete-item", G::StoreLocked, false, false, nullptr},
    {M::Other, "/api/stock/bulk-delete", G::StoreLocked, false, false, nullptr},
    {M::Other, "/api/stock/trash/restore", G::StoreLocked, false, false, nullptr},
    {M::Other, "/api/stock/clear", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/reset-all", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/populate-all", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/settle", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/commit-bulk", G::MainDeviceOnly, false, false, nullptr},
    // Stores and the general stock.
    {M::Other, "/api/stock/stores/commit-all", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/stores/create", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/stores/update", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/stores/delete", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/upload/detect", G::Open, true, false, nullptr},
    {M::Other, "/api/stock/upload/rows", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/upload/finish", G::MainDeviceOnly, false, false, nullptr},
    {M::Other, "/api/stock/clear-inventory", G::MainDeviceOnly, false, false, nullptr},
    // Catalogue, import and export.
    {M::Other, "/api/catalog/save", G::Open, false, false, nullptr},
    {M::Other, "/api/catalog/delete", G::MainDeviceOnlyClearAll, false, false, nullptr},
    {M::Other, "/api/catalog/parse-gtin", G::Open, true, false, nullptr},
    {M::Other, "/api/catalog/parse-gs1", G::Open, true, false, nullptr},
    {M::Other, "/api/catalog/import/lookup", G::Open, true, false, nullptr},
    {M::Other, "/api/catalog/import/commit", G::Open, false, false, nullptr},
    {M::Other, "/api/catalog/import/finish", G::Open, false, false, nullptr},
    {M::Other, "/api/export/data", G::Open, false, false, nullptr},
    // Invoices and returns.
    {M::Other, "/api/invoice/new", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/scan", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/manual-item", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/update-line-qty", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/delete-line", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/delete-serial", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/clear", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/clear-lines", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/confirm", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/import/rows", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/import/finish", G::Open, false, false, nullptr},
    {M::Other, "/api/invoice/ai/extract", G::Open, true, false, nullptr},
    {M::Other, "/api/invoice/ai/match", G::Open, true, false, nullptr},
    {M::Other, "/api/invoice/ai/commit", G::Open, false, false, nullptr},
    {M::Other, "/api/returns/process", G::Open, false, false, nullptr},
}};

}  // namespace

void RouteCall::event(std::string_view type, Json payload) {
  push_sync_event(client_id, events, type, std::move(payload), ctx.profile_id);
}

void RouteCall::device_event(std::string_view type, Json payload) {
  push_sync_event(client_id, events, type, std::move(payload), 0);
}

std::span<const Route> api_routes() { return kRoutes; }

const Route* find_route(std::string_view method, std::string_view path) {
  const MethodClass cls = method == "GET" ? MethodClass::Get : MethodClass::Other;
  for (const auto& r : kRoutes)
    if (r.method == cls && r.path == path) return &r;
  return nullptr;
}

bool is_read_only_route(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "POST") return false;
  const Route* r = find_route(method, path);
  return r != nullptr && r->read_only;
}

bool confirmation_given(const Json& body) { return value_as_string(field_or_null(body, "confirm_text")) == "تأكيد"; }

}  // namespace kestov
