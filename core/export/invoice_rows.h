// The rows of an invoice export: one flat row per invoice line with its
// English product name, prices, batch and quantity, read leniently so that an
// export never fails on bad line data.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The export row of each line of `details.lines` (an invoice as its details
// object), in line order: product_code, name_en, sales_price, batch_number,
// quantity, unit_price, expiry_date, location. Lines that are not objects give
// rows of fallbacks; a missing or non-array `lines` gives no rows.
// Err: the database's text when a catalogue lookup for a name fails.
Result<std::vector<Json>> export_invoice_lines(Db& db, const Json& details);

// value_as_string of the first key whose value is present (not missing, null,
// false, 0, NaN or ""; arrays and objects always are); "" when `value` is no
// object or no key is present.
std::string first_present_field(const Json& value, std::initializer_list<std::string_view> keys);

// A price or quantity as written on an invoice: Arabic-Indic digits read as
// ASCII, thousands commas dropped; always finite (0 for anything unreadable).
double parse_amount(const Json& value);

// The Latin form of a product name in capitals: a name without Arabic letters
// upper-cased; an Arabic one word by word through the dosage-form words and
// the letter table, with what remains of the Arabic block removed.
std::string latin_product_name(std::string_view text);

}  // namespace kestov
