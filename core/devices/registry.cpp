/*
 * Keeps the devices table and shows it with the progress of the stores. Registering writes the row
 * and answers through device_me, which like the list attaches store summaries built from one
 * shared SELECT. Summaries are computed at each call from the counted lines and the device rows,
 * so a new count shows without any stored total to update. new_device_refusal only counts rows and
 * writes nothing, so its limits hold only if it is asked before register_device adds a new id.
 */
#include "core/devices/registry.h"

#include "core/devices/backup_access.h"
#include "core/devices/identity.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The summary columns of one store `s`; done_by matches the store number as
// one piece of the comma-joined stores_done list.
constexpr const char* SUMMARY_SELECT =
    "SELECT s.store_no, s.store_name, s.branch_name, s.status, "
    "(SELECT COUNT(*) FROM stocktake_entries e WHERE e.store_no = s.store_no AND e.counted_qty > 0) AS counted_lines, "
    "(SELECT COALESCE(SUM(e.counted_qty), 0) FROM stocktake_entries e WHERE e.store_no = s.store_no) AS counted_qty, "
    "(SELECT MAX(e.updated_at) FROM stocktake_entries e WHERE e.store_no = s.store_no AND e.counted_qty > 0) "
    "AS last_count_at, "
    "(SELECT GROUP_CONCAT(d.name, '، ') FROM devices d WHERE d.assigned_store = s.store_no) AS working_devices, "
    "(SELECT GROUP_CONCAT(d.device_id, ',') FROM devices d WHERE d.assigned_store = s.store_no) AS working_ids, "
    "(SELECT GROUP_CONCAT(d.name, '، ') FROM devices d "
    "WHERE (',' || d.stores_done || ',') LIKE ('%,' || s.store_no || ',%')) AS done_by "
    "FROM stock_stores s";

// Numbered parameters let name and kind be both tested and written from one value each. The update
// branch leaves status and the store columns alone, so a refreshing device keeps its place; only a
// new row starts as waiting.
constexpr const char* UPSERT_DEVICE =
    "INSERT INTO devices (device_id, name, kind, ip, last_seen, status) "
    "VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%S','now','localtime'), 'waiting') "
    "ON CONFLICT(device_id) DO UPDATE SET "
    "name = CASE WHEN ?2 != '' THEN ?2 ELSE devices.name END, "
    "kind = CASE WHEN ?3 != '' THEN ?3 ELSE devices.kind END, "
    "ip = ?4, last_seen = excluded.last_seen";

constexpr const char* LIST_DEVICES =
    "SELECT * FROM devices ORDER BY CASE status WHEN 'requesting' THEN 0 WHEN 'working' THEN 1 ELSE 2 END, "
    "name COLLATE BINARY";

// The second parameter is a SQLite time modifier such as "-10 minutes". Each upsert overwrites ip,
// so a device counts for the address it last registered or refreshed from.
constexpr const char* NEW_FROM_PEER =
    "SELECT COUNT(*) FROM devices WHERE ip = ? AND created_at >= datetime('now', ?)";
// COALESCE makes null and empty alike. A device that has finished a store does not count, even
// when it holds none now.
constexpr const char* PENDING_DEVICES =
    "SELECT COUNT(*) FROM devices WHERE COALESCE(assigned_store, '') = '' AND COALESCE(requested_store, '') = '' "
    "AND COALESCE(stores_done, '') = ''";

constexpr const char* RENAME_DEVICE = "UPDATE devices SET name = ? WHERE device_id = ?";
constexpr const char* FORGET_DEVICE = "DELETE FROM devices WHERE device_id = ?";

Json array_of(std::vector<JsonRow> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// The summary of the store a device column names, or null.
Result<Json> summary_of_column(Db& db, const JsonRow& device, std::string_view column) {
  const std::string store = value_as_string(field_or_null(device, column));
  // Null stands both for a device without a store and, below, for a number that matches no store.
  if (store.empty()) return Json(nullptr);
  auto summary = store_summary_select(db, store);
  if (!summary) return std::move(summary).take_error();
  return summary->has_value() ? std::move(**summary) : Json(nullptr);
}

}  // namespace

Result<std::optional<JsonRow>> store_summary_select(Db& db, std::string_view store_no) {
  return sql_query_one(db, std::string(SUMMARY_SELECT) + " WHERE s.store_no = ? LIMIT 1", {std::string(store_no)});
}

Result<std::vector<JsonRow>> all_store_summaries(Db& db) {
  return sql_query_rows(db, std::string(SUMMARY_SELECT) + " ORDER BY s.id");
}

