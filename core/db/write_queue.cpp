#include "core/db/write_queue.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace kestov {
namespace {

constexpr const char* BEGIN = "BEGIN IMMEDIATE";
constexpr const char* COMMIT = "COMMIT";
constexpr const char* ROLLBACK = "ROLLBACK";
constexpr const char* SAVEPOINT = "SAVEPOINT call";
constexpr const char* RELEASE = "RELEASE call";
constexpr const char* ROLLBACK_CALL = "ROLLBACK TO call";
constexpr const char* STOPPING = "the host is stopping";
// The checkpoint connection copies and syncs as the writer commits: fully.
constexpr const char* CHECKPOINT_SETTINGS = "PRAGMA synchronous=FULL;";
constexpr int CHECKPOINT_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

// The writer's threads go by these names in `top -H` and the profilers.
constexpr const char* WRITER_THREAD_NAME = "kestov-writer";
constexpr const char* CHECKPOINT_THREAD_NAME = "kestov-checkpt";
constexpr const char* ANSWER_THREAD_NAME = "kestov-answers";

bool in_transaction(Db& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

// Whether a call after the i-th of the group is still to run.
bool later_call(const auto& group, std::size_t i) {
  for (std::size_t k = i + 1; k < group.size(); ++k) {
    if (!group[k]->withdrawn()) return true;
  }
  return false;
}

// Why a transaction that ended inside a call is gone: the engine's last error
// (a full disk, an I/O error), or the text COMMIT gives without a transaction.
std::string lost_transaction_text(Db& db) {
  if (sqlite3_errcode(db.handle()) != SQLITE_OK) return db.error_text();
  return "cannot commit - no transaction is active";
}

}  // namespace

WriteQueue::WriteQueue(DbPool::Guarded& writer) : writer_(writer) {
  start_checkpoints();
  answer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), ANSWER_THREAD_NAME);
    answer_loop();
  });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), WRITER_THREAD_NAME);
    loop();
  });
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Every group has ended: the answering thread tells what is left, then ends.
  {
    std::lock_guard lock(answer_mu_);
    answer_stopping_ = true;
  }
  answer_wake_.notify_all();
  answer_thread_.join();
  stop_checkpoints();
}

void WriteQueue::answer_loop() {
  for (;;) {
    EndedGroup ended;
    {
      std::unique_lock lock(answer_mu_);
      answer_wake_.wait(lock, [&] { return answer_stopping_ || !ended_.empty(); });
      if (ended_.empty()) return;
      ended = std::move(ended_.front());
      ended_.pop_front();
    }
    // A commit the disk would not sync cannot be told as kept.
    if (Status synced = ended.debt.settle(); !synced) {
      for (WriteEnd& end : ended.ends) {
        if (end.kind == WriteEnd::Kind::kKept) end = WriteEnd{WriteEnd::Kind::kCommitFailed, synced.error(), 0};
      }
    }
    for (std::size_t i = 0; i < ended.calls.size(); ++i) {
      try {
        ended.calls[i]->finish(ended.ends[i]);
      } catch (...) {
        // A call that cannot be answered must not stop the answers of the others.
      }
    }
  }
}

void WriteQueue::start_checkpoints() {
  std::lock_guard lock(writer_.mu);
  sqlite3* writer = writer_.db->handle();
  const char* file = sqlite3_db_filename(writer, "main");
  if (file == nullptr || *file == '\0') return;
  auto opened = Db::open(file, CHECKPOINT_FLAGS);
  if (!opened || !(*opened)->exec(CHECKPOINT_SETTINGS)) return;
  checkpointer_ = std::move(*opened);
  // Replaces the engine's automatic checkpoint on the writer.
  sqlite3_wal_hook(
      writer,
      [](void* self, sqlite3*, const char*, int frames) -> int {
        auto* queue = static_cast<WriteQueue*>(self);
        queue->wal_frames_.store(frames, std::memory_order_relaxed);
        if (frames >= CHECKPOINT_FRAMES) queue->request_checkpoint();
        return SQLITE_OK;
      },
      this);
  checkpoint_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), CHECKPOINT_THREAD_NAME);
    checkpoint_loop();
  });
}

void WriteQueue::request_checkpoint() {
  {
    std::lock_guard cp(checkpoint_mu_);
    checkpoint_due_ = true;
  }
  checkpoint_wake_.notify_one();
}

void WriteQueue::stop_checkpoints() {
  if (!checkpointer_) return;
  {
    std::lock_guard cp(checkpoint_mu_);
    checkpoint_stopping_ = true;
  }
  checkpoint_wake_.notify_all();
  checkpoint_thread_.join();
  checkpointer_.reset();
  // The writer outlives the queue: its own checkpoints come back.
  std::lock_guard lock(writer_.mu);
  sqlite3_wal_autocheckpoint(writer_.db->handle(), ENGINE_CHECKPOINT_FRAMES);
}

