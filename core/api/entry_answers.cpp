/*
 * Keeps the answers of finished writes in a table and finds them again by device and entry id. A
 * header value first becomes a usable id, which then keys both the lookup and the later save. No
 * state is held here between calls; the table carries it all.
 */
#include "core/api/entry_answers.h"

#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* FIND_ANSWER = "SELECT status, answer FROM entry_answers WHERE device_id = ? AND entry_id = ?";
// The replacement relies on a unique key over device_id and entry_id; without one a repeat would
// add a second row.
constexpr const char* KEEP_ANSWER =
    "INSERT OR REPLACE INTO entry_answers (device_id, entry_id, status, answer, ts) VALUES (?, ?, ?, ?, ?)";
constexpr const char* PRUNE_ANSWERS = "DELETE FROM entry_answers WHERE ts < ?";

bool is_entry_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string entry_id_from_header(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > ENTRY_ID_MAX_CHARS) return {};
  for (char c : *value) {
    // One bad character rejects the whole id, as in "ab c"; dropping just that character could
    // turn two ids into one.
    if (!is_entry_id_char(c)) return {};
  }
  return std::string(*value);
}

Result<std::optional<KeptAnswer>> find_entry_answer(Db& db, std::string_view device_id, std::string_view entry_id) {
  auto row = sql_query_one(db, FIND_ANSWER, {std::string(device_id), std::string(entry_id)});
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return std::optional<KeptAnswer>();
  const int64_t status = f64_to_i64_saturating(value_as_f64(field_or_null(**row, "status")));
  return std::optional<KeptAnswer>(
      KeptAnswer{static_cast<uint16_t>(status), value_as_string(field_or_null(**row, "answer"))});
}

Status keep_entry_answer(Db& db, std::string_view device_id, std::string_view entry_id, const KeptAnswer& answer) {
  const double now = now_unix_secs();
  auto kept = sql_execute(db, KEEP_ANSWER,
                          {std::string(device_id), std::string(entry_id), int64_t{answer.status}, answer.text, now});
  if (!kept) return std::move(kept).take_error();
  // The row just written has ts equal to now, so it survives. With now at 100000 the cutoff is
  // 13600, and a row at exactly 13600 stays.
  auto pruned = sql_execute(db, PRUNE_ANSWERS, {now - ENTRY_ANSWER_TTL_SECS});
  if (!pruned) return std::move(pruned).take_error();
  return {};
}

std::string kept_answer_text(const ApiCallResult& result) {
  if (result.shared_text) return std::string(result.shared_text->text());
  if (!result.text.empty()) return result.text;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return result.body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestov
