/*
 * Chooses the store a counting request works in, creates a default store when the profile has
 * none, and detaches devices from stores being removed. resolve_store tries the named store, then
 * the profile's newest, and falls through to ensure_default_store, which inserts a row, so even a
 * request that just reads can write. unknown_store_refusal and resolve_store treat blank and "ALL"
 * alike, so a write can pass the first and then take its store from the second. State lives in the
 * database tables; the functions share nothing but the context's connection and profile id, and
 * hand a failed query back to the caller as the error.
 */
#include "core/stock/stores.h"

#include <algorithm>
#include <charconv>

#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_OF_PROFILE = "SELECT store_no FROM stock_stores WHERE store_no = ? AND profile_id = ?";
constexpr const char* NEWEST_STORE_OF_PROFILE =
    "SELECT store_no FROM stock_stores WHERE profile_id = ? ORDER BY id DESC LIMIT 1";
constexpr const char* FIRST_NUMBER_TAKEN = "SELECT 1 AS x FROM stock_stores WHERE store_no = 'ST-001'";
constexpr const char* NUMBER_TAKEN = "SELECT 1 AS x FROM stock_stores WHERE store_no = ?";
constexpr const char* HIGHEST_STORE_ID = "SELECT MAX(id) FROM stock_stores";
constexpr const char* STORE_SEQUENCE = "SELECT seq FROM sqlite_sequence WHERE name = 'stock_stores'";
// The Arabic texts repeat DEFAULT_STORE_NAME, DEFAULT_BRANCH_NAME and DEFAULT_CREATED_BY from the
// header, so a change to one of them has to be made here as well.
constexpr const char* INSERT_DEFAULT_STORE =
    "INSERT INTO stock_stores (store_no, store_name, branch_name, status, created_by, profile_id) "
    "VALUES (?, 'الاستور الرئيسي', 'الفرع الرئيسي', 'new', 'المسؤول', ?)";
constexpr const char* BELONGS_TO_PROFILE = "SELECT 1 AS x FROM stock_stores WHERE store_no = ? AND profile_id = ?";
// IS NOT compares null as an ordinary value. A store that is 'in_progress' with a null counted_at
// therefore still gets its time, where != would yield null and skip the row.
constexpr const char* STORE_COUNTING =
    "UPDATE stock_stores SET status = 'in_progress', counted_at = CURRENT_TIMESTAMP WHERE store_no = ?1 "
    "AND (status IS NOT 'in_progress' OR counted_at IS NOT CURRENT_TIMESTAMP)";
constexpr const char* PROFILE_STORES = "SELECT store_no FROM stock_stores WHERE profile_id = ?";

// Finds both kinds of tie to the store, so it has to run before the two updates below clear the
// columns it searches.
constexpr const char* DEVICES_OF_STORE =
    "SELECT device_id FROM devices WHERE assigned_store = ?1 OR requested_store = ?1 ORDER BY device_id";
// A device that also asked for another store keeps asking for it.
constexpr const char* RELEASE_ASSIGNED =
    "UPDATE devices SET assigned_store = '', "
    "status = CASE WHEN requested_store != '' AND requested_store != ?1 THEN 'requesting' ELSE 'waiting' END, "
    "requested_store = CASE WHEN requested_store = ?1 THEN '' ELSE requested_store END "
    "WHERE assigned_store = ?1";
// Meets devices that work elsewhere and asked to move here: they drop the request and go on as
// 'working' in their assigned store.
constexpr const char* DROP_REQUEST =
    "UPDATE devices SET requested_store = '', "
    "status = CASE WHEN assigned_store != '' THEN 'working' ELSE 'waiting' END WHERE requested_store = ?1";

}  // namespace

// std::to_chars writes no terminating zero, hence the string is cut at r.ptr. 24 bytes hold the
// longest int64_t with its sign. For 7 the single digit gets two zeros in front, giving ST-007.
std::string format_store_no(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), n);
  std::string digits(buf, r.ptr);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "ST-" + digits;
}

Result<std::string> resolve_store(ApiContext& ctx, std::string_view requested) {
  std::string wanted(trim_ws(requested));
  if (!wanted.empty() && wanted != "ALL") {
    auto row = sql_query_one(ctx.conn, STORE_OF_PROFILE, {wanted, ctx.profile_id});
    if (!row) return std::move(row).take_error();
    // A number without a row in this profile is no error here; control drops to the newest store
    // below.
    if (row->has_value()) return field_as_string(**row, "store_no");
  }
  auto newest = sql_query_one(ctx.conn, NEWEST_STORE_OF_PROFILE, {ctx.profile_id});
  if (!newest) return std::move(newest).take_error();
  if (newest->has_value()) return field_as_string(**newest, "store_no");
  return ensure_default_store(ctx, DefaultStoreNumber::kFirstWhileFree);
}