Result<std::optional<std::string>> new_device_refusal(Db& db, std::string_view ip) {
  const std::string window = "-" + std::to_string(NEW_DEVICE_WINDOW_MINUTES) + " minutes";
  auto from_peer = sql_query_scalar(db, NEW_FROM_PEER, {std::string(ip), window});
  if (!from_peer) return std::move(from_peer).take_error();
  // The count covers rows already stored: with nine found the tenth id still passes, with ten the
  // eleventh is refused.
  if (*from_peer >= NEW_DEVICES_PER_PEER)
    return std::optional<std::string>(
        "الجهاز ده سجّل أجهزة جديدة كتير في وقت قصير. استنى " + std::to_string(NEW_DEVICE_WINDOW_MINUTES) +
        " دقايق وحاول تاني.");
  auto pending = sql_query_scalar(db, PENDING_DEVICES);
  if (!pending) return std::move(pending).take_error();
  // Counts devices from all addresses, so this limit holds however many addresses take part.
  if (*pending >= PENDING_DEVICES_MAX)
    return std::optional<std::string>(
        "فيه أجهزة كتير مسجلة ومستنية من غير ما تجرد. امسح الأجهزة اللي مش مستخدمة من لوحة الأجهزة على الجهاز "
        "الرئيسي وحاول تاني.");
  return std::optional<std::string>();
}

Result<Json> register_device(Db& db, std::string_view device_id, std::string_view name, std::string_view kind,
                             std::string_view ip) {
  auto st = sql_execute(db, UPSERT_DEVICE,
                        {std::string(device_id), std::string(trim_ws(name)), std::string(kind), std::string(ip)});
  if (!st) return std::move(st).take_error();
  return device_me(db, device_id);
}

Result<Json> device_me(Db& db, std::string_view device_id) {
  auto stores = all_store_summaries(db);
  if (!stores) return std::move(stores).take_error();
  auto row = device_by_id(db, device_id);
  if (!row) return std::move(row).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  if (!row->has_value()) {
    answer["registered"] = false;
    answer["stores"] = array_of(std::move(*stores));
    return answer;
  }
  // Read before the row is moved into the answer below.
  auto store = summary_of_column(db, **row, "assigned_store");
  if (!store) return std::move(store).take_error();
  answer["registered"] = true;
  answer["device"] = std::move(**row);
  answer["store"] = std::move(*store);
  if (auto st = add_backup_access_keys(db, device_id, answer); !st) return Error{st.error()};
  answer["stores"] = array_of(std::move(*stores));
  return answer;
}

Result<Json> list_devices(Db& db) {
  auto rows = sql_query_rows(db, LIST_DEVICES);
  if (!rows) return std::move(rows).take_error();
  Json devices = Json::array();
  for (auto& row : *rows) {
    auto store = summary_of_column(db, row, "assigned_store");
    if (!store) return std::move(store).take_error();
    auto requested = summary_of_column(db, row, "requested_store");
    if (!requested) return std::move(requested).take_error();
    row["store"] = std::move(*store);
    row["requested"] = std::move(*requested);
    // The id is read from the row here, before push_back moves the row away.
    if (auto st = add_backup_access_keys(db, field_as_string(row, "device_id"), row); !st) return Error{st.error()};
    devices.push_back(std::move(row));
  }
  auto stores = all_store_summaries(db);
  if (!stores) return std::move(stores).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["devices"] = std::move(devices);
  answer["stores"] = array_of(std::move(*stores));
  return answer;
}

Status rename_device(Db& db, std::string_view device_id, std::string_view name) {
  // Unlike the upsert, an empty name is written and clears the stored one.
  auto st = sql_execute(db, RENAME_DEVICE, {std::string(trim_ws(name)), std::string(device_id)});
  if (!st) return std::move(st).take_error();
  return Status::Ok();
}

Status forget_device(Db& db, std::string_view device_id) {
  auto st = sql_execute(db, FORGET_DEVICE, {std::string(device_id)});
  if (!st) return std::move(st).take_error();
  // Each deletion runs only if the one before succeeded, so after an error it takes a rollback of
  // the caller's transaction to undo the earlier ones. The secret has to go too: with its hash
  // left behind, a phone coming back under this id without a secret would get Mismatch instead of
  // None.
  if (auto revoked = revoke_backup_access(db, device_id); !revoked) return revoked;
  return forget_device_secret(db, device_id);
}

}  // namespace kestov
