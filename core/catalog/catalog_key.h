// A mark of the catalogue as it is now that means the same on every
// connection: the generation, the newest change row and the number of cards.
// Every write of cards or their barcodes records a change row or moves the
// generation, so an equal mark means an equal catalogue.
#pragma once

#include <string>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

// "{generation}:{max seq}:{cards}". Err: the database's text.
Result<std::string> catalog_cache_key(Db& db);

}  // namespace kestov
