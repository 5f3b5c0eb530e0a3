/*
 * Keeps the catalogue generation as one meta row: a bump overwrites it with the current time, and
 * a read bumps when the row is absent or its value is not positive, so even a read may write.
 */
#include "core/catalog/snapshot_gen.h"

#include <string>

#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* SELECT_GENERATION = "SELECT v FROM meta WHERE k = 'snapshot_gen'";
constexpr const char* STORE_GENERATION =
    "INSERT INTO meta (k, v) VALUES ('snapshot_gen', ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

}  // namespace

Result<int64_t> bump_snapshot_generation(Db& db) {
  int64_t gen = now_unix_ms();
  // Stored as decimal text, which snapshot_generation turns back into an integer.
  auto r = sql_execute(db, STORE_GENERATION, {std::to_string(gen)});
  if (!r) return std::move(r).take_error();
  return gen;
}

Result<int64_t> snapshot_generation(Db& db) {
  auto row = sql_query_one(db, SELECT_GENERATION);
  if (!row) return std::move(row).take_error();
  if (row->has_value()) {
    int64_t gen = field_as_i64(**row, "v");
    if (gen > 0) return gen;
  }
  return bump_snapshot_generation(db);
}

}  // namespace kestov
