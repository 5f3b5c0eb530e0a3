// The name match step of an invoice line: walks catalogue product rows and
// gives those whose names fit a name read from the invoice.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/util/json.h"
#include "core/util/orders.h"

namespace kestov {

// Takes product rows off the front of `rest` until one fits `name`, and gives
// that row (moved out of the list) with its score: the larger of
// name_similarity(name, name_en) and name_similarity(name, name). Rows that
// score below 1 are passed over. None when the list is used up. Calling it
// until it gives none yields every fitting row, in list order.
std::optional<ScoredMatch> next_name_match(std::span<Json>& rest, std::string_view name);

}  // namespace kestov
