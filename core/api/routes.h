// The dispatcher's route table: every core API route once, with its method
// class, what another device meets before the route block, whether it runs on
// a reader, whether counted lines are stamped with the device's name, and its
// block. The match, the guards and the server's read-only set all read it.
#pragma once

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

enum class MethodClass { Get, Other };

// What another device meets before the route block.
enum class Guard {
  Open,
  MainDeviceOnly,        // refused with admin_only
  StoreLocked,           // the device lock
  StoreLockedStocktake,  // the device lock when the phone scan counts for the stocktake
  MainDeviceOnlyClearAll,  // refused with admin_only when the body's clear_all is truthy
  DeviceRoute,           // a device-registry route, run before the request store
};

struct Route {
  MethodClass method;
  std::string_view path;
  Guard guard;
  bool read_only;   // runs on a reader without a transaction
  bool counted_by;  // the counted-by stamp runs after a successful answer
  RouteBlock block;
};

// The whole table, in the order the routes are documented.
std::span<const Route> api_routes();

// The route of that method class and exact path, or null.
const Route* find_route(std::string_view method, std::string_view path);

// True for the calls that run on a reader without a transaction: the method is
// exactly "GET" or "POST" and the route is marked read-only.
bool is_read_only_route(std::string_view method, std::string_view path);

// The typed confirmation: the body's confirm_text is exactly the word "تأكيد".
bool confirmation_given(const Json& body);

}  // namespace kestov
