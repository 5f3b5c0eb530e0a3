// The catalogue import of the spreadsheet wizard: the lookup of the codes and
// barcodes a file holds, the commit of one chunk of items, and the finish that
// logs the import. The browser reads the file; these take its rows as JSON.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// {success, products, barcodes, max_code}: the cards of the existing codes
// (and of the owners of the registered barcodes) with barcode_list and
// gtin_list; each registered barcode with the code of its newest owner; the
// largest numeric product code (null when none). `codes` and `barcodes` count
// only as arrays. Read-only. Err: the database's text.
Result<Json> catalog_import_lookup(Db& db, const Json& codes, const Json& barcodes);

// The most items one commit takes. A commit holds the single writer for its
// whole chunk (40,000 items held it six seconds, with every scan waiting);
// the pages send 150 a chunk, so this leaves wide room for any honest sender.
inline constexpr std::size_t CATALOG_IMPORT_COMMIT_MAX_ITEMS = 2000;

// Inserts the new cards and updates the existing ones of one chunk of import
// items, registers their barcodes and GTINs (merged into what a card has, or
// replacing it with `replace_barcodes`), and writes one catalogue change per
// handled item. With `only_new`, items of existing cards are skipped and
// counted. Answers {success, updated_count, new_count,
// barcodes_registered_count, skipped_existing_count}. Err: the first
// database failure; the caller's transaction must then be rolled back.
Result<Json> catalog_import_commit(Db& db, const Json& items, bool replace_barcodes, bool only_new);

// Writes the import's audit row and answers {success: true}. Err: the database's text.
Result<Json> catalog_import_finish(Db& db, std::string_view file_name, int64_t updated_count, int64_t new_count,
                                   bool replace_barcodes);

}  // namespace kestov

namespace kestov {

// True when a commit of `items` with barcode replacement would delete the
// registrations of a card the catalogue already holds (an item with an
// existing code whose mapped barcodes or GTINs are not empty). Read-only.
Result<bool> import_replaces_existing_codes(Db& db, const Json& items);

}  // namespace kestov
