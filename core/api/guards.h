// The dispatcher's guards and shared steps: the main-device refusal, the
// device lock on the stores other devices count, the request store and the
// counted-by stamp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/records.h"

namespace kestov {

struct Route;

// 403 {success:false, admin_only:true, message}.
ApiOutcome main_device_refusal();

// What the caller meets before the route block, as the route's row decides
// (Route::guard): the refusal (or a database error), or none to go on. The
// one place every guard is checked: the dispatcher asks it for its routes,
// the server's entry for the routes it answers itself. `req.device_id` must
// already be proven (prove_device_id); the device lock may write the
// device's store into `body`.
std::optional<ApiOutcome> guard_refusal(const Route& route, Db& db, const ApiRequest& req, Json& body);

// True unless the phone scan's `target` names something other than the stocktake.
bool counts_for_stocktake(const Json& body);

// Another device may work only on the store it was given; an empty asked
// store becomes the device's own (written into `body`). Returns the refusal
// (or a database error), or none to go on.
std::optional<ApiOutcome> device_lock(Db& db, const ApiRequest& req, Json& body);

// The body's store_no when truthy, as trimmed text; "ST-001" otherwise.
std::string request_store(const Json& body);

// The name a counting call stamps on the line it counts: the device's.
std::string counter_name(Db& db, const ApiRequest& req);

// After a successful counting answer, stamps the counted line with `name`
// (counter_name); a line keeps the first name it got. Only a line of `store`
// (the request store) is stamped, so an id of another store's line never
// takes this device's name.
ApiOutcome stamp_counted_by(Db& db, const std::string& name, const Json& body, std::string_view store,
                            ApiOutcome outcome);

}  // namespace kestov
