/*
 * Builds the mark in a single SELECT, so its three parts describe the same state; without a
 * generation or change rows, a catalogue of 3 cards gives ":0:3".
 */
#include "core/catalog/catalog_key.h"

#include "core/db/query.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* CACHE_KEY =
    "SELECT COALESCE((SELECT v FROM meta WHERE k='snapshot_gen'),'') || ':' || "
    "COALESCE((SELECT MAX(seq) FROM catalog_changes),0) || ':' || (SELECT COUNT(*) FROM products)";

}  // namespace

Result<std::string> catalog_cache_key(Db& db) {
  auto row = sql_query_one(db, CACHE_KEY);
  if (!row) return std::move(row).take_error();
  if (!row->has_value() || (*row)->empty()) return std::string();
  return value_as_string((*row)->begin().value());
}

}  // namespace kestov
