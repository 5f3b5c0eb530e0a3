/*
 * Builds JSON answers, with the status check and headers set in one place, the overload taking a
 * string. The other forms go through it and then attach their own kind of body.
 */
#include "server/http/json_response.h"

#include <charconv>
#include <string>

namespace kestov::http {

Response json_response(std::int64_t status, const Json& body, bool has_version, std::int64_t version) {
  return json_text_response(status, body.dump(-1, ' ', false, Json::error_handler_t::replace), has_version, version);
}

Response json_text_response(std::int64_t status, std::string text, bool has_version, std::int64_t version) {
  Response res;
  // Checked before narrowing to unsigned: 4294967696 would otherwise turn into 400.
  res.status = (status >= 100 && status <= 999) ? static_cast<unsigned>(status) : 200;
  res.body = std::move(text);
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  res.headers.emplace_back("Cache-Control", "no-store");
  if (has_version) {
    // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, version);
    res.headers.emplace_back("X-Kestov-Ver", std::string(digits, end));
  }
  return res;
}

Response json_text_response(std::int64_t status, std::shared_ptr<const SharedText> text, bool has_version,
                            std::int64_t version) {
  Response res = json_text_response(status, std::string(), has_version, version);
  if (text) {
    // Taken before the move below empties `text`; shared_body then keeps the bytes alive for
    // kept_body.
    res.kept_body = text->text();
    res.shared_body = std::move(text);
  }
  return res;
}

Response json_text_response(std::int64_t status, std::shared_ptr<TextStream> text) {
  Response res = json_text_response(status, std::string());
  // The string body stays empty here, since the text is taken from the stream while the answer is
  // sent.
  res.stream = std::move(text);
  return res;
}

Response failure_response(ErrorKind kind, std::string_view message) {
  return json_response(status_of(kind), failure_body(message));
}

}  // namespace kestov::http
