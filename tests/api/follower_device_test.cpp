// A phone that is not the main device, for real: it calls the host from a
// network namespace that the test makes (a veth pair with addresses of its
// own) and removes afterwards, so the host sees a peer outside loopback.
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

class FollowerDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    phone_ = std::make_unique<testing_support::FollowerNamespace>();
    if (!phone_->ready()) GTEST_SKIP() << "network namespaces are not available here";
    host_ = std::make_unique<testing_support::TestHost>(false, std::filesystem::path(), /*loopback_only=*/false);
  }

  void TearDown() override {
    host_.reset();
    phone_.reset();
  }

  std::string HostHeader() const { return phone_->host_ip() + ":" + std::to_string(host_->http_port()); }

  // A POST from the phone, as the phone page sends it.
  Answer Post(const std::string& path, const Json& body, const std::string& device_id, const std::string& secret) {
    return phone_->Call(host_->http_port(), "POST", path, body, device_id, secret);
  }

  std::string Secret(const Answer& hello) { return hello.body.value("device_secret", ""); }

  std::unique_ptr<testing_support::FollowerNamespace> phone_;
  std::unique_ptr<testing_support::TestHost> host_;
};

TEST_F(FollowerDevice, IsHeldToItsProvenIdItsStoreAndTheMainDeviceRoutes) {
  std::vector<std::string> store_nos;
  for (const char* name : {"الصيدلية", "المخزن"}) {
    auto made = host_->post("/api/stock/stores/create", Json{{"store_name", name}});
    ASSERT_EQ(made.status, 200) << made.body;
    store_nos.push_back(made.json().value("store_no", ""));
  }
  const std::string mine = store_nos[0], other = store_nos[1];
  ASSERT_NE(mine, other);

  Answer hello = Post("/api/devices/hello", Json{{"device_id", "phone-ns"}, {"name", "Phone"}, {"kind", "mobile"}},
                      "phone-ns", "");
  ASSERT_EQ(hello.status, 200) << hello.body.dump();
  EXPECT_EQ(hello.body["is_host"], false);
  const std::string secret = Secret(hello);
  ASSERT_FALSE(secret.empty());
  auto row = host_->get("/api/devices").json()["devices"][0];
  EXPECT_EQ(row["ip"], phone_->device_ip());
  EXPECT_EQ(row.dump().find(secret), std::string::npos);

  // Reserved to the main device, whoever the phone claims to be.
  Answer approve = Post("/api/devices/approve", Json{{"device_id", "phone-ns"}}, "phone-ns", secret);
  EXPECT_EQ(approve.status, 403);
  EXPECT_EQ(approve.body["admin_only"], true);

  ASSERT_EQ(Post("/api/devices/claim", Json{{"store_no", mine}}, "phone-ns", secret).status, 200);

  const Json scan_other{{"store_no", other}, {"code", "6221234567890"}};
  struct Case {
    const char* why;
    std::string secret;
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {"another store than its own", secret, scan_other,
       "🔒 الجهاز ده شغال على الستور (" + mine + ") — اضغط \"انتهيت\" الأول عشان تختار ستور تاني."},
      // The id alone proves nothing: without its secret the phone is no device at all.
      {"its own store, without the secret", "", Json{{"store_no", mine}, {"code", "6221234567890"}},
       "📦 اختار الستور اللي هتجرده الأول."},
      {"its own store, with another secret", std::string(64, 'a'), Json{{"store_no", mine}, {"code", "6221234567890"}},
       "📦 اختار الستور اللي هتجرده الأول."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Answer r = Post("/api/stock/scan", c.body, "phone-ns", c.secret);
    EXPECT_EQ(r.status, 403) << r.body.dump();
    EXPECT_EQ(r.body["device_locked"], true);
    EXPECT_EQ(r.body["message"], c.message);
  }
  // Nor can it act as the phone elsewhere.
  EXPECT_NE(Post("/api/devices/finish", Json::object(), "phone-ns", "").status, 200);
  EXPECT_EQ(host_->get("/api/devices").json()["devices"][0]["assigned_store"], mine);
}

TEST_F(FollowerDevice, OnlyItsOwnRealtimePageWithItsSecretMarksItOnline) {
  Answer hello = Post("/api/devices/hello", Json{{"device_id", "phone-ns"}, {"name", "Phone"}}, "phone-ns", "");
  ASSERT_EQ(hello.status, 200);
  const std::string secret = Secret(hello);
  // A page from the namespace, as `query` names it; its first frame read.
  net::io_context ioc;
  auto open = [&](const std::string& query) {
    std::unique_ptr<websocket::stream<tcp::socket>> page;
    phone_->Inside([&] {
      page = std::make_unique<websocket::stream<tcp::socket>>(ioc);
      page->next_layer().connect({net::ip::make_address_v4(phone_->host_ip()), host_->http_port()});
      page->handshake(HostHeader(), "/api/realtime" + query);
    });
    if (page) EXPECT_EQ(realtime_testing::next_json(ioc, *page)["type"], "__meta");
    return page;
  };
  auto online = [&] { return host_->get("/api/devices").json()["devices"][0]["online"]; };

  struct Forged {
    const char* why;
    std::string query;
  };
  const Forged forged[] = {
      {"the id alone", "?device_id=phone-ns&name=Phone"},
      {"the id with another secret", "?device_id=phone-ns&device_secret=" + std::string(64, 'a')},
      {"the id with its secret cut short", "?device_id=phone-ns&device_secret=" + secret.substr(0, 10)},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.why);
    auto page = open(f.query);
    ASSERT_TRUE(page);
    // Counted as a page, never as the phone.
    for (int i = 0; i < 300 && host_->state().peers.load() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(host_->state().peers.load(), 1);
    EXPECT_EQ(online(), false);
    page->close(websocket::close_code::normal);
    for (int i = 0; i < 300 && host_->state().peers.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto page = open("?device_id=phone-ns&device_secret=" + secret);
  ASSERT_TRUE(page);
  for (int i = 0; i < 300 && !is_online(host_->state(), "phone-ns"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(online(), true);
  page->close(websocket::close_code::normal);
  for (int i = 0; i < 300 && is_online(host_->state(), "phone-ns"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(online(), false);
}

}  // namespace
}  // namespace kestov
