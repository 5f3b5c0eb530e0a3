/*
 * Drives the router through a host listening on loopback and checks which handler, status and
 * headers come back. The shared fixture registers handlers that answer with their own name and the
 * request they got, so one expected body shows both who was chosen and what path and query reached
 * it. The WebSocket tests build on that fixture with an echoing handler, which hands the request
 * it received to the test thread through a promise. The last test leaves the network out and calls
 * the router directly with one View, to follow table changes from request to request.
 */
#include "server/http/router.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <future>

#include "core/util/json.h"
#include "tests/support/router_host.h"
#include "server/http/websocket_upgrade.h"

namespace kestov::http {
namespace {

using testing::Ask;
using testing::Reply;
using testing::RouterHost;
namespace websocket = boost::beast::websocket;

// Each handler answers with its own name, so a test sees who took a request.
Handler named(std::string name) {
  // The name is captured by value, because the handler lives on in the route table after this call
  // has returned.
  return [name](Request&& req, Respond respond) {
    Response res;
    res.headers.emplace_back("Content-Type", "text/plain");
    // Path and query arrive separately, so the "?" is put back only when there is a query: the
    // "ca" handler answers "ca GET /ca.crt?download=1".
    res.body = name + " " + req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query);
    respond(std::move(res));
  };
}

// The host's route table in small: three exact GET paths, one exact path for
// every method, the API prefix and the fallback.
class Routing : public ::testing::Test {
 protected:
  // Own origins are not set here: they include the listening port, which is known only once the
  // host exists.
  Routing() {
    router_->add("GET", "/ca.crt", named("ca"));
    router_->add("GET", "/base-catalog.json", named("catalog"));
    router_->add("/api/special", named("special"));
    router_->set_api(named("api"));
    router_->set_fallback(named("static"));
    host_.emplace(router_);
  }

  Reply Fetch(Ask ask) { return testing::fetch(host_->http_port(), ask); }

  // Call it after the host is up, since the trusted origins contain its HTTP port. The 8443 is
  // just a value for the guard to compare with; this call opens no HTTPS listener.
  void TrustOwnOrigins(std::vector<std::string> addresses = {}) {
    router_->set_own_origins(make_own_origins("pharmacy-pc", addresses, host_->http_port(), 8443));
  }

  // An Origin header holds scheme, host and port without a path, so there is no trailing slash.
  std::string Own() { return "http://127.0.0.1:" + std::to_string(host_->http_port()); }

