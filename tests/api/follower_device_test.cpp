// A phone that is not the main device, for real: it calls the host from a
// network namespace that the test makes (a veth pair with addresses of its
// own) and removes afterwards, so the host sees a peer outside loopback.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "server/realtime/test_socket.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace "kst<pid>" joined to this one by veth "kva<pid>" (here) and
// "kvb<pid>" (there) on a /30 of the test's own. Gone with the object.
class PhoneNamespace {
 public:
  PhoneNamespace() {
    const std::string id = std::to_string(::getpid());
    name_ = "kst" + id;
    here_ = "kva" + id;
    const std::string there = "kvb" + id;
    // One /30 of 10.231.0.0/16 per process, so tests running at once never share one.
    const int block = static_cast<int>(::getpid() % 16384);
    const std::string prefix = "10.231." + std::to_string(block / 64) + ".";
    host_ip_ = prefix + std::to_string(block % 64 * 4 + 1);
    phone_ip_ = prefix + std::to_string(block % 64 * 4 + 2);
    Remove();
    ready_ = run("ip netns add " + name_) && run("ip link add " + here_ + " type veth peer name " + there) &&
             run("ip link set " + there + " netns " + name_) && run("ip addr add " + host_ip_ + "/30 dev " + here_) &&
             run("ip link set " + here_ + " up") &&
             run("ip netns exec " + name_ + " ip addr add " + phone_ip_ + "/30 dev " + there) &&
             run("ip netns exec " + name_ + " ip link set " + there + " up") &&
             run("ip netns exec " + name_ + " ip link set lo up");
  }
  ~PhoneNamespace() { Remove(); }

  bool ready() const { return ready_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& phone_ip() const { return phone_ip_; }

  // Runs `fn` on a thread that lives in the namespace: the sockets it opens
  // stay there, whichever thread uses them later.
  void Inside(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  void Remove() {
    run("ip netns del " + name_);
    run("ip link del " + here_);
  }

  std::string name_, here_, host_ip_, phone_ip_;
  bool ready_ = false;
};

struct Answer {
  unsigned status = 0;
  Json body;
};

class FollowerDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    phone_ = std::make_unique<PhoneNamespace>();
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
    Answer answer;
    phone_->Inside([&] {
      net::io_context ioc;
      tcp::socket socket(ioc);
      beast::error_code ec;
      socket.connect({net::ip::make_address_v4(phone_->host_ip()), host_->http_port()}, ec);
      ASSERT_FALSE(ec) << ec.message();
      bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
      req.set(bhttp::field::host, HostHeader());
      req.set(bhttp::field::content_type, "application/json");
      if (!device_id.empty()) req.set("X-Device-Id", device_id);
      if (!secret.empty()) req.set("X-Device-Secret", secret);
      req.body() = body.dump();
      req.prepare_payload();
      bhttp::write(socket, req);
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(socket, buffer, res);
      answer.status = res.result_int();
      answer.body = Json::parse(res.body(), nullptr, false);
    });
    return answer;
  }

  std::string Secret(const Answer& hello) { return hello.body.value("device_secret", ""); }

  std::unique_ptr<PhoneNamespace> phone_;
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
  EXPECT_EQ(row["ip"], phone_->phone_ip());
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

TEST_F(FollowerDevice, ItsRealtimePageMarksItOnline) {
  Answer hello = Post("/api/devices/hello", Json{{"device_id", "phone-ns"}, {"name", "Phone"}}, "phone-ns", "");
  ASSERT_EQ(hello.status, 200);
  net::io_context ioc;
  std::unique_ptr<websocket::stream<tcp::socket>> page;
  phone_->Inside([&] {
    page = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    page->next_layer().connect({net::ip::make_address_v4(phone_->host_ip()), host_->http_port()});
    page->handshake(HostHeader(), "/api/realtime?device_id=phone-ns");
  });
  ASSERT_TRUE(page);
  EXPECT_EQ(realtime_testing::next_json(ioc, *page)["peers"], 1);
  auto online = realtime_testing::next_json(ioc, *page);
  EXPECT_EQ(online["payload"]["online"], Json::array({"phone-ns"}));
  EXPECT_EQ(host_->get("/api/devices").json()["devices"][0]["online"], true);

  page->close(websocket::close_code::normal);
  for (int i = 0; i < 300 && is_online(host_->state(), "phone-ns"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host_->get("/api/devices").json()["devices"][0]["online"], false);
}

}  // namespace
}  // namespace kestov
