#include "server/api/call_execution.h"

#include <cstdio>
#include <functional>

#include "core/util/failure.h"
#include "core/api/dispatch.h"
#include "core/api/entry_answers.h"
#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "core/db/write_queue.h"
#include "core/devices/identity.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

// A reader's call sees one moment of the file: its snapshot starts at its first
// read and ends with the call. A read transaction has nothing to keep, so it
// ends by rolling back, which no statement still open can stop.
constexpr const char* READ_BEGIN = "BEGIN";
constexpr const char* READ_END = "ROLLBACK";

// The answer of a call whose group could not be committed, and why.
constexpr const char* COMMIT_FAILED = "فشل حفظ العملية: ";
constexpr const char* COMMIT_FAILED_NO_SPACE = "لا توجد مساحة كافية على قرص الجهاز الرئيسي.";
constexpr const char* COMMIT_FAILED_OTHER = "تعذر الكتابة في قاعدة البيانات.";

// Runs the call with its caller's device id proven on the call's own
// connection (prove_device_id): an id its caller could not prove is dropped
// for this call. A write proves it inside its own savepoint, so it never
// waits for a reader that a large read holds.
std::string proven_device_id(Db& db, const ApiRequest& request) {
  std::string device = request.device_id;
  if (!prove_device_id(db, device, request.device_secret, request.is_admin)) device.clear();
  return device;
}

ApiCallResult handle_call_as(Db& db, const ApiRequest& request, const std::string& device, const OcrHook& ocr) {
  if (device == request.device_id) return handle_api_request(db, request, ocr);
  ApiRequest unproven = request;
  unproven.device_id.clear();
  return handle_api_request(db, unproven, ocr);
}

ApiCallResult handle_proven_call(Db& db, const ApiRequest& request, const OcrHook& ocr) {
  return handle_call_as(db, request, proven_device_id(db, request), ocr);
}

// A failure of the write path's own step, answered as any other.
ApiCallResult failed_call(const Error& failure, std::string_view path) {
  auto answer = answer_of_failure(failure, path);
  return {answer.status, std::move(answer.body), {}};
}

// The devices list is completed with each device's online mark, whichever path answered it.
void complete_answer(ServerState& state, const ApiRequest& request, CallAnswer& answer) {
  const Route* route = match_route(request.method, request.path).route;
  if (route != nullptr && route->marks_presence()) mark_online_devices(state, answer.body);
}

// One API call waiting in the writer queue.
class ApiWriteCall final : public WriteCall {
 public:
  ApiWriteCall(ServerState& state, ApiRequest request, bool is_write, OcrHook ocr,
               std::shared_ptr<const std::atomic<bool>> gone, AnswerCall answer)
      : state_(state), request_(std::move(request)), is_write_(is_write), ocr_(std::move(ocr)),
        gone_(std::move(gone)), answer_(std::move(answer)) {
    const Route* route = find_route(request_.method, request_.path);
    alone_ = route != nullptr && route->runs_alone();
  }

  bool withdrawn() const override { return gone_ && gone_->load(std::memory_order_acquire); }
  bool runs_alone() const override { return alone_; }

  // A write the page sent with an entry id is answered once: a repeat of
  // one that succeeded gets the answer kept for it and does not run again. A
  // refusal or a failure is not kept (it changed nothing), so its repeat runs.
  bool run(Db& db) override {
    const std::string device = proven_device_id(db, request_);
    const std::string& entry = request_.entry_id;
    if (!entry.empty()) {
      auto kept = find_entry_answer(db, device, entry);
      if (!kept) {
        result_ = failed_call(kept.failure(), request_.path);
        return false;
      }
      if (kept->has_value()) {
        result_ = ApiCallResult{(*kept)->status, Json(), {}, std::move((*kept)->text)};
        repeat_ = true;
        return true;
      }
    }
    result_ = handle_call_as(db, request_, device, ocr_);
    if (result_.status >= 400) return false;
    if (!entry.empty()) {
      if (auto st = keep_entry_answer(db, device, entry, {result_.status, kept_answer_text(result_)}); !st) {
        result_ = failed_call(st.failure(), request_.path);
        return false;
      }
    }
    return true;
  }

