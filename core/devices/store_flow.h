// Which device counts which store: a device claims a free store itself, asks
// the main device to join a store another device holds, and finishes its
// store; the main device approves or rejects a request and releases a device.
// The state lives in the device's row (assigned_store, requested_store,
// status, assigned_at, last_store_done, stores_done).
//
// Every function runs on the writer inside the request's transaction, so a
// check and the update after it cannot interleave with another request. A
// database failure is the error text; refusals are values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

struct FlowRefused {
  std::string message;
};

struct ClaimBusy {
  std::string holders;  // the other devices' names joined with "، "
};
struct ClaimAssigned {
  JsonRow store;  // the store's summary, listing the caller among its workers
};
using ClaimResult = std::variant<FlowRefused, ClaimBusy, ClaimAssigned>;

struct JoinRequested {
  std::string name;  // the device's name
  JsonRow store;     // the summary before the request: its workers are the holders
};
using JoinResult = std::variant<FlowRefused, JoinRequested>;

struct Finished {
  std::string name;
  std::string done_store;  // empty when no store was assigned
};
using FinishResult = std::variant<FlowRefused, Finished>;

struct Approved {
  std::string store_no;
};
using ApproveResult = std::variant<FlowRefused, Approved>;

// Claims the store for the device; the device's own store again is claimed
// without a write; a store other devices hold is busy.
Result<ClaimResult> claim_store(Db& db, std::string_view device_id, std::string_view store_no);
// Records the device's request for the store; its assigned store stays.
Result<JoinResult> request_store(Db& db, std::string_view device_id, std::string_view store_no);
// Adds the assigned store to stores_done and leaves the device waiting.
Result<FinishResult> finish_store(Db& db, std::string_view device_id);
// Moves the device onto the store it asked for.
Result<ApproveResult> approve_store_request(Db& db, std::string_view device_id);
// Clears the request: working when a store is assigned, else waiting.
Status reject_store_request(Db& db, std::string_view device_id);
// Takes the store away: nothing assigned or requested, waiting.
Status release_device(Db& db, std::string_view device_id);

}  // namespace kestov
