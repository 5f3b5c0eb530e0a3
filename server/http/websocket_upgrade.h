// A WebSocket upgrade request handed over, with its connection, to the code
// that serves the WebSocket.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <variant>

#include "server/http/message.h"
#include "server/http/request_body.h"

namespace kestov::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using BeastRequest = boost::beast::http::request<RequestBody>;

// The receiver owns the connection from here on: the HTTP server neither
// reads, writes nor closes it again. It is open (for TLS, past the handshake),
// no timeout is set on it, and its executor is the connection's own event loop (one thread).
// The receiver answers the upgrade itself, e.g.
//   websocket::stream<PlainStream> ws(std::move(std::get<PlainStream>(up.stream)));
//   ws.async_accept(up.request, ...);
struct WebSocketUpgrade {
  std::variant<PlainStream, TlsStream> stream;
  BeastRequest request;
  // The same request as handlers see it (peer address, `secure`, headers).
  Request info;
  // The TLS configuration of the stream, kept alive with it; null for plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // The connection's place in the host's connection caps: given back when the
  // last holder lets go, so the receiver keeps it for as long as the
  // connection is open. Null when nothing counts connections.
  std::shared_ptr<void> connection_place;
};

}  // namespace kestov::http
