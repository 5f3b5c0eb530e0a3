#include "server/http/query.h"

#include "core/util/text.h"

namespace kestov::http {
namespace {

// Decoded bytes that are not UTF-8 are read as U+FFFD, as the form decoding does.
std::string form_decode(std::string_view s) { return utf8_lossy(percent_decode(s, true)); }

}  // namespace

QueryParams parse_query(std::string_view query) {
  QueryParams map;
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      map.insert_or_assign(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return map;
}

}  // namespace kestov::http
