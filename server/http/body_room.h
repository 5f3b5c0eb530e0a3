// The room of one large request body, kept for the next large body. Memory
// the process takes anew comes from the system zeroed, page by page, and on
// the virtual machines a pharmacy host may run on that costs more than
// reading the socket: a 10 MiB upload into fresh memory ran at a third of a
// plain socket copy, and at two thirds into memory already used. One room of
// at most KEPT_ROOM_MAX_BYTES is kept, so the memory held idle stays small.
#pragma once

#include <cstddef>
#include <string>

namespace kestov::http {

// Bodies this large and larger take and leave the kept room.
inline constexpr std::size_t KEPT_ROOM_MIN_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t KEPT_ROOM_MAX_BYTES = std::size_t{16} << 20;

// The kept room when it holds at least `bytes`, emptied; else an empty text.
std::string take_body_room(std::size_t bytes);

// Keeps the room of `text` (its bytes are dropped) when it is large, not too
// large, and larger than the room kept; any other text is freed as usual.
void give_back_body_room(std::string&& text);

}  // namespace kestov::http
