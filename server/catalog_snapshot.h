// The catalogue snapshot endpoints: /base-catalog.json (and the server-level
// /api/catalog/snapshot) answer the whole catalogue from a cache of its
// serialised text; /base-catalog.version.json tells offline copies whether
// theirs is still current.
//
// The cache (ServerState::snapshot_cache, and column_snapshot_cache for the
// column form) holds one snapshot of each form, keyed by the
// catalogue generation, the newest change row and the number of cards, and
// is rebuilt by the first request after any of the three changes. Builds run
// one at a time (ServerState::snapshot_build_mu): requests that miss together
// wait for the one build. All database work runs on the blocking pool on a
// reader; the cache mutex is held only to compare or replace the entry.
#pragma once

#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/catalog/catalog_key.h"
#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "server/http/message.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {

// The texts of one snapshot: the compact JSON, and its gzip form when asked for.
struct SnapshotTexts {
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::string> gzip;  // null unless asked for
};

// The two forms of the snapshot: an array per card, or the column form that
// /base-catalog.json?form=columns answers (each cached on its own).
enum class SnapshotForm { kRows, kColumns };

// The form a snapshot request asks for by its query.
SnapshotForm snapshot_form_of(const http::Request& req);

// The cached snapshot when the key is unchanged (and, with `want_gzip`, its
// gzip form, made once and kept with it); otherwise builds it on a reader and
// replaces the entry. Blocking. Error: the database's text; the cache is then
// left as it was.
Result<SnapshotTexts> cached_catalog_snapshot(ServerState& state, bool want_gzip, SnapshotForm form = SnapshotForm::kRows);

// Answers the snapshot in the form the request asks for: 200 with the bytes (gzip-encoded when the request
// accepts it), or 500 {success: false, message} on an error. Runs on the
// blocking pool and calls `respond` from there.
void catalog_snapshot_response(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                               http::Respond respond);

// {generated_at, count} of the catalogue; an empty object on any database error.
Json catalog_version_json(Db& db);

// The handlers of GET /base-catalog.json and GET /base-catalog.version.json.
http::Handler base_catalog_handler(std::shared_ptr<ServerState> state, Runtime& rt);
http::Handler base_catalog_version_handler(std::shared_ptr<ServerState> state, Runtime& rt);

}  // namespace kestov
