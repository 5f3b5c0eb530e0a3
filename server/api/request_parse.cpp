/*
 * Turns an HTTP request into the call's own form: headers and query into an ApiRequest, and the
 * body, separately, into JSON. The body has two parsers with the same depth limit and error
 * messages: one builds the whole tree, the other streams through the text and keeps only top-level
 * plain values, so large nested content is never stored. Both return an error value for bad input,
 * and both take a blank body as an empty object.
 */
#include "server/api/request_parse.h"

#include "core/api/entry_answers.h"
#include "core/devices/identity.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Deepest nesting of arrays and objects in a JSON text, outside strings.
int max_depth(std::string_view text) {
  // For {"a":[1,"]"]} the brace makes 1 and the bracket 2, while the quoted bracket is skipped, so
  // the result is 2. Malformed text may give a meaningless count, but the parse that follows
  // rejects it.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// The members of the top object whose values are not arrays or objects.
class TopScalars final : public nlohmann::json_sax<Json> {
 public:
  // Kept apart because a false return from any handler merely stops the parser and does not say
  // which message to answer with.
  enum class Fault { None, NotJson, NotObject };

  Json members = Json::object();
  Fault fault = Fault::None;

  bool null() override { return keep(nullptr); }
  bool boolean(bool value) override { return keep(value); }
  bool number_integer(number_integer_t value) override { return keep(value); }
  bool number_unsigned(number_unsigned_t value) override { return keep(value); }
  bool number_float(number_float_t value, const string_t&) override { return keep(value); }
  bool string(string_t& value) override { return keep(std::move(value)); }
  // JSON text has no binary values; the handler exists because the SAX interface requires it.
  bool binary(binary_t&) override { return keep(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  // An array at the top is refused at its opening bracket, so the rest of the text is not read.
  bool start_array(std::size_t) override { return depth_ == 0 ? refuse(Fault::NotObject) : open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Names inside nested objects are passed over, so key_ keeps naming the current top-level
    // member.
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Syntax errors arrive here, and so do numbers too large for a double.
    return refuse(Fault::NotJson);
  }

 private:
  template <class V>
  bool keep(V&& value) {
    // A plain value at depth 0 is the whole body, such as 5 or "x", and so not an object.
    if (depth_ == 0) return refuse(Fault::NotObject);
    // In {"a":1,"b":[2]} the 1 is stored at depth 1; the 2 arrives at depth 2 and is dropped, so b
    // does not appear at all. A repeated plain member keeps its last value.
    if (depth_ == 1) members[key_] = std::forward<V>(value);
    return true;
  }
  bool open() {
    // Applies the limit that parse_body_object checks with max_depth, so both parsers refuse the
    // same nesting.
    if (++depth_ > MAX_BODY_DEPTH) return refuse(Fault::NotJson);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool refuse(Fault f) {
    // The first fault decides the message; later ones do not replace it.
    if (fault == Fault::None) fault = f;
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

Result<Json> parse_body_scalars(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  TopScalars sax;
  const bool parsed = Json::sax_parse(body.begin(), body.end(), &sax);
  if (!parsed || sax.fault != TopScalars::Fault::None)
    return Error{std::string(sax.fault == TopScalars::Fault::NotObject ? BODY_NOT_OBJECT_MESSAGE : BODY_NOT_JSON_MESSAGE)};
  return std::move(sax.members);
}

Result<Json> parse_body_object(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  // Checked before parsing, so a body nested too deeply is refused before any tree is built for
  // it.
  if (max_depth(body) > MAX_BODY_DEPTH) return Error{std::string(BODY_NOT_JSON_MESSAGE)};
  // Numbers that do not fit a double (1e400) fail the parse too.
  Json parsed = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error{std::string(BODY_NOT_JSON_MESSAGE)};
  if (!parsed.is_object()) return Error{std::string(BODY_NOT_OBJECT_MESSAGE)};
  return parsed;
}

// One byte outside tab and 0x20 to 0x7E discards the whole value instead of being cut out, so the
// caller sees the same nullopt as for an absent header.
std::optional<std::string> clean_header_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return std::string(*value);
}

// Leaves the body unparsed; the caller fills it in afterwards, when the route calls for it.
ApiRequest api_request_from(const http::Request& req) {
  ApiRequest r;
  r.method = req.method;
  r.path = req.path;
  r.query = parse_query(req.query);
  r.peer_ip = req.peer_ip;
  // Decided by the peer address alone; no header takes part.
  r.is_admin = is_loopback_peer(req.peer_ip);
  r.client_id = clean_header_value(req.header("X-Client-Id")).value_or("");
  std::string device = clean_header_value(req.header("X-Device-Id")).value_or("");
  // Visible ASCII only, so characters are bytes here.
  if (device.size() > DEVICE_ID_MAX_CHARS) device.resize(DEVICE_ID_MAX_CHARS);
  r.device_id = std::move(device);
  r.device_secret = clean_header_value(req.header(DEVICE_SECRET_HEADER)).value_or("");
  // Stays optional, unlike the ids above, so an absent header remains distinct from an empty one.
  r.profile_header = clean_header_value(req.header("X-Profile-Id"));
  r.entry_id = entry_id_from_header(req.header("X-Entry-Id"));
  r.client_gone = req.client_gone;
  return r;
}

}  // namespace kestov
