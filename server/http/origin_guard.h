// Refusal of requests that another web site makes a browser send to the host.
//
// A page from elsewhere may post forms or scripts at the host's address (the
// browser then names that page's origin in `Origin`), or reach the host under
// a name of its own through DNS rebinding (the browser then sends that name in
// `Host`). Requests from the host's own pages carry the host's own names in
// both headers; programs that are not browsers usually send no `Origin`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"

namespace kestov::http {

// The names by which this host is reached and the ports it serves on.
struct OwnOrigins {
  // Host names and dotted IPv4 addresses, compared without regard to ASCII
  // case and to one trailing dot.
  std::vector<std::string> names;
  std::vector<std::uint16_t> ports;
};

// The host's origins: `host_name` and "{host_name}.local" (when not empty),
// "localhost", "127.0.0.1", each of `addresses` (dotted IPv4), and the two
// ports.
OwnOrigins make_own_origins(std::string_view host_name, const std::vector<std::string>& addresses,
                            std::uint16_t http_port, std::uint16_t https_port);

// The message of the refusal.
inline constexpr std::string_view FOREIGN_ORIGIN_MESSAGE = "طلب مرفوض: مصدر غير معروف";

// Whether a Host header value ("name", "name:port", "[v6]:port") names one of
// `own.names`. The port is not compared; a malformed value is refused.
bool is_own_host(std::string_view host, const OwnOrigins& own);

// Whether an Origin header value is one of this host's origins: scheme http
// or https, a host of `own.names`, and a port of `own.ports` (an absent port
// stands for the scheme's default, 80 or 443). "null" and anything with a
// path, user or query part are refused.
bool is_own_origin(std::string_view origin, const OwnOrigins& own);

// How strictly a request is judged.
enum class OriginPolicy {
  // Only the Host header is judged (files that a foreign page may ask for but
  // cannot read the answer of, unless it reached the host under its own name).
  kHostOnly,
  // Every API call, whatever its method (a GET may change data too), and the
  // WebSocket upgrade: every Origin must be one of ours, "null" included.
  kWrite,
};

// nullopt when `req` may go on; otherwise the 403 JSON answer
// {"success":false,"message":FOREIGN_ORIGIN_MESSAGE}. Refused: a Host header
// that is not is_own_host, and (under kWrite) an Origin header that is not
// is_own_origin. Requests without these headers pass.
std::optional<Response> refuse_foreign(const Request& req, const OwnOrigins& own, OriginPolicy policy);

}  // namespace kestov::http