  // Declared before host_, so that the host is destroyed first and this reference to the router
  // goes last.
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // Optional, so that the constructor body can fill the route table before the host is built.
  std::optional<RouterHost> host_;
};

TEST_F(Routing, ExactPathsThenTheApiPrefixThenTheFallback) {
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
    // Null where the status alone is compared, as for the 405, which comes from the router and not
    // from a named handler.
    const char* answer;
  };
  const Row rows[] = {
      {"GET", "/", 200, "static GET /"},
      {"GET", "/mobile", 200, "static GET /mobile"},
      {"GET", "/ca.crt", 200, "ca GET /ca.crt"},
      {"GET", "/ca.crt?download=1", 200, "ca GET /ca.crt?download=1"},
      {"GET", "/base-catalog.json", 200, "catalog GET /base-catalog.json"},
      {"POST", "/ca.crt", 405, nullptr},  // a known path asked with another method
      {"GET", "/api/unknown/route", 200, "api GET /api/unknown/route"},
      {"DELETE", "/api/stock/item", 200, "api DELETE /api/stock/item"},
      // no WebSocket handler yet: the API entry answers it
      {"GET", "/api/realtime", 200, "api GET /api/realtime"},
      {"PUT", "/api/special", 200, "special PUT /api/special"},  // exact beats the prefix
      {"GET", "/api", 200, "static GET /api"},                   // not under "/api/"
      {"GET", "/apis/x", 200, "static GET /apis/x"},
      {"GET", "/ca.crt/more", 200, "static GET /ca.crt/more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Reply reply = Fetch({.method = row.method, .target = row.target});
    EXPECT_EQ(reply.status, row.status);
    if (row.answer) {
      EXPECT_EQ(reply.body, row.answer);
    }
  }
  // The 405 has to list the methods the path does accept; /ca.crt was added for GET alone, so
  // Allow is exactly "GET".
  EXPECT_EQ(Fetch({.method = "POST", .target = "/ca.crt"}).header("Allow"), "GET");
}

// An unset API handler must end in a 404 just as an unset fallback does, rather than leave the
// request without an answer.
TEST(RoutingWithoutHandlers, AnswersNotFound) {
  auto router = std::make_shared<Router>();
  RouterHost host(router);
  EXPECT_EQ(testing::fetch(host.http_port(), {.target = "/"}).status, 404u);
  EXPECT_EQ(testing::fetch(host.http_port(), {.target = "/api/x"}).status, 404u);
}

TEST_F(Routing, ForeignOriginsAndHostsAreRefusedUnderApiAndOnExactPaths) {
  TrustOwnOrigins({"192.168.1.20"});
  // The port is known only at run time, so rows that must match it, or differ from it in nothing
  // but the name, are built from it.
  const std::string port = std::to_string(host_->http_port());
  struct Row {
    const char* what;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    unsigned status;
  };
  // A known name is not enough: localhost on port 9999 is refused because the port differs. The
  // PHARMACY-PC row passes against the registered "pharmacy-pc", so letter case in the host name
  // must not count.
  const Row rows[] = {
      {"write from the host's own page", "POST", "/api/x", {{"Origin", Own()}}, 200},
      {"write from a LAN address of the host", "POST", "/api/x", {{"Origin", "http://192.168.1.20:" + port}}, 200},
      {"write over HTTPS from the host name", "POST", "/api/x", {{"Origin", "https://PHARMACY-PC:8443"}}, 200},
      {"write without Origin (not a browser)", "POST", "/api/x", {}, 200},
      {"write from another site", "POST", "/api/x", {{"Origin", "http://evil.example"}}, 403},
      {"write from the host name on a foreign port", "POST", "/api/x", {{"Origin", "http://localhost:9999"}}, 403},
      {"write from an opaque origin", "POST", "/api/x", {{"Origin", "null"}}, 403},
      {"read from an opaque origin", "GET", "/api/x", {{"Origin", "null"}}, 403},
      {"read from another site (a GET may write)", "GET", "/api/x", {{"Origin", "http://evil.example"}}, 403},
      {"HEAD from another site", "HEAD", "/api/x", {{"Origin", "http://evil.example"}}, 403},
      {"catalogue file reached by DNS rebinding", "GET", "/base-catalog.json", {{"Host", "evil.example"}}, 403},
      {"catalogue file by a LAN address", "GET", "/base-catalog.json", {{"Host", "192.168.1.20:" + port}}, 200},
      {"read reached by DNS rebinding", "GET", "/api/x", {{"Host", "evil.example:" + port}}, 403},
      {"write reached by DNS rebinding", "POST", "/api/x", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       403},
      {"read of a LAN address as Host", "GET", "/api/x", {{"Host", "192.168.1.20:" + port}}, 200},
      {"static files are not guarded", "POST", "/page", {{"Origin", "http://evil.example"}, {"Host", "evil.example"}},
       200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reply reply = Fetch({.method = row.method, .target = row.target, .headers = row.headers});
    EXPECT_EQ(reply.status, row.status);
    // An answer to HEAD carries no body, so there would be nothing to parse; its status has been
    // checked above.
    if (row.status == 403 && row.method != "HEAD") {
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(Json::parse(reply.body), Json::parse(R"({"success":false,"message":"طلب مرفوض: مصدر غير معروف"})"));
    }
  }
}

// The same request is sent twice and only the trusted set changes in between. No own-names source
// is set, so the first refusal stands without a second judgement.
TEST_F(Routing, OwnOriginsMayBeReplacedWhileServing) {
  const std::string lan = "http://10.0.0.7:" + std::to_string(host_->http_port());
  TrustOwnOrigins();
  EXPECT_EQ(Fetch({.method = "POST", .target = "/api/x", .headers = {{"Origin", lan}}}).status, 403u);
  TrustOwnOrigins({"10.0.0.7"});
  EXPECT_EQ(Fetch({.method = "POST", .target = "/api/x", .headers = {{"Origin", lan}}}).status, 200u);
}

// An address the host got after its start counts once the names are read
// again; a stream of foreign requests reads them at most once per interval.
TEST_F(Routing, OwnNamesAreReadAgainOnAMissAtMostOncePerInterval) {
  const std::string lan = "http://10.0.0.7:" + std::to_string(host_->http_port());
  TrustOwnOrigins();
  // Atomic because the source runs while a request is served, on another thread than the one
  // reading the count here.
  std::atomic<int> readings{0};
  router_->set_own_origins_source([&] {
    ++readings;
    return make_own_origins("pharmacy-pc", {"10.0.0.7"}, host_->http_port(), 8443);
  });
  // The address is not in the trusted set yet: the first judgement misses, the source is read, and
  // the same request passes on the second judgement without being sent again.
  EXPECT_EQ(Fetch({.method = "POST", .target = "/api/x", .headers = {{"Origin", lan}}}).status, 200u);
  EXPECT_EQ(readings.load(), 1);
  // These misses fall within OWN_NAMES_REFRESH_INTERVAL of the first reading, so they are refused
  // on the names already held. The count stays at 1 as long as the loop ends within those ten
  // seconds.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Fetch({.method = "POST", .target = "/api/x", .headers = {{"Origin", "http://evil.example"}}}).status,
              403u);
  EXPECT_EQ(readings.load(), 1);
}

// A WebSocket handler that echoes one message and reports the request it got.
class Realtime : public Routing {
 protected:
  // The handler fulfils seen_, and a promise takes a value only once, so a test using this may
  // complete one upgrade; a second would throw.
  void InstallEcho() {
    router_->set_websocket("/api/realtime", [this](WebSocketUpgrade up) {
      // Handed over before the upgrade is accepted, so the future is ready by the time the client
      // has its echo.
      seen_.set_value(up.info);
      // The variant holds a plain or a TLS stream; the generic lambda is compiled for both, so one
      // echo serves either kind.
      std::visit(
          [&](auto& stream) {
            using S = std::decay_t<decltype(stream)>;
            // Each callback holds this pointer, which keeps the stream alive between the
            // asynchronous steps. When the last callback is gone, the stream is destroyed and the
            // connection with it.
            auto ws = std::make_shared<websocket::stream<S>>(std::move(stream));
            // The HTTP server has already read the upgrade request off the connection, so it is
            // passed in; an accept without it would wait for a request that does not come again.
            ws->async_accept(up.request, [ws](boost::system::error_code ec) {
              if (ec) return;
              // Shared with the write callback too, because the write sends straight from this
              // buffer and it must outlive that operation.
              auto buf = std::make_shared<boost::beast::flat_buffer>();
              ws->async_read(*buf, [ws, buf](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                ws->text(true);
                ws->async_write(buf->data(), [ws, buf](boost::system::error_code, std::size_t) {});
              });
            });
          },
          up.stream);
    });
  }