void WriteQueue::checkpoint_loop() {
  for (;;) {
    {
      std::unique_lock cp(checkpoint_mu_);
      checkpoint_wake_.wait(cp, [&] { return checkpoint_stopping_ || checkpoint_due_; });
      if (checkpoint_stopping_) return;
      checkpoint_due_ = false;
    }
    // Passive: copies what no reader still needs, never waits for the writer
    // or a reader; what is left is copied after a later commit.
    (void)sqlite3_wal_checkpoint_v2(checkpointer_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::lock_guard cp(checkpoint_mu_);
    ++checkpoints_;
  }
}

std::uint64_t WriteQueue::checkpoints() const {
  std::lock_guard cp(checkpoint_mu_);
  return checkpoints_;
}

void WriteQueue::submit(std::shared_ptr<WriteCall> call) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      waiting_.push_back(std::move(call));
      wake_.notify_one();
      return;
    }
  }
  call->finish(WriteEnd{WriteEnd::Kind::kBeginFailed, STOPPING, 0});
}

std::uint64_t WriteQueue::groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

void WriteQueue::loop() {
  for (;;) {
    Group group;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      while (!waiting_.empty() && group.size() < MAX_GROUP_CALLS) {
        const bool alone = waiting_.front()->runs_alone();
        if (alone && !group.empty()) break;
        group.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        if (alone) break;
      }
    }
    run_group(group);
    // Nothing waits: the WAL is copied back from the lower mark on.
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      idle = waiting_.empty();
    }
    if (idle && wal_frames_.load(std::memory_order_relaxed) >= ENGINE_CHECKPOINT_FRAMES) request_checkpoint();
  }
}

void WriteQueue::run_group(Group& group) {
  using Kind = WriteEnd::Kind;
  std::vector<WriteEnd> ends(group.size());
  WalSyncDebt debt;
  {
    std::lock_guard lock(writer_.mu);
    Db& db = *writer_.db;
    // A transaction left open by code outside the queue must not swallow the group.
    if (in_transaction(db)) (void)db.exec_cached(ROLLBACK);

    bool open = false;
    std::size_t first = 0;  // the first call of the open transaction
    // Every call of the open transaction, up to `last`, ends as a failed commit.
    auto fail_transaction = [&](std::size_t last, const std::string& why) {
      if (in_transaction(db)) (void)db.exec_cached(ROLLBACK);
      for (std::size_t k = first; k <= last && k < group.size(); ++k) {
        if (ends[k].kind != Kind::kWithdrawn) ends[k] = WriteEnd{Kind::kCommitFailed, why, 0};
      }
      open = false;
    };

    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i]->withdrawn()) {
        ends[i].kind = Kind::kWithdrawn;
        continue;
      }
      if (!open) {
        if (auto st = db.exec_cached(BEGIN); !st) {
          // The database stays locked or is gone: the rest of the group would only wait as long again.
          for (std::size_t k = i; k < group.size(); ++k) {
            ends[k] = group[k]->withdrawn() ? WriteEnd{Kind::kWithdrawn, {}, 0} : WriteEnd{Kind::kBeginFailed, st.error(), 0};
          }
          break;
        }
        open = true;
        first = i;
      }
      // A call the transaction holds alone has the transaction for its
      // savepoint (WriteCall::runs_alone tells why that matters).
      const bool alone = i == first && !later_call(group, i);
      if (!alone) {
        if (auto st = db.exec_cached(SAVEPOINT); !st) {
          fail_transaction(i, st.error());
          continue;
        }
      }
      const int64_t before = sqlite3_total_changes64(db.handle());
      bool keep = false;
      bool threw = false;
      std::string what;
      try {
        keep = group[i]->run(db);
      } catch (const std::exception& e) {
        threw = true;
        what = e.what();
      } catch (...) {
        threw = true;
        what = "unknown failure";
      }
      if (!in_transaction(db)) {
        // The engine rolled the whole transaction back inside the call.
        fail_transaction(i, lost_transaction_text(db));
        continue;
      }
      if (keep && !threw) {
        if (!alone) {
          if (auto st = db.exec_cached(RELEASE); !st) {
            fail_transaction(i, st.error());
            continue;
          }
        }
        ends[i] = WriteEnd{Kind::kKept, {}, sqlite3_total_changes64(db.handle()) - before};
        continue;
      }
      if (alone) {
        // Nothing else is in the transaction: it goes with the call's changes.
        if (Status undone = db.exec_cached(ROLLBACK); !undone) {
          fail_transaction(i, undone.error());
          continue;
        }
        open = false;
      } else {
        Status undone = db.exec_cached(ROLLBACK_CALL);
        if (undone) undone = db.exec_cached(RELEASE);
        if (!undone) {
          fail_transaction(i, undone.error());
          continue;
        }
      }
      ends[i] = threw ? WriteEnd{Kind::kThrew, what, 0} : WriteEnd{Kind::kRolledBack, {}, 0};
    }
    if (open) {
      // The disk's sync is left to the answering thread, which makes it
      // before it tells any call of the group, while this thread goes on.
      WalSyncHold hold(db.handle());
      if (auto st = db.exec_cached(COMMIT); !st) {
        fail_transaction(group.size() - 1, st.error());
      } else {
        debt = hold.debt();
        // Changes went into the file: there is room to write again. (A
        // failure for lack of room marks it on this thread too, so the two
        // cannot cross.)
        if (std::any_of(ends.begin(), ends.end(), [](const WriteEnd& e) { return e.kind == Kind::kKept && e.changes > 0; }))
          db.shared().set_write_blocked(false);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    ++groups_;
  }
  {
    std::lock_guard lock(answer_mu_);
    ended_.push_back(EndedGroup{std::move(group), std::move(ends), std::move(debt)});
  }
  answer_wake_.notify_one();
}

}  // namespace kestov
