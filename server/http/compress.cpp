#include "server/http/compress.h"
#include "core/util/text.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestov::http {

namespace {

// Above this size a body is compressed at zlib's fastest level, in pieces on
// several threads, so that a large download does not hold a thread for seconds.
constexpr std::size_t FAST_LEVEL_BYTES = std::size_t{1} << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q-value as thousandths (RFC 9110: "0" to "1", at most three decimals);
// nullopt when malformed.
std::optional<int> parse_qvalue(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  q.remove_prefix(1);
  if (q.empty()) return whole * 1000;
  if (q[0] != '.' || q.size() > 4) return std::nullopt;
  q.remove_prefix(1);
  int frac = 0, scale = 100;
  for (char c : q) {
    if (c < '0' || c > '9') return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

// The q-value of one Accept-Encoding entry's parameters (1000 when none).
std::optional<int> entry_weight(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim(param.substr(0, eq)), "q")) continue;
    auto q = parse_qvalue(trim(param.substr(eq + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

// One piece of a gzip body: its raw deflate blocks and its checksum.
struct GzipPiece {
  std::string deflated;
  uLong crc = 0;
};

// The piece's deflate blocks, started without the window of any piece before
// and ended on a byte boundary without the final block mark, so that any
// piece's blocks may follow them: the same bytes whatever the pieces around.
GzipPiece deflate_piece(std::string_view data) {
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
  const int rc = deflate(&zs, Z_SYNC_FLUSH);
  const bool done = rc == Z_OK && zs.avail_in == 0;
  piece.deflated.resize(piece.deflated.size() - zs.avail_out);
  deflateEnd(&zs);
  if (!done) throw std::runtime_error("deflate failed");
  piece.crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return piece;
}

// What ends the deflate stream after the last piece: an empty final block of
// fixed codes (the mark, the type and the end-of-block code, in ten bits).
constexpr std::string_view FINAL_BLOCK("\x03\x00", 2);

void put_le32(std::string& out, uLong v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Where each piece of `data` begins, then its end: 0, every start within the
// text past the one before, the size.
std::vector<std::size_t> piece_bounds(std::string_view data, std::span<const std::size_t> starts) {
  std::vector<std::size_t> bounds{0};
  for (std::size_t at : starts) {
    if (at > bounds.back() && at < data.size()) bounds.push_back(at);
  }
  bounds.push_back(data.size());
  return bounds;
}

// The pieces of `data` between `bounds` that `pieces` lacks (null), deflated
// at once on several threads.
void deflate_missing(std::string_view data, const std::vector<std::size_t>& bounds,
                     std::vector<std::shared_ptr<const GzipPiece>>& pieces) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i]) missing.push_back(i);
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < missing.size();) {
      const std::size_t i = missing[k];
      try {
        pieces[i] = std::make_shared<const GzipPiece>(deflate_piece(data.substr(bounds[i], bounds[i + 1] - bounds[i])));
      } catch (...) {
        std::lock_guard lock(failure_mu);
        failure = std::current_exception();
      }
    }
  };
  const std::size_t workers = std::min<std::size_t>(
      {missing.size(), std::size_t{std::max(1u, std::thread::hardware_concurrency())}, MAX_GZIP_THREADS});
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// One gzip member of `data` from the deflated forms of its pieces between `bounds`.
std::string joined_member(std::string_view data, const std::vector<std::size_t>& bounds,
                          const std::vector<std::shared_ptr<const GzipPiece>>& pieces) {
  std::size_t total = 18 + FINAL_BLOCK.size();
  for (const auto& p : pieces) total += p->deflated.size();
  std::string out;
  out.reserve(total);
  // The gzip header: deflate, no name or time, the fastest level, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += pieces[i]->deflated;
    crc = crc32_combine(crc, pieces[i]->crc, static_cast<z_off_t>(bounds[i + 1] - bounds[i]));
  }
  out += FINAL_BLOCK;
  put_le32(out, crc);
  put_le32(out, static_cast<uLong>(data.size() & 0xFFFFFFFFu));
  return out;
}

// Pieces deflated lately for gzip(text, piece_starts), found again by their
// text, so that a large answer made again with most of its pieces unchanged
// deflates only the others. Past KEPT_PIECE_BYTES of text kept, the pieces
// least lately used are let go. Safe to use from any number of threads.
class KeptPieces {
 public:
  // The deflated form kept for exactly these bytes, or null.
  std::shared_ptr<const GzipPiece> find(std::string_view text) {
    const std::size_t key = key_of(text);
    std::lock_guard lock(mu_);
    for (Slot& slot : slots_) {
      if (slot.key == key && slot.text == text) {
        slot.used = ++clock_;
        return slot.piece;
      }
    }
    return nullptr;
  }

  void keep(std::string_view text, std::shared_ptr<const GzipPiece> piece) {
    if (text.size() > KEPT_PIECE_BYTES) return;
    const std::size_t key = key_of(text);
    std::lock_guard lock(mu_);
    for (const Slot& slot : slots_) {
      if (slot.key == key && slot.text == text) return;  // kept meanwhile by another answer
    }
    slots_.push_back(Slot{key, std::string(text), std::move(piece), ++clock_});
    bytes_ += text.size();
    while (bytes_ > KEPT_PIECE_BYTES) {
      auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                     [](const Slot& a, const Slot& b) { return a.used < b.used; });
      bytes_ -= oldest->text.size();
      slots_.erase(oldest);
    }
  }

