#include "server/realtime/hub.h"

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/util/json.h"
#include "tests/support/router_host.h"
#include "server/realtime/test_socket.h"

namespace kestov {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One page's realtime socket, read one text at a time with a time limit.
class Page {
 public:
  Page(std::uint16_t port, const std::string& query) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), std::string(REALTIME_PATH) + query);
  }

  // Keeps the socket's receive window small, so the host cannot write far ahead.
  Page(std::uint16_t port, int receive_buffer) : ws_(ioc_) {
    ws_.next_layer().open(tcp::v4());
    ws_.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), std::string(REALTIME_PATH));
  }

  std::optional<std::string> Next() { return realtime_testing::next_text(ioc_, ws_); }
  Json NextJson() { return realtime_testing::next_json(ioc_, ws_); }

  void Send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  void Close() { ws_.close(websocket::close_code::normal); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

class RealtimeHub : public ::testing::Test {
 protected:
  void Start(std::size_t capacity = REALTIME_CHANNEL_CAPACITY) {
    state_ = std::make_shared<RealtimeState>(capacity);
    state_->host_name = "pharmacy-pc";
    state_->version = 42;
    router_->set_websocket(std::string(REALTIME_PATH), [state = state_](http::WebSocketUpgrade up) {
      realtime_upgrade(state, std::move(up));
    });
    host_.emplace(router_);
  }

  void TearDown() override {
    // Open sockets keep the host's runtime busy: stop it outright.
    if (host_) host_->ioc().stop();
  }

  std::unique_ptr<Page> Open(const std::string& query = "") {
    return std::make_unique<Page>(host_->http_port(), query);
  }

  int Connections(const std::string& id) {
    std::lock_guard lock(state_->presence_mu);
    auto it = state_->presence.find(id);
    return it == state_->presence.end() ? 0 : it->second.connections;
  }

  // Waits (a bounded time) until the hub has counted `peers` connections.
  void AwaitPeers(int64_t peers) {
    for (int i = 0; i < 500 && state_->peers.load() != peers; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_->peers.load(), peers);
  }

  std::shared_ptr<RealtimeState> state_;
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  std::optional<http::testing::RouterHost> host_;
};

void ExpectMeta(const Json& m, int64_t peers) {
  EXPECT_EQ(m.dump(), Json::parse(R"({"type":"__meta","ver":42,"peers":)" + std::to_string(peers) +
                                  R"(,"host":"pharmacy-pc"})")
                          .dump());
}

void ExpectOnline(const Json& m, const Json& online) {
  ASSERT_EQ(m.value("type", ""), "devices_online") << m.dump();
  EXPECT_EQ(m["payload"], (Json{{"online", online}}));
  EXPECT_EQ(m["profile_id"], 0);
  EXPECT_TRUE(m["timestamp"].is_number_float());
  EXPECT_EQ(m["id"].get<std::string>().size(), 8u);
}

TEST_F(RealtimeHub, FirstFramesAndPresenceCountedPerDeviceId) {
  Start();
  auto a = Open("?device_id=phone-1&name=x");
  ExpectMeta(a->NextJson(), 1);  // the direct first frame already counts this page
  ExpectOnline(a->NextJson(), {"phone-1"});
  ExpectMeta(a->NextJson(), 1);

  auto b = Open("?device_id=phone-1");
  ExpectMeta(b->NextJson(), 2);
  ExpectOnline(b->NextJson(), {"phone-1"});  // listed once for two pages
  ExpectMeta(b->NextJson(), 2);
  ExpectOnline(a->NextJson(), {"phone-1"});
  ExpectMeta(a->NextJson(), 2);
  EXPECT_EQ(Connections("phone-1"), 2);

  // The main device's own page gives no id: counted, never listed, not announced.
  auto host_page = Open();
  ExpectMeta(host_page->NextJson(), 3);
  ExpectMeta(host_page->NextJson(), 3);
  ExpectMeta(a->NextJson(), 3);
  ExpectMeta(b->NextJson(), 3);

  b->Close();
  ExpectOnline(a->NextJson(), {"phone-1"});  // its other page keeps it online
  ExpectMeta(a->NextJson(), 2);
  EXPECT_EQ(Connections("phone-1"), 1);

  a->Close();
  ExpectOnline(host_page->NextJson(), {"phone-1"});
  ExpectMeta(host_page->NextJson(), 2);
  ExpectOnline(host_page->NextJson(), Json::array());
  ExpectMeta(host_page->NextJson(), 1);
  EXPECT_EQ(Connections("phone-1"), 0);
  EXPECT_FALSE(is_online(*state_, "phone-1"));
}

TEST_F(RealtimeHub, DeviceIdIsCutToItsFirst64Characters) {
  Start();
  const std::string arabic_64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xD8\xA8";  // U+0628, two bytes each
    return s;
  }();
  // The ids differ only after their 64th character: one device.
  auto a = Open("?device_id=" + arabic_64 + "abcdef");
  auto b = Open("?device_id=" + arabic_64 + "%D8%A9xyz");
  AwaitPeers(2);
  // A page is counted among the peers just before its device is.
  for (int i = 0; i < 500 && Connections(arabic_64) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Connections(arabic_64), 2);
  std::lock_guard lock(state_->presence_mu);
  EXPECT_EQ(state_->presence.size(), 1u);
}

