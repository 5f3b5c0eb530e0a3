#include "server/catalog_snapshot.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <vector>

#include "core/catalog/snapshot.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "server/api/call_execution.h"
#include "server/api/server_routes.h"
#include "server/http/compress.h"
#include "server/http/json_response.h"
#include "server/http/query.h"

namespace kestov {
namespace {

constexpr const char* VERSION =
    "SELECT CAST(COALESCE((SELECT v FROM meta WHERE k='snapshot_gen'),'0') AS INTEGER), "
    "(SELECT COUNT(*) FROM products)";

// The cache entry of a form; read and written under snapshot_mu.
std::optional<SnapshotCache>& entry_of(ServerState& state, SnapshotForm form) {
  return form == SnapshotForm::kColumns ? state.column_snapshot_cache : state.snapshot_cache;
}

// The cached texts for `key`, or none; with `want_gzip` only when the gzip
// form is there too.
std::optional<SnapshotTexts> cached(ServerState& state, const std::string& key, bool want_gzip, SnapshotForm form) {
  std::lock_guard lock(state.snapshot_mu);
  const auto& entry = entry_of(state, form);
  if (!entry || entry->key != key || !entry->body) return std::nullopt;
  if (want_gzip && !entry->gzip) return std::nullopt;
  return SnapshotTexts{entry->body, want_gzip ? entry->gzip : nullptr};
}

// The cached JSON text for `key` without its gzip form, or null.
std::shared_ptr<const std::string> cached_body(ServerState& state, const std::string& key, SnapshotForm form) {
  std::lock_guard lock(state.snapshot_mu);
  const auto& entry = entry_of(state, form);
  return entry && entry->key == key ? entry->body : nullptr;
}

// Room for the snapshot text before it is written, so that it is not copied
// over and over while it grows: the last snapshot's size and some, or else an
// estimate from the number of cards (the last field of the key). Pages of the
// room that stay unwritten cost no memory.
std::size_t expected_size(ServerState& state, const std::string& key, SnapshotForm form) {
  {
    std::lock_guard lock(state.snapshot_mu);
    const auto& entry = entry_of(state, form);
    if (entry && entry->body) {
      const std::size_t last = entry->body->size();
      return last + last / 8 + 4096;
    }
  }
  constexpr std::size_t BYTES_PER_CARD = 320;
  std::size_t cards = 0;
  auto colon = key.rfind(':');
  if (colon != std::string::npos) std::from_chars(key.data() + colon + 1, key.data() + key.size(), cards);
  return cards * BYTES_PER_CARD + 4096;
}

Result<std::string> key_on_reader(ServerState& state) {
  return with_reader(*state.pool, [](Db& db) { return catalog_cache_key(db); });
}

}  // namespace

SnapshotForm snapshot_form_of(const http::Request& req) {
  auto params = http::parse_query(req.query);
  auto form = params.find("form");
  return form != params.end() && form->second == "columns" ? SnapshotForm::kColumns : SnapshotForm::kRows;
}

Result<SnapshotTexts> cached_catalog_snapshot(ServerState& state, bool want_gzip, SnapshotForm form) {
  auto key = key_on_reader(state);
  if (!key) return std::move(key).take_error();
  if (auto hit = cached(state, *key, want_gzip, form)) return *hit;

  std::lock_guard build(state.snapshot_build_mu);
  // Another request may have built it while this one waited.
  key = key_on_reader(state);
  if (!key) return std::move(key).take_error();
  if (auto hit = cached(state, *key, want_gzip, form)) return *hit;

  SnapshotTexts texts{cached_body(state, *key, form), nullptr};
  if (!texts.body) {
    std::string out;
    out.reserve(expected_size(state, *key, form));
    // The whole catalogue is long work: it keeps off the short reads' reader.
    auto st = with_reader(*state.pool, [&](Db& db) {
      return form == SnapshotForm::kColumns ? write_catalog_snapshot_columns(db, out) : write_catalog_snapshot(db, out);
    }, std::nullopt, ReadLength::Long);
    if (!st) return std::move(st).take_error();
    texts.body = std::make_shared<const std::string>(std::move(out));
  }
  if (want_gzip) texts.gzip = std::make_shared<const std::string>(http::gzip_in_pieces(*texts.body));

  std::lock_guard lock(state.snapshot_mu);
  entry_of(state, form) = SnapshotCache{*key, texts.body, texts.gzip};
  return texts;
}

void catalog_snapshot_response(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                               http::Respond respond) {
  auto accept = req.header("Accept-Encoding");
  const bool want_gzip = accept && http::accepts_gzip(*accept);
  const SnapshotForm form = snapshot_form_of(req);
  run_answering(rt, std::move(respond), [state, want_gzip, form](http::Respond& respond) {
    auto texts = cached_catalog_snapshot(*state, want_gzip, form);
    if (!texts) return respond(http::failure_response(ErrorKind::Internal, texts.error()));
    http::Response res;
    res.status = 200;
    res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-store");
    if (want_gzip) {
      res.headers.emplace_back("Content-Encoding", "gzip");
      res.headers.emplace_back("Vary", "Accept-Encoding");
      res.body = *texts->gzip;
      res.encoded = true;
    } else {
      res.body = *texts->body;
    }
    respond(std::move(res));
  });
}

Json catalog_version_json(Db& db) {
  auto row = sql_query_one(db, VERSION);
  if (!row || !row->has_value() || (*row)->size() != 2) return Json::object();
  auto it = (*row)->begin();
  Json version = Json::object();
  version["generated_at"] = f64_to_i64_saturating(value_as_f64(it.value()));
  version["count"] = f64_to_i64_saturating(value_as_f64((++it).value()));
  return version;
}

http::Handler base_catalog_handler(std::shared_ptr<ServerState> state, Runtime& rt) {
  return [state = std::move(state), &rt](http::Request&& req, http::Respond respond) {
    catalog_snapshot_response(state, rt, req, std::move(respond));
  };
}

http::Handler base_catalog_version_handler(std::shared_ptr<ServerState> state, Runtime& rt) {
  return [state = std::move(state), &rt](http::Request&&, http::Respond respond) {
    rt.run_blocking([state, respond = std::move(respond)]() mutable {
      Json version = Json::object();
      try {
        version = with_reader(*state->pool, [](Db& db) { return catalog_version_json(db); });
      } catch (const std::exception&) {
        // The offline layer then finds no generation and keeps its copy.
      }
      respond(http::json_response(200, version));
    });
  };
}

}  // namespace kestov
