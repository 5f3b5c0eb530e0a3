// The routes the server answers itself, without the dispatcher: usage report,
// network information, backups, the catalogue snapshot, the certificate
// download and the catalogue files. Their rows live in the one route table
// (core/api/routes.h, marked BY_SERVER); their handlers are bound here by path.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/failure.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "server/http/message.h"
#include "server/runtime.h"
#include "server/static_files.h"
#include "server/state.h"

namespace kestov {

// The network information of the running server.
Json server_network_info(const ServerState& state);

// The handlers of the server's own routes, by path.
using ServerRoutes = std::map<std::string, http::Handler, std::less<>>;

// Binds a handler to every route of the table marked BY_SERVER. Error: a text
// naming a marked route without a handler, or a handler whose path has no
// marked route; the host must not start with either.
Result<ServerRoutes> bind_server_routes(const std::shared_ptr<ServerState>& state, Runtime& rt);

// The answer to a request body longer than its route allows (413).
inline constexpr std::string_view BODY_TOO_LARGE_MESSAGE =
    "حجم البيانات المرسلة أكبر من المسموح لهذه العملية: لم يتم تنفيذ أي شيء.";

// An answer of the embedded files as an HTTP answer.
http::Response static_response(StaticAnswer answer);

// `task` made ready to run on a pool: the one catch of the host's request
// work. An exception escaping the task is written to standard error and
// answered 500 with a plain message, never with the exception's text.
std::function<void()> answering(http::Respond respond, std::function<void(http::Respond&)> task);

// Runs answering(respond, task) on the blocking pool.
void run_answering(Runtime& rt, http::Respond respond, std::function<void(http::Respond&)> task);

// The recognition step of the route that reads an invoice image. Returns
// false when it answered the request itself (a failure); otherwise the body
// may have had its `text` and `image` replaced and the call goes on.
using OcrFunction = std::function<Result<std::string>(const std::string& image)>;
bool run_invoice_ocr_step(Json& body, const OcrFunction& ocr, http::Respond& respond);

}  // namespace kestov
