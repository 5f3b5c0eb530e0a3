// The answers kept for writes that a device may send again. A page that got
// no answer in time keeps the write in its outbox and sends it again later,
// with the same entry id (header X-Entry-Id) as the first time; the host may
// have received and done the first send. The write path keeps, inside the
// call's own transaction, the answer it gave to each (device, entry id), and
// answers a repeat with that answer without running the call again, so that
// a replayed count is counted once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

// Longest entry id taken from the header, in characters.
inline constexpr std::size_t ENTRY_ID_MAX_CHARS = 64;
// How long an answer is kept: far longer than a phone's outbox waits for the
// link to come back in a working day, short enough that the table stays small.
inline constexpr double ENTRY_ANSWER_TTL_SECS = 24 * 3600;

// The entry id of a header value: 1 to ENTRY_ID_MAX_CHARS characters of
// [A-Za-z0-9_-]; empty for anything else (the call then runs as one without).
std::string entry_id_from_header(std::optional<std::string_view> value);

// An answer as it was sent.
struct KeptAnswer {
  uint16_t status = 200;
  std::string text;  // the whole JSON body
};

// The answer kept for `entry_id` of `device_id`, or none. Error: the database's.
Result<std::optional<KeptAnswer>> find_entry_answer(Db& db, std::string_view device_id, std::string_view entry_id);

// Keeps `answer` for `entry_id` of `device_id` (replacing one kept before),
// then drops the answers older than ENTRY_ANSWER_TTL_SECS. Error: the database's.
Status keep_entry_answer(Db& db, std::string_view device_id, std::string_view entry_id, const KeptAnswer& answer);

// The text of a call's answer as it is kept: its JSON body text. A store's
// details that a counting answer carries (ApiCallResult::store_details_text)
// are left out, as `store_details` null: they are a view of the store at the
// first send, which a page that sends again reloads anyway, and may run to
// megabytes per count.
std::string kept_answer_text(const ApiCallResult& result);

}  // namespace kestov
