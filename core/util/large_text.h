// Room for a large answer text (tens of megabytes) written in one go.
#pragma once

#include <cstddef>
#include <string>

namespace kestov {

// Texts at least this large are backed by huge pages where the system offers
// them: below it, the 4 KiB pages cost little.
inline constexpr std::size_t LARGE_TEXT_BYTES = std::size_t{4} << 20;

// Reserves room for `bytes` in `text`. For a large text it also asks the
// system (Linux, where transparent huge pages are enabled or left to
// madvise) to back the whole 2 MiB pieces of that room with huge pages: each
// 4 KiB page of fresh memory is otherwise a fault of its own the first time it
// is written, thousands for one answer, which on a virtual machine cost more
// than writing the text. Only a hint: the text is the same either way.
void reserve_large_text(std::string& text, std::size_t bytes);

}  // namespace kestov
