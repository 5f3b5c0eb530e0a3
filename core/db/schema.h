// The statements that create the database's tables, indexes and triggers.
// Every CREATE uses IF NOT EXISTS so the batches can run on every start.
#pragma once

namespace kestov::schema {

// Every table but `devices`, with its indexes, the profile seed and the
// full-text table, in creation order.
extern const char* const BASE_BATCH;
// The `devices` table, before the column that a later version added, and the
// table of the devices' secrets.
extern const char* const DEVICES_BATCH;
// Drops and creates the five triggers that keep `product_search` in step.
extern const char* const SEARCH_TRIGGERS_BATCH;
// While meta holds `search_hold` = a card's code (HOLD_SEARCH_INDEX, one bound
// code), the triggers leave that card's search row alone; after
// RELEASE_SEARCH_INDEX, REINDEX_CARD (one bound code) writes it once.
extern const char* const HOLD_SEARCH_INDEX;
extern const char* const RELEASE_SEARCH_INDEX;
extern const char* const REINDEX_CARD;
// Drops and creates the two triggers that number first counts.
extern const char* const FIRST_COUNT_TRIGGERS_BATCH;
// The change counters and the triggers that move them on (change_marks.h).
extern const char* const CHANGE_MARKS_BATCH;
// Indexes on columns that the migration appends (created after them).
extern const char* const LATE_INDEXES_BATCH;
// The answers given to the writes a device sent with an entry id of its own
// (core/api/entry_answers.h), by device and entry id, with the time they were given.
extern const char* const ENTRY_ANSWERS_BATCH;
extern const char* const SCAN_INDEXES_BATCH;
// Gives every product without a search row its row.
extern const char* const INDEX_UNSEARCHED_PRODUCTS;

}  // namespace kestov::schema
