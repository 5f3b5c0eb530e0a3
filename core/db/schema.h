// The statements that create the database's tables, indexes and triggers.
// Every CREATE uses IF NOT EXISTS so the batches can run on every start.
#pragma once

namespace kestov::schema {

// Every table but `devices`, with its indexes, the profile seed and the
// full-text table, in creation order.
extern const char* const kBaseBatch;
// The `devices` table, before the column that a later version added, and the
// table of the devices' secrets.
extern const char* const kDevicesBatch;
// Drops and creates the five triggers that keep `product_search` in step.
extern const char* const kSearchTriggersBatch;
// While meta holds `search_hold` = a card's code (kHoldSearchIndex, one bound
// code), the triggers leave that card's search row alone; after
// kReleaseSearchIndex, kReindexCard (one bound code) writes it once.
extern const char* const kHoldSearchIndex;
extern const char* const kReleaseSearchIndex;
extern const char* const kReindexCard;
// Drops and creates the two triggers that number first counts.
extern const char* const kFirstCountTriggersBatch;
// Indexes on columns that the migration appends (created after them).
extern const char* const kLateIndexesBatch;
// Gives every product without a search row its row.
extern const char* const kIndexUnsearchedProducts;

}  // namespace kestov::schema
