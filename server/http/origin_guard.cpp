#include "server/http/origin_guard.h"

#include <algorithm>
#include <cctype>

#include "server/http/json_response.h"
#include "core/util/text.h"

namespace kestov::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool is_own_name(std::string_view name, const OwnOrigins& own) {
  name = without_trailing_dot(name);
  if (name.empty()) return false;
  return std::any_of(own.names.begin(), own.names.end(),
                     [&](const std::string& n) { return ascii_iequals(without_trailing_dot(n), name); });
}

// A port text of 1 to 5 digits in 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct Authority {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> split_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  if (out.host.find_first_of("/?#@\\ \t") != std::string_view::npos) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = parse_port(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

}  // namespace

OwnOrigins make_own_origins(std::string_view host_name, const std::vector<std::string>& addresses,
                            std::uint16_t http_port, std::uint16_t https_port) {
  OwnOrigins own;
  if (!host_name.empty()) {
    own.names.emplace_back(host_name);
    own.names.push_back(std::string(host_name) + ".local");
  }
  own.names.emplace_back("localhost");
  own.names.emplace_back("127.0.0.1");
  for (const auto& a : addresses) own.names.push_back(a);
  own.ports = {http_port, https_port};
  return own;
}

bool is_own_host(std::string_view host, const OwnOrigins& own) {
  auto authority = split_authority(trim(host));
  return authority && is_own_name(authority->host, own);
}

bool is_own_origin(std::string_view origin, const OwnOrigins& own) {
  origin = trim(origin);
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::uint16_t default_port;
  if (ascii_iequals(scheme, "http")) {
    default_port = 80;
  } else if (ascii_iequals(scheme, "https")) {
    default_port = 443;
  } else {
    return false;
  }
  auto authority = split_authority(origin.substr(sep + 3));
  if (!authority || !is_own_name(authority->host, own)) return false;
  std::uint16_t port = authority->port.value_or(default_port);
  return std::find(own.ports.begin(), own.ports.end(), port) != own.ports.end();
}

std::optional<Response> refuse_foreign(const Request& req, const OwnOrigins& own, OriginPolicy policy) {
  bool refused = false;
  if (auto host = req.header("Host"); host && !is_own_host(*host, own)) refused = true;
  auto origin = policy == OriginPolicy::kHostOnly ? std::nullopt : req.header("Origin");
  if (origin && !is_own_origin(*origin, own)) refused = true;
  if (!refused) return std::nullopt;
  return failure_response(ErrorKind::Forbidden, FOREIGN_ORIGIN_MESSAGE);
}

}  // namespace kestov::http
