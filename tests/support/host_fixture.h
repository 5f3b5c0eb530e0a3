// Tests that need the server start the real one: a temporary data folder, free
// loopback ports, the runtime on a few threads; and a blocking HTTP(S) client
// that trusts the host's own certificate authority.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.h"
#include "server/start.h"

namespace kestov::testing_support {

struct HttpReply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  // The body parsed as JSON (discarded when it is not JSON).
  Json json() const;
};

struct HttpAsk {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool https = false;
  bool gzip = false;  // send Accept-Encoding: gzip and decode the answer
  long timeout_seconds = 60;  // the whole exchange; reading a picture on a loaded machine takes longer
};

class TestHost {
 public:
  // Starts a host on loopback in a new temporary data folder, or in `data_dir`
  // when given (which is then left in place at the end); on every interface
  // when not `loopback_only` (for peers in a network namespace of the test's
  // own). Throws the start's error text when the host does not start.
  explicit TestHost(bool backups = false, std::filesystem::path data_dir = {}, bool loopback_only = true);
  ~TestHost();

  HttpReply request(const HttpAsk& ask) const;
  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) const;
  HttpReply post(const std::string& path, const Json& body, std::vector<std::string> headers = {}) const;

  ServerState& state() { return *running_.state; }
  const RunningServer& running() const { return running_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  uint16_t http_port() const { return running_.http_port; }
  uint16_t https_port() const { return running_.https_port; }
  // Stops listeners and threads (the destructor does it too).
  void stop();

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<Runtime> rt_;
  RunningServer running_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool own_folder_ = true;
};

}  // namespace kestov::testing_support
