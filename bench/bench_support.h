// What the benchmarks share: failing loudly, timing, and the real host started
// in this process on loopback over a prepared data folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util/result.h"
#include "server/http/listener.h"
#include "server/start.h"

namespace kestov::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline void must(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error());
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}

// CPU seconds spent so far by this process's threads named `name` (user and
// system time, from /proc), 0 when none goes by that name.
inline double thread_cpu_seconds(const std::string& name) {
  namespace fs = std::filesystem;
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
    if (comm == nullptr) continue;
    char got[64] = {};
    const bool named = std::fgets(got, sizeof got, comm) != nullptr && std::string(got) == name + "\n";
    std::fclose(comm);
    if (!named) continue;
    std::FILE* stat = std::fopen((task.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    // utime and stime are the 14th and 15th fields; the name (2nd) has no blanks here.
    unsigned long long utime = 0, stime = 0;
    if (std::fscanf(stat, "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
      ticks += double(utime + stime);
    std::fclose(stat);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The host on `dir` (no beacon, no scheduled backups, loopback only) served
// by `io_threads` threads until stop().
class BenchHost {
 public:
  explicit BenchHost(const std::filesystem::path& dir, int io_threads = 4) {
    ServerConfig config;
    config.data_dir = dir;
    config.host_name = "BENCH";
    config.http_port = static_cast<uint16_t>(30000 + ::getpid() % 20000);
    config.https_port = static_cast<uint16_t>(config.http_port + 1);
    config.start_beacon = false;
    config.start_backups = false;
    config.loopback_only = true;
    server_ = must(start_server(config, rt_), "start");
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { rt_.io.run(); });
    wait_for_start_work();
  }
  ~BenchHost() { stop(); }

  RunningServer& server() { return server_; }
  uint16_t http_port() const { return server_.http_port; }
  uint16_t https_port() const { return server_.https_port; }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    server_.server->stop();
    rt_.io.stop();
    for (auto& t : threads_) t.join();
    rt_.join_pools();
    server_ = RunningServer{};
  }

 private:
  Runtime rt_;
  RunningServer server_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  // Waits until the work the host queues when it starts (the catalogue in
  // memory, the snapshots) has run, so that the figures are those of a host
  // that is up: the pool runs its tasks in order, and all its threads take one
  // of these at once only when nothing queued before them still runs.
  void wait_for_start_work() {
    auto all_free = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(BLOCKING_THREADS));
    for (std::size_t i = 0; i < BLOCKING_THREADS; ++i) rt_.run_blocking([all_free] { all_free->arrive_and_wait(); });
    all_free->wait();
  }
};

}  // namespace kestov::bench
