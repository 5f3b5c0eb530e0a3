// Brings a database of any earlier version of the system to the current schema.
#pragma once

#include <string_view>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

inline constexpr int SCHEMA_VERSION = 6;

// Creates what is missing, appends columns that later versions added, recreates
// the first-count triggers and those of the change marks, and for a database of version 2 or lower moves all
// data to profile 1 and the general stock to GENERAL, in one transaction that
// also stamps SCHEMA_VERSION.
// Safe to run on every start. Error: the first failing statement's text.
Status migrate_schema(Db& db);

// True when `table` has a column named exactly `column`; false on any error.
// `table` is written into the PRAGMA text: pass only fixed table names.
bool column_exists(Db& db, std::string_view table, std::string_view column);

// Fills counted lines from the catalogue and the general stock: names, missing
// batches, expiries and prices, the system quantity and the new-batch flag.
// `store_no` empty means every store.
Status backfill_stocktake_entries(Db& db, std::string_view store_no);

}  // namespace kestov
