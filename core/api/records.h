// The records in which one API call travels from the server's entry through
// the dispatcher to the handlers and back. What the handlers themselves see
// (the call's context and its sync events) is in core/call/context.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/call/context.h"
#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/failure.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/shared_text.h"
#include "core/util/text_stream.h"

namespace kestov {

// Longest device id kept from the X-Device-Id header, in characters.
inline constexpr std::size_t DEVICE_ID_MAX_CHARS = 64;

using QueryMap = std::map<std::string, std::string, std::less<>>;

struct ScanAhead;  // core/stock/scan.h

// One API call as the server hands it to the dispatcher.
struct ApiRequest {
  std::string client_id;
  std::string device_id;
  std::string peer_ip;
  std::optional<std::string> profile_header;
  Json body = Json::object();  // always an object
  std::string method;
  std::string path;  // as received, with /api/, without the query
  QueryMap query;
  bool is_admin = false;  // the call came from the main device (a loopback peer)
  // The secret sent beside device_id. The server proves device_id with it on
  // the call's own connection before the call runs, and drops an id its
  // caller could not prove; handlers never read it.
  std::string device_secret;
  // The id a page gives a write it may send again (header X-Entry-Id,
  // entry_id_from_header): the same on the first send and on every repeat.
  // Empty when the page gave none. Read only by the write path
  // (core/api/entry_answers.h); handlers never read it.
  std::string entry_id;
  // Set by the server, which sends answers as text: see
  // ApiContext::store_details_as_text.
  bool store_details_as_text = false;
  // Set by the server when the answer may go out while the call is still
  // writing it (the client takes it as it is, uncompressed). A read call that
  // answers so calls it once, before it returns and before it writes, with
  // the stream it then writes its whole JSON body into; the answer is then
  // 200 with that body, and what the call returns is not sent. Null: every
  // answer is made whole first.
  std::function<void(std::shared_ptr<TextStream>)> open_stream = {};
  // Set by read_ahead on a reader before a write of a READS_AHEAD route goes
  // to the writer: what the scan reads of the cards and the general stock.
  std::shared_ptr<const ScanAhead> scan_ahead = {};
  // Set by the server once the caller has gone (null when nothing watches):
  // a long read stops at its next step, since nobody waits for its answer.
  std::shared_ptr<const std::atomic<bool>> client_gone = {};

  bool caller_gone() const { return client_gone && client_gone->load(std::memory_order_acquire); }
};

// The text-recognition callable handed to every call: an image as a data URL
// or Base64 text in, the recognised text or an error text out.
using OcrHook = std::function<Result<std::string>(const std::string& image)>;

// The dispatcher's result: no route, a failure of a kind with its text
// (answered by answer_of_failure), or a status and body.
struct ApiNotFound {};
// A failure with its kind as it arose: a handler's own refusal
// (InvalidArgument, its text for the user) or a database fault (Unavailable or
// Internal, its text for the log only); answer_of_failure answers it.
using ApiError = Error;
struct ApiAnswer {
  uint16_t status = 200;
  Json body;
  // When not empty: the body already written as compact JSON text (a large
  // answer written piece by piece); `body` is then not sent.
  std::string text = {};
  // When set, in place of `text`: such a text kept for more answers than this
  // one (a reader's kept store details), sent without a copy.
  std::shared_ptr<const SharedText> shared_text = {};
};
using ApiOutcome = std::variant<ApiNotFound, ApiError, ApiAnswer>;

// A failure whose body says more than its message: status_of(kind) and `body`.
inline ApiAnswer failed(ErrorKind kind, Json body) { return ApiAnswer{status_of(kind), std::move(body)}; }

// The request wrapper's result.
struct ApiCallResult {
  uint16_t status = 200;
  Json body;
  std::vector<SyncEvent> events;
  std::string text = {};  // as ApiAnswer::text
  std::shared_ptr<const SharedText> shared_text = {};  // as ApiAnswer::shared_text
  // When not empty: the text of `body`'s member `store_details`, which the
  // body holds as null (ApiContext::store_details_as_text).
  std::string store_details_text = {};
};

// Profile 1 when it exists, else the smallest profile id, else 1. Error: database text.
Result<int64_t> resolve_profile_id(Db& db);

// The 400 refusal of a destructive call whose typed confirmation is missing.
ApiOutcome needs_confirm_response();

// ---- Readers of query parameters and JSON fields --------------------------

std::string query_param(const QueryMap& query, std::string_view key);
// A non-empty run of ASCII digits that fits int64; otherwise `fallback`.
int64_t query_param_i64(const QueryMap& query, std::string_view key, int64_t fallback);
std::string device_assigned_store(JsonRow row);

}  // namespace kestov
