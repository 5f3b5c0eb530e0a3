/*
 * Holds the table of paths the host answers and the questions asked of it for a request. A method
 * is first reduced to Read or Write, then match_route scans the table for the exact path, and the
 * reader, announcement and body limit answers are derived from the row found. A request without a
 * row still gets an answer from these functions: the smallest body limit, and for a write the
 * assumption that it changes data. The table is constant, so the lookups share no mutable state.
 * The RouteCall methods serve the route blocks while they run, collecting events that are stored
 * after the block has answered.
 */
#include "core/api/routes.h"

#include <array>

#include "core/api/blocks.h"
#include "core/util/failure.h"
#include "core/api/read_routes.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr MethodClass R = MethodClass::Read;
constexpr MethodClass W = MethodClass::Write;
constexpr MethodClass A = MethodClass::Any;
using G = Guard;
using B = BodyClass;
// Only rows that name a length end with one of these two; a row that leaves it out gets
// ReadLength::Short from the default in Route.
constexpr ReadLength LONG = ReadLength::Long;
constexpr ReadLength PICTURE = ReadLength::Recognition;

// Limits of the body classes. A parsed JSON body costs many times its size in
// memory, so ordinary calls get a small limit and only the routes that carry
// spreadsheet chunks, code lists or a photo get more.
// Ordinary calls: a few fields or a list of ids.
constexpr std::uint64_t SMALL_BODY_BYTES = 64 * 1024;
// A chunk of 700 spreadsheet rows is well under 1 MiB; room for wide sheets.
constexpr std::uint64_t ROWS_BODY_BYTES = 8 * 1024 * 1024;
// A phone photo of an invoice, Base64 in a data URL.
constexpr std::uint64_t IMAGE_BODY_BYTES = 24 * 1024 * 1024;

