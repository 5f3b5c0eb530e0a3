// The working store of a counting request, the profile's default store, and
// the small store predicates the counting handlers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Name, branch and creator of a store made by the system itself.
inline constexpr const char* DEFAULT_STORE_NAME = "الاستور الرئيسي";
inline constexpr const char* DEFAULT_BRANCH_NAME = "الفرع الرئيسي";
inline constexpr const char* DEFAULT_CREATED_BY = "المسؤول";

// "ST-" and n zero-padded to at least three digits: 1 -> ST-001, 1000 -> ST-1000.
std::string format_store_no(int64_t n);

// The store a request works on. The requested text is trimmed; a store number
// of the profile gives that store; anything else (blank, exactly "ALL", or a
// number the profile does not have) gives the profile's newest store (highest
// id); when the profile has no store, a default store is created
// (ensure_default_store) and returned. Writes that name a store check
// unknown_store_refusal first. Err: a database failure, unchanged.
Result<std::string> resolve_store(ApiContext& ctx, std::string_view requested);

// The refusal of a write that names a store the profile does not have.
inline constexpr const char* UNKNOWN_STORE_MESSAGE = "هذا الاستور غير موجود في الصيدلية الحالية";

// Whether a write may go on with the store its body names. `named` is the
// body's store_no as text, trimmed ("" when the body names none). A blank
// name and "ALL" pass (the working store is then chosen by resolve_store);
// a number of one of the profile's stores passes; any other number is
// refused, so that a page holding a stale store number never writes into
// another store. Ok(null) to go on, Ok(the refusal answer {success: false,
// unknown_store: true, store_no, message}) otherwise; Err: a database failure.
Result<Json> unknown_store_refusal(ApiContext& ctx, std::string_view named);

// Which number a default store may take.
enum class DefaultStoreNumber {
  // ST-001 for profile 1 while no store holds it: a profile's first store,
  // and the fresh start after resetting all counting.
  kFirstWhileFree,
  // Never a number a store held before, so that the store made after the
  // last store was deleted inherits nothing of it (its trash above all).
  kNeverUsed,
};

// Always inserts one new store for the profile and returns its number: ST-001
// when `number` allows it, otherwise the next number after the larger of the
// highest store id and the table's autoincrement counter that no store (of
// any profile) holds.
Result<std::string> ensure_default_store(ApiContext& ctx, DefaultStoreNumber number);

// The next store number no store holds, counting on from the larger of the
// highest id and the autoincrement counter (numbers are never reused).
Result<std::string> next_free_store_no(ApiContext& ctx);

// True when a store with the trimmed number belongs to the profile.
Result<bool> store_belongs_to_profile(ApiContext& ctx, std::string_view store_no);

// A pack counted in the store: its status becomes 'in_progress' and its
// counted_at the time now. A store marked so already within this second is
// left as it stands, without writing its row again.
Status mark_store_counting(ApiContext& ctx, const std::string& store_no);

// The profile's store numbers, in the engine's order.
Result<std::vector<std::string>> profile_store_numbers(ApiContext& ctx);

// Frees every device that works on, or asks for, one of these stores, so that
// no device goes on counting into a store that no longer exists (its next
// count would otherwise land in whichever store is newest). Gives the ids of
// the devices changed, each once, in the order found.
Result<std::vector<std::string>> release_devices_of_stores(ApiContext& ctx, const std::vector<std::string>& store_nos);

// null, false, 0, NaN and "" are false; everything else (arrays and objects
// included, also when empty) is true.
bool json_truthy(const Json& v);

}  // namespace kestov
