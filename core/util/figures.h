// How figures are written: computed and copied amounts as JSON
// numbers, and the rounding of money and quantities.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/util/ids_clock.h"
#include "core/util/json.h"

namespace kestov {

// A whole value below 9e15 in magnitude as a JSON integer, any other finite
// value as a JSON float, a value that is not finite as null.
inline Json json_number(double x) {
  if (!std::isfinite(x)) return nullptr;
  if (x == std::trunc(x) && std::fabs(x) < 9e15) return static_cast<int64_t>(x);
  return x;
}

// x rounded half-even to `decimals`, where a value that is not finite counts as 0.
inline double round_finite(double x, int decimals) { return round_half_even(std::isfinite(x) ? x : 0.0, decimals); }

}  // namespace kestov
