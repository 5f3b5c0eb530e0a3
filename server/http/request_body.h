// The body of a request as the listener reads it: a string each piece of the
// body is appended to. Beast's string_body first sizes the string up to the
// end of each piece and then copies the piece in, so that every byte of an
// upload is written twice, the first time as a zero.
#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "server/http/body_room.h"

namespace kestov::http {

struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // A body of a known length gets its room at once.
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = boost::beast::http::error::buffer_overflow;
          return;
        }
        bool kept_room = false;
        if (body_.empty()) {
          std::string room = take_body_room(static_cast<std::size_t>(*length));
          kept_room = room.capacity() != 0;
          if (kept_room) body_.swap(room);
        }
        body_.reserve(static_cast<std::size_t>(*length));
        // A kept room's pages are the process's already.
        prefaulting_ = !kept_room && *length >= PREFAULT_BYTES;
        // In pages of 2 MiB where the system has them: a few hundred times
        // fewer pages to take than at 4 KiB.
        if (prefaulting_) advise(0, body_.capacity(), MADV_HUGEPAGE);
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      if (prefaulting_) prefault_ahead(boost::beast::buffer_bytes(buffers));
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // The room of a large body is taken from the system a piece at a time,
    // one call for each PREFAULT_BYTES, just ahead of the bytes that arrive:
    // page by page, on its first write, it costs many times more (measured
    // on a virtual machine: a 10 MiB body was read at a tenth of a plain
    // socket copy). Never more than one piece ahead, so that a length
    // announced but not sent holds no memory.
    static constexpr std::uint64_t PREFAULT_BYTES = 1u << 20;
    void prefault_ahead(std::size_t incoming) {
      const std::size_t needed = body_.size() + incoming;
      if (needed <= prefaulted_) return;
      const std::size_t until = std::min(body_.capacity(), needed + static_cast<std::size_t>(PREFAULT_BYTES));
      // Without the call (older kernels) the pages come as they are written.
      advise(prefaulted_, until, MADV_POPULATE_WRITE);
      prefaulted_ = until;
    }

    // `advice` for the whole pages of the body's room from byte `from` to byte `until`.
    void advise(std::size_t from, std::size_t until, int advice) {
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto base = reinterpret_cast<std::uintptr_t>(body_.data());
      const auto begin = (base + from + page - 1) / page * page;
      const auto end = (base + until) / page * page;
      if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
    }

    value_type& body_;
    bool prefaulting_ = false;
    std::size_t prefaulted_ = 0;  // bytes of the body's room taken so far
  };

  // The same text written out as string_body writes it.
  using writer = boost::beast::http::string_body::writer;
};

}  // namespace kestov::http
