// The host's HTTP and HTTPS listeners: each accepted connection is served
// with HTTP/1.1 and keep-alive, one request at a time, through the Router.
//
// The listeners accept on the io_context given to the Server (any number of
// threads may run it); each accepted connection then lives on one of the
// EventLoops (the one EventLoops::pick gives), where its reads, its handlers' calls and its
// writes all run on that loop's one thread. A handler answers through its
// Respond from any thread; the answer is compressed there when the client
// accepts gzip (compress.h), so that no loop packs a large answer, then
// carried back to the connection's loop and written.
// Until then the connection waits, however long the handler takes.
//
// A request body longer than the body limit is answered 413 (plain text)
// without calling any handler, and the connection is then closed. An
// HTTP/1.1 request without exactly one Host header, or with both
// Content-Length and Transfer-Encoding, is answered 400 and closed. While a
// handler works on a request, the connection keeps watching its client: once
// the client has gone, the request's `client_gone` flag is set. A failed
// TLS handshake, a protocol error, a timeout or a client going away ends only
// that connection.
//
// Server is safe to use from any thread. It must be destroyed before its
// io_context and its EventLoops; the Router must be set up (or be set up from
// any thread) before requests arrive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/util/result.h"
#include "server/http/connection_caps.h"
#include "server/http/event_loops.h"
#include "server/http/router.h"

namespace kestov::http {

// Longest request body a handler ever receives (128 MiB): big enough for any
// spreadsheet or invoice image a page uploads, small enough that a stray
// client cannot fill the host's memory.
inline constexpr std::uint64_t MAX_BODY_BYTES = 134217728;

// A request's header must arrive whole within this long of the connection
// becoming ready for it (an idle keep-alive connection is closed after it
// too); a TLS handshake must finish within as long.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};
// A body, and an answer, get this long plus the time their size takes at
// MIN_TRANSFER_RATE: a deadline for the whole transfer, so that a client
// dribbling a byte at a time is cut off instead of holding its connection
// for ever, while a phone on weak Wi-Fi still uploads a large file.
inline constexpr std::chrono::seconds TRANSFER_GRACE{30};
inline constexpr std::uint64_t MIN_TRANSFER_RATE = 16 * 1024;  // bytes per second
// The header block of a request, which Beast bounds itself.
inline constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
// Bytes read but not yet parsed: bounds a chunk header with its extensions
// and the trailer block, which the header limit does not cover.
inline constexpr std::size_t READ_BUFFER_LIMIT = 64 * 1024;
// Bytes of chunk framing one request may add to its body (chunk sizes,
// extensions, trailers), beyond the body limit.
inline constexpr std::uint64_t FRAMING_ALLOWANCE = 1024 * 1024;

// An acceptor for a socket that is already bound and listening (the host's
// port search hands over such a descriptor). On success the acceptor owns
// `fd`; on failure `fd` is closed and the error text returned.
Result<boost::asio::ip::tcp::acceptor> adopt_acceptor(boost::asio::io_context& ioc, int fd);

// An acceptor bound to `address`:`port` (dotted IPv4; port 0 picks a free
// one) with SO_REUSEADDR, listening. The error text on failure.
Result<boost::asio::ip::tcp::acceptor> listen_on(boost::asio::io_context& ioc, std::string_view address,
                                                 std::uint16_t port);

class Server {
 public:
  // `router` is shared by every connection of both listeners; the
  // connections are spread over `loops`.
  Server(boost::asio::io_context& ioc, EventLoops& loops, std::shared_ptr<Router> router,
         std::uint64_t max_body_bytes = MAX_BODY_BYTES);
  // Stops, as stop() does.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the caps taken from the file limit (for connections accepted from now on).
  void set_connection_caps(ConnectionCaps caps);
  // Replaces TRANSFER_GRACE for transfers begun from now on.
  void set_transfer_grace(std::chrono::milliseconds grace);

  // Serves plain HTTP on `acceptor` (open and listening) until stop().
  void serve_http(boost::asio::ip::tcp::acceptor acceptor);
  // Serves HTTPS on `acceptor`: each connection first completes a TLS
  // handshake with `tls` (a server context), then is served like plain HTTP.
  void serve_https(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls);

  // Closes every acceptor and every open connection (not the WebSocket ones
  // already handed over), so that the io_context runs out of work once the
  // handlers still running have answered. Later serve_* calls close their
  // acceptor at once. Idempotent; returns without waiting.
  void stop();

  struct Core;  // shared with the listeners and sessions

 private:
  boost::asio::io_context& ioc_;
  std::shared_ptr<Core> core_;
};

}  // namespace kestov::http
