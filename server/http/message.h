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

namespace kestov::http {

using Header = std::pair<std::string, std::string>;

struct Request {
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

  // First value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order
  std::string body;
  // Set when the body is already content-encoded (the headers say how); the
  // compression layer then leaves it alone.
  bool encoded = false;

  // First value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request&&, Respond)>;

}  // namespace kestov::http
