// A writer of JSON values into a text, for answers written piece by piece.
#pragma once

#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/text.h"

namespace kestov {

// Appends values to a text exactly as json_text writes them, for answers
// written piece by piece; the caller writes the punctuation between them.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}
  void value(const Json& v) { serializer_.dump(v, false, false, 0); }

  // The text as json_text(Json(utf8_lossy(bytes))) writes it. Valid UTF-8
  // with nothing to escape (no quote, backslash or control character) is
  // copied as it stands; anything else goes through the serializer.
  void text(std::string_view bytes) {
    bool plain = true, ascii = true;
    for (const char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
      if (u >= 0x80) ascii = false;
    }
    if (plain && (ascii || is_valid_utf8(bytes))) {
      out_.push_back('"');
      out_.append(bytes);
      out_.push_back('"');
      return;
    }
    value(Json(utf8_lossy(bytes)));
  }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace kestov
