// The read and write paths of an API call: read-only calls on a reader chosen
// round-robin without a transaction; every other call on the writer inside one
// BEGIN IMMEDIATE transaction, committed when the answer is below 400.
#pragma once

#include <functional>
#include <memory>

#include "core/api/records.h"
#include "core/db/database.h"
#include "server/state.h"

namespace kestov {

// Runs `task` on one reader: the first free, unpoisoned one starting at the
// round-robin position; when all are busy, waits on the first one tried.
template <class Task>
auto with_reader(DbPool& pool, Task&& task) -> decltype(task(std::declval<Db&>()));

// What the write path reports beside the call's result.
struct CallRun {
  ApiCallResult result;
  // Rows the call changed on the writer (0 on a reader): a call that changed
  // data is announced even when its method says it only reads.
  int64_t changes = 0;
};

// The blocking task of one call.
CallRun api_request_task(ServerState& state, const ApiRequest& request, bool read_only, const OcrHook& ocr);

// Advances the data version to max(current + 1, now) and returns it.
int64_t advance_version(ServerState& state);

// {"type":"__meta","ver":..,"peers":..,"host":..}, compact.
std::string realtime_meta_message(const ServerState& state);

// Sends each event, then the __meta message, on the realtime channel.
void broadcast_events(ServerState& state, const std::vector<SyncEvent>& events);

// Sets `online` on each element of body.devices from the presence map.
void mark_online_devices(ServerState& state, Json& body);

// ---- template definition ----

template <class Task>
auto with_reader(DbPool& pool, Task&& task) -> decltype(task(std::declval<Db&>())) {
  const uint64_t start = pool.next_reader.fetch_add(1);
  const std::size_t n = pool.readers.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = pool.readers[(start + i) % n];
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (!lock.owns_lock() || r.poisoned) continue;
    return task(*r.db);
  }
  auto& first = pool.readers[start % n];
  std::lock_guard lock(first.mu);
  return task(*first.db);
}

}  // namespace kestov
