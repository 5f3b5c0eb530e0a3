// The backup routes of the server: the list, a new backup and a download of
// a fresh copy. Each answer is built here; the server's routing only matches
// the path and hands the request over.
//
// Only the main device and the computers it approved for backups reach them
// (the rows' BackupDevice guard, checked before these handlers run): a copy
// of the database holds every price and every count, and a create prunes the
// oldest backups. A secondary desktop keeps copies of the host's database so
// that it can take over as host; a phone never needs one.
//
// Thread safety: every function may be called from any thread at once; the
// create limit is process-wide behind its own mutex.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/http/message.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {

// A caller's creates are this far apart at least.
inline constexpr std::chrono::seconds BACKUP_CREATE_MIN_GAP{10};
// What a refused create or a busy download tells the caller to wait, in seconds.
inline constexpr int BACKUP_RETRY_AFTER_SECS = 30;

// /api/backup/list: {success, backups: list_backup_names of the data folder}.
http::Response backup_list_response(const ServerState& state);

// /api/backup/create (POST): runs create_backup on the blocking pool and
// answers 200 {success, file, message} or 500 {success false, message}; 429
// with Retry-After when the same caller asked less than
// BACKUP_CREATE_MIN_GAP ago.
void backup_create_route(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                         http::Respond respond);

// /api/backup/download: a fresh copy streamed from a working file, with
// Content-Disposition and X-Kestov-Host; 503 with Retry-After when
// MAX_DOWNLOADS_AT_ONCE are already running; 500 when the copy fails.
void backup_download_route(const std::shared_ptr<ServerState>& state, Runtime& rt, http::Respond respond);

// The header value, or none when it holds a control byte (other than tab) or DEL.
std::optional<std::string> valid_header_value(std::string_view value);

}  // namespace kestov
