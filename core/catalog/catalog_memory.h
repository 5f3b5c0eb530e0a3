// The catalogue's searched columns held in memory once for every connection
// of a database (Db::SharedValues), made again after each change of the
// catalogue (catalog_cache_key), so that a ranked product search tests its
// conditions in memory instead of by LIKE over every card.
//
// The search stays what its SQL says: the filter and SEARCH_RANK_ORDER are
// read from the very texts and values the statement would run with, and each
// test keeps the engine's meaning (equality of the stored bytes, LIKE with
// ASCII letter case folded, the full-text index's substring match). What the
// memory cannot decide exactly (a filter of another shape, a value that is
// not plain text) is left to the statement: the answer is then none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/catalog/search_query.h"
#include "core/db/connection.h"
#include "core/db/query.h"

namespace kestov {

// The ids of the cards matching `where`, best first by SEARCH_RANK_ORDER with
// `rank_values`: those from place `skip` on, at most `limit` (all when
// negative), and how many matched up to `wanted` (negative: no bound), as
// "SELECT p.id ... ORDER BY ... LIMIT wanted" would give them.
struct RankedIds {
  std::vector<int64_t> ids;
  int64_t matches = 0;
};

// Makes the catalogue in memory of the last commit in the file at `path` and
// keeps it in `shared`, unless it is being made or is current; blocking (the
// host calls it as it starts, so that the first searches find it made).
void keep_catalog_in_memory(Db::SharedValues& shared, const std::string& path);

// The ranked ids from the catalogue in memory, or none when the memory cannot
// answer this search exactly, does not hold the catalogue this connection
// sees, or meets a database error (the statement then answers, or fails with
// the engine's own text). A missing or old memory is made aside, on a read
// connection of its own that sees the last commit; searches go by SQL meanwhile.
std::optional<RankedIds> ranked_ids_in_memory(Db& db, const SearchWhere& where, std::span<const SqlValue> rank_values,
                                              int64_t skip, int64_t limit, int64_t wanted);

// The code, name_en and name of the cards whose code is one of `codes`, each
// card once, in the order of `codes`: the rows of "SELECT code, name_en, name
// FROM products WHERE code IN (...)" as sql_query_in_list gives them, order
// aside. None when the memory cannot answer (as for ranked_ids_in_memory).
std::optional<std::vector<JsonRow>> card_names_in_memory(Db& db, std::span<const std::string> codes);

}  // namespace kestov
