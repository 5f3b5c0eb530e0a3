// The one form in which the server's own handlers answer with JSON.
#pragma once

#include <cstdint>
#include <memory>

#include <string_view>

#include "core/util/failure.h"
#include "core/util/json.h"
#include "core/util/shared_text.h"
#include "server/http/message.h"

namespace kestov::http {

// `body` as compact UTF-8 JSON text (keys in their stored order; invalid UTF-8
// in strings becomes U+FFFD), with `status` when it lies in 100..999 and 200
// otherwise. Headers, in order: Content-Type "application/json;
// charset=utf-8", Cache-Control "no-store", and X-Kestov-Ver with `version` in
// decimal only when `has_version` is set.
Response json_response(std::int64_t status, const Json& body, bool has_version = false, std::int64_t version = 0);

// The same answer for a body already written as compact JSON text.
Response json_text_response(std::int64_t status, std::string text, bool has_version = false, std::int64_t version = 0);
// The same for such a text shared with other answers (Response::shared_body).
Response json_text_response(std::int64_t status, std::shared_ptr<const SharedText> text, bool has_version = false,
                            std::int64_t version = 0);

// The same for a text still being written (Response::stream).
Response json_text_response(std::int64_t status, std::shared_ptr<TextStream> text);

// The failure answer of that kind: status_of(kind) and failure_body(message).
Response failure_response(ErrorKind kind, std::string_view message);

}  // namespace kestov::http
