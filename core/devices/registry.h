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

// New ids one peer address may register within NEW_DEVICE_WINDOW_MINUTES: a
// phone whose storage was cleared comes back under a new id now and then,
// never hundreds of times.
inline constexpr int NEW_DEVICES_PER_PEER = 10;
inline constexpr int NEW_DEVICE_WINDOW_MINUTES = 10;
// Devices that registered and were never given a store: far more than any
// pharmacy has phones and computers waiting at once.
inline constexpr int PENDING_DEVICES_MAX = 100;

// Why a new id from the peer at `ip` may not register now (the Arabic text for
// the user), or none. Error: the database text.
Result<std::optional<std::string>> new_device_refusal(Db& db, std::string_view ip);

// {success, registered true, device, store, backup_access, backup_code,
// stores} for a registered id (backup_access_keys);
// {success, registered false, stores} otherwise (also for the empty id).
Result<Json> device_me(Db& db, std::string_view device_id);

// {success, devices, stores}: requesting devices first, then working, then
// the rest, each group by name in binary order; each device with `store`
// and `requested` summaries (null when none), then backup_access and
// backup_code (add_backup_access_keys).
Result<Json> list_devices(Db& db);

// Writes the trimmed name (also when empty); an unknown id changes nothing.
Status rename_device(Db& db, std::string_view device_id, std::string_view name);

// Deletes the device, its secret and its backup access; an unknown id changes nothing.
Status forget_device(Db& db, std::string_view device_id);

}  // namespace kestov
