// The realtime socket of the real host, on both listeners: what the pages of
// the main device and of a phone see when a write commits.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "server/http/listener.h"
#include "server/realtime/test_socket.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using realtime_testing::next_json;
using testing_support::TestHost;

// Drives the real host's realtime socket over plain HTTP and TLS with blocking Beast clients on
// loopback. Each test gets its own host from the fixture, opens sockets against its ports, and
// reads messages one at a time, so the reads must follow the order in which the host sends them.
// Between them the tests check what a committed write delivers, how an open socket counts against
// the connection caps, and which Origin is refused. The Origin is added by a decorator that runs
// while the handshake request is built, so it has to be set before the handshake; an empty one
// leaves the header out.
void set_origin(auto& ws, const std::string& origin) {
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
}

class RealtimeOnTheHost : public ::testing::Test {
 protected:
  std::string Target(const std::string& query) { return "/api/realtime" + query; }
  std::string HostHeader(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  tcp::endpoint At(std::uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }

  TestHost host_;
};

TEST_F(RealtimeOnTheHost, BothListenersRelayEachCommittedWriteToEveryPage) {
  net::io_context ioc;
  websocket::stream<tcp::socket> phone(ioc);
  phone.next_layer().connect(At(host_.http_port()));
  set_origin(phone, "http://127.0.0.1:" + std::to_string(host_.http_port()));
  phone.handshake(HostHeader(host_.http_port()), Target("?device_id=phone-x&name=Phone"));
  // These three reads also drain the phone's greeting; a message left unread here would be taken
  // for a later one below.
  EXPECT_EQ(next_json(ioc, phone)["peers"], 1);
  EXPECT_EQ(next_json(ioc, phone)["type"], "devices_online");
  EXPECT_EQ(next_json(ioc, phone)["host"], host_.state().config.host_name);

  net::ssl::context tls(net::ssl::context::tls_client);
  // The host's own CA is the sole trust root, so the TLS handshake fails if the HTTPS listener
  // presents a certificate that does not chain to it.
  tls.add_certificate_authority(net::buffer(host_.state().ca_pem()));
  tls.set_verify_mode(net::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> secure(ioc, tls);
  beast::get_lowest_layer(secure).connect(At(host_.https_port()));
  secure.next_layer().handshake(net::ssl::stream_base::client);
  secure.handshake(HostHeader(host_.https_port()), Target(""));
  Json first = next_json(ioc, secure);
  EXPECT_EQ(first["type"], "__meta");
  EXPECT_EQ(first["peers"], 2);
  EXPECT_EQ(next_json(ioc, secure)["peers"], 2);
  // The second page's arrival raises the count for the phone too, and this message must be
  // consumed before the write.
  EXPECT_EQ(next_json(ioc, phone)["peers"], 2);

  auto r = host_.post("/api/stock/stores/create", Json{{"store_name", "رف الأدوية"}}, {"X-Client-Id: tab-1"});
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t ver = std::stoll(r.header("x-kestov-ver").value_or("0"));
  // Both sockets must yield the event first and the __meta second; the client_id is the
  // X-Client-Id of the request that wrote.
  for (Json event : {next_json(ioc, phone), next_json(ioc, secure)}) {
    EXPECT_EQ(event["type"], "store_created");
    EXPECT_EQ(event["payload"]["client_id"], "tab-1");
  }
  for (Json meta : {next_json(ioc, phone), next_json(ioc, secure)}) {
    EXPECT_EQ(meta["type"], "__meta");
    EXPECT_EQ(meta["ver"], ver);
    EXPECT_EQ(meta["peers"], 2);
  }
  EXPECT_EQ(host_.get("/api/network-info").json()["devices"], 2);
}

// A page's socket counts among the host's connections for as long as it is
// open, not only until its upgrade: otherwise sockets alone could pass every cap.
TEST_F(RealtimeOnTheHost, AnOpenSocketHoldsItsPlaceInTheConnectionCapsUntilItCloses) {
  // With a total of 1 and no reserve, the page's socket fills the host, so the health request gets
  // no HTTP answer and reports status 0.
  host_.running().server->set_connection_caps({/*total=*/1, /*reserve=*/0, /*per_peer=*/1});
  net::io_context ioc;
  websocket::stream<tcp::socket> page(ioc);
  page.next_layer().connect(At(host_.http_port()));
  page.handshake(HostHeader(host_.http_port()), Target(""));
  EXPECT_EQ(next_json(ioc, page)["type"], "__meta");
  EXPECT_EQ(host_.get("/api/health").status, 0) << "a connection was admitted beside the open socket";

  page.close(websocket::close_code::normal);
  long status = 0;
  // The place is released some time after the close, so this polls up to 150 times, 20 ms apart,
  // about 3 s plus the requests, and stops at the first 200.
  for (int i = 0; i < 150 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = host_.get("/api/health").status;
  }
  EXPECT_EQ(status, 200) << "the socket's place was not given back when it closed";
}

TEST_F(RealtimeOnTheHost, APageOfAnotherSiteCannotOpenTheSocket) {
  // Browsers send the literal "null" for opaque origins, such as sandboxed frames.
  for (const std::string origin : {"http://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(At(host_.http_port()));
    set_origin(ws, origin);
    websocket::response_type res;
    beast::error_code ec;
    // The overload with an error code does not throw on refusal, and the response keeps the host's
    // status.
    ws.handshake(res, HostHeader(host_.http_port()), Target("?device_id=phone-x"), ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), 403u);
  }
  // The refused requests named phone-x, yet must leave neither a counted peer nor that device
  // online.
  EXPECT_EQ(host_.state().peers.load(), 0);
  EXPECT_FALSE(is_online(host_.state(), "phone-x"));
}

}  // namespace
}  // namespace kestov
