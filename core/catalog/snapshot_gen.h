// The catalogue generation: Unix milliseconds kept in meta under `snapshot_gen`.
// Offline copies compare it to know whether their catalogue is current.
#pragma once

#include <cstdint>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

// The stored generation; stores one (now) when there is none or it is not positive.
Result<int64_t> snapshot_generation(Db& db);
// Stores now as the generation, whatever was stored, and returns it.
Result<int64_t> bump_snapshot_generation(Db& db);

}  // namespace kestov
