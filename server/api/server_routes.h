// The few paths under /api/ that the server answers itself, without the
// dispatcher: usage report, network information, backups, catalogue snapshot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "server/http/message.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {

// {success, ver, day, reads_today, ...}: the data version for the offline layer.
Json usage_report(const ServerState& state);
// The network information of the running server.
Json server_network_info(const ServerState& state);

// Answers `req` when its path is a server-level route and returns true; false
// leaves the request to the dispatcher.
bool try_server_route(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                      http::Respond& respond);

// The recognition step of /api/invoice/ai/extract. Returns false when it
// answered the request itself (a failure); otherwise the body may have had its
// `text` and `image` replaced and the call goes on.
using OcrFunction = std::function<Result<std::string>(const std::string& image)>;
bool run_invoice_ocr_step(Json& body, const OcrFunction& ocr, http::Respond& respond);

}  // namespace kestov
