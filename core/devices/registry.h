// The device registry: every phone and follower desktop that works against
// the main device has a row of `devices`, keyed by the id its browser chose.
// Hello registers or refreshes it, me and the list show it with the store
// summaries, rename and forget change it.
//
// All functions run on the caller's connection (the writer inside the
// request's transaction) and return the database text on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/query.h"
#include "core/devices/lookup.h"
#include "core/util/result.h"

namespace kestov {

// One counting store with its progress and the devices on it:
// store_no, store_name, branch_name, status, counted_lines, counted_qty,
// last_count_at, working_devices, working_ids, done_by. None when no store
// has that number.
Result<std::optional<JsonRow>> store_summary_select(Db& db, std::string_view store_no);
// The summary of every store, in the stores' id order.
Result<std::vector<JsonRow>> all_store_summaries(Db& db);

// Inserts the device (status waiting) or refreshes it: the name (trimmed)
// and kind replace the stored ones only when not empty; ip and last_seen
// always. Answers as device_me does for the id.
Result<Json> register_device(Db& db, std::string_view device_id, std::string_view name, std::string_view kind,
                             std::string_view ip);

// {success, registered true, device, store, stores} for a registered id;
// {success, registered false, stores} otherwise (also for the empty id).
Result<Json> device_me(Db& db, std::string_view device_id);

// {success, devices, stores}: requesting devices first, then working, then
// the rest, each group by name in binary order; each device with `store`
// and `requested` summaries (null when none).
Result<Json> list_devices(Db& db);

// Writes the trimmed name (also when empty); an unknown id changes nothing.
Status rename_device(Db& db, std::string_view device_id, std::string_view name);

// Deletes the device and its secret; an unknown id changes nothing.
Status forget_device(Db& db, std::string_view device_id);

}  // namespace kestov
