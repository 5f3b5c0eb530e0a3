/*
 * Moves a device between waiting, requesting and working by checking its row and then changing it
 * with a single UPDATE that sets the status together with the store columns, so these don't drift
 * apart. Claiming and joining also need the store's summary, both to prove that the store exists
 * and to return it. Rejecting and releasing do no lookup: an unknown id simply matches no row and
 * still succeeds.
 */
#include "core/devices/store_flow.h"

#include <algorithm>
#include <vector>

#include "core/devices/lookup.h"
#include "core/devices/registry.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* NOT_REGISTERED_CLAIM = "الجهاز غير مسجل — اكتب اسم الجهاز الأول";
constexpr const char* NOT_REGISTERED = "الجهاز غير مسجل";
constexpr const char* STORE_UNKNOWN = "الستور غير موجود";
constexpr const char* DEVICE_UNKNOWN = "الجهاز غير موجود";
constexpr const char* NO_REQUEST = "الجهاز ده مش طالب ستور";

// Holding depends on assigned_store alone, whatever the status, so a device waiting for another
// store still holds its present one. A mere request holds nothing.
constexpr const char* HOLDERS = "SELECT name FROM devices WHERE assigned_store = ? AND device_id != ?";
// Clearing requested_store here makes a claim cancel a pending request.
constexpr const char* ASSIGN =
    "UPDATE devices SET assigned_store = ?, requested_store = '', status = 'working', "
    "assigned_at = strftime('%Y-%m-%d %H:%M:%S','now','localtime') WHERE device_id = ?";
// assigned_store is left out on purpose of the change, so the device keeps its store while it
// waits. A newer request replaces the older one.
constexpr const char* REQUEST = "UPDATE devices SET requested_store = ?, status = 'requesting' WHERE device_id = ?";
// The numbered parameters bind in the order store, finished list, device id; ?1 is used twice. An
// empty store keeps the previous last_store_done.
constexpr const char* FINISH =
    "UPDATE devices SET status = 'waiting', last_store_done = CASE WHEN ?1 != '' THEN ?1 ELSE last_store_done END, "
    "stores_done = ?2, assigned_store = '', requested_store = '' WHERE device_id = ?3";
// SQL evaluates the right-hand sides against the old row, so assigned_store receives the request
// even though the same statement clears it.
constexpr const char* APPROVE =
    "UPDATE devices SET assigned_store = requested_store, requested_store = '', status = 'working', "
    "assigned_at = strftime('%Y-%m-%d %H:%M:%S','now','localtime') WHERE device_id = ?";
// A requesting device may still hold a store, so the status to return to is worked out from
// assigned_store.
constexpr const char* REJECT =
    "UPDATE devices SET requested_store = '', "
    "status = CASE WHEN assigned_store != '' THEN 'working' ELSE 'waiting' END WHERE device_id = ?";
// Unlike finishing, this leaves stores_done and last_store_done alone, so a store taken away isn't
// recorded as done.
constexpr const char* RELEASE =
    "UPDATE devices SET assigned_store = '', requested_store = '', status = 'waiting' WHERE device_id = ?";

std::string text_of(const JsonRow& row, std::string_view key) { return value_as_string(field_or_null(row, key)); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Status run(Db& db, const char* sql, std::vector<SqlValue> params) {
  auto st = sql_execute(db, sql, std::move(params));
  if (!st) return std::move(st).take_error();
  return Status::Ok();
}

}  // namespace

Result<ClaimResult> claim_store(Db& db, std::string_view device_id, std::string_view store_no) {
  auto device = device_by_id(db, device_id);
  if (!device) return std::move(device).take_error();
  if (!device->has_value()) return ClaimResult{FlowRefused{NOT_REGISTERED_CLAIM}};
  auto summary = store_summary_select(db, store_no);
  if (!summary) return std::move(summary).take_error();
  if (!summary->has_value()) return ClaimResult{FlowRefused{STORE_UNKNOWN}};
  // This has to precede the search for holders: a device approved onto a shared store would
  // otherwise be told its own store is busy. Nothing is written, so a pending request for another
  // store survives.
  if (text_of(**device, "assigned_store") == store_no) return ClaimResult{ClaimAssigned{std::move(**summary)}};

  auto holders = sql_query_rows(db, HOLDERS, {std::string(store_no), std::string(device_id)});
  if (!holders) return std::move(holders).take_error();
  // Busy is decided by the rows found, not by the joined text, which is empty when the only holder
  // has no name.
  if (!holders->empty()) {
    std::vector<std::string> names;
    for (const auto& h : *holders) names.push_back(text_of(h, "name"));
    return ClaimResult{ClaimBusy{joined(names, "، ")}};
  }
  if (auto st = run(db, ASSIGN, {std::string(store_no), std::string(device_id)}); !st)
    return std::move(st).take_error();
  // The summary is read again because the first one predates the update and doesn't list the
  // caller as a worker.
  auto after = store_summary_select(db, store_no);
  if (!after) return std::move(after).take_error();
  return ClaimResult{ClaimAssigned{after->has_value() ? std::move(**after) : std::move(**summary)}};
}

Result<JoinResult> request_store(Db& db, std::string_view device_id, std::string_view store_no) {
  auto device = device_by_id(db, device_id);
  if (!device) return std::move(device).take_error();
  if (!device->has_value()) return JoinResult{FlowRefused{NOT_REGISTERED}};
  auto summary = store_summary_select(db, store_no);
  if (!summary) return std::move(summary).take_error();
  if (!summary->has_value()) return JoinResult{FlowRefused{STORE_UNKNOWN}};
  if (auto st = run(db, REQUEST, {std::string(store_no), std::string(device_id)}); !st)
    return std::move(st).take_error();
  return JoinResult{JoinRequested{text_of(**device, "name"), std::move(**summary)}};
}

Result<FinishResult> finish_store(Db& db, std::string_view device_id) {
  auto device = device_by_id(db, device_id);
  if (!device) return std::move(device).take_error();
  if (!device->has_value()) return FinishResult{FlowRefused{NOT_REGISTERED}};
  const std::string store = text_of(**device, "assigned_store");
  std::vector<std::string> done = split_nonempty(text_of(**device, "stores_done"), ',');
  // Compares whole items, so finishing ST-002 a second time adds nothing.
  if (!store.empty() && std::find(done.begin(), done.end(), store) == done.end()) done.push_back(store);
  // The update runs even with no store assigned; the rejoined list then loses its empty pieces,
  // ",ST-001,,ST-002," becoming "ST-001,ST-002".
  if (auto st = run(db, FINISH, {store, joined(done, ","), std::string(device_id)}); !st)
    return std::move(st).take_error();
  return FinishResult{Finished{text_of(**device, "name"), store}};
}

Result<ApproveResult> approve_store_request(Db& db, std::string_view device_id) {
  auto device = device_by_id(db, device_id);
  if (!device) return std::move(device).take_error();
  if (!device->has_value()) return ApproveResult{FlowRefused{DEVICE_UNKNOWN}};
  // Taken before the update, which clears the column the answer reports.
  const std::string requested = text_of(**device, "requested_store");
  if (requested.empty()) return ApproveResult{FlowRefused{NO_REQUEST}};
  if (auto st = run(db, APPROVE, {std::string(device_id)}); !st) return std::move(st).take_error();
  return ApproveResult{Approved{requested}};
}

Status reject_store_request(Db& db, std::string_view device_id) {
  return run(db, REJECT, {std::string(device_id)});
}

Status release_device(Db& db, std::string_view device_id) { return run(db, RELEASE, {std::string(device_id)}); }

}  // namespace kestov
