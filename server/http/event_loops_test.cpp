#include "server/http/event_loops.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestov::http {
namespace {

// Which loop each pick landed on, by its place in the loops.
class Picking : public ::testing::Test {
 protected:
  EventLoops loops_{3, 2};
  std::vector<boost::asio::io_context*> seen_;

  std::size_t loop_of(const LoopPick& pick) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i] == &pick.io) return i;
    }
    seen_.push_back(&pick.io);
    return seen_.size() - 1;
  }
};

TEST_F(Picking, ALoopTakesItsShareBeforeTheNextTakesAny) {
  std::vector<LoopPick> picks;
  std::vector<std::size_t> where;
  for (int i = 0; i < 6; ++i) {
    picks.push_back(loops_.pick());
    where.push_back(loop_of(picks.back()));
  }
  EXPECT_EQ(where, (std::vector<std::size_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(loops_.held(), (std::vector<std::size_t>{2, 2, 2}));

  // Every loop full: the one holding fewest takes the next.
  picks[2].place.reset();
  picks[3].place.reset();
  EXPECT_EQ(loops_.held(), (std::vector<std::size_t>{2, 0, 2}));
  LoopPick next = loops_.pick();
  EXPECT_EQ(loop_of(next), 1u);

  // A place given back on the first loop makes it the first choice again.
  picks[0].place.reset();
  EXPECT_EQ(loop_of(loops_.pick()), 0u);
}

TEST_F(Picking, OverTheirSharesTheLoopsTakeTurnsByWhatTheyHold) {
  std::vector<LoopPick> picks;
  for (int i = 0; i < 12; ++i) picks.push_back(loops_.pick());
  EXPECT_EQ(loops_.held(), (std::vector<std::size_t>{4, 4, 4}));
  // Copies of a place count once, and it is given back with the last.
  std::shared_ptr<void> copy = picks[11].place;
  picks[11].place.reset();
  EXPECT_EQ(loops_.held(), (std::vector<std::size_t>{4, 4, 4}));
  copy.reset();
  EXPECT_EQ(loops_.held(), (std::vector<std::size_t>{4, 4, 3}));
}

}  // namespace
}  // namespace kestov::http