  // The client side, in blocking calls. The stream must already be connected and, for TLS, past
  // its handshake; failures throw and so fail the test.
  template <class Stream>
  std::string Echo(websocket::stream<Stream>& ws, std::uint16_t port, std::string origin = "") {
    // The decorator edits the upgrade request just before it is sent. An empty origin leaves the
    // header out, as a client that is not a browser would.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    // The first argument becomes the Host header. The query is there to show that the route is
    // matched on the path alone.
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/realtime?device_id=d1");
    ws.write(boost::asio::buffer(std::string("ping")));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }

  std::promise<Request> seen_;
};

TEST_F(Realtime, UpgradeIsHandedOverWithTheConnection) {
  TrustOwnOrigins();
  InstallEcho();
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), host_->http_port()});
  EXPECT_EQ(Echo(ws, host_->http_port(), Own()), "ping");
  Request info = seen_.get_future().get();
  EXPECT_EQ(info.path, "/api/realtime");
  EXPECT_EQ(info.query, "device_id=d1");
  EXPECT_EQ(info.peer_ip, "127.0.0.1");
  // The peer port the server reports must be the local port of this client's socket.
  EXPECT_EQ(info.peer_port, ws.next_layer().local_endpoint().port());
  EXPECT_FALSE(info.secure);
}