// The size must be kept equal to the number of rows. An extra row does not compile, but a size
// left too large compiles and fills the rest with rows that have an empty path and a null block. A
// row has a null block exactly when it carries BY_SERVER, so a new row needs either a block or
// that flag. Several paths share one block, such as settle, commit-bulk and stores/commit-all, so
// a change to route_stock_settle reaches all three.
constexpr std::array<Route, 96> ROUTES = {{
    // Reads.
    {R, "/api/stats", G::Open, ON_READER, B::Small, "", route_stats},
    {R, "/api/health", G::Open, ON_READER, B::Small, "", route_health},
    {R, "/api/cloud/health", G::Open, ON_READER, B::Small, "", route_cloud_health},
    {R, "/api/profiles", G::Open, ON_READER, B::Small, "", route_profiles},
    {R, "/api/devices", G::Open, MARKS_PRESENCE, B::Small, "", route_devices_list},
    {R, "/api/devices/me", G::Open, 0, B::Small, "", route_devices_me},
    {R, "/api/sync/events", G::Open, ON_READER, B::Small, "", route_poll_events},
    {R, "/api/mobile/poll", G::Open, ON_READER, B::Small, "", route_poll_events},
    {R, "/api/catalog/products", G::Open, ON_READER, B::Small, "", route_catalog_products},
    {R, "/api/catalog/product", G::Open, ON_READER, B::Small, "", route_catalog_product},
    {R, "/api/catalog/next-code", G::Open, ON_READER, B::Small, "", route_catalog_next_code},
    {A, "/api/catalog/snapshot", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/api/catalog/changes", G::Open, ON_READER, B::Small, "", route_catalog_changes},
    {R, "/api/stock/general", G::Open, ON_READER, B::Small, "", route_stock_general},
    {R, "/api/stock/stores", G::Open, ON_READER, B::Small, "", route_stock_stores},
    {R, "/api/stock/store/details", G::Open, ON_READER, B::Small, "", route_stock_store_details},
    {R, "/api/stock/store/search", G::Open, ON_READER, B::Small, "", route_stock_store_search},
    {R, "/api/stock/preinventory-search", G::Open, ON_READER, B::Small, "", route_stock_preinventory_search},
    {R, "/api/stock/uncounted", G::Open, ON_READER, B::Small, "", route_stock_uncounted, LONG},
    {R, "/api/stock/review", G::Open, ON_READER, B::Small, "", route_stock_review, LONG},
    {R, "/api/stock/trash", G::Open, ON_READER, B::Small, "", route_stock_trash},
    {R, "/api/stock/offline-pack", G::Open, ON_READER, B::Small, "", route_stock_offline_pack, LONG},
    {R, "/api/invoice/active", G::Open, 0, B::Small, "", route_invoice_active},
    {R, "/api/invoices/list", G::Open, ON_READER, B::Small, "", route_invoices_list},
    {R, "/api/invoices/get", G::Open, ON_READER, B::Small, "", route_invoices_get},
    // Devices and profiles.
    {W, "/api/devices/hello", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_hello},
    {W, "/api/devices/claim", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_claim},
    {W, "/api/devices/join-request", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_join_request},
    {W, "/api/devices/request", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_finish},
    {W, "/api/devices/finish", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_finish},
    {W, "/api/devices/approve", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_approve},
    {W, "/api/devices/reject", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_reject},
    {W, "/api/devices/release", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_release},
    {W, "/api/devices/forget", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_forget},
    {W, "/api/devices/rename", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_rename},
    {W, "/api/devices/backup-request", G::DeviceRoute, ANNOUNCES, B::Small, "", route_devices_backup_request},
    {W, "/api/devices/backup-approve", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_backup_approve},
    {W, "/api/devices/backup-revoke", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_backup_revoke},
    {W, "/api/devices/assign", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_devices_assign_retired},
    {W, "/api/profiles/create", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_profiles_retired},
    {W, "/api/profiles/rename", G::Open, ANNOUNCES, B::Small, "", route_profiles_retired},
    {W, "/api/profiles/delete", G::Open, ANNOUNCES, B::Small, "", route_profiles_retired},
    // Counting.
    {W, "/api/stock/scan", G::StoreLocked, ANNOUNCES | COUNTED_BY | READS_AHEAD, B::Small, "code qr_text",
     route_stock_scan},
    {W, "/api/mobile/scan", G::StoreLockedStocktake, ANNOUNCES | COUNTED_BY | READS_AHEAD, B::Small, "code raw_code",
     route_mobile_scan},
    {W, "/api/stock/save-batch-qty", G::StoreLocked, ANNOUNCES | COUNTED_BY, B::Small, "", route_stock_save_batch_qty},
    {W, "/api/stock/update-qty", G::StoreLocked, ANNOUNCES | COUNTED_BY, B::Small, "", route_stock_update_qty},
    {W, "/api/stock/edit-item", G::StoreLocked, ANNOUNCES | COUNTED_BY, B::Small, "", route_stock_edit_item},
    {W, "/api/stock/delete-item", G::StoreLocked, ANNOUNCES, B::Small, "", route_stock_delete_item},
    {W, "/api/stock/bulk-delete", G::StoreLocked, ANNOUNCES | RUNS_ALONE, B::Rows, "", route_stock_bulk_delete},
    {W, "/api/stock/trash/restore", G::StoreLocked, ANNOUNCES, B::Small, "", route_stock_trash_restore},
    {W, "/api/stock/clear", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_clear},
    {W, "/api/stock/reset-all", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_reset_all},
    {W, "/api/stock/populate-all", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_populate_all},
    {W, "/api/stock/settle", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_settle},
    {W, "/api/stock/commit-bulk", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_settle},
    // Stores and the general stock.
    {W, "/api/stock/stores/commit-all", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_settle},
    {W, "/api/stock/stores/create", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_stock_stores_create},
    {W, "/api/stock/stores/update", G::MainDeviceOnly, ANNOUNCES, B::Small, "", route_stock_stores_update},
    {W, "/api/stock/stores/delete", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_stores_delete},
    {W, "/api/stock/upload/detect", G::Open, ON_READER, B::Rows, "", route_stock_upload_detect, LONG},
    {W, "/api/stock/upload/rows", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Rows, "", route_stock_upload_rows},
    {W, "/api/stock/upload/finish", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_upload_finish},
    {W, "/api/stock/clear-inventory", G::MainDeviceOnly, ANNOUNCES | RUNS_ALONE, B::Small, "", route_stock_clear_inventory},
    // Catalogue, import and export.
    {W, "/api/catalog/save", G::Open, ANNOUNCES, B::Small, "", route_catalog_save},
    {W, "/api/catalog/delete", G::MainDeviceOnlyClearAll, ANNOUNCES | RUNS_ALONE, B::Rows, "", route_catalog_delete},
    {W, "/api/catalog/parse-gtin", G::Open, ON_READER, B::Small, "raw", route_catalog_parse_gtin},
    {W, "/api/catalog/parse-gs1", G::Open, ON_READER, B::Small, "raw", route_catalog_parse_gs1},
    {W, "/api/catalog/import/lookup", G::Open, ON_READER, B::Rows, "", route_catalog_import_lookup, LONG},
    {W, "/api/catalog/import/commit", G::Open, ANNOUNCES | RUNS_ALONE, B::Rows, "", route_catalog_import_commit},
    {W, "/api/catalog/import/finish", G::Open, ANNOUNCES | RUNS_ALONE, B::Small, "", route_catalog_import_finish},
    {W, "/api/export/data", G::Open, ON_READER, B::Small, "", route_export_data, LONG},
    // Invoices and returns.
    {W, "/api/invoice/new", G::Open, ANNOUNCES, B::Small, "", route_invoice_new},
    {W, "/api/invoice/scan", G::Open, ANNOUNCES, B::Small, "qr_text", route_invoice_scan},
    {W, "/api/invoice/manual-item", G::Open, ANNOUNCES, B::Small, "", route_invoice_manual_item},
    {W, "/api/invoice/update-line-qty", G::Open, ANNOUNCES, B::Small, "", route_invoice_update_line_qty},
    {W, "/api/invoice/delete-line", G::Open, ANNOUNCES, B::Small, "", route_invoice_delete_line},
    {W, "/api/invoice/delete-serial", G::Open, ANNOUNCES, B::Small, "", route_invoice_delete_serial},
    {W, "/api/invoice/clear", G::Open, ANNOUNCES, B::Small, "", route_invoice_clear},
    {W, "/api/invoice/clear-lines", G::Open, ANNOUNCES, B::Small, "", route_invoice_clear},
    {W, "/api/invoice/confirm", G::Open, ANNOUNCES, B::Small, "", route_invoice_confirm},
    {W, "/api/invoice/import/rows", G::Open, ANNOUNCES, B::Rows, "", route_invoice_import_rows},
    {W, "/api/invoice/import/finish", G::Open, ANNOUNCES, B::Small, "", route_invoice_import_finish},
    {W, "/api/invoice/ai/extract", G::Open, ON_READER, B::Image, "", route_invoice_ai_extract, PICTURE},
    {W, "/api/invoice/ai/match", G::Open, ON_READER, B::Rows, "", route_invoice_ai_match, LONG},
    {W, "/api/invoice/ai/commit", G::Open, ANNOUNCES, B::Rows, "", route_invoice_ai_commit},
    {W, "/api/returns/process", G::Open, ANNOUNCES, B::Small, "", route_returns_process},
    // Answered by the server itself.
    {A, "/api/sync/version", G::Open, BY_SERVER, B::Small, "", nullptr},
    {A, "/api/cloud/usage", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/api/network-info", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/api/system/info", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/api/backup/list", G::BackupDevice, BY_SERVER, B::Small, "", nullptr},
    {W, "/api/backup/create", G::BackupDevice, BY_SERVER, B::Small, "", nullptr},
    {R, "/api/backup/download", G::BackupDevice, BY_SERVER, B::Small, "", nullptr},
    // Outside /api/: the certificate download and the catalogue files.
    {R, "/ca.crt", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/base-catalog.json", G::Open, BY_SERVER, B::Small, "", nullptr},
    {R, "/base-catalog.version.json", G::Open, BY_SERVER, B::Small, "", nullptr},
}};

// The scanned-code refusal; the code itself is never echoed.
constexpr std::string_view LONG_CODE_MESSAGE = "الكود الممسوح أطول من 4096 حرف: ده مش كود صحيح، امسحه تاني.";

// Characters of a UTF-8 text, counted without decoding it.
std::size_t utf8_chars(std::string_view text) {
  // A byte of the form 10xxxxxx continues a character and is not counted; any other byte starts
  // one. The Arabic letter with bytes D8 A8 counts once: D8 masks to C0, A8 masks to 80.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Appends to the call's event list and writes nothing to the database yet. handle_api_request
// stores the list only when the block ends in an ApiAnswer, so events recorded before an ApiError
// are dropped with it. An object payload also gains the caller's client_id on the way.
void RouteCall::event(std::string_view type, Json payload) {
  push_sync_event(client_id, events, type, std::move(payload), ctx.profile_id);
}

// Takes the same path as event, but the 0 replaces ctx.profile_id, so the event does not carry the
// profile that was resolved for this call.
void RouteCall::device_event(std::string_view type, Json payload) {
  push_sync_event(client_id, events, type, std::move(payload), 0);
}

// The comparison is case-sensitive and everything unrecognised falls to Write: "get", "OPTIONS"
// and an empty method are all writes here. Any is never returned; it exists for table rows only.
MethodClass method_class(std::string_view method) {
  return method == "GET" || method == "HEAD" ? MethodClass::Read : MethodClass::Write;
}

// The limits come to 65,536 bytes for Small, 8,388,608 for Rows and 25,165,824 for Image. Small
// leaves the switch for the shared return, so a value outside the enum also gets the smallest
// limit. Without a default label, compilers can warn when a new class is not handled.
std::uint64_t body_limit_bytes(BodyClass body) {
  switch (body) {
    case BodyClass::Rows:
      return ROWS_BODY_BYTES;
    case BodyClass::Image:
      return IMAGE_BODY_BYTES;
    case BodyClass::Small:
      break;
  }
  return SMALL_BODY_BYTES;
}

// The span views the constant table itself, so it and pointers to its rows stay valid for the
// whole run of the program.
std::span<const Route> api_routes() { return ROUTES; }

// Tells an unknown path from a wrong method. GET on /api/stock/scan finds the row but not its
// class, so of_path is set and route stays null; POST sets both to the same row; an unknown path
// leaves both null. The pointers refer to rows of ROUTES and must not be freed.
RouteMatch match_route(std::string_view method, std::string_view path) {
  const MethodClass cls = method_class(method);
  RouteMatch match;
  for (const auto& r : ROUTES) {
    if (r.path != path) continue;
    // Set before the method is tested, so that a path hit with the wrong method is still reported.
    // The scan then goes on, which lets a later row with the same path answer the other class.
    match.of_path = &r;
    if (r.method == MethodClass::Any || r.method == cls) {
      match.route = &r;
      break;
    }
  }
  return match;
}

// Null means either an unknown path or a known path with the wrong method; callers that must tell
// these apart need match_route.
const Route* find_route(std::string_view method, std::string_view path) { return match_route(method, path).route; }

// Any has no return of its own in the switch: it leaves through the last line, which is also the
// answer for a value outside the enum.
std::string_view allowed_methods(const Route& route) {
  switch (route.method) {
    case MethodClass::Read:
      return "GET, HEAD";
    case MethodClass::Write:
      return "POST";
    case MethodClass::Any:
      break;
  }
  return "GET, HEAD, POST";
}

// The ON_READER flag alone is not enough for a row of class Write. Such a row matches every method
// except GET and HEAD, so PUT on /api/export/data finds it, yet only POST is let onto a reader.
// GET and HEAD need just the flag.
bool is_read_only_route(std::string_view method, std::string_view path) {
  const Route* r = find_route(method, path);
  if (r == nullptr || !r->read_only()) return false;
  return method_class(method) == MethodClass::Read || method == "POST";
}

// Reads leave at once, whatever flags their row has. For other methods a missing row counts as a
// change, so a path absent from the table errs towards announcing. POST on /api/export/data finds
// a row without ANNOUNCES and gives false; POST on /api/stats finds no row of its class and gives
// true.
bool is_write_request(std::string_view method, std::string_view path) {
  if (method_class(method) == MethodClass::Read) return false;
  const Route* r = find_route(method, path);
  return r == nullptr || r->announces();
}

// Reads skip the lookup and take the Small limit, even on a path whose row allows more. POST on
// /api/stock/bulk-delete gets 8 MiB, while GET on the same path gets 64 KiB.
std::uint64_t request_body_limit(std::string_view method, std::string_view path) {
  const Route* r = method_class(method) == MethodClass::Read ? nullptr : find_route(method, path);
  return body_limit_bytes(r == nullptr ? BodyClass::Small : r->body);
}

// Goes through the names in route.codes from left to right and stops at the first member that is
// too long. Routes without names and bodies that are not objects have nothing to check and pass.
std::optional<ApiOutcome> refuse_long_code(const Route& route, const Json& body) {
  if (route.codes.empty() || !body.is_object()) return std::nullopt;
  std::string_view names = route.codes;
  while (!names.empty()) {
    const std::size_t blank = names.find(' ');
    // With "code qr_text" the blank is at 4, so the name is "code" and "qr_text" remains. In the
    // next round no blank is found: substr with npos takes all that is left, and names becomes
    // empty, which ends the loop.
    const std::string_view name = names.substr(0, blank);
    names = blank == std::string_view::npos ? std::string_view() : names.substr(blank + 1);
    auto it = body.find(std::string(name));
    // A missing member or one that is not a string is passed over, not refused; the length rule
    // applies to text only.
    if (it == body.end() || !it->is_string()) continue;
    // The limit counts characters, not bytes: 4,096 two-byte letters are 8,192 bytes and still
    // pass, while 4,097 characters are refused. The reference avoids copying a text that may be
    // long.
    if (utf8_chars(it->get_ref<const std::string&>()) > SCANNED_CODE_MAX_CHARS)
      return ApiError{std::string(LONG_CODE_MESSAGE)};
  }
  return std::nullopt;
}

// The word must match byte for byte. The message of needs_confirm_response asks the user for this
// same word, so the two have to change together.
bool confirmation_given(const Json& body) { return value_as_string(field_or_null(body, "confirm_text")) == "تأكيد"; }

}  // namespace kestov
