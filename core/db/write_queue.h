// The writer queue: every write of the host waits here, and one thread that
// owns the writer connection takes all that are waiting (up to a bound) and
// commits them as one group: one BEGIN IMMEDIATE, each call inside a SAVEPOINT
// of its own, one COMMIT. A call that fails has only its own savepoint rolled
// back; the others of the group keep their changes. Only after the group has
// committed is any of its calls told how it ended, so an answer never tells of
// a change that is not yet on disk.
//
// To each caller the group is invisible: the calls run one after another in
// the order they were submitted, each sees the changes of those before it,
// and each ends as it would have ended in a transaction of its own, but for a
// failed COMMIT, which fails every call of the group.
//
// The WAL is copied back into the database file by a thread of the queue's
// own, on a connection of its own: once a commit has left the WAL at the
// engine's own mark (ENGINE_CHECKPOINT_FRAMES pages) and nothing waits after
// its group, or at CHECKPOINT_FRAMES pages while writes keep coming. The
// engine's automatic checkpoint would do that copy, with its fsync of the
// database file, inside the COMMIT of the group that crossed its mark,
// holding that group's answers and the next group behind the disk. Commits
// stay as durable as before: each one is in the WAL, synced, before any of
// its calls is told how it ended.
//
// Under a steady stream of writes the copies are fewer and larger: a page
// that many commits wrote is copied once, and the copies' writes and sync take
// less of the disk that each commit's sync waits for. At a slower pace the
// WAL stays as short as the engine would keep it, for the readers.
//
// Each call is told how it ended on a thread of the queue's own, in
// submission order, while the writer runs the next group: answering a group
// (the answers, their events) never holds the writer. The disk's sync of a
// group's commit is made there too, before any of its calls is told: the
// commit hands its pages to the WAL file and the writer begins the next group
// at once, so the next group's work runs while the disk syncs the last one,
// and one sync covers every group committed by the time it starts. A group's
// changes can thus be read a moment before they are on disk, but no call,
// event or data version tells of them until they are. A group whose sync the
// disk refuses has its kept calls told kCommitFailed (their changes may or may
// not have reached the disk), and from then on each commit syncs itself.
//
// Thread safety: submit() may be called from any thread. The writer's thread
// holds the writer connection's mutex for each group, so code that takes that
// mutex (start-up, shutdown, tests) never runs beside a group.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"
#include "core/db/wal_writes.h"

namespace kestov {

// How one call of a group ended.
struct WriteEnd {
  enum class Kind {
    kKept,          // committed with its group
    kRolledBack,    // the call failed; its savepoint was rolled back, the group committed
    kThrew,         // the call ended by an exception (`error`); rolled back like kRolledBack
    kBeginFailed,   // the group's BEGIN IMMEDIATE failed (`error`): nothing ran
    kCommitFailed,  // the group could not be committed (`error`): nothing of it was kept,
                    // or the disk refused its sync (the header above tells)
    kWithdrawn,     // the caller had gone before the call started: it never ran
  };
  Kind kind = Kind::kKept;
  std::string error;    // the engine's or the exception's text
  int64_t changes = 0;  // rows the call changed, when kept
};

// One write waiting for the writer.
class WriteCall {
 public:
  virtual ~WriteCall() = default;
  // True once the caller has gone: a call that has not started is then dropped.
  virtual bool withdrawn() const { return false; }
  // True for a long call (a whole store, an upload, an import): it has a
  // transaction of its own, begun after the calls before it have committed.
  // The engine keeps a savepoint's journal in memory as a chain that the end
  // of each statement walks from its start, so a long call inside a savepoint
  // slows with every page it writes; a call alone in its transaction needs no
  // savepoint. Asked with the queue's lock held: it must not wait.
  virtual bool runs_alone() const { return false; }
  // Runs the call on the writer inside its own savepoint (or, alone in its
  // transaction, in the transaction). True keeps its changes; false rolls
  // them back (the call failed).
  virtual bool run(Db& db) = 0;
  // Tells the call how it ended: once, on the queue's answering thread,
  // after its group has committed or failed, in submission order, with no
  // connection lock held.
  virtual void finish(const WriteEnd& end) = 0;
};

class WriteQueue {
 public:
  // Most calls committed as one group: a bound on how long the first of them
  // waits for the rest.
  static constexpr std::size_t MAX_GROUP_CALLS = 128;
  // WAL pages after a commit that start a checkpoint while writes keep
  // coming (32 MB of pages at most in the WAL).
  static constexpr int CHECKPOINT_FRAMES = 8000;
  // The engine's own mark: a checkpoint starts from it once nothing waits,
  // and the writer has it back when the queue stops.
  static constexpr int ENGINE_CHECKPOINT_FRAMES = 1000;

  // Starts the writer's thread on `writer`, which must outlive the queue.
  explicit WriteQueue(DbPool::Guarded& writer);
  // Runs what is already queued, then ends the thread.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `call`; it is run and finished on the writer's thread. After the
  // queue has begun to stop, the call is finished at once as kBeginFailed.
  void submit(std::shared_ptr<WriteCall> call);

  // Groups committed so far (for the benchmarks).
  std::uint64_t groups() const;
  // Checkpoints run by the queue's checkpoint thread so far.
  std::uint64_t checkpoints() const;

 private:
  using Group = std::deque<std::shared_ptr<WriteCall>>;
  // A group that has ended, waiting to be told how.
  struct EndedGroup {
    Group calls;
    std::vector<WriteEnd> ends;
    WalSyncDebt debt;  // the disk's sync its commit left owing
  };

  void loop();
  void run_group(Group& group);
  // Tells the calls of each ended group how they ended, in order, until the queue stops.
  void answer_loop();
  // Opens the checkpoint connection and hands the writer's checkpoints to
  // its thread; without such a connection (a database in memory) the
  // engine's automatic checkpoint stays.
  void start_checkpoints();
  void stop_checkpoints();
  void checkpoint_loop();
  // Wakes the checkpoint thread (at most one checkpoint is due at a time).
  void request_checkpoint();

  DbPool::Guarded& writer_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<WriteCall>> waiting_;
  bool stopping_ = false;
  std::uint64_t groups_ = 0;
  std::thread thread_;

  std::mutex answer_mu_;
  std::condition_variable answer_wake_;
  std::deque<EndedGroup> ended_;
  bool answer_stopping_ = false;
  std::thread answer_thread_;

  std::unique_ptr<Db> checkpointer_;
  mutable std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_wake_;
  bool checkpoint_due_ = false;
  // The WAL's pages after the writer's last commit, as its hook was told.
  std::atomic<int> wal_frames_{0};
  bool checkpoint_stopping_ = false;
  std::uint64_t checkpoints_ = 0;
  std::thread checkpoint_thread_;
};

}  // namespace kestov
