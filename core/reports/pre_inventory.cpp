#include "core/reports/pre_inventory.h"

#include <unordered_set>

#include "core/db/query.h"
#include "core/reports/code_resolution.h"
#include "core/util/figures.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* kProfileStoreNames = "SELECT store_no, store_name FROM stock_stores WHERE profile_id = ?";
constexpr const char* kStockRows =
    "SELECT product_code, COALESCE(barcode, '') AS barcode, COALESCE(store_no, 'ST-001') AS store_no, "
    "COALESCE(batch_number, '') AS batch_number, COALESCE(expiry_date, '') AS expiry_date, "
    "COALESCE(system_qty, 0) AS system_qty FROM inventory_records "
    "WHERE store_no IN (SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?) "
    "ORDER BY expiry_date ASC, id ASC";

constexpr const char* kFallbackStore = "ST-001";

double round4(double x) { return round_finite(x, 4); }

std::string trimmed_field(const Json& row, std::string_view key) {
  return std::string(trim_ws(field_as_string(row, key)));
}

}  // namespace

Json PreInventory::figures(const std::string& code) const {
  if (!listed_.contains(code)) return nullptr;
  const auto& stores = products_.at(code);
  Json listed = Json::array();
  double total = 0;
  int64_t batch_count = 0;
  for (const auto& [store_no, tally] : stores) {
    if (!(tally.total > 0)) continue;
    const double qty = round4(tally.total);
    total += qty;
    batch_count += static_cast<int64_t>(tally.rows);
    Json batches = Json::array();
    for (const auto& b : tally.batches) {
      Json batch = Json::object();
      batch["batch_number"] = b.batch_number;
      batch["expiry_date"] = b.expiry_date;
      batch["system_qty"] = round4(b.system_qty);
      batches.push_back(std::move(batch));
    }
    Json store = Json::object();
    store["store_no"] = store_no;
    store["store_name"] = tally.store_name;
    store["system_qty"] = qty;
    store["batch_count"] = static_cast<int64_t>(tally.rows);
    store["batches"] = std::move(batches);
    listed.push_back(std::move(store));
  }
  Json out = Json::object();
  out["pre_inventory_stores"] = std::move(listed);
  out["pre_inventory_total_qty"] = round4(total);
  out["pre_inventory_batch_count"] = batch_count;
  return out;
}

Result<PreInventory> read_pre_inventory(ApiContext& ctx) {
  PreInventory tallies;
  auto store_rows = sql_query_rows(ctx.conn, kProfileStoreNames, {ctx.profile_id});
  if (!store_rows) return std::move(store_rows).take_error();
  StoreNameMap store_names;
  collect_store_names(*store_rows, store_names);

  auto rows = sql_query_rows(ctx.conn, kStockRows, {ctx.profile_id});
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return tallies;

  std::vector<std::string> keys;
  keys.reserve(rows->size());
  std::vector<CodeBarcodePair> pairs;
  {
    std::unordered_set<std::string> seen;
    for (const Json& row : *rows) {
      std::string code = trimmed_field(row, "product_code");
      std::string barcode = trimmed_field(row, "barcode");
      std::string key = code_barcode_key(code, barcode);
      if (seen.insert(key).second) pairs.emplace_back(std::move(code), std::move(barcode));
      keys.push_back(std::move(key));
    }
  }
  auto resolved = resolve_product_codes(ctx, pairs);
  if (!resolved) return std::move(resolved).take_error();

  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto product = resolved->find(keys[i]);
    if (product == resolved->end()) continue;
    const Json& row = (*rows)[i];
    std::string store_no = trimmed_field(row, "store_no");
    if (store_no.empty()) store_no = kFallbackStore;
    const double qty = field_as_f64(row, "system_qty");
    std::string batch = to_upper_unicode(trim_ws(value_as_string(field_or_null(row, "batch_number"))));
    std::string expiry = trimmed_field(row, "expiry_date");

    auto& stores = tallies.products_[product->second];
    auto [at, fresh] = stores.try_emplace(store_no);
    StoreTally& tally = at->second;
    if (fresh) {
      auto named = store_names.find(store_no);
      tally.store_name = named != store_names.end() ? named->second : Json(store_no);
    }
    tally.total += qty;
    tally.rows += 1;
    if (qty != 0 || !batch.empty() || !expiry.empty()) {
      tally.batches.push_back({std::move(batch), std::move(expiry), qty});
    }
  }
  for (const auto& [code, stores] : tallies.products_) {
    for (const auto& [store_no, tally] : stores) {
      if (tally.total > 0) {
        tallies.listed_.insert(code);
        break;
      }
    }
  }
  return tallies;
}

Result<std::unordered_map<std::string, Json>> pre_inventory_by_store(ApiContext& ctx) {
  auto tallies = read_pre_inventory(ctx);
  if (!tallies) return std::move(tallies).take_error();
  std::unordered_map<std::string, Json> out;
  for (const std::string& code : tallies->listed()) out.emplace(code, tallies->figures(code));
  return out;
}

}  // namespace kestov
