/*
 * Adds up the stock on hand per product and store, and lists its batches. read_pre_inventory reads
 * the rows, resolves their distinct code and barcode pairs to product codes in one call, and lays
 * the rows out so that each product owns one unbroken span, sorted by store. figures relies on
 * that layout: it walks a span and closes a store whenever the store changes. kept_pre_inventory
 * shares one result between calls while the connection's data mark allows it, whereas
 * pre_inventory_by_store reads afresh and turns every listed product into JSON.
 */
#include "core/reports/pre_inventory.h"

#include <algorithm>
#include <numeric>

#include "core/db/query.h"
#include "core/reports/code_resolution.h"
#include "core/util/figures.h"
#include "core/reports/row_reader.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* PROFILE_STORE_NAMES = "SELECT store_no, store_name FROM stock_stores WHERE profile_id = ?";
// The rows come in storage order; each product's rows are put in expiry
// order below, which is the order in which they are added up and listed.
constexpr const char* STOCK_ROWS =
    "SELECT id, product_code, COALESCE(barcode, '') AS barcode, COALESCE(store_no, 'ST-001') AS store_no, "
    "COALESCE(batch_number, '') AS batch_number, COALESCE(expiry_date, '') AS expiry_date, "
    "COALESCE(system_qty, 0) AS system_qty FROM inventory_records "
    "WHERE store_no IN (SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?)";

// Uses the same filter as STOCK_ROWS. The count only reserves memory, so a wrong one would cost
// time or space but not change the result.
constexpr const char* STOCK_ROW_COUNT =
    "SELECT COUNT(*) AS c FROM inventory_records "
    "WHERE store_no IN (SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?)";

constexpr const char* FALLBACK_STORE = "ST-001";

double round4(double x) { return round_finite(x, 4); }

bool has_text(std::string_view s) { return !trim_ws(s).empty(); }

// Index of `key` in the interned list, adding it when new.
template <class Map>
uint32_t intern(Map& index, std::vector<std::string>& list, std::string key) {
  // The number given to a new key is the length of the list before it is added, so index and list
  // position stay equal. The key is copied into the map here, which leaves it free to be moved
  // into the list.
  auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(list.size()));
  if (fresh) list.push_back(std::move(key));
  return it->second;
}

}  // namespace

bool PreInventory::contains(const std::string& code) const {
  auto it = product_index_.find(code);
  // A product can be in the index without being listed: its rows are kept even when no store holds
  // a positive total of it.
  return it != product_index_.end() && products_[it->second].listed;
}

std::vector<std::string> PreInventory::listed() const {
  std::vector<std::string> codes;
  codes.reserve(listed_count_);
  // The codes come in the order of the hash index, which is not sorted.
  for (const auto& [code, index] : product_index_) {
    if (products_[index].listed) codes.push_back(code);
  }
  return codes;
}

Json PreInventory::figures(const std::string& code) const {
  auto found = product_index_.find(code);
  if (found == product_index_.end() || !products_[found->second].listed) return nullptr;
  const Product& span = products_[found->second];
  Json stores = Json::array();
  double total = 0;
  int64_t batch_count = 0;
  // There is no step in the loop header; each pass handles all rows of one store and then moves i
  // to the first row of the next.
  for (std::size_t i = span.begin; i < span.end;) {
    const uint32_t store = rows_[i].store;
    std::size_t end = i;
    double store_total = 0;
    while (end < span.end && rows_[end].store == store) store_total += rows_[end++].qty;
    // A store whose rows cancel out, such as 5 and -5, is left out whole, and its rows do not
    // count as batches.
    if (store_total > 0) {
      const double qty = round4(store_total);
      // The rounded quantity is added, so the total agrees with the store figures shown beside it.
      total += qty;
      batch_count += static_cast<int64_t>(end - i);
      Json batches = Json::array();
      for (std::size_t r = i; r < end; ++r) {
        const Row& row = rows_[r];
        // A row with no quantity, batch or expiry has nothing to show. It still counts in
        // batch_count, so three rows with one of this kind give a count of 3 and two batches.
        if (row.qty == 0 && !has_text(row.batch) && !has_text(row.expiry)) continue;
        Json batch = Json::object();
        batch["batch_number"] = to_upper_unicode(trim_ws(row.batch));
        batch["expiry_date"] = std::string(trim_ws(row.expiry));
        batch["system_qty"] = round4(row.qty);
        batches.push_back(std::move(batch));
      }
      Json entry = Json::object();
      entry["store_no"] = stores_[store];
      entry["store_name"] = store_names_[store];
      entry["system_qty"] = qty;
      entry["batch_count"] = static_cast<int64_t>(end - i);
      entry["batches"] = std::move(batches);
      stores.push_back(std::move(entry));
    }
    i = end;
  }
  Json out = Json::object();
  out["pre_inventory_stores"] = std::move(stores);
  // Rounded again because adding rounded values can leave a tail: 0.1 + 0.2 gives
  // 0.30000000000000004.
  out["pre_inventory_total_qty"] = round4(total);
  out["pre_inventory_batch_count"] = batch_count;
  return out;
}