Result<Json> unknown_store_refusal(ApiContext& ctx, std::string_view named) {
  std::string wanted(trim_ws(named));
  if (wanted.empty() || wanted == "ALL") return Json(nullptr);
  auto belongs = store_belongs_to_profile(ctx, wanted);
  if (!belongs) return std::move(belongs).take_error();
  if (*belongs) return Json(nullptr);
  Json answer = Json::object();
  answer["success"] = false;
  answer["unknown_store"] = true;
  answer["store_no"] = wanted;
  answer["message"] = UNKNOWN_STORE_MESSAGE;
  return answer;
}

Result<std::string> next_free_store_no(ApiContext& ctx) {
  auto highest = sql_query_scalar(ctx.conn, HIGHEST_STORE_ID);
  if (!highest) return std::move(highest).take_error();
  auto seq = sql_query_scalar(ctx.conn, STORE_SEQUENCE);
  if (!seq) return std::move(seq).take_error();
  // The counter can be ahead of the highest id after a deletion. With highest id 4 and counter 9
  // the first candidate is ST-010, and if a store holds that, ST-011.
  int64_t n = std::max(*highest, *seq);
  for (;;) {
    ++n;
    std::string candidate = format_store_no(n);
    auto taken = sql_query_one(ctx.conn, NUMBER_TAKEN, {candidate});
    if (!taken) return std::move(taken).take_error();
    if (!taken->has_value()) return candidate;
  }
}

// An empty `number` means that ST-001 was not chosen, either because the rule or profile excludes
// it or because a store of some profile already holds it. The search for the next number then
// takes over.
Result<std::string> ensure_default_store(ApiContext& ctx, DefaultStoreNumber how) {
  std::string number;
  if (ctx.profile_id == 1 && how == DefaultStoreNumber::kFirstWhileFree) {
    auto taken = sql_query_one(ctx.conn, FIRST_NUMBER_TAKEN);
    if (!taken) return std::move(taken).take_error();
    if (!taken->has_value()) number = "ST-001";
  }
  if (number.empty()) {
    auto next = next_free_store_no(ctx);
    if (!next) return next;
    number = std::move(*next);
  }
  auto r = sql_execute(ctx.conn, INSERT_DEFAULT_STORE, {number, ctx.profile_id});
  if (!r) return std::move(r).take_error();
  return number;
}

Result<bool> store_belongs_to_profile(ApiContext& ctx, std::string_view store_no) {
  auto row = sql_query_one(ctx.conn, BELONGS_TO_PROFILE, {std::string(trim_ws(store_no)), ctx.profile_id});
  if (!row) return std::move(row).take_error();
  return row->has_value();
}

Status mark_store_counting(ApiContext& ctx, const std::string& store_no) {
  if (auto r = sql_execute(ctx.conn, STORE_COUNTING, {store_no}); !r) return std::move(r).take_error();
  return {};
}

Result<std::vector<std::string>> profile_store_numbers(ApiContext& ctx) {
  auto rows = sql_query_rows(ctx.conn, PROFILE_STORES, {ctx.profile_id});
  if (!rows) return std::move(rows).take_error();
  return store_numbers_of_rows(*rows);
}

// An Err can come after earlier stores in the list were already released by this call.
Result<std::vector<std::string>> release_devices_of_stores(ApiContext& ctx, const std::vector<std::string>& store_nos) {
  std::vector<std::string> released;
  for (const auto& store : store_nos) {
    auto rows = sql_query_rows(ctx.conn, DEVICES_OF_STORE, {store});
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) continue;
    for (const auto& row : *rows) {
      std::string id = field_as_string(row, "device_id");
      // A device can turn up under two stores of the list. Assigned to ST-001 and asking for
      // ST-002, it is first left 'requesting', then found again under ST-002 and set to 'waiting',
      // yet its id is reported once.
      if (std::find(released.begin(), released.end(), id) == released.end()) released.push_back(std::move(id));
    }
    if (auto r = sql_execute(ctx.conn, RELEASE_ASSIGNED, {store}); !r) return std::move(r).take_error();
    if (auto r = sql_execute(ctx.conn, DROP_REQUEST, {store}); !r) return std::move(r).take_error();
  }
  return released;
}

bool json_truthy(const Json& v) { return value_is_truthy(v); }

}  // namespace kestov
