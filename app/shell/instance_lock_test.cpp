/*
 * Checks the lock with real files, threads and processes: contention, handover to a later copy,
 * the close-on-exec flag and a killed holder. The fixture gives these tests a scratch folder,
 * while the path test needs none and feeds instance_lock_path a fake environment.
 */
#include "app/shell/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder and
    // lock.
    dir_ = fs::temp_directory_path() / ("kestov-lock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "app.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
};

TEST_F(InstanceLockTest, SecondCopyTriesOnceThenGivesUp) {
  auto first = InstanceLock::acquire(file_, 1);
  ASSERT_TRUE(first);
  auto t0 = Clock::now();
  auto second = InstanceLock::acquire(file_, 1);
  EXPECT_FALSE(second);
  // The pause follows even a sole failed attempt, so giving up takes about 250 ms.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(240));
}

TEST_F(InstanceLockTest, RelaunchedCopyGetsTheLockOnceTheOldOneEnds) {
  // Moves the lock out of the temporary optional, whose descriptor becomes -1, so old_copy is the
  // sole owner and its reset releases the lock.
  auto old_copy = std::make_optional(*InstanceLock::acquire(file_, 1));
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    old_copy.reset();
  });
  auto t0 = Clock::now();
  // Forty tries at 250 ms allow about 10 s; with the release at 600 ms, the try near 750 ms should
  // succeed.
  auto relaunched = InstanceLock::acquire(file_, 40);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  ending.join();
  ASSERT_TRUE(relaunched);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(InstanceLockTest, LockIsCloseOnExec) {
  auto lock = InstanceLock::acquire(file_, 1);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(InstanceLockTest, HolderThatDiedLeavesTheLockFree) {
  pid_t child = ::fork();
  if (child == 0) {
    auto held = InstanceLock::acquire(file_, 1, std::chrono::milliseconds(1));
    // SIGKILL runs no destructor, so only the kernel can release the lock. Exit code 2 is reached
    // when the lock was not obtained, which WIFSIGNALED tells apart in the parent.
    if (held) ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not get the lock";
  EXPECT_TRUE(InstanceLock::acquire(file_, 1));
}

TEST(InstanceLockPath, RuntimeFolderWhenAbsoluteElseAppDataFolder) {
  auto env_with = [](std::optional<std::string> v) {
    return [v](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return v;
      return std::nullopt;
    };
  };
  fs::path app = "/home/u/.config/KESTOV";
  std::string name = instance_lock_name(app) + ".lock";
  EXPECT_EQ(instance_lock_path(app, env_with("/run/user/1000")), fs::path("/run/user/1000") / name);
  EXPECT_EQ(instance_lock_path(app, env_with("relative")), app / name);
  EXPECT_EQ(instance_lock_path(app, env_with(std::nullopt)), app / name);
}

}  // namespace
}  // namespace kestov::desktop
