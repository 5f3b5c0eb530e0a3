// Which product card a stock row belongs to. Stock rows carry the product
// code and barcode as the pharmacy's own system exported them: codes that
// lost or gained leading zeros, spreadsheet artefacts such as a trailing
// ".0", or a code the catalogue lacks while the barcode is known.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/call/context.h"
#include "core/util/result.h"

namespace kestov {

// A (product code, barcode) pair of a stock row.
using CodeBarcodePair = std::pair<std::string, std::string>;
// code_barcode_key of a pair -> the product code it resolved to (never empty).
using ResolvedCodes = std::unordered_map<std::string, std::string>;

// The key of a pair: the code, one U+0000 character, the barcode, both as given.
std::string code_barcode_key(std::string_view code, std::string_view barcode);

// Resolves every pair to a product code, the first that exists of: the code
// itself; its clean_code_cell form; for a form of ASCII digits, that form
// zero-padded to ten characters, then without its leading zeros; then a card
// whose barcode or GTIN is the cleaned barcode, then a product_barcodes row
// of it. Pairs that resolve to nothing have no entry. Only reads.
// Err: the first failing statement's text; no map then.
Result<ResolvedCodes> resolve_product_codes(ApiContext& ctx, std::span<const CodeBarcodePair> pairs);

// The same resolution as a list: the product code of each pair, in pair
// order, "" for a pair that resolves to nothing.
Result<std::vector<std::string>> resolve_product_code_list(ApiContext& ctx, std::span<const CodeBarcodePair> pairs);

}  // namespace kestov
