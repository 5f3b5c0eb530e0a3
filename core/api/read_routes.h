// Route blocks of the reads that need no service of their own: health,
// profiles, the general-stock summary and the event poll.
#pragma once

#include "core/api/routes.h"

namespace kestov {

ApiOutcome route_health(RouteCall& call);
// The health answer, which needs no database: the server gives it without a
// connection, so that it answers at once however busy the readers are.
Json health_body();
ApiOutcome route_cloud_health(RouteCall& call);
ApiOutcome route_profiles(RouteCall& call);
ApiOutcome route_stock_general(RouteCall& call);
// /api/sync/events and /api/mobile/poll: the events since `since` that this profile may see.
ApiOutcome route_poll_events(RouteCall& call);

// The retired routes, still answered with a fixed text.
ApiOutcome route_devices_assign_retired(RouteCall& call);
ApiOutcome route_profiles_retired(RouteCall& call);

}  // namespace kestov
