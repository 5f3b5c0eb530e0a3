/*
 * Tracks each device's backup right as a row in device_backup_access, where the absence of a row
 * is itself the None state. Asking inserts a row with a random code, approval changes only its
 * state, and revoking deletes it, so a device that asks again afterwards gets a new code. Asking
 * and the JSON answer both read the state through backup_access_of first. Asking is a read
 * followed by an insert, so the two belong in one write transaction of the caller.
 */
#include "core/devices/backup_access.h"

#include <openssl/rand.h>

#include <cstdio>

#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* SELECT_ACCESS = "SELECT state, code FROM device_backup_access WHERE device_id = ?";
constexpr const char* INSERT_ASKING =
    "INSERT INTO device_backup_access (device_id, state, code, asked_at) "
    "VALUES (?, 'asking', ?, strftime('%Y-%m-%d %H:%M:%S','now','localtime'))";
// The state test makes a second approval, or one for a device that never asked, change no row;
// approve_backup_access turns that count into false.
constexpr const char* APPROVE =
    "UPDATE device_backup_access SET state = 'approved' WHERE device_id = ? AND state = 'asking'";
constexpr const char* REVOKE = "DELETE FROM device_backup_access WHERE device_id = ?";

// Six random digits as "123-456": short enough to compare at a glance; the
// hyphen keeps them one number, read left to right, inside Arabic text.
Result<std::string> new_code() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"تعذر إنشاء كود الجهاز"};
  const uint32_t n = (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]) % 1000000;
  // Exactly seven characters and the terminator: n is below 1000000, so each half has at most
  // three digits. Zero padding keeps the length fixed, so 4072 gives "004-072".
  char text[8];
  std::snprintf(text, sizeof text, "%03u-%03u", n / 1000, n % 1000);
  return std::string(text);
}

}  // namespace

std::string backup_waiting_message(std::string_view code) {
  return "مستني موافقة الجهاز الرئيسي على النسخ الاحتياطي للكمبيوتر ده — الكود: " + std::string(code) +
         ". وافق عليه من لوحة الأجهزة على الجهاز الرئيسي واتأكد إن الكود هو نفسه.";
}

std::string_view backup_access_word(BackupAccessState state) {
  switch (state) {
    case BackupAccessState::Asking:
      return "asking";
    case BackupAccessState::Approved:
      return "approved";
    case BackupAccessState::None:
      break;
  }
  return "";
}

Result<BackupAccess> backup_access_of(Db& db, std::string_view device_id) {
  BackupAccess access;
  if (device_id.empty()) return access;
  auto row = sql_query_one(db, SELECT_ACCESS, {std::string(device_id)});
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return access;
  const std::string state = field_as_string(**row, "state");
  // Only the exact word "approved" grants the right; a row with any other word reads as still
  // asking.
  access.state = state == "approved" ? BackupAccessState::Approved : BackupAccessState::Asking;
  access.code = field_as_string(**row, "code");
  return access;
}

Result<BackupAccess> ask_backup_access(Db& db, std::string_view device_id) {
  auto access = backup_access_of(db, device_id);
  // Returns both a failed read and an existing row unchanged, so repeated asking keeps the code
  // already on display.
  if (!access || access->state != BackupAccessState::None) return access;
  auto code = new_code();
  if (!code) return std::move(code).take_error();
  if (auto st = sql_execute(db, INSERT_ASKING, {std::string(device_id), *code}); !st) return std::move(st).take_error();
  return BackupAccess{BackupAccessState::Asking, std::move(*code)};
}

Result<bool> approve_backup_access(Db& db, std::string_view device_id) {
  auto changed = sql_execute_changes(db, APPROVE, {std::string(device_id)});
  if (!changed) return std::move(changed).take_error();
  return *changed > 0;
}

Status revoke_backup_access(Db& db, std::string_view device_id) {
  auto st = sql_execute(db, REVOKE, {std::string(device_id)});
  if (!st) return std::move(st).take_error();
  return Status::Ok();
}

Status add_backup_access_keys(Db& db, std::string_view device_id, Json& target) {
  auto access = backup_access_of(db, device_id);
  if (!access) return std::move(access).take_error();
  target["backup_access"] = std::string(backup_access_word(access->state));
  // Approval leaves the code in the row, so the state decides here whether it is shown.
  target["backup_code"] = access->state == BackupAccessState::Asking ? Json(access->code) : Json(nullptr);
  return Status::Ok();
}

}  // namespace kestov
