/*
 * Writes to audit_logs and catalog_changes on the caller's connection, with every value bound as a
 * parameter. Old and new values are flattened from JSON to text first, so the audit row receives
 * text whatever their type was. Each row is its own statement, so only a transaction held by the
 * caller makes a call all or nothing.
 */
#include "core/catalog/change_log.h"

#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* INSERT_AUDIT =
    "INSERT INTO audit_logs (entity_type, entity_id, action, old_values, new_values, details, user_name) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* INSERT_CHANGE = "INSERT INTO catalog_changes (code, ts) VALUES (?, ?)";

}  // namespace

std::string audit_value_text(const Json& value) {
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default one
  // would throw.
  if (value.is_object() || value.is_array()) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.get<double>() == 0 ? "" : value_as_string(value);
  return "";
}

Result<int64_t> write_audit_log(Db& db, std::string_view entity_type, std::string_view entity_id,
                                std::string_view action, const Json& old_values, const Json& new_values,
                                std::string_view details, std::string_view user_name) {
  return sql_execute_changes(db, INSERT_AUDIT,
                             {std::string(entity_type), std::string(entity_id), std::string(action),
                              audit_value_text(old_values), audit_value_text(new_values), std::string(details),
                              std::string(user_name)});
}

Status record_catalog_changes(Db& db, std::span<const std::string> codes) {
  const double ts = now_unix_secs();
  for (const auto& code : codes) {
    // A failure here leaves the rows of earlier passes inserted; taking them back is up to the
    // caller's rollback.
    auto r = sql_execute(db, INSERT_CHANGE, {code, ts});
    if (!r) return std::move(r).take_error();
  }
  return {};
}

}  // namespace kestov