TEST_F(RealtimeHub, OnlyTheExactTextPingIsAnswered) {
  Start();
  auto page = Open();
  ExpectMeta(page->NextJson(), 1);
  ExpectMeta(page->NextJson(), 1);
  page->Send("PING");
  page->Send("ping ");
  page->Send("ping");
  EXPECT_EQ(page->Next(), "pong");
  state_->broadcast->send("after");
  EXPECT_EQ(page->Next(), "after");  // no second pong came before it
}

TEST_F(RealtimeHub, TextsOfTheChannelArriveInSendingOrder) {
  Start();
  auto page = Open();
  ExpectMeta(page->NextJson(), 1);
  ExpectMeta(page->NextJson(), 1);
  for (int i = 0; i < 300; ++i) state_->broadcast->send(std::to_string(i));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(page->Next(), std::to_string(i));
}

// A page that reads nothing while far more than the channel holds is sent:
// every loss is announced by one __resync, followed by what the channel still
// held, in order; nothing is lost silently and the last text arrives.
TEST_F(RealtimeHub, APageThatFallsBehindIsToldToResynchronise) {
  Start(/*capacity=*/4);
  Page page(host_->http_port(), /*receive_buffer=*/4096);
  ExpectMeta(page.NextJson(), 1);
  ExpectMeta(page.NextJson(), 1);
  const int sent = 400;
  const std::string filler(64 * 1024, 'x');  // fills the socket buffers quickly
  for (int i = 0; i < sent; ++i) state_->broadcast->send(std::to_string(i) + ":" + filler);

  int resyncs = 0, expected = 0;
  bool after_resync = false;
  while (expected < sent) {
    auto text = page.Next();
    ASSERT_TRUE(text);
    if (text->front() == '{') {
      Json m = Json::parse(*text);
      ASSERT_EQ(m["type"], "__resync");
      EXPECT_EQ(m["payload"], Json::object());
      EXPECT_TRUE(m["timestamp"].is_number_float());
      EXPECT_FALSE(after_resync) << "two __resync in a row";
      ++resyncs;
      after_resync = true;
      continue;
    }
    int n = std::stoi(text->substr(0, text->find(':')));
    if (n != expected) {
      EXPECT_TRUE(after_resync) << "lost " << expected << ".." << n - 1 << " silently";
    }
    EXPECT_GE(n, expected);
    expected = n + 1;
    after_resync = false;
  }
  EXPECT_GE(resyncs, 1);
  EXPECT_EQ(expected, sent);
}

TEST_F(RealtimeHub, AClosedPageIsCountedOutEvenWithoutAClosingHandshake) {
  Start();
  {
    auto page = Open("?device_id=tablet");
    ExpectMeta(page->NextJson(), 1);
  }  // the socket is dropped without a close frame
  AwaitPeers(0);
  EXPECT_EQ(Connections("tablet"), 0);
}

}  // namespace
}  // namespace kestov
