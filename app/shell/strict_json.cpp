/*
 * Parses JSON more strictly than the library does by default, and reads whole numbers out of the
 * result without accepting fractions. Duplicate keys are found by a callback during parsing, since
 * the finished value no longer shows them.
 */
#include "app/shell/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace kestov::desktop {

Result<Json> parse_strict_json(std::string_view text) {
  // The parser would skip this mark silently, so it is refused beforehand.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{"byte-order mark"};
  // One key set per object still open: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  try {
    // The last two arguments make errors throw and comments count as errors.
    Json value = Json::parse(text.begin(), text.end(), watch, true, false);
    if (!duplicate.empty()) return Error{"duplicate key: " + duplicate};
    return value;
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
}

std::optional<uint64_t> strict_unsigned(const Json& v, uint64_t max) {
  // 5 is accepted, while 5.0 and 5e0 are stored as floating point and give nothing.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  // "-0" reads as a signed zero; every other signed integer is negative.
  if (v.is_number_integer() && v.get<int64_t>() == 0) return 0;
  return std::nullopt;
}

}  // namespace kestov::desktop
