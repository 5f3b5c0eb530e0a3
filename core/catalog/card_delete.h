// The three ways to delete product cards: one card, the cards of a list of
// codes, and the whole catalogue. Each deletes the cards with their barcode
// and alias rows and writes the change rows (and audit row) that carry the
// deletion to offline copies.
//
// All run on the writer inside the request's transaction and open none of
// their own, so a failure rolled back with the request leaves nothing half
// done. Errors are the failing statement's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Codes bound in one statement of a bulk deletion.
inline constexpr std::size_t BULK_DELETE_CHUNK = 500;

// Deletes the card of the cleaned code and writes its change row (also when
// no card had the code) and, when a card existed, its audit row. False, with
// nothing done, when the code cleans to nothing; true otherwise.
Result<bool> delete_product(Db& db, const Json& code);

// Deletes the cards of the cleaned, non-empty codes in chunks of
// BULK_DELETE_CHUNK; writes one change row per code (repeats included) and
// one audit row. Returns the number of cards deleted; 0 and nothing written
// when no code is left after cleaning.
Result<int64_t> bulk_delete_products(Db& db, std::span<const Json> codes);

// Deletes every card, barcode and alias row and writes the one change row
// "*", which tells offline copies to start again. The caller moves the
// snapshot generation.
Status clear_catalog(Db& db);

}  // namespace kestov
