// Reading the small JSON files the shell trusts nothing of (its settings file,
// an update's description): exactly one value, nothing after it, no
// byte-order mark, no key given twice in any object.
#pragma once

#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov::desktop {

// The value of `text`. Only space, tab, line feed and carriage return may
// surround it. Error: the parser's description, "byte-order mark" or
// "duplicate key: {name}".
Result<Json> parse_strict_json(std::string_view text);

// The integer in `v` when it was written as a whole number without fraction
// or exponent and lies within [0, max]; nothing otherwise.
std::optional<uint64_t> strict_unsigned(const Json& v, uint64_t max);

}  // namespace kestov::desktop
