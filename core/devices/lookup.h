// Reading one device of the registry: the guards and the counted-by stamp use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

// The devices row with that id, none when there is none, or the database text.
Result<std::optional<JsonRow>> device_by_id(Db& db, std::string_view device_id);

// "الجهاز الرئيسي" for the main device; else the device's registered name, or
// the empty text when it has none (a failed lookup counts as none).
std::string main_device_name(Db& db, std::string_view device_id, bool is_main_device);

}  // namespace kestov
