// The entry of every request under /api/ (but the realtime socket): answers
// OPTIONS, a known path asked with a method it does not answer (405), the
// server's own routes, and runs every other call on the read or write path,
// then announces what it changed. Which route a request is, and everything
// about it, comes from the one route table (core/api/routes.h).
#pragma once

#include <memory>
#include <string_view>

#include "server/api/server_routes.h"
#include "server/http/message.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {

// Handles one request; `respond` is called exactly once, from any thread.
void handle_api_rest(const std::shared_ptr<ServerState>& state, Runtime& rt, const ServerRoutes& server_routes,
                     http::Request&& req, http::Respond respond, const OcrFunction& ocr);

}  // namespace kestov