TEST_F(Realtime, UpgradeOverTlsIsHandedOver) {
  InstallEcho();
  testing::TestCert cert = testing::make_test_cert();
  host_->serve_https(testing::server_tls(cert));
  boost::asio::io_context ioc;
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  // With verify_peer on, the client handshake fails unless the test certificate is known as an
  // authority.
  ctx.add_certificate_authority(boost::asio::buffer(cert.cert_pem));
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> ws(ioc, ctx);
  boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address_v4("127.0.0.1"), host_->https_port()});
  // The layers open from the bottom up: TCP connect, then TLS here, then the WebSocket handshake
  // inside Echo.
  ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
  EXPECT_EQ(Echo(ws, host_->https_port()), "ping");
  EXPECT_TRUE(seen_.get_future().get().secure);
}

TEST_F(Realtime, UpgradeFromAForeignOriginIsRefused) {
  TrustOwnOrigins();
  InstallEcho();
  for (const char* origin : {"http://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), host_->http_port()});
    websocket::response_type res;
    boost::system::error_code ec;
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
    // The overload with a response and an error code is used because a refusal is expected: it
    // does not throw, and it leaves the server's HTTP answer in res.
    ws.handshake(res, "127.0.0.1:" + std::to_string(host_->http_port()), "/api/realtime", ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), 403u);
  }
  // A zero wait that times out means the promise was not fulfilled, so neither refused upgrade
  // reached the handler.
  EXPECT_EQ(seen_.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// Without a WebSocket handler this same GET goes to the API handler and answers 200, as the
// routing table above shows; installing one changes the answer to 426.
TEST_F(Realtime, PlainRequestForTheWebSocketPathIsNotAnApiCall) {
  InstallEcho();
  Reply reply = Fetch({.target = "/api/realtime"});
  EXPECT_EQ(reply.status, 426u);
  EXPECT_EQ(reply.header("Upgrade"), "websocket");
}

TEST(RouterView, AConnectionsViewSeesEachChangeOnItsNextRequest) {
  Router router;
  router.set_fallback(named("first"));
  Router::View view;
  // Works because these handlers respond before handle returns: body is captured by reference and
  // returned straight afterwards, so a later answer would be lost.
  auto ask = [&](const std::string& path) {
    std::string body;
    Request req;
    req.method = "GET";
    req.path = path;
    router.handle(view, std::move(req), [&](Response res) { body = res.body; });
    return body;
  };
  EXPECT_EQ(ask("/x"), "first GET /x");
  EXPECT_EQ(ask("/y"), "first GET /y");  // read from the view, unchanged
  // Two changes are published between requests, and the view has to catch up with both at its next
  // read.
  router.set_fallback(named("second"));
  router.add("GET", "/exact", named("exact"));
  EXPECT_EQ(ask("/x"), "second GET /x");
  EXPECT_EQ(ask("/exact"), "exact GET /exact");
  // A handler published while a request is being handled does not pull the tables from under it.
  router.set_fallback([&](Request&&, Respond respond) {
    // set_fallback takes the router's mutex to publish, so this can finish only if handlers are
    // called without that mutex held.
    router.set_fallback(named("third"));
    respond(Response{200, {}, "replaced itself"});
  });
  EXPECT_EQ(ask("/x"), "replaced itself");
  EXPECT_EQ(ask("/x"), "third GET /x");
}

}  // namespace
}  // namespace kestov::http
