// Which computers may take copies of the whole database: a device asks (the
// desktop program does, for the computer it runs on), the main device sees it
// asking with a short code that the computer shows too, and approves it or
// turns it down. Only an approved device and the main device reach the
// backups (the route table's BackupDevice guard).
//
// The state lives in device_backup_access, beside the device rows, and goes
// with the device when the main device forgets it. Every function runs on the
// caller's connection (the writer inside the request's transaction for the
// changes) and returns the database text on failure.
#pragma once

#include <string>
#include <string_view>

#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

enum class BackupAccessState { None, Asking, Approved };

struct BackupAccess {
  BackupAccessState state = BackupAccessState::None;
  std::string code;  // six digits shown as "123-456"; empty for None
};

// The answer to a caller that may not take backups.
inline constexpr std::string_view BACKUP_NOT_ALLOWED_MESSAGE =
    "النسخ الاحتياطية متاحة من الجهاز الرئيسي وأجهزة الكمبيوتر اللي وافق عليها بس، لأنها فيها كل بيانات "
    "الصيدلية.";
// What an approved computer is told when it asks again.
inline constexpr std::string_view BACKUP_APPROVED_MESSAGE =
    "الجهاز الرئيسي موافق: الكمبيوتر ده بياخد نسخ احتياطية من البيانات.";
// What a computer waiting for the main device is told, with its code.
std::string backup_waiting_message(std::string_view code);

// "", "asking" or "approved": the word of the state in the device answers.
std::string_view backup_access_word(BackupAccessState state);

// The access of `device_id` (None for an unknown id).
Result<BackupAccess> backup_access_of(Db& db, std::string_view device_id);

// The device asks for backup rights: a device that asks for the first time
// gets a fresh code; one already asking or approved keeps what it has.
Result<BackupAccess> ask_backup_access(Db& db, std::string_view device_id);

// The main device lets an asking device take backups. False (nothing changed)
// when the device is not asking.
Result<bool> approve_backup_access(Db& db, std::string_view device_id);

// Withdraws the device's request or its rights; an unknown id changes nothing.
Status revoke_backup_access(Db& db, std::string_view device_id);

// Adds `backup_access` (the word) and `backup_code` (while asking, else null)
// to `target`.
Status add_backup_access_keys(Db& db, std::string_view device_id, Json& target);

}  // namespace kestov
