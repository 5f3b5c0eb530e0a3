#include "server/http/message.h"

#include "server/http/body_room.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace kestov::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
  if (on_close_) on_close_();
}

Request::~Request() { give_back_body_room(std::move(body)); }

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace kestov::http
