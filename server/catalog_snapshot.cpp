#include "server/catalog_snapshot.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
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

constexpr const char* CACHE_KEY =
    "SELECT COALESCE((SELECT v FROM meta WHERE k='snapshot_gen'),'') || ':' || "
    "COALESCE((SELECT MAX(seq) FROM catalog_changes),0) || ':' || (SELECT COUNT(*) FROM products)";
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

// One piece of a gzip body: its raw deflate blocks and its checksum.
struct GzipPiece {
  std::string deflated;
  uLong crc = 0;
};

GzipPiece deflate_piece(std::string_view data, bool last) {
  z_stream zs{};
  // Negative window bits: raw deflate blocks, without a header of their own.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  GzipPiece piece;
  piece.deflated.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
  zs.avail_out = static_cast<uInt>(piece.deflated.size());
  // A piece other than the last ends on a byte boundary without the final
  // block mark, so that the next piece's blocks may follow it.
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0;
  piece.deflated.resize(piece.deflated.size() - zs.avail_out);
  deflateEnd(&zs);
  if (!done) throw std::runtime_error("deflate failed");
  piece.crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return piece;
}

void put_le32(std::string& out, uLong v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

Result<std::string> key_on_reader(ServerState& state) {
  return with_reader(*state.pool, [](Db& db) { return catalog_cache_key(db); });
}

}  // namespace

std::string gzip_in_pieces(std::string_view data, std::size_t piece_size) {
  const std::size_t pieces = std::max<std::size_t>(1, (data.size() + piece_size - 1) / piece_size);
  std::vector<GzipPiece> done(pieces);
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < pieces;) {
      try {
        done[i] = deflate_piece(data.substr(i * piece_size, piece_size), i + 1 == pieces);
      } catch (...) {
        std::lock_guard lock(failure_mu);
        failure = std::current_exception();
      }
    }
  };
  const std::size_t workers =
      std::min<std::size_t>({pieces, std::size_t{std::max(1u, std::thread::hardware_concurrency())}, MAX_GZIP_THREADS});
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  std::size_t total = 18;
  for (const auto& p : done) total += p.deflated.size();
  std::string out;
  out.reserve(total);
  // The gzip header: deflate, no name or time, the fastest level, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < pieces; ++i) {
    out += done[i].deflated;
    const std::size_t length = std::min(piece_size, data.size() - std::min(data.size(), i * piece_size));
    crc = crc32_combine(crc, done[i].crc, static_cast<z_off_t>(length));
  }
  put_le32(out, crc);
  put_le32(out, static_cast<uLong>(data.size() & 0xFFFFFFFFu));
  return out;
}

Result<std::string> catalog_cache_key(Db& db) {
  auto row = sql_query_one(db, CACHE_KEY);
  if (!row) return std::move(row).take_error();
  if (!row->has_value() || (*row)->empty()) return std::string();
  return value_as_string((*row)->begin().value());
}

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
    auto st = with_reader(*state.pool, [&](Db& db) {
      return form == SnapshotForm::kColumns ? write_catalog_snapshot_columns(db, out) : write_catalog_snapshot(db, out);
    });
    if (!st) return std::move(st).take_error();
    texts.body = std::make_shared<const std::string>(std::move(out));
  }
  if (want_gzip) texts.gzip = std::make_shared<const std::string>(gzip_in_pieces(*texts.body));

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
