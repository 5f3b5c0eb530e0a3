// The JSON value used everywhere: objects keep their keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace kestov {
using Json = nlohmann::ordered_json;
}  // namespace kestov
