// What one device on the pharmacy's network can cost the host through the
// device routes and the realtime socket: registrations per peer, unread
// answers, a burst of opened and closed pages. The device sits in a network
// namespace of the test's own, so the host sees it as the peer it is.
#include <malloc.h>
#include <stddef.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/devices/registry.h"
#include "server/realtime/test_socket.h"
#include "tests/support/host_fixture.h"
#include "tests/support/netns.h"

namespace kestov {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Answer = testing_support::FollowerNamespace::Answer;

// Heap bytes in use in this process (the host runs in it): what the host
// keeps, without what the allocator (or the sanitizer's quarantine) holds back.
long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long>(::mallinfo2().uordblks);
#endif
}

class DeviceLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    device_ = std::make_unique<testing_support::FollowerNamespace>();
    if (!device_->ready()) GTEST_SKIP() << "network namespaces are not available here";
    host_ = std::make_unique<testing_support::TestHost>(false, std::filesystem::path(), /*loopback_only=*/false);
  }

  void TearDown() override {
    host_.reset();
    device_.reset();
  }

  Answer Hello(const std::string& id, const std::string& secret = "") {
    return device_->Call(host_->http_port(), "POST", "/api/devices/hello",
                         Json{{"device_id", id}, {"name", "<img src=x onerror=alert(1)>"}, {"kind", "pc"}}, id, secret);
  }

  // A realtime page opened from the namespace; its socket stays in there.
  std::unique_ptr<websocket::stream<tcp::socket>> Page(net::io_context& ioc, const std::string& query,
                                                      int receive_buffer = 0) {
    std::unique_ptr<websocket::stream<tcp::socket>> page;
    device_->Inside([&] {
      page = std::make_unique<websocket::stream<tcp::socket>>(ioc);
      page->next_layer().open(tcp::v4());
      if (receive_buffer > 0) page->next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
      page->next_layer().connect({net::ip::make_address_v4(device_->host_ip()), host_->http_port()});
      page->handshake(device_->host_ip() + ":" + std::to_string(host_->http_port()), "/api/realtime" + query);
    });
    return page;
  }

  std::size_t DevicesOnHost() { return host_->get("/api/devices").json()["devices"].size(); }

  std::unique_ptr<testing_support::FollowerNamespace> device_;
  std::unique_ptr<testing_support::TestHost> host_;
};

TEST_F(DeviceLimits, OnePeerRegistersABoundedNumberOfNewIds) {
  int registered = 0, refused = 0;
  std::string refusal;
  for (int i = 0; i < 300; ++i) {
    Answer a = Hello("flood-" + std::to_string(i));
    if (a.status == 200) {
      ++registered;
      EXPECT_FALSE(a.body.value("device_secret", "").empty());
    } else {
      ++refused;
      EXPECT_EQ(a.status, 429) << a.body.dump();
      EXPECT_FALSE(a.body.contains("device_secret"));
      refusal = a.body.value("message", "");
    }
  }
  EXPECT_EQ(registered, NEW_DEVICES_PER_PEER);
  EXPECT_EQ(refused, 300 - NEW_DEVICES_PER_PEER);
  EXPECT_NE(refusal.find("أجهزة جديدة كتير"), std::string::npos) << refusal;
  // Nothing of a refused hello was kept.
  EXPECT_EQ(DevicesOnHost(), static_cast<std::size_t>(NEW_DEVICES_PER_PEER));
  // A device already registered still says hello (it proves its id); the main
  // device registers whatever it is asked to.
  Answer again = Hello("flood-0");
  EXPECT_EQ(again.status, 403) << "the id is registered with a secret: another caller may not refresh it";
  EXPECT_EQ(host_->post("/api/devices/hello", Json{{"device_id", "from-main"}, {"kind", "pc"}}).status, 200);
  EXPECT_EQ(DevicesOnHost(), static_cast<std::size_t>(NEW_DEVICES_PER_PEER) + 1);
}

TEST_F(DeviceLimits, APageThatSendsPingsAndNeverReadsIsClosed) {
  net::io_context ioc;
  // A receive window of its own that it never empties.
  auto page = Page(ioc, "", 4096);
  ASSERT_TRUE(page);
  const long before = heap_in_use();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool closed = false;
  int sent = 0;
  page->text(true);
  for (; sent < 2'000'000 && std::chrono::steady_clock::now() < deadline; ++sent) {
    beast::error_code ec;
    page->write(net::buffer(std::string_view("ping")), ec);
    if (ec) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " pings";
  for (int i = 0; i < 500 && host_->state().peers.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host_->state().peers.load(), 0);
  EXPECT_LT(heap_in_use() - before, 16L << 20) << "the unsent answers were kept, after " << sent << " pings";
}

TEST_F(DeviceLimits, ABurstOfPagesCostsOneAnnouncementASecond) {
  const std::string secret = Hello("burst-phone").body.value("device_secret", "");
  ASSERT_FALSE(secret.empty());
  // The main device's dashboard page, on loopback, counts what reaches it.
  net::io_context here;
  websocket::stream<tcp::socket> dashboard(here);
  dashboard.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), host_->http_port()});
  dashboard.handshake("127.0.0.1:" + std::to_string(host_->http_port()), "/api/realtime");
  EXPECT_EQ(realtime_testing::next_json(here, dashboard)["type"], "__meta");

  const auto started = std::chrono::steady_clock::now();
  constexpr int CYCLES = 300;
  net::io_context there;
  for (int i = 0; i < CYCLES; ++i) {
    auto page = Page(there, "?device_id=burst-phone&device_secret=" + secret);
    ASSERT_TRUE(page);
    beast::error_code ec;
    page->close(websocket::close_code::normal, ec);
  }
  for (int i = 0; i < 500 && host_->state().peers.load() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 2.0;

  // Everything the dashboard was sent, read until it has been quiet a while.
  int messages = 0;
  Json last_online;
  for (;;) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    dashboard.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    here.restart();
    here.run_for(std::chrono::milliseconds(2500));
    if (!result) break;
    ASSERT_FALSE(*result) << result->message();
    ++messages;
    Json m = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (m.value("type", "") == "devices_online") last_online = m["payload"]["online"];
  }
  // devices_online and __meta together, at most once a second (and one more at the end).
  EXPECT_LE(messages, 2 * (static_cast<int>(seconds) + 2)) << "over " << seconds << " s";
  EXPECT_GE(messages, 2);
  // The last word is the truth: the phone's pages are all closed.
  EXPECT_EQ(last_online, Json::array());
}

}  // namespace
}  // namespace kestov
