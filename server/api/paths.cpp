/*
 * Runs API calls against the database pool and prepares what realtime listeners hear afterwards. A
 * read-only call borrows a reader through with_reader; any other call holds the single writer's
 * mutex for one whole transaction, whose outcome follows the answer's status. The reported change
 * count lets a caller decide whether to advance the version and broadcast. Guard objects cover the
 * case where a call leaves by an exception.
 */
#include "server/api/paths.h"

#include "core/api/failure.h"
#include "core/api/wrapper.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

// Marks a connection poisoned when the work holding it unwinds.
struct PoisonOnUnwind {
  std::atomic<bool>& flag;
  // The count at construction is the baseline, so only an exception thrown after it sets the flag:
  // 0 then and 1 in the destructor marks the connection, 0 and 0 does not.
  int uncaught = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > uncaught) flag = true;
  }
};

// Rolls the writer back when the call unwinds before it committed.
struct TransactionGuard {
  Db& db;
  bool open = true;
  ~TransactionGuard() {
    if (open) (void)db.exec("ROLLBACK");
  }
};

// Guards are destroyed in reverse order: on an exception the rollback runs first, then the
// poisoned flag is set, and only then is the mutex released.
CallRun run_on_writer(DbPool& pool, const ApiRequest& request, const OcrHook& ocr) {
  auto& w = pool.writer;
  std::lock_guard lock(w.mu);
  PoisonOnUnwind poison{w.poisoned};
  Db& db = *w.db;
  // A transaction left open by an earlier failure must not swallow this call.
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
  // IMMEDIATE takes SQLite's write lock at once, so a database that cannot be written is answered
  // as unavailable before the request runs.
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return {{status_of(ErrorKind::Unavailable), db_unavailable_body(st.error()), {}}, 0};
  TransactionGuard tx{db};
  // SQLite counts changes over the connection's whole life, so the call's own share is a
  // difference: 120 before and 123 after gives 3.
  const int64_t before = sqlite3_total_changes64(db.handle());
  ApiCallResult result = handle_api_request(db, request, ocr);
  const int64_t changes = sqlite3_total_changes64(db.handle()) - before;
  // The status alone decides: 399 commits, 400 rolls back, and the call's answer is returned
  // either way.
  auto st = db.exec(result.status < 400 ? "COMMIT" : "ROLLBACK");
  if (!st) {
    (void)db.exec("ROLLBACK");
    tx.open = false;
    return {{status_of(ErrorKind::Internal), failure_body("فشل حفظ العملية: " + st.error()), {}}, 0};
  }
  tx.open = false;
  return {std::move(result), result.status < 400 ? changes : 0};
}

}  // namespace

CallRun api_request_task(ServerState& state, const ApiRequest& request, bool read_only, const OcrHook& ocr) {
  DbPool& pool = *state.pool;
  if (read_only) {
    return with_reader(pool, [&](Db& db) -> CallRun {
      // The reader's poisoned mark is found again by index through its mutex owner.
      for (auto& r : pool.readers) {
        // with_reader passes only the Db, so its slot is found by address. The reader's mutex
        // stays held until this lambda returns, which covers setting the flag.
        if (r.db.get() == &db) {
          PoisonOnUnwind poison{r.poisoned};
          return {handle_api_request(db, request, ocr), 0};
        }
      }
      return {handle_api_request(db, request, ocr), 0};
    });
  }
  return run_on_writer(pool, request, ocr);
}

int64_t advance_version(ServerState& state) {
  const int64_t now = now_unix_ms();
  int64_t v = state.version.load();
  int64_t next;
  do {
    // The version grows even if the clock steps back: at 9000 with the clock at 8990, next is
    // 9001. A failed exchange reloads v, so next is worked out again from the newer value.
    next = std::max(v + 1, now);
  } while (!state.version.compare_exchange_weak(v, next));
  return next;
}

std::string realtime_meta_message(const ServerState& state) {
  Json meta = Json::object();
  meta["type"] = "__meta";
  meta["ver"] = state.version.load();
  meta["peers"] = state.peers.load();
  meta["host"] = state.config.host_name;
  // The replace handler substitutes invalid UTF-8, for instance in the host name, where the
  // default would throw.
  return meta.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void broadcast_events(ServerState& state, const std::vector<SyncEvent>& events) {
  for (const auto& e : events) {
    state.broadcast->send(sync_event_to_json(e).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Sent last, and even when there are no events; it carries the version as it stands at this
  // moment.
  state.broadcast->send(realtime_meta_message(state));
}

void mark_online_devices(ServerState& state, Json& body) {
  if (!body.is_object()) return;
  auto it = body.find("devices");
  if (it == body.end() || !it->is_array()) return;
  // Held over the whole loop, so all marks in one answer reflect the same moment.
  std::lock_guard lock(state.presence_mu);
  for (auto& d : *it) {
    if (!d.is_object()) continue;
    auto id = d.find("device_id");
    std::string key = (id != d.end() && id->is_string()) ? id->get<std::string>() : std::string();
    // A missing, empty or non-string id gives an empty key, which counts as offline.
    d["online"] = !key.empty() && state.presence.find(key) != state.presence.end();
  }
}

}  // namespace kestov
