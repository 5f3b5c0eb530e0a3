/*
 * Looks up one devices row by id; the name lookup skips the database for the main device and
 * otherwise turns a failed read, a missing row or a null name into the empty text.
 */
#include "core/devices/lookup.h"

#include "core/util/json_value.h"

namespace kestov {

Result<std::optional<JsonRow>> device_by_id(Db& db, std::string_view device_id) {
  return sql_query_one(db, "SELECT * FROM devices WHERE device_id = ?", {std::string(device_id)});
}

std::string main_device_name(Db& db, std::string_view device_id, bool is_main_device) {
  if (is_main_device) return "الجهاز الرئيسي";
  auto row = device_by_id(db, device_id);
  if (!row || !row->has_value()) return "";
  const Json& name = field_or_null(**row, "name");
  return name.is_null() ? std::string() : value_as_string(name);
}

}  // namespace kestov