 private:
  // The text of the few large answers a host makes again and again (the
  // stores open on its pages), their deflated forms a quarter of it more.
  static constexpr std::size_t KEPT_PIECE_BYTES = std::size_t{32} << 20;
  // How much of each end of a piece its key reads: pieces that differ mostly
  // differ in size or at an end, and a key that read it all would cost what
  // the full comparison of the one candidate does.
  static constexpr std::size_t KEY_EDGE_BYTES = 64;

  static std::size_t key_of(std::string_view text) {
    const std::size_t edge = std::min(text.size(), KEY_EDGE_BYTES);
    const std::hash<std::string_view> hash;
    return hash(text.substr(0, edge)) ^ (hash(text.substr(text.size() - edge)) * 31) ^ (text.size() * 0x9E3779B97F4A7C15ull);
  }

  struct Slot {
    std::size_t key = 0;
    std::string text;
    std::shared_ptr<const GzipPiece> piece;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t clock_ = 0;
  std::size_t bytes_ = 0;
};

KeptPieces& kept_pieces() {
  static KeptPieces pieces;
  return pieces;
}

// `data` as one gzip member of its pieces between `bounds`, each deflated on
// its own; with `reuse`, a piece found among the kept ones is taken from
// there, and one deflated here is kept.
std::string gzip_of_pieces(std::string_view data, const std::vector<std::size_t>& bounds, bool reuse) {
  std::vector<std::shared_ptr<const GzipPiece>> pieces(bounds.size() - 1);
  auto text_of = [&](std::size_t i) { return data.substr(bounds[i], bounds[i + 1] - bounds[i]); };
  if (reuse) {
    for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = kept_pieces().find(text_of(i));
  }
  const std::vector<std::shared_ptr<const GzipPiece>> found = reuse ? pieces : decltype(pieces){};
  deflate_missing(data, bounds, pieces);
  if (reuse) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!found[i]) kept_pieces().keep(text_of(i), pieces[i]);
    }
  }
  return joined_member(data, bounds, pieces);
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<int> gzip_weight, any_weight;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = entry.find(';');
    std::string_view coding = trim(entry.substr(0, semi));
    if (coding.empty()) continue;
    int weight = entry_weight(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1)).value_or(0);
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) {
      gzip_weight = std::max(gzip_weight.value_or(0), weight);
    } else if (coding == "*") {
      any_weight = std::max(any_weight.value_or(0), weight);
    }
  }
  if (gzip_weight) return *gzip_weight > 0;
  return any_weight.value_or(0) > 0;
}

bool compressible_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  std::string_view type = trim(*content_type);
  if (ascii_istarts_with(type, "image/svg+xml")) return true;
  return !ascii_istarts_with(type, "application/grpc") && !ascii_istarts_with(type, "image/") &&
         !ascii_istarts_with(type, "text/event-stream");
}

std::string gzip_in_pieces(std::string_view data, std::size_t piece_size) {
  std::vector<std::size_t> starts;
  for (std::size_t at = piece_size; at < data.size(); at += piece_size) starts.push_back(at);
  return gzip_of_pieces(data, piece_bounds(data, starts), false);
}

std::string gzip(std::string_view data, std::span<const std::size_t> piece_starts) {
  if (data.size() > FAST_LEVEL_BYTES) {
    if (piece_starts.empty()) return gzip_in_pieces(data);
    return gzip_of_pieces(data, piece_bounds(data, piece_starts), true);
  }
  z_stream zs{};
  const int level = Z_DEFAULT_COMPRESSION;
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  // Feed in slices so that bodies above 4 GiB stay within zlib's counters.
  constexpr std::size_t SLICE = std::size_t{1} << 30;
  std::size_t left_in = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && left_in > 0) {
      zs.avail_in = static_cast<uInt>(std::min(left_in, SLICE));
      left_in -= zs.avail_in;
    }
    std::size_t produced = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - out.data());
    if (produced == out.size()) {
      out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    }
    zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, SLICE));
    rc = deflate(&zs, left_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("deflate failed");
    }
  }
  out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - out.data()));
  deflateEnd(&zs);
  return out;
}

bool may_compress(std::optional<std::string_view> accept_encoding) {
  return accept_encoding && accepts_gzip(*accept_encoding);
}

bool compress_response(Response& res, std::optional<std::string_view> accept_encoding) {
  if (!may_compress(accept_encoding)) return false;
  if (res.stream) return false;
  if (res.encoded || res.header("Content-Encoding")) return false;
  const std::string_view bytes = res.kept_body.empty() ? std::string_view(res.body) : res.kept_body;
  if (bytes.size() < MIN_COMPRESS_BYTES) return false;
  if (!compressible_type(res.header("Content-Type"))) return false;

  if (res.shared_body && bytes.data() == res.shared_body->text().data()) {
    const SharedText& shared = *res.shared_body;
    res.kept_body = shared.encoded([&](std::string_view text) { return gzip(text, shared.piece_starts()); });
    res.body.clear();
  } else {
    res.body = gzip(bytes);
    res.kept_body = {};
  }
  std::erase_if(res.headers, [](const Header& h) { return ascii_iequals(h.first, "Content-Length"); });
  res.headers.emplace_back("Content-Encoding", "gzip");
  auto vary = std::find_if(res.headers.begin(), res.headers.end(), [](const Header& h) { return ascii_iequals(h.first, "Vary"); });
  if (vary == res.headers.end()) {
    res.headers.emplace_back("Vary", "Accept-Encoding");
  } else {
    std::string lowered;
    for (char c : vary->second) lowered += ascii_lower(c);
    if (lowered.find("accept-encoding") == std::string::npos && trim(vary->second) != "*") {
      vary->second += trim(vary->second).empty() ? "Accept-Encoding" : ", Accept-Encoding";
    }
  }
  res.encoded = true;
  return true;
}

}  // namespace kestov::http
