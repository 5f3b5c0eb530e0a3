// The shell's shared state, created once at start-up and shared by the event
// handler and every shell thread.
//
// Thread safety: each field has its own lock or is atomic. Callers take at
// most one lock at a time, copy what they need and release it before acting;
// the only nesting is installing an update, which reads host_url while it
// holds the server lock (server first, then host_url, never the other way).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/settings.h"
#include "server/state.h"

namespace kestov::desktop {

// A value behind its own mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  // Runs fn(value&) under the lock and returns what it returns.
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

struct DesktopState {
  explicit DesktopState(std::filesystem::path app_data, AppConfig config)
      : app_data(std::move(app_data)), settings(std::move(config)) {}

  const std::filesystem::path app_data;  // never changes

  Locked<AppConfig> settings;
  // The main device this secondary device shows: "http://{address}:{port}/";
  // empty until connected.
  Locked<std::string> host_url;
  // "http://127.0.0.1:{port}" of this device's own server once it serves.
  Locked<std::string> local_url;
  // Present exactly while this device's server is up: this device is hosting.
  Locked<std::shared_ptr<ServerState>> server;
  Locked<bool> host_started;
  std::atomic<bool> client_started{false};
  std::atomic<bool> discovery_stop{false};

  bool hosting() const { return server.get() != nullptr; }

  // Changes the settings under their lock and saves the whole record before
  // the lock is released, so saves never interleave.
  template <class Fn>
  void change_settings(Fn&& fn) {
    settings.with([&](AppConfig& c) {
      fn(c);
      save_config(c, app_data);
    });
  }

  // The database's folder on this computer (the settings' data_dir or the
  // default one), read under the settings lock.
  std::filesystem::path current_data_dir() const { return data_dir_of(settings.get()); }
};

using SharedState = std::shared_ptr<DesktopState>;

}  // namespace kestov::desktop