  void finish(const WriteEnd& end) override {
    using Kind = WriteEnd::Kind;
    CallAnswer answer;
    switch (end.kind) {
      case Kind::kWithdrawn:
        return;  // nobody is waiting for it
      case Kind::kBeginFailed: {
        auto failed = answer_of_failure(Error{end.error, ErrorKind::Unavailable}, request_.path);
        answer.status = failed.status;
        answer.body = std::move(failed.body);
        break;
      }
      case Kind::kCommitFailed:
        // The engine's text is for the log; the user learns whether the disk is full.
        std::fprintf(stderr, "%s: commit failed: %s\n", request_.path.c_str(), end.error.c_str());
        answer.status = status_of(ErrorKind::Internal);
        answer.body = failure_body(std::string(COMMIT_FAILED) +
                                   (state_.pool->writer.db->shared().write_blocked() ? COMMIT_FAILED_NO_SPACE
                                                                                     : COMMIT_FAILED_OTHER));
        break;
      case Kind::kThrew:
        std::fprintf(stderr, "request failed: %s\n", end.error.c_str());
        answer.status = status_of(ErrorKind::Internal);
        answer.body = failure_body(INTERNAL_FAILURE_MESSAGE);
        break;
      case Kind::kKept:
      case Kind::kRolledBack:
        answer.status = result_.status;
        answer.body = std::move(result_.body);
        answer.text = std::move(result_.text);
        answer.shared_text = std::move(result_.shared_text);
        answer.store_details_text = std::move(result_.store_details_text);
        // A call that changed data is announced like a write even when its
        // method says it only reads, so no cached page goes stale.
        if (end.kind == Kind::kKept && !repeat_ && (is_write_ || end.changes > 0)) {
          answer.version = advance_version(state_);
          answer.has_version = true;
          broadcast_events(state_, result_.events);
        }
        break;
    }
    complete_answer(state_, request_, answer);
    answer_(std::move(answer));
  }

 private:
  ServerState& state_;
  ApiRequest request_;
  bool is_write_;
  bool alone_ = false;
  OcrHook ocr_;
  std::shared_ptr<const std::atomic<bool>> gone_;
  AnswerCall answer_;
  ApiCallResult result_;
  bool repeat_ = false;  // answered with the answer kept for its entry id
};

}  // namespace

static_assert(READER_COUNT < 8, "a read home holds the reader in three bits");

CallAnswer run_read_call(ServerState& state, const ApiRequest& request, const OcrHook& ocr, ReadLength length) {
  bool needs_writer = false;
  // The reader that ran this path last, while the version has not moved.
  // After a write every reader reads afresh; going round them then was
  // measured faster than keeping to one (store details after each scan).
  auto& home = state.read_homes[std::hash<std::string_view>{}(request.path) % state.read_homes.size()];
  const auto version = static_cast<uint64_t>(state.version.load());
  const uint64_t last = home.load(std::memory_order_relaxed);
  std::optional<uint64_t> first;
  if (last != 0 && last / 8 == version) first = last % 8 - 1;
  // Long work goes round its own readers: its home would only pin the short reads' one.
  if (length != ReadLength::Short) first.reset();
  ApiCallResult result = with_reader(*state.pool, [&](Db& db) {
    for (std::size_t i = 0; i < state.pool->readers.size(); ++i)
      if (state.pool->readers[i].db.get() == &db) home.store(version * 8 + i + 1, std::memory_order_relaxed);
    db.take_write_wanted();
    const bool in_read = db.exec_cached(READ_BEGIN).ok();
    ApiCallResult r = handle_proven_call(db, request, ocr);
    if (in_read) (void)db.exec_cached(READ_END);
    needs_writer = db.take_write_wanted();
    return r;
  }, first, length);
  if (needs_writer) {
    CallAnswer answer;
    answer.needs_writer = true;
    return answer;
  }
  CallAnswer answer{result.status, std::move(result.body), false, 0, std::move(result.text), std::move(result.shared_text),
                    std::move(result.store_details_text)};
  complete_answer(state, request, answer);
  return answer;
}

void read_call_ahead(ServerState& state, const Route& route, ApiRequest& request) {
  // A code over the cap is refused by the dispatcher at once: nothing is read for it.
  if (!route.reads_ahead() || refuse_long_code(route, request.body)) return;
  (void)with_free_reader(*state.pool, [&](Db& db) {
    const bool in_read = db.exec_cached(READ_BEGIN).ok();
    read_ahead(db, request);
    if (in_read) (void)db.exec_cached(READ_END);
    // A read ahead never writes; a reader that wanted to is not asked again.
    (void)db.take_write_wanted();
  });
}

void queue_write_call(ServerState& state, ApiRequest request, bool is_write, OcrHook ocr,
                      std::shared_ptr<const std::atomic<bool>> gone, AnswerCall answer) {
  state.writes->submit(std::make_shared<ApiWriteCall>(state, std::move(request), is_write, std::move(ocr),
                                                      std::move(gone), std::move(answer)));
}

int64_t advance_version(ServerState& state) {
  const int64_t now = now_unix_ms();
  int64_t v = state.version.load();
  int64_t next;
  do {
    next = std::max(v + 1, now);
  } while (!state.version.compare_exchange_weak(v, next));
  return next;
}

void broadcast_events(ServerState& state, const std::vector<SyncEvent>& events) {
  for (const auto& e : events) {
    state.broadcast->send(sync_event_to_json(e).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  state.broadcast->send(realtime_meta_message(state));
}

void mark_online_devices(ServerState& state, Json& body) {
  if (!body.is_object()) return;
  auto it = body.find("devices");
  if (it == body.end() || !it->is_array()) return;
  for (auto& d : *it) {
    if (!d.is_object()) continue;
    auto id = d.find("device_id");
    std::string key = (id != d.end() && id->is_string()) ? id->get<std::string>() : std::string();
    d["online"] = !key.empty() && is_online(state, key);
  }
}

}  // namespace kestov
