// The route blocks of the services, one group per subsystem. Each group is
// defined in core/api/blocks_<group>.cpp; a group whose services are not part
// of this build is defined in core/api/pending/<group>.cpp, where every block
// answers like an unknown path.
#pragma once

#include <memory>

#include "core/api/routes.h"

namespace kestov {

// Code recognition.
ApiOutcome route_catalog_parse_gtin(RouteCall& call);  // /api/catalog/parse-gtin
ApiOutcome route_catalog_parse_gs1(RouteCall& call);  // /api/catalog/parse-gs1

// The product catalogue.
ApiOutcome route_catalog_products(RouteCall& call);  // /api/catalog/products
ApiOutcome route_catalog_product(RouteCall& call);  // /api/catalog/product
ApiOutcome route_catalog_next_code(RouteCall& call);  // /api/catalog/next-code
ApiOutcome route_catalog_changes(RouteCall& call);  // /api/catalog/changes
ApiOutcome route_stock_offline_pack(RouteCall& call);  // /api/stock/offline-pack
ApiOutcome route_catalog_save(RouteCall& call);  // /api/catalog/save
ApiOutcome route_catalog_delete(RouteCall& call);  // /api/catalog/delete

// Stocktake counting and stores.
ApiOutcome route_stock_stores(RouteCall& call);  // /api/stock/stores
ApiOutcome route_stock_store_details(RouteCall& call);  // /api/stock/store/details
ApiOutcome route_stock_trash(RouteCall& call);  // /api/stock/trash
ApiOutcome route_stock_scan(RouteCall& call);  // /api/stock/scan
ApiOutcome route_mobile_scan(RouteCall& call);  // /api/mobile/scan
// What the two scan routes read ahead (READS_AHEAD): the cards and the
// general stock of the code the body asks to count; null when there is none
// to read (an empty code, a phone scan for an invoice) or the read failed.
std::shared_ptr<const ScanAhead> read_ahead_scan(Db& db, const ApiRequest& request);
ApiOutcome route_stock_save_batch_qty(RouteCall& call);  // /api/stock/save-batch-qty
ApiOutcome route_stock_update_qty(RouteCall& call);  // /api/stock/update-qty
ApiOutcome route_stock_edit_item(RouteCall& call);  // /api/stock/edit-item
ApiOutcome route_stock_delete_item(RouteCall& call);  // /api/stock/delete-item
ApiOutcome route_stock_bulk_delete(RouteCall& call);  // /api/stock/bulk-delete
ApiOutcome route_stock_trash_restore(RouteCall& call);  // /api/stock/trash/restore
ApiOutcome route_stock_clear(RouteCall& call);  // /api/stock/clear
ApiOutcome route_stock_reset_all(RouteCall& call);  // /api/stock/reset-all
ApiOutcome route_stock_populate_all(RouteCall& call);  // /api/stock/populate-all
ApiOutcome route_stock_settle(RouteCall& call);  // /api/stock/settle, /api/stock/commit-bulk, /api/stock/stores/commit-all
ApiOutcome route_stock_stores_create(RouteCall& call);  // /api/stock/stores/create
ApiOutcome route_stock_stores_update(RouteCall& call);  // /api/stock/stores/update
ApiOutcome route_stock_stores_delete(RouteCall& call);  // /api/stock/stores/delete

// General stock and stocktake reports.
ApiOutcome route_stock_store_search(RouteCall& call);  // /api/stock/store/search
ApiOutcome route_stock_preinventory_search(RouteCall& call);  // /api/stock/preinventory-search
ApiOutcome route_stock_uncounted(RouteCall& call);  // /api/stock/uncounted
ApiOutcome route_stock_upload_detect(RouteCall& call);  // /api/stock/upload/detect
ApiOutcome route_stock_upload_rows(RouteCall& call);  // /api/stock/upload/rows
ApiOutcome route_stock_upload_finish(RouteCall& call);  // /api/stock/upload/finish
ApiOutcome route_stock_clear_inventory(RouteCall& call);  // /api/stock/clear-inventory

// Device coordination.
ApiOutcome route_devices_list(RouteCall& call);  // /api/devices
ApiOutcome route_devices_me(RouteCall& call);  // /api/devices/me
ApiOutcome route_stock_review(RouteCall& call);  // /api/stock/review
ApiOutcome route_devices_hello(RouteCall& call);  // /api/devices/hello
ApiOutcome route_devices_claim(RouteCall& call);  // /api/devices/claim
ApiOutcome route_devices_join_request(RouteCall& call);  // /api/devices/join-request
ApiOutcome route_devices_finish(RouteCall& call);  // /api/devices/request, /api/devices/finish
ApiOutcome route_devices_approve(RouteCall& call);  // /api/devices/approve
ApiOutcome route_devices_reject(RouteCall& call);  // /api/devices/reject
ApiOutcome route_devices_release(RouteCall& call);  // /api/devices/release
ApiOutcome route_devices_forget(RouteCall& call);  // /api/devices/forget
ApiOutcome route_devices_rename(RouteCall& call);  // /api/devices/rename
ApiOutcome route_devices_backup_request(RouteCall& call);  // /api/devices/backup-request
ApiOutcome route_devices_backup_approve(RouteCall& call);  // /api/devices/backup-approve
ApiOutcome route_devices_backup_revoke(RouteCall& call);   // /api/devices/backup-revoke

// Supplier invoices and returns.
ApiOutcome route_stats(RouteCall& call);  // /api/stats
ApiOutcome route_invoice_active(RouteCall& call);  // /api/invoice/active
ApiOutcome route_invoices_list(RouteCall& call);  // /api/invoices/list
ApiOutcome route_invoices_get(RouteCall& call);  // /api/invoices/get
ApiOutcome route_invoice_new(RouteCall& call);  // /api/invoice/new
ApiOutcome route_invoice_scan(RouteCall& call);  // /api/invoice/scan
ApiOutcome route_invoice_manual_item(RouteCall& call);  // /api/invoice/manual-item
ApiOutcome route_invoice_update_line_qty(RouteCall& call);  // /api/invoice/update-line-qty
ApiOutcome route_invoice_delete_line(RouteCall& call);  // /api/invoice/delete-line
ApiOutcome route_invoice_delete_serial(RouteCall& call);  // /api/invoice/delete-serial
ApiOutcome route_invoice_clear(RouteCall& call);  // /api/invoice/clear, /api/invoice/clear-lines
ApiOutcome route_invoice_confirm(RouteCall& call);  // /api/invoice/confirm
ApiOutcome route_invoice_import_rows(RouteCall& call);  // /api/invoice/import/rows
ApiOutcome route_invoice_import_finish(RouteCall& call);  // /api/invoice/import/finish
ApiOutcome route_invoice_ai_extract(RouteCall& call);  // /api/invoice/ai/extract
ApiOutcome route_invoice_ai_match(RouteCall& call);  // /api/invoice/ai/match
ApiOutcome route_invoice_ai_commit(RouteCall& call);  // /api/invoice/ai/commit
ApiOutcome route_returns_process(RouteCall& call);  // /api/returns/process
// The invoice form of /api/mobile/scan: a non-empty code, a target other than "stocktake".
ApiOutcome route_mobile_scan_invoice(RouteCall& call, const std::string& code, const std::string& target);

// Spreadsheet import and export.
ApiOutcome route_catalog_import_lookup(RouteCall& call);  // /api/catalog/import/lookup
ApiOutcome route_catalog_import_commit(RouteCall& call);  // /api/catalog/import/commit
ApiOutcome route_catalog_import_finish(RouteCall& call);  // /api/catalog/import/finish
ApiOutcome route_export_data(RouteCall& call);  // /api/export/data

}  // namespace kestov
