/*
 * Pins how arguments become flags, what a relaunch passes on, and the hash and name of the
 * instance lock. Each flag case runs one argument list through parse_flags and compares the four
 * fields with the expected Flags, whose initializers follow the declaration order: restarted,
 * auto_host, auto_client, update_now.
 */
#include "app/shell/flags.h"

#include <gtest/gtest.h>

#include "app/shell/instance_lock.h"

namespace kestov::desktop {
namespace {

TEST(DesktopFlags, OnlyWholeExactArgumentsCount) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{"kestov"}, {}},
      {{"kestov", "--auto-host", "--auto-client"}, {false, true, true, false}},
      // letter case and value parts make another argument
      {{"kestov", "--Auto-Host", "--auto-host=1", "--restarted "}, {}},
      // position does not matter, the program path is compared too
      {{"--update-now", "x", "--restarted"}, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    Flags f = parse_flags(c.args);
    EXPECT_EQ(f.restarted, c.want.restarted);
    EXPECT_EQ(f.auto_host, c.want.auto_host);
    EXPECT_EQ(f.auto_client, c.want.auto_client);
    EXPECT_EQ(f.update_now, c.want.update_now);
  }
  // 40 attempts 250 ms apart span 9.75 seconds, which gives the old copy time to end.
  EXPECT_EQ(parse_flags({"k", "--restarted"}).lock_attempts(), 40);
  EXPECT_EQ(parse_flags({"k"}).lock_attempts(), 1);
}

TEST(DesktopFlags, RelaunchPutsRestartedFirstAndKeepsTheRestInOrder) {
  EXPECT_EQ(relaunch_arguments({"/opt/kestov", "--auto-host", "--restarted", "x"}),
            (std::vector<std::string>{"--restarted", "--auto-host", "x"}));
  EXPECT_EQ(relaunch_arguments({"/opt/kestov"}), (std::vector<std::string>{"--restarted"}));
}

TEST(DesktopInstance, HashStartsFromItsOwnBasis) {
  EXPECT_EQ(instance_hash(""), 0x14650fb0739d0383ULL);
  EXPECT_EQ(instance_hash("abc"), 0xe16801510db89efdULL);
  // The name ends in the hash as hexadecimal digits, so a changed hash also changes the lock name.
  EXPECT_EQ(instance_lock_name(""), "KESTOV_Desktop_App_14650fb0739d0383");
}

}  // namespace
}  // namespace kestov::desktop
