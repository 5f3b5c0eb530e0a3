#include "core/util/failure.h"

#include <gtest/gtest.h>

#include <set>

namespace kestov {
namespace {

// The statuses the pages act on: the offline layer keeps a call answered 503
// and retries it, drops one answered 4xx, and shows a 500 as a host failure.
TEST(FailureKinds, EachKindAnswersItsOwnStatus) {
  struct Case {
    ErrorKind kind;
    std::uint16_t status;
  } cases[] = {
      {ErrorKind::InvalidArgument, 400},   // a handler's error text
      {ErrorKind::Forbidden, 403},         // another device, a locked store, a foreign page
      {ErrorKind::NotFound, 404},          // no route, or no such invoice or card
      {ErrorKind::MethodNotAllowed, 405},  // a write method on a read path
      {ErrorKind::Conflict, 409},          // a store another device counts
      {ErrorKind::Gone, 410},              // a retired route
      {ErrorKind::TooLarge, 413},          // a body over its route's limit
      {ErrorKind::TooSoon, 429},           // a backup asked for again at once
      {ErrorKind::Internal, 500},          // an escaped exception, a failed commit
      {ErrorKind::Unavailable, 503},       // the database cannot be reached: the page retries
  };
  std::set<std::uint16_t> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.kind), c.status) << static_cast<int>(c.kind);
    seen.insert(status_of(c.kind));
  }
  // No two kinds share a status, so a status tells the page which failure it got.
  EXPECT_EQ(seen.size(), std::size(cases));
}

// The pages read these bodies by key: the offline layer looks for
// db_unavailable and offline_reconnecting, every page shows `message`.
TEST(FailureBodies, KeepTheirKeysAndOrder) {
  EXPECT_EQ(failure_body("لا").dump(), R"({"success":false,"message":"لا"})");
  EXPECT_EQ(db_unavailable_body("m").dump(),
            R"({"success":false,"offline_reconnecting":true,"db_unavailable":true,"message":"m"})");
}

// A handler's refusal is answered with its own text; a fault of the database
// or of the host with the fixed answer of its kind, never the engine's text.
TEST(FailureAnswers, HostFaultsNeverAnswerTheirText) {
  struct Case {
    Error failure;
    std::uint16_t status;
    const char* body;
  } cases[] = {
      {{"الكود غير صحيح"}, 400, R"({"success":false,"message":"الكود غير صحيح"})"},
      {{"الفاتورة غير موجودة", ErrorKind::NotFound}, 404, R"({"success":false,"message":"الفاتورة غير موجودة"})"},
      {{"no such table: stocktake_scanned_serials", ErrorKind::Unavailable},
       503,
       R"({"success":false,"offline_reconnecting":true,"db_unavailable":true,"message":"قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح."})"},
      {{"UNIQUE constraint failed: stores.store_no", ErrorKind::Internal},
       500,
       R"({"success":false,"message":"حدث خطأ داخلي في الجهاز الرئيسي: لم يتم تنفيذ الطلب."})"},
  };
  for (const auto& c : cases) {
    auto answer = answer_of_failure(c.failure, "/api/stock/scan");
    EXPECT_EQ(answer.status, c.status) << c.failure.text;
    EXPECT_EQ(answer.body.dump(), c.body);
  }
}

}  // namespace
}  // namespace kestov
