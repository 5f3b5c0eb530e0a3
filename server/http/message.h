// Plain HTTP request and response values passed between the listeners and the
// handlers. Handlers never see a socket: they take a Request and hand one
// Response to `respond`, from any thread, exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/shared_text.h"
#include "core/util/text_stream.h"

namespace kestov::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  // A large body leaves its room for the next one (body_room.h).
  ~Request();

  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request URI as received: path and query
  std::string path;    // target up to '?', not decoded
  std::string query;   // after '?', not decoded; empty when none
  std::vector<Header> headers;  // in arrival order
  std::string body;
  std::string peer_ip;  // dotted decimal for IPv4
  uint16_t peer_port = 0;
  bool secure = false;  // arrived over TLS
  // Set by the connection once its client has gone (closed or reset) while
  // the request waits for its answer; null when nothing watches.
  std::shared_ptr<const std::atomic<bool>> client_gone;
  // Runs a task later on the thread of the request's connection, where its
  // answer is sent: for small work of the answer that need not hold the
  // thread that gave it (the writer's, say). Null when no connection loop
  // serves the request.
  std::function<void(std::function<void()>)> on_own_loop;

  // First value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body sent from an open file, from its start to its end. Owns the
// descriptor and closes it when the last holder lets go, then runs `on_close`
// (a download releasing its place, say).
class BodyFile {
 public:
  BodyFile(int fd, uint64_t size, std::function<void()> on_close = {})
      : fd_(fd), size_(size), on_close_(std::move(on_close)) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
  std::function<void()> on_close_;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order
  std::string body;
  // When not empty, the body instead of `body`: bytes that outlive every
  // connection (the host's embedded web files), sent without a copy.
  std::string_view kept_body{};
  // Set when the body is already content-encoded (the headers say how); the
  // compression layer then leaves it alone.
  bool encoded = false;
  // When set, `kept_body` views this text, which the answer holds until it is
  // sent; its gzip form is made once for every answer that sends it.
  std::shared_ptr<const SharedText> shared_body{};
  // When set, the body is this file's content and `body` is not sent; the
  // file is read piece by piece as the connection takes it, never whole.
  std::shared_ptr<BodyFile> file{};
  // When set, the body is this text, sent piece by piece as it is written
  // (chunked), and `body` is not sent; such an answer is never compressed.
  // A text that fails cuts the connection, so that what was sent never
  // passes for a whole answer.
  std::shared_ptr<TextStream> stream{};

  // First value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request&&, Respond)>;

}  // namespace kestov::http
