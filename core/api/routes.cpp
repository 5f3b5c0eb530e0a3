#include "core/api/routes.h"

#include <array>

#include "core/api/blocks.h"
#include "core/api/read_routes.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

using M = MethodClass;
using G = Guard;

constexpr std::array<Route, 83> kRoutes = {{
    // Reads.
    {M::Get, "/api/stats", G::Open, true, false, route_stats},
    {M::Get, "/api/health", G::Open, true, false, route_health},
    {M::Get, "/api/cloud/health", G::Open, true, false, route_cloud_health},
    {M::Get, "/api/profiles", G::Open, true, false, route_profiles},
    {M::Get, "/api/devices", G::Open, false, false, route_devices_list},
    {M::Get, "/api/devices/me", G::Open, false, false, route_devices_me},
    {M::Get, "/api/sync/events", G::Open, true, false, route_poll_events},
    {M::Get, "/api/mobile/poll", G::Open, true, false, route_poll_events},
    {M::Get, "/api/catalog/products", G::Open, true, false, route_catalog_products},
    {M::Get, "/api/catalog/product", G::Open, true, false, route_catalog_product},
    {M::Get, "/api/catalog/next-code", G::Open, true, false, route_catalog_next_code},
    {M::Get, "/api/catalog/snapshot", G::Open, false, false, route_catalog_snapshot},
    {M::Get, "/api/catalog/changes", G::Open, true, false, route_catalog_changes},
    {M::Get, "/api/stock/general", G::Open, false, false, route_stock_general},
    {M::Get, "/api/stock/stores", G::Open, false, false, route_stock_stores},
    {M::Get, "/api/stock/store/details", G::Open, false, false, route_stock_store_details},
    {M::Get, "/api/stock/store/search", G::Open, false, false, route_stock_store_search},
    {M::Get, "/api/stock/preinventory-search", G::Open, true, false, route_stock_preinventory_search},
    {M::Get, "/api/stock/uncounted", G::Open, false, false, route_stock_uncounted},
    {M::Get, "/api/stock/review", G::Open, false, false, route_stock_review},
    {M::Get, "/api/stock/trash", G::Open, false, false, route_stock_trash},
    {M::Get, "/api/stock/offline-pack", G::Open, false, false, route_stock_offline_pack},
    {M::Get, "/api/invoice/active", G::Open, false, false, route_invoice_active},
    {M::Get, "/api/invoices/list", G::Open, true, false, route_invoices_list},
    {M::Get, "/api/invoices/get", G::Open, true, false, route_invoices_get},
    // Devices and profiles.
    {M::Other, "/api/devices/hello", G::DeviceRoute, false, false, route_devices_hello},
    {M::Other, "/api/devices/claim", G::DeviceRoute, false, false, route_devices_claim},
    {M::Other, "/api/devices/join-request", G::DeviceRoute, false, false, route_devices_join_request},
    {M::Other, "/api/devices/request", G::DeviceRoute, false, false, route_devices_finish},
    {M::Other, "/api/devices/finish", G::DeviceRoute, false, false, route_devices_finish},
    {M::Other, "/api/devices/approve", G::MainDeviceOnly, false, false, route_devices_approve},
    {M::Other, "/api/devices/reject", G::MainDeviceOnly, false, false, route_devices_reject},
    {M::Other, "/api/devices/release", G::MainDeviceOnly, false, false, route_devices_release},
    {M::Other, "/api/devices/forget", G::MainDeviceOnly, false, false, route_devices_forget},
    {M::Other, "/api/devices/rename", G::DeviceRoute, false, false, route_devices_rename},
    {M::Other, "/api/devices/assign", G::MainDeviceOnly, false, false, route_devices_assign_retired},
    {M::Other, "/api/profiles/create", G::MainDeviceOnly, false, false, route_profiles_retired},
    {M::Other, "/api/profiles/rename", G::Open, false, false, route_profiles_retired},
    {M::Other, "/api/profiles/delete", G::Open, false, false, route_profiles_retired},
    // Counting.
    {M::Other, "/api/stock/scan", G::StoreLocked, false, true, route_stock_scan},
    {M::Other, "/api/mobile/scan", G::StoreLockedStocktake, false, true, route_mobile_scan},
    {M::Other, "/api/stock/save-batch-qty", G::StoreLocked, false, true, route_stock_save_batch_qty},
    {M::Other, "/api/stock/update-qty", G::StoreLocked, false, true, route_stock_update_qty},
    {M::Other, "/api/stock/edit-item", G::StoreLocked, false, true, route_stock_edit_item},
    {M::Other, "/api/stock/delete-item", G::StoreLocked, false, false, route_stock_delete_item},
    {M::Other, "/api/stock/bulk-delete", G::StoreLocked, false, false, route_stock_bulk_delete},
    {M::Other, "/api/stock/trash/restore", G::StoreLocked, false, false, route_stock_trash_restore},
    {M::Other, "/api/stock/clear", G::MainDeviceOnly, false, false, route_stock_clear},
    {M::Other, "/api/stock/reset-all", G::MainDeviceOnly, false, false, route_stock_reset_all},
    {M::Other, "/api/stock/populate-all", G::MainDeviceOnly, false, false, route_stock_populate_all},
    {M::Other, "/api/stock/settle", G::MainDeviceOnly, false, false, route_stock_settle},
    {M::Other, "/api/stock/commit-bulk", G::MainDeviceOnly, false, false, route_stock_settle},
    // Stores and the general stock.
    {M::Other, "/api/stock/stores/commit-all", G::MainDeviceOnly, false, false, route_stock_settle},
    {M::Other, "/api/stock/stores/create", G::MainDeviceOnly, false, false, route_stock_stores_create},
    {M::Other, "/api/stock/stores/update", G::MainDeviceOnly, false, false, route_stock_stores_update},
    {M::Other, "/api/stock/stores/delete", G::MainDeviceOnly, false, false, route_stock_stores_delete},
    {M::Other, "/api/stock/upload/detect", G::Open, true, false, route_stock_upload_detect},
    {M::Other, "/api/stock/upload/rows", G::MainDeviceOnly, false, false, route_stock_upload_rows},
    {M::Other, "/api/stock/upload/finish", G::MainDeviceOnly, false, false, route_stock_upload_finish},
    {M::Other, "/api/stock/clear-inventory", G::MainDeviceOnly, false, false, route_stock_clear_inventory},
    // Catalogue, import and export.
    {M::Other, "/api/catalog/save", G::Open, false, false, route_catalog_save},
    {M::Other, "/api/catalog/delete", G::MainDeviceOnlyClearAll, false, false, route_catalog_delete},
    {M::Other, "/api/catalog/parse-gtin", G::Open, true, false, route_catalog_parse_gtin},
    {M::Other, "/api/catalog/parse-gs1", G::Open, true, false, route_catalog_parse_gs1},
    {M::Other, "/api/catalog/import/lookup", G::Open, true, false, route_catalog_import_lookup},
    {M::Other, "/api/catalog/import/commit", G::Open, false, false, route_catalog_import_commit},
    {M::Other, "/api/catalog/import/finish", G::Open, false, false, route_catalog_import_finish},
    {M::Other, "/api/export/data", G::Open, false, false, route_export_data},
    // Invoices and returns.
    {M::Other, "/api/invoice/new", G::Open, false, false, route_invoice_new},
    {M::Other, "/api/invoice/scan", G::Open, false, false, route_invoice_scan},
    {M::Other, "/api/invoice/manual-item", G::Open, false, false, route_invoice_manual_item},
    {M::Other, "/api/invoice/update-line-qty", G::Open, false, false, route_invoice_update_line_qty},
    {M::Other, "/api/invoice/delete-line", G::Open, false, false, route_invoice_delete_line},
    {M::Other, "/api/invoice/delete-serial", G::Open, false, false, route_invoice_delete_serial},
    {M::Other, "/api/invoice/clear", G::Open, false, false, route_invoice_clear},
    {M::Other, "/api/invoice/clear-lines", G::Open, false, false, route_invoice_clear},
    {M::Other, "/api/invoice/confirm", G::Open, false, false, route_invoice_confirm},
    {M::Other, "/api/invoice/import/rows", G::Open, false, false, route_invoice_import_rows},
    {M::Other, "/api/invoice/import/finish", G::Open, false, false, route_invoice_import_finish},
    {M::Other, "/api/invoice/ai/extract", G::Open, true, false, route_invoice_ai_extract},
    {M::Other, "/api/invoice/ai/match", G::Open, true, false, route_invoice_ai_match},
    {M::Other, "/api/invoice/ai/commit", G::Open, false, false, route_invoice_ai_commit},
    {M::Other, "/api/returns/process", G::Open, false, false, route_returns_process},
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
