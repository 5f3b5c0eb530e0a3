// Creating and updating product cards, and handing out free product codes.
#pragma once

#include <string>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The next numeric code that no card uses: one above the highest numeric code
// of at most 10 characters, and never below 10001. Nothing is reserved.
Result<std::string> next_product_code(Db& db);

// Writes one card from a JSON body: its `products` row (created, or updated
// when a card has the cleaned code; an empty code takes next_product_code),
// its barcode and GTIN rows, one change row and one audit row under
// `user_name`. Nothing is refused: a missing value takes its default, and an
// update overwrites every column but id, code and created_at, so a key absent
// from the body clears the stored value. Returns {success: true, code,
// message}, or the first failing statement's text. Needs the writer, inside
// the request's transaction.
Result<Json> save_product_card(Db& db, const Json& body, std::string_view user_name);

}  // namespace kestov
