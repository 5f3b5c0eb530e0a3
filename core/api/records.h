// The records in which one API call travels from the server's entry through
// the dispatcher to the handlers and back, and the sync events by which a call
// announces its changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Longest device id kept from the X-Device-Id header, in characters.
inline constexpr std::size_t DEVICE_ID_MAX_CHARS = 64;
// Longest client id copied into event payloads, in characters.
inline constexpr std::size_t CLIENT_ID_MAX_CHARS = 40;

using QueryMap = std::map<std::string, std::string, std::less<>>;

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
};

// What every handler receives first.
struct ApiContext {
  Db& conn;
  int64_t profile_id;
};

// The text-recognition callable handed to every call: an image as a data URL
// or Base64 text in, the recognised text or an error text out.
using OcrHook = std::function<Result<std::string>(const std::string& image)>;

// One change notification recorded by a route.
struct SyncEvent {
  std::string id;
  std::string type;
  Json payload;
  double ts = 0;
  int64_t profile_id = 0;
};

// The dispatcher's result: no route, an error text (answered 400), or a status and body.
struct ApiNotFound {};
struct ApiError {
  std::string text;
};
struct ApiAnswer {
  uint16_t status = 200;
  Json body;
};
using ApiOutcome = std::variant<ApiNotFound, ApiError, ApiAnswer>;

// The request wrapper's result.
struct ApiCallResult {
  uint16_t status = 200;
  Json body;
  std::vector<SyncEvent> events;
};

// Appends one event: a fresh 8-digit hex id, the type, the payload (an object
// payload gets `client_id` when the client id is not empty), the time now.
void push_sync_event(std::string_view client_id, std::vector<SyncEvent>& events, std::string_view type,
                     Json payload, int64_t profile_id);

// {id, type, payload, timestamp, profile_id}: the form broadcast on the realtime channel.
Json sync_event_to_json(const SyncEvent& event);

// Profile 1 when it exists, else the smallest profile id, else 1. Error: database text.
Result<int64_t> resolve_profile_id(Db& db);

// The 400 refusal of a destructive call whose typed confirmation is missing.
ApiOutcome needs_confirm_response();

// The client id cut to CLIENT_ID_MAX_CHARS characters.
std::string event_client_id(std::string_view client_id);

// ---- Readers of query parameters and JSON fields --------------------------

std::string query_param(const QueryMap& query, std::string_view key);
// A non-empty run of ASCII digits that fits int64; otherwise `fallback`.
int64_t query_param_i64(const QueryMap& query, std::string_view key, int64_t fallback);
Json json_field(const Json& obj, std::string_view key);
// value_as_string of the field, trimmed.
std::string json_field_text(const Json& obj, std::string_view key);
Json json_field_or(const Json* obj, std::string_view key, const Json& fallback);
// A loosely written number: commas dropped, trimmed; 0 for no number.
double json_field_number(const Json* obj, std::string_view key);
std::string device_assigned_store(JsonRow row);
// The texts of an array without empty texts and repeats, first occurrences kept in place.
std::vector<std::string> unique_nonempty_texts(const Json& v);

enum class BarcodeKind { Barcode, Gtin };
// INSERT OR IGNORE of one barcode row; adds 1 to `counter` on success (also when it existed).
Status insert_product_barcode(Db& db, std::string_view product_code, std::string_view barcode, BarcodeKind kind,
                              int64_t& counter);

}  // namespace kestov
