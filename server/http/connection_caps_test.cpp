#include "server/http/connection_caps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestov::http {
namespace {

TEST(ConnectionCaps, FollowTheFileLimit) {
  struct Row {
    std::size_t files, total, reserve, per_peer;
  };
  const Row rows[] = {
      {1024, 900, 60, 64},
      {65536, 65216, 256, 64},
      {100, 28, 8, 28},
      {10, 8, 8, 8},  // a tiny limit still lets a few in
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.files);
    const ConnectionCaps caps = caps_for_file_limit(row.files);
    EXPECT_EQ(caps.total, row.total);
    EXPECT_EQ(caps.reserve, row.reserve);
    EXPECT_EQ(caps.per_peer, row.per_peer);
  }
}

// Two ordinary places, one reserved, one connection per address.
TEST(ConnectionCaps, PeersShareTheTotalAndOnlyTheReserveIsLeftAboveIt) {
  ConnectionCounter counter({2, 1, 1});
  struct Step {
    const char* ip;
    bool release;  // give back the earlier admission of `ip` instead
    Admission expected;
  };
  const Step steps[] = {
      {"192.168.1.20", false, Admission::Ordinary},
      {"192.168.1.20", false, Admission::Refused},  // its one connection is open
      {"192.168.1.21", false, Admission::Ordinary},
      {"192.168.1.22", false, Admission::Reserved},  // the total is full
      {"127.0.0.1", false, Admission::Refused},      // so is the reserve, for loopback too
      {"192.168.1.20", true, Admission::Ordinary},
      {"127.0.0.1", false, Admission::Ordinary},  // loopback has no cap of its own
      {"192.168.1.22", true, Admission::Reserved},
      {"127.0.0.1", false, Admission::Reserved},
  };
  std::vector<std::pair<std::string, Admission>> open;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.ip) + (step.release ? " leaves" : " comes"));
    if (step.release) {
      auto it = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == step.ip; });
      ASSERT_NE(it, open.end());
      EXPECT_EQ(it->second, step.expected);
      counter.release(it->first, it->second);
      open.erase(it);
      continue;
    }
    const Admission got = counter.admit(step.ip);
    EXPECT_EQ(got, step.expected);
    if (got != Admission::Refused) open.emplace_back(step.ip, got);
  }
}

}  // namespace
}  // namespace kestov::http
