/*
 * Runs both ends of the show request in one process, against a real socket in a temporary folder.
 * The queue that the listener posts to is drained by the test itself, so the events can be
 * counted.
 */
#include "app/shell/show_request.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;

class ShowRequest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("kestov-show-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = show_request_path(dir_ / "KESTOV_Desktop_App_1f.lock");
    queue_ = std::make_shared<EventQueue>([] {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The events waiting in the queue.
  std::vector<UserEvent> Drain() {
    std::vector<UserEvent> got;
    queue_->drain([&](UserEvent& e) { got.push_back(e); });
    return got;
  }

  fs::path dir_, socket_;
  EventProxy queue_;
};

TEST_F(ShowRequest, SecondStartAsksTheRunningCopyToShowItsWindow) {
  EXPECT_EQ(socket_.filename(), "KESTOV_Desktop_App_1f.sock");
  // A copy that crashed left its socket file behind: the next one replaces it.
  std::ofstream(socket_) << "stale";
  auto listener = ShowRequestListener::start(socket_, queue_);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(ask_running_copy(socket_));
  EXPECT_TRUE(ask_running_copy(socket_));
  // No wait is needed: each ask returned true only after the listener had posted its event and
  // answered.
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::ShowWindow>(got[0]));
  // Only this user may reach it.
  EXPECT_EQ(fs::status(socket_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // Destroying the listener joins its thread and removes the socket file, so the next ask finds
  // nothing to connect to.
  listener.reset();
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_FALSE(ask_running_copy(socket_)) << "no copy listens any more";
}

TEST_F(ShowRequest, NoRunningCopyOrAPathTooLongIsAPlainNo) {
  EXPECT_FALSE(ask_running_copy(socket_));
  // The file name alone has 205 characters, more than sun_path's 108 bytes, so both calls refuse
  // before making a socket.
  fs::path too_long = dir_ / (std::string(200, 'a') + ".sock");
  EXPECT_FALSE(ShowRequestListener::start(too_long, queue_));
  EXPECT_FALSE(ask_running_copy(too_long));
}

}  // namespace
}  // namespace kestov::desktop
