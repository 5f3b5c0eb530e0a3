// The search box of the active store: catalogue products that match a typed
// or scanned query, each with what the store has counted of it and what the
// general stock holds, the store's lines that match, and the store's totals.
#pragma once

#include <string>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Products summarised in one answer, and catalogue matches read for them.
inline constexpr std::size_t STORE_SEARCH_SUMMARIES = 30;
inline constexpr int STORE_SEARCH_CATALOG_LIMIT = 80;

// The StoreSearchResult for the store that resolve_store picks for
// `store_no`. A blank query answers every line of the store (names and
// prices from the cards) with no summaries. Otherwise `query` is matched in
// the catalogue (ranked, at most 80 cards) and against the store's lines
// (start of the value, or anywhere with a `mode` that parse_flag accepts);
// a complete GS1 scan searches the catalogue by its GTIN and keeps only the
// lines of its batch. Products counted in the store come first; at most 30
// summaries, with the full counts beside them. Only reads, except for the
// default store that resolve_store may create. Err: a database failure.
Result<Json> store_search(ApiContext& ctx, std::string_view store_no, std::string_view query, std::string_view mode);

// The same answer as compact JSON text, byte for byte its dump with invalid
// UTF-8 replaced; the lines are written once for both lists. Err: as above.
Result<std::string> store_search_text(ApiContext& ctx, std::string_view store_no, std::string_view query,
                                      std::string_view mode);

}  // namespace kestov
