// A writer of JSON values into a text, for answers written piece by piece.
#pragma once

#include <string>

#include "core/util/json.h"

namespace kestov {

// Appends values to a text exactly as json_text writes them, for answers
// written piece by piece; the caller writes the punctuation between them.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}
  void value(const Json& v) { serializer_.dump(v, false, false, 0); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace kestov