Result<PreInventory> read_pre_inventory(ApiContext& ctx) {
  PreInventory stock;
  auto store_rows = sql_query_rows(ctx.conn, PROFILE_STORE_NAMES, {ctx.profile_id});
  if (!store_rows) return std::move(store_rows).take_error();
  StoreNameMap store_names;
  collect_store_names(*store_rows, store_names);

  // The number of rows, so that the tables below are sized once.
  auto row_estimate = sql_query_scalar(ctx.conn, STOCK_ROW_COUNT, {ctx.profile_id});
  if (!row_estimate) return std::move(row_estimate).take_error();

  // Every row with its (code, barcode) pair and its store, both interned.
  struct Read {
    uint32_t pair;
    PreInventory::Row row;
  };
  std::vector<Read> read;
  std::vector<CodeBarcodePair> pairs;
  {
    // Both indexes are needed only while reading, and the block frees them before the grouping
    // starts.
    std::unordered_map<std::string, uint32_t> pair_index, store_index;
    const std::size_t expected = static_cast<std::size_t>(std::max<int64_t>(0, *row_estimate));
    pair_index.reserve(expected);
    read.reserve(expected);
    const std::vector<SqlValue> params{ctx.profile_id};
    auto reader = RowReader::open(ctx.conn, STOCK_ROWS, params);
    if (!reader) return std::move(reader).take_error();
    for (;;) {
      auto more = reader->next();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      // Columns are read by their position in STOCK_ROWS, so a change to that SELECT list must be
      // carried over to the numbers here.
      std::string code(trim_ws(reader->text(1)));
      std::string barcode(trim_ws(reader->text(2)));
      // The key is built before code and barcode are moved into pairs. Both are trimmed already,
      // so rows that differ only in outer blanks share a pair.
      std::string key = code_barcode_key(code, barcode);
      auto [at, fresh] = pair_index.try_emplace(std::move(key), static_cast<uint32_t>(pairs.size()));
      if (fresh) pairs.emplace_back(std::move(code), std::move(barcode));
      std::string store_no(trim_ws(reader->text(3)));
      // The COALESCE in the query replaces NULL only; a store number of nothing but blanks becomes
      // empty by trimming and is caught here.
      if (store_no.empty()) store_no = FALLBACK_STORE;
      const uint32_t store = intern(store_index, stock.stores_, std::move(store_no));
      read.push_back({at->second, {store, f64_to_i64_saturating(reader->number(0)), reader->number(6),
                                   reader->text(4), reader->text(5)}});
    }
  }
  // Without rows there is nothing to resolve, and an empty result is returned without further
  // queries.
  if (read.empty()) return stock;
  for (const std::string& store_no : stock.stores_) {
    auto named = store_names.find(store_no);
    // One name per store in the order of stores_, so the same index serves both lists. A store
    // without a known name shows its number.
    stock.store_names_.push_back(named != store_names.end() ? named->second : Json(store_no));
  }

  auto resolved = resolve_product_code_list(ctx, pairs);
  if (!resolved) return std::move(resolved).take_error();

  // Rows grouped per product (bucketed by product index), then in each
  // product by store number, expiry text and id: the order of the listing.
  stock.product_index_.reserve(pairs.size());
  // UINT32_MAX marks a row whose pair resolved to no product; such rows are left out of the
  // result.
  std::vector<uint32_t> product_of(read.size(), UINT32_MAX);
  std::vector<std::size_t> per_product;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::string& code = (*resolved)[read[i].pair];
    if (code.empty()) continue;
    // Grouping goes by the resolved code, so different pairs that lead to the same product end up
    // in one bucket.
    auto [at, fresh] = stock.product_index_.try_emplace(code, static_cast<uint32_t>(per_product.size()));
    if (fresh) per_product.push_back(0);
    product_of[i] = at->second;
    ++per_product[at->second];
  }
  const std::size_t product_count = per_product.size();
  std::vector<std::size_t> start(product_count + 1, 0);
  // Running sums give each bucket its place: sizes 2, 3, 1 give starts 0, 2, 5, 6, so product 1
  // owns positions 2 to 4 of order.
  for (std::size_t p = 0; p < product_count; ++p) start[p + 1] = start[p] + per_product[p];
  std::vector<std::size_t> order(start.back());
  {
    // A copy of the starts moves forward as the buckets fill; start itself must stay unchanged, as
    // the sort below takes its bounds from it.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (product_of[i] != UINT32_MAX) order[fill[product_of[i]]++] = i;
    }
  }
  auto before = [&](std::size_t a, std::size_t b) {
    const PreInventory::Row& x = read[a].row;
    const PreInventory::Row& y = read[b].row;
    // Store indexes follow the order of first sight, so the numbers themselves are compared to get
    // a sorted listing.
    if (x.store != y.store) return stock.stores_[x.store] < stock.stores_[y.store];
    if (x.expiry != y.expiry) return x.expiry < y.expiry;
    return x.id < y.id;
  };
  stock.rows_.reserve(order.size());
  stock.products_.resize(product_count);
  for (std::size_t p = 0; p < product_count; ++p) {
    auto first = order.begin() + static_cast<std::ptrdiff_t>(start[p]);
    auto last = order.begin() + static_cast<std::ptrdiff_t>(start[p + 1]);
    // Only positions are sorted; the rows stay in read until the loop below moves them. Each
    // position is in one bucket, so later sorts never look at a row already moved.
    if (last - first > 1) std::sort(first, last, before);
    PreInventory::Product& product = stock.products_[p];
    product.begin = stock.rows_.size();
    double store_total = 0;
    for (auto it = first; it != last; ++it) {
      PreInventory::Row& row = read[*it].row;
      // A change of store closes the total before it. Each store is judged alone: with -4 in one
      // and 3 in another the product is listed, although the sum is negative.
      if (it != first && row.store != stock.rows_.back().store) {
        product.listed = product.listed || store_total > 0;
        store_total = 0;
      }
      store_total += row.qty;
      stock.rows_.push_back(std::move(row));
    }
    // The last store has no following row to close it, so its total is tested after the loop.
    product.listed = product.listed || store_total > 0;
    product.end = stock.rows_.size();
    if (product.listed) ++stock.listed_count_;
  }
  return stock;
}

