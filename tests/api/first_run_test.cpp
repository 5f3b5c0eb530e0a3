// What the host prints on its first run: a taken port and the one it moved
// to, the HTTPS address also when no private LAN address was found, and the
// folder named in a data-folder error.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/host_banner.h"
#include "server/http/listener.h"
#include "server/start.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Ends every line with a newline and returns one string, so a test can search the whole banner
// with a single find. The limit of 100 counts bytes, so a letter outside ASCII uses up more than
// one.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 100u) << l;  // one short line each
    out += l + "\n";
  }
  return out;
}

// Gives each test an empty folder and a config bound to loopback. The process id in the folder
// name keeps parallel runs apart; tests within one process share the name, so SetUp removes
// leftovers before creating it.
class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestov-first-run-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.host_name = "TESTHOST";
    config_.start_beacon = false;
    config_.start_backups = false;
    config_.loopback_only = true;
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  ServerConfig config_;
};

TEST_F(FirstRun, TakenPortsAreNamedAndTheHttpsAddressIsAlwaysGiven) {
  // The context is never run: constructing an acceptor already binds and listens, which is enough
  // to hold a port. Port 0 lets the system pick a free one, and both acceptors must stay alive
  // while the server starts.
  boost::asio::io_context io;
  tcp::acceptor taken_http(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::acceptor taken_https(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t http = taken_http.local_endpoint().port();
  const uint16_t https = taken_https.local_endpoint().port();
  config_.data_dir = dir_ / "data";
  config_.http_port = http;
  config_.https_port = https;

  // Declared before the server, so it is destroyed after it.
  Runtime rt;
  auto started = start_server(config_, rt);
  ASSERT_TRUE(started.ok()) << started.error();
  RunningServer& running = *started;
  ASSERT_TRUE(running.state->https_serving);
  EXPECT_NE(running.http_port, http);
  EXPECT_NE(running.https_port, https);
  const std::string http_now = std::to_string(running.http_port);
  const std::string https_now = std::to_string(running.https_port);

  const std::string alone = joined(host_banner(running, {}));
  EXPECT_NE(alone.find("data folder " + config_.data_dir.string()), std::string::npos) << alone;
  EXPECT_NE(alone.find("port " + std::to_string(http) + " was taken: HTTP serves on " + http_now), std::string::npos)
      << alone;
  EXPECT_NE(alone.find("port " + std::to_string(https) + " was taken: HTTPS serves on " + https_now),
            std::string::npos)
      << alone;
  EXPECT_NE(alone.find("no private LAN address was found"), std::string::npos) << alone;
  EXPECT_NE(alone.find("https://127.0.0.1:" + https_now + "/mobile"), std::string::npos) << alone;

  // The address is passed in by hand, so the result does not depend on the network of the machine
  // running the test.
  const std::string on_lan = joined(host_banner(running, {Ipv4Address{{192, 168, 1, 20}}}));
  EXPECT_EQ(on_lan.find("no private LAN address"), std::string::npos) << on_lan;
  EXPECT_NE(on_lan.find("http://192.168.1.20:" + http_now + "/"), std::string::npos) << on_lan;
  EXPECT_NE(on_lan.find("https://192.168.1.20:" + https_now + "/mobile"), std::string::npos) << on_lan;

  running.server->stop();
  rt.io.stop();
  rt.blocking.join();
}

TEST_F(FirstRun, ADataFolderErrorNamesTheFolder) {
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // start. A path below a plain file cannot be created even by root, which a permission-based
  // failure would not ensure.
  std::ofstream(dir_ / "plain-file") << "not a folder";
  config_.data_dir = dir_ / "plain-file" / "data";
  Runtime rt;
  auto started = start_server(config_, rt);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find(config_.data_dir.string()), std::string::npos) << started.error();
  // No server came up, so only the runtime is wound down.
  rt.io.stop();
  rt.blocking.join();
}

}  // namespace
}  // namespace kestov
