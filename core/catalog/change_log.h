// The two writers that every change of product cards goes through: the audit
// row of a save or deletion, and the change rows that the catalogue change
// feed serves to offline copies.
//
// Both run on the writer inside the request's transaction and open none of
// their own; an error is the failing statement's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The text an audit value is stored as: objects and arrays as compact JSON in
// their own key order; null, false, zero and "" as ""; true as "true"; other
// numbers by value_as_string; a string as itself.
std::string audit_value_text(const Json& value);

// Appends one audit row; returns the changed-row count (1).
Result<int64_t> write_audit_log(Db& db, std::string_view entity_type, std::string_view entity_id,
                                std::string_view action, const Json& old_values, const Json& new_values,
                                std::string_view details, std::string_view user_name);

// Appends one change row per code, in order (codes as given: not cleaned, not
// deduplicated), all with one time read once for the call. At the first
// failing insert the later codes are not written.
Status record_catalog_changes(Db& db, std::span<const std::string> codes);

}  // namespace kestov
