// The one route table of the host: every path it answers by name once, with
// its method class, what another device meets before the route block, whether
// it runs on a reader, whether a success announces a change, whether the
// server answers it itself, how long a body it reads may be, which body
// members carry a scanned code, its block, and how long its read lasts. The dispatcher's match, the
// guards, the read-only set, the write flag, the origin guard's method class,
// the body limit and the server's own routes are all read from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.h"

namespace kestov {

// What a route block receives.
struct RouteCall {
  ApiContext& ctx;
  const ApiRequest& req;
  Json& body;         // a copy of the request body for non-GET calls; empty for GET
  std::string store;  // the request store of non-GET calls
  std::vector<SyncEvent>& events;
  const std::string& client_id;  // cut to CLIENT_ID_MAX_CHARS
  const OcrHook& ocr;

  // Records an event with the call's profile (device events pass profile 0).
  void event(std::string_view type, Json payload);
  void device_event(std::string_view type, Json payload);
};

using RouteBlock = ApiOutcome (*)(RouteCall&);

// The class of a request method, and of the methods a route answers to.
// Read: exactly "GET" or "HEAD" (HEAD is answered as GET without the body);
// Write: every other method; Any (routes only): both.
enum class MethodClass { Read, Write, Any };

// The one classification of request methods: Read or Write.
MethodClass method_class(std::string_view method);

// What another device meets before the route block.
enum class Guard {
  Open,
  MainDeviceOnly,        // refused with admin_only
  StoreLocked,           // the device lock
  StoreLockedStocktake,  // the device lock when the phone scan counts for the stocktake
  MainDeviceOnlyClearAll,  // refused with admin_only when the body's clear_all is truthy
  DeviceRoute,           // a device-registry route, run before the request store
  // The backups (every method): another device only when it proved its id
  // and the main device approved it for backups.
  BackupDevice,
};

// How long a body a route reads may be.
enum class BodyClass {
  Small,  // every ordinary call: a few fields, a list of ids
  Rows,   // one chunk of spreadsheet rows or a long list of codes
  Image,  // an invoice photo as a data URL or Base64 text
};

// The limit of a body class in bytes.
std::uint64_t body_limit_bytes(BodyClass body);

// How long a call on a reader holds it, which decides where it runs.
enum class ReadLength {
  Short,        // a few rows (health, a store's details, a page of a search): a reader is always there for it
  Long,         // a report, an export, a match of many names, a sheet's lookup: runs beside the short reads,
                // never on the reader kept for them
  Recognition,  // reads a picture first, a few at a time on the blocking pool; then as Long
};

// Route flags.
// ON_READER: runs on a reader, in a read transaction. A call that finds it must
// write first (a profile's first store, made on first use) runs on the writer.
inline constexpr unsigned ON_READER = 1;
inline constexpr unsigned ANNOUNCES = 2;    // a success advances the data version and is broadcast
inline constexpr unsigned COUNTED_BY = 4;   // the counted-by stamp runs after a successful answer
inline constexpr unsigned BY_SERVER = 8;    // the server answers it itself; the row has no block
inline constexpr unsigned MARKS_PRESENCE = 16;  // the answer's devices get their online marks
// READS_AHEAD: a write whose reads of the cards and the general stock are
// made first on a reader (read_ahead), so that the writer only checks them.
inline constexpr unsigned READS_AHEAD = 32;
// RUNS_ALONE: a long write (a whole store, the general stock, an upload or
// import chunk) has a write transaction of its own (WriteCall::runs_alone).
inline constexpr unsigned RUNS_ALONE = 64;

struct Route {
  MethodClass method;
  std::string_view path;
  Guard guard;
  unsigned flags;
  BodyClass body;
  // The body members that carry a scanned code, separated by blanks.
  std::string_view codes;
  RouteBlock block;  // null for the routes the server answers
  ReadLength length = ReadLength::Short;  // of a call that runs on a reader

  bool read_only() const { return (flags & ON_READER) != 0; }
  bool announces() const { return (flags & ANNOUNCES) != 0; }
  bool counted_by() const { return (flags & COUNTED_BY) != 0; }
  bool by_server() const { return (flags & BY_SERVER) != 0; }
  bool marks_presence() const { return (flags & MARKS_PRESENCE) != 0; }
  bool reads_ahead() const { return (flags & READS_AHEAD) != 0; }
  bool runs_alone() const { return (flags & RUNS_ALONE) != 0; }
};

// The whole table, in the order the routes are documented.
std::span<const Route> api_routes();

// The result of matching one request against the table.
struct RouteMatch {
  const Route* route = nullptr;    // the route of that path for the request's method class
  const Route* of_path = nullptr;  // a route with exactly this path, whatever its methods
};

// Matches the exact path (byte for byte, no case folding, no trailing-slash
// tolerance) and the method's class.
RouteMatch match_route(std::string_view method, std::string_view path);

// The route of that method class and exact path, or null.
const Route* find_route(std::string_view method, std::string_view path);

// The methods a route answers to, for the Allow header of a 405 answer.
std::string_view allowed_methods(const Route& route);

// True for the calls that run on a reader: the route is
// marked so and the method is a read, or exactly "POST".
bool is_read_only_route(std::string_view method, std::string_view path);

// Whether a successful call announces a change (advances the data version and
// is broadcast): false for every read and for the routes that only compute;
// true for every other call, unknown paths included.
bool is_write_request(std::string_view method, std::string_view path);

// The longest body the request may carry: its route's limit; the Small limit
// for paths no route knows and for reads (their body is never read).
std::uint64_t request_body_limit(std::string_view method, std::string_view path);

// Longest scanned code, in characters, that any route looks up. The longest
// code a GS1 DataMatrix holds is 3,116 characters.
inline constexpr std::size_t SCANNED_CODE_MAX_CHARS = 4096;

// The refusal of a body member of `route.codes` longer than
// SCANNED_CODE_MAX_CHARS (the code itself is not echoed), or none.
std::optional<ApiOutcome> refuse_long_code(const Route& route, const Json& body);

// The typed confirmation: the body's confirm_text is exactly the word "تأكيد".
bool confirmation_given(const Json& body);

}  // namespace kestov
