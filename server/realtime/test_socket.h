// Test helper: reading a realtime socket's next text with a time limit, so a
// frame that never comes fails the test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/util/json.h"

namespace kestov::realtime_testing {

// The next text of `ws`, whose operations run on `ioc`; none (and a test
// failure) when none comes within 10 s.
template <class Stream>
std::optional<std::string> next_text(boost::asio::io_context& ioc, boost::beast::websocket::stream<Stream>& ws) {
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::error_code> result;
  ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run_for(std::chrono::seconds(10));
  if (!result || *result) {
    ADD_FAILURE() << "no frame: " << (result ? result->message() : "timed out");
    return std::nullopt;
  }
  return boost::beast::buffers_to_string(buffer.data());
}

// The same, parsed as JSON (null when nothing came, discarded when not JSON).
template <class Stream>
Json next_json(boost::asio::io_context& ioc, boost::beast::websocket::stream<Stream>& ws) {
  auto text = next_text(ioc, ws);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

}  // namespace kestov::realtime_testing
