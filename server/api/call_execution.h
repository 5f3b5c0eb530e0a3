// How an API call runs once the entry has read it: a read-only call on a
// reader chosen round-robin, in one read transaction, on a read thread; every
// other call through the writer queue, inside a savepoint of one group
// transaction committed for the whole group (core/db/write_queue.h). After a
// call that changed data has committed, the data version advances and the
// call's sync events and the __meta message go out on the realtime channel.
// Either way the caller's device id is first proven with its secret
// (ApiRequest::device_secret) on the connection the call runs on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/api/records.h"
#include "core/api/routes.h"
#include "core/db/database.h"
#include "server/state.h"

namespace kestov {

// Long work (ReadLength::Long) takes only the readers from this one on, so
// that reader 0 is always there for the short reads, whatever runs long.
inline constexpr std::size_t FIRST_LONG_READER = 1;

// Runs `task` on one reader that `length` may take: the first free one
// starting at `first` (modulo those readers), or at the round-robin position
// without one. When all are busy, a short read waits on reader 0, which no
// long work holds, and long work waits on the first one it tried.
template <class Task>
auto with_reader(DbPool& pool, Task&& task, std::optional<uint64_t> first, ReadLength length = ReadLength::Short)
    -> decltype(task(std::declval<Db&>()));
template <class Task>
auto with_reader(DbPool& pool, Task&& task) -> decltype(task(std::declval<Db&>()));
// Runs `task` on the first reader that is free now, from the round-robin
// position; false, without running it, when every reader is busy.
template <class Task>
bool with_free_reader(DbPool& pool, Task&& task);

// One call's answer before it is written out.
struct CallAnswer {
  uint16_t status = 200;
  Json body;
  bool has_version = false;  // the call changed data: `version` is the data version it made
  int64_t version = 0;
  std::string text = {};  // as ApiAnswer::text
  std::shared_ptr<const SharedText> shared_text = {};  // as ApiAnswer::shared_text
  std::string store_details_text = {};  // as ApiCallResult::store_details_text
  // A call on a reader that had to write (a read route that makes the
  // profile's first store, say): nothing was written and nothing answered,
  // the call goes to the writer instead.
  bool needs_writer = false;
};

// The read path, on the calling thread: the call on a reader, inside one read
// transaction so that all its statements see the same moment. While nothing
// has been written since, a call asks first the reader that last ran a call of
// its path, so that the answers and figures that reader keeps are found
// again; after a write the calls go round the readers.
// `length` is the route's: long work keeps off the short reads' reader.
CallAnswer run_read_call(ServerState& state, const ApiRequest& request, const OcrHook& ocr,
                         ReadLength length = ReadLength::Short);

// Before the write path, on the calling thread: a write of a READS_AHEAD
// route reads on a reader, in one read transaction, what the writer can then
// take instead of reading it (read_ahead). It never waits: with every reader
// busy the call is left as it is and the writer reads for itself, as it does
// for any other call.
void read_call_ahead(ServerState& state, const Route& route, ApiRequest& request);

// The write path: queues the call for the writer. `answer` is called once, on
// the writer queue's answering thread, after the call's group has committed
// or failed, in the order the calls were queued, so it must hand any heavy
// work (rendering the body) to another thread. A call
// whose `gone` flag is set before it starts is dropped and never answered.
// `state` outlives the call: its writer queue finishes every call it holds
// before it goes.
using AnswerCall = std::function<void(CallAnswer)>;
void queue_write_call(ServerState& state, ApiRequest request, bool is_write, OcrHook ocr,
                      std::shared_ptr<const std::atomic<bool>> gone, AnswerCall answer);

// Advances the data version to max(current + 1, now) and returns it.
int64_t advance_version(ServerState& state);

// Sends each event, then the __meta message, on the realtime channel.
void broadcast_events(ServerState& state, const std::vector<SyncEvent>& events);

// Sets `online` on each element of body.devices from the presence map.
void mark_online_devices(ServerState& state, Json& body);

// ---- template definition ----

template <class Task>
auto with_reader(DbPool& pool, Task&& task, std::optional<uint64_t> first, ReadLength length)
    -> decltype(task(std::declval<Db&>())) {
  const uint64_t start = first ? *first : pool.next_reader.fetch_add(1);
  const std::size_t n = pool.readers.size();
  const bool short_read = length == ReadLength::Short || n <= FIRST_LONG_READER;
  const std::size_t lowest = short_read ? 0 : FIRST_LONG_READER;
  const std::size_t span = n - lowest;
  for (std::size_t i = 0; i < span; ++i) {
    auto& r = pool.readers[lowest + (start + i) % span];
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    return task(*r.db);
  }
  auto& waited = pool.readers[short_read ? 0 : lowest + start % span];
  std::lock_guard lock(waited.mu);
  return task(*waited.db);
}

template <class Task>
auto with_reader(DbPool& pool, Task&& task) -> decltype(task(std::declval<Db&>())) {
  return with_reader(pool, std::forward<Task>(task), std::nullopt);
}

template <class Task>
bool with_free_reader(DbPool& pool, Task&& task) {
  const uint64_t start = pool.next_reader.fetch_add(1);
  const std::size_t n = pool.readers.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = pool.readers[(start + i) % n];
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    task(*r.db);
    return true;
  }
  return false;
}

}  // namespace kestov
