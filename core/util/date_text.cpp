#include "core/util/date_text.h"

#include "core/util/regex.h"

namespace kestov {

std::string date_without_time(std::string_view text) {
  // Only ASCII digits: a date typed in Arabic-Indic digits is no spreadsheet's time stamp.
  static const Regex DATE_WITH_TIME(
      "^\\s*([0-9]{4}[-/.][0-9]{1,2}[-/.][0-9]{1,2}|[0-9]{1,2}[-/.][0-9]{1,2}[-/.](?:[0-9]{4}|[0-9]{2}))"
      "(?:[ \\t]*[Tt][ \\t]*|[ \\t]+|-)"
      "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]+)?)?"
      "[ \\t]*(?:[Zz]|[AaPp][Mm]|[+-][0-9]{2}(?::?[0-9]{2})?)?\\s*$");
  // Cheap test first: no colon, no time.
  if (text.find(':') == std::string_view::npos) return std::string(text);
  auto m = DATE_WITH_TIME.find(text);
  if (!m) return std::string(text);
  return std::string(m->group(1));
}

}  // namespace kestov
