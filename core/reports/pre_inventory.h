// What the system recorded on hand before the count: for every catalogue
// product, the quantities of the general stock and of the profile's counting
// stores in inventory_records, store by store and batch by batch. Stock rows
// are attributed to products through resolve_product_codes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The stock rows of one product in one store.
struct StoreTally {
  Json store_name;  // the stock_stores name, or the store number for GENERAL
  struct Batch {
    std::string batch_number;  // trimmed, upper-cased
    std::string expiry_date;   // trimmed
    double system_qty = 0;     // as stored
  };
  std::vector<Batch> batches;  // rows with a quantity, a batch or an expiry, in row order
  double total = 0;            // every row's quantity
  uint64_t rows = 0;           // every row
};

// The tallies of every product code that some stock row resolved to. Figures
// are built from them on demand, so that a caller that shows a few products
// makes JSON only for those.
class PreInventory {
 public:
  // True when the product has a store whose total is above 0, i.e. figures.
  bool contains(const std::string& code) const { return listed_.contains(code); }
  bool empty() const { return listed_.empty(); }
  std::size_t size() const { return listed_.size(); }
  // The codes with figures, in no particular order.
  const std::unordered_set<std::string>& listed() const { return listed_; }
  // {pre_inventory_stores, pre_inventory_total_qty, pre_inventory_batch_count}
  // of a code for which contains() holds; null for any other code.
  Json figures(const std::string& code) const;

 private:
  friend Result<PreInventory> read_pre_inventory(ApiContext& ctx);
  // Store number (ascending byte order) -> tally, per product code.
  std::unordered_map<std::string, std::map<std::string, StoreTally>> products_;
  std::unordered_set<std::string> listed_;
};

// Reads the general stock and the profile's stores and tallies them per
// product. Only reads. Err: the first failing statement's text.
Result<PreInventory> read_pre_inventory(ApiContext& ctx);

// The PreInventoryFigures of every product that has a store with a total
// above 0, keyed by product code (no order). Err: as read_pre_inventory.
Result<std::unordered_map<std::string, Json>> pre_inventory_by_store(ApiContext& ctx);

}  // namespace kestov
