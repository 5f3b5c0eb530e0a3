// Changes to an invoice after its packages arrived: emptying a draft,
// deleting a line or one package, setting a line's quantity, confirming the
// invoice and returning one confirmed package by its serial number.
//
// Each answers {success, message} (the quantity edit also new_quantity); a
// refusal is an answer with success false and changes nothing. An error text
// is a database failure, or a quantity without a leading integer.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

Result<Json> clear_invoice(ApiContext& ctx, int64_t invoice_id);
Result<Json> delete_invoice_line(ApiContext& ctx, int64_t invoice_id, int64_t line_id);
Result<Json> delete_invoice_serial(ApiContext& ctx, int64_t invoice_id, int64_t package_id);
Result<Json> update_invoice_line_qty(ApiContext& ctx, int64_t invoice_id, int64_t line_id, const Json& quantity);
Result<Json> confirm_invoice(ApiContext& ctx, int64_t invoice_id);
Result<Json> return_package(ApiContext& ctx, std::string_view serial_number, std::string_view invoice_number,
                            std::string_view reason, std::string_view user_name);

// The leading integer of the value's text, or the error
// "invalid literal for int() with base 10: '<text>'".
Result<int64_t> int_parse_error(const Json& value);

}  // namespace kestov
