// The entry of every request under /api/ (but the realtime socket): reads it
// into an ApiRequest, answers OPTIONS and the server-level routes, and runs
// every other call on the read or write path, then announces what it changed.
#pragma once

#include <memory>
#include <string_view>

#include "server/api/server_routes.h"
#include "server/http/message.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {

// Handles one request; `respond` is called exactly once, from any thread.
void handle_api_rest(const std::shared_ptr<ServerState>& state, Runtime& rt, http::Request&& req,
                     http::Respond respond, const OcrFunction& ocr);

}  // namespace kestov
