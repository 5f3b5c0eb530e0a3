/*
 * Checks the hand-over between a writer and a taker, first on one thread, where takes and wakes
 * can be counted, then with a real second thread. Takes pass nullptr where no wake is wanted, and
 * the writer's hold is tried both with finish called and with an exception cutting it short.
 */
#include "core/util/text_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestov {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

TEST(TextStream, PiecesComeInOrderAndEachTakeGetsOnlyWhatCameSince) {
  TextStream stream;
  stream.add("{\"a\":");
  stream.add("1");
  TextStream::Taken first = stream.take(nullptr);
  EXPECT_EQ(first.pieces, (std::vector<std::string>{"{\"a\":", "1"}));
  EXPECT_FALSE(first.over);
  stream.add("}");
  stream.finish();
  stream.add("after the end");  // nothing comes after finish
  TextStream::Taken second = stream.take(nullptr);
  EXPECT_EQ(second.pieces, (std::vector<std::string>{"}"}));
  EXPECT_TRUE(second.over);
  EXPECT_FALSE(second.failed);
  EXPECT_TRUE(stream.take(nullptr).pieces.empty());
}

TEST(TextStream, AnEmptyTakeIsWokenOnceByWhatComesNext) {
  TextStream stream;
  int woken = 0;
  EXPECT_TRUE(stream.take([&] { ++woken; }).pieces.empty());
  stream.add("x");
  stream.add("y");  // the wake was used up by the first piece
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(stream.take([&] { ++woken; }).pieces.size(), 2u);  // something came: no wake is kept
  stream.finish();
  EXPECT_EQ(woken, 1);

  // The counter carries over from the first stream at 1, so this end must bring it to 2.
  TextStream ending;
  EXPECT_TRUE(ending.take([&] { ++woken; }).pieces.empty());
  ending.fail();  // the end wakes too
  EXPECT_EQ(woken, 2);
  TextStream::Taken taken = ending.take(nullptr);
  EXPECT_TRUE(taken.over);
  EXPECT_TRUE(taken.failed);
}

TEST(TextStream, AWriterThatGoesWithoutFinishingFailsTheText) {
  auto finished = std::make_shared<TextStream>();
  auto dropped = std::make_shared<TextStream>();
  {
    TextStreamWriter writer(finished);
    writer.add("whole");
    writer.finish();
  }
  try {
    // The hold dies while the exception unwinds, before the catch is entered, so the stream has
    // already failed when it is read below.
    TextStreamWriter writer(dropped);
    writer.add("part");
    throw std::runtime_error("the writer failed");
  } catch (const std::runtime_error&) {
  }
  TextStream::Taken whole = finished->take(nullptr);
  EXPECT_TRUE(whole.over);
  EXPECT_FALSE(whole.failed);
  TextStream::Taken part = dropped->take(nullptr);
  EXPECT_EQ(joined(part.pieces), "part");
  EXPECT_TRUE(part.over);
  EXPECT_TRUE(part.failed);
}

TEST(TextStream, ATextWrittenOnOneThreadArrivesWholeOnAnother) {
  TextStream stream;
  std::string written;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) stream.add(std::to_string(i) + ",");
    stream.finish();
  });
  for (int i = 0; i < 2000; ++i) written += std::to_string(i) + ",";
  std::string got;
  for (;;) {
    // The wake refers to this local, so the pass must not end while the stream still holds it: a
    // take that found pieces or the end keeps no wake, and an empty one waits below until it was
    // called.
    std::atomic<bool> woken{false};
    TextStream::Taken taken = stream.take([&] { woken = true; });
    got += joined(taken.pieces);
    if (taken.over) break;
    if (taken.pieces.empty()) {
      while (!woken) std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(got, written);
}

}  // namespace
}  // namespace kestov
