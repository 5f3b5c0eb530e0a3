#include "server/http/compress.h"
#include "core/util/text.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestov::http {

namespace {

// Above this size a body is compressed at zlib's fastest level, so that a
// large download does not hold a worker thread for seconds.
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

std::string gzip(std::string_view data) {
  z_stream zs{};
  int level = data.size() > FAST_LEVEL_BYTES ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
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

bool compress_response(Response& res, std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding || !accepts_gzip(*accept_encoding)) return false;
  if (res.encoded || res.header("Content-Encoding")) return false;
  const std::string_view bytes = res.kept_body.empty() ? std::string_view(res.body) : res.kept_body;
  if (bytes.size() < MIN_COMPRESS_BYTES) return false;
  if (!compressible_type(res.header("Content-Type"))) return false;

  if (res.shared_body && bytes.data() == res.shared_body->text().data()) {
    res.kept_body = res.shared_body->encoded([](std::string_view text) { return gzip(text); });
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