namespace {

constexpr const char* KEPT_FIGURES = "pre-inventory figures";

// The key under which this is kept does not name the profile, so the profile is stored with the
// figures and compared before they are used again.
struct KeptFigures {
  int64_t profile_id = 0;
  std::shared_ptr<const PreInventory> figures;
};

}  // namespace

Result<std::shared_ptr<const PreInventory>> kept_pre_inventory(ApiContext& ctx) {
  auto mark = ctx.conn.data_mark();
  if (!mark) return std::move(mark).take_error();
  // Without a mark nothing is looked up or kept, and each call reads the rows anew.
  if (*mark) {
    // The cast is not checked at run time, so nothing but a KeptFigures may be kept under this
    // key.
    auto kept = std::static_pointer_cast<const KeptFigures>(ctx.conn.kept(KEPT_FIGURES, **mark));
    if (kept && kept->profile_id == ctx.profile_id) return kept->figures;
  }
  auto read = read_pre_inventory(ctx);
  if (!read) return std::move(read).take_error();
  auto figures = std::make_shared<const PreInventory>(std::move(*read));
  if (*mark) ctx.conn.keep(KEPT_FIGURES, **mark, std::make_shared<const KeptFigures>(KeptFigures{ctx.profile_id, figures}));
  return figures;
}

Result<std::unordered_map<std::string, Json>> pre_inventory_by_store(ApiContext& ctx) {
  auto stock = read_pre_inventory(ctx);
  if (!stock) return std::move(stock).take_error();
  std::unordered_map<std::string, Json> out;
  for (std::string& code : stock->listed()) {
    // The figures are built before the code is moved into the map, since the lookup needs it.
    Json f = stock->figures(code);
    out.emplace(std::move(code), std::move(f));
  }
  return out;
}

}  // namespace kestov
