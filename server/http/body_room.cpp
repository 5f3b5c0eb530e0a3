/*
 * Passes one large string buffer from a finished request to a later one through a single slot
 * guarded by a mutex. Taking empties the slot, so two requests cannot hold the same buffer.
 */
#include "server/http/body_room.h"

#include <mutex>
#include <utility>

namespace kestov::http {
namespace {

struct KeptRoom {
  std::mutex mu;
  std::string text;
};

// Never destroyed: a request may end while the process exits.
KeptRoom& kept() {
  static auto* room = new KeptRoom;
  return *room;
}

}  // namespace

std::string take_body_room(std::size_t bytes) {
  if (bytes < KEPT_ROOM_MIN_BYTES || bytes > KEPT_ROOM_MAX_BYTES) return {};
  KeptRoom& room = kept();
  std::lock_guard lock(room.mu);
  if (room.text.capacity() < bytes) return {};
  return std::exchange(room.text, std::string());
}

void give_back_body_room(std::string&& text) {
  // Capacity counts, not length: a short text in a 2 MiB buffer still qualifies.
  const std::size_t size = text.capacity();
  if (size < KEPT_ROOM_MIN_BYTES || size > KEPT_ROOM_MAX_BYTES) return;
  text.clear();
  std::string older;  // freed outside the lock
  KeptRoom& room = kept();
  std::lock_guard lock(room.mu);
  // On a tie the kept room stays.
  if (size <= room.text.capacity()) return;
  older = std::exchange(room.text, std::move(text));
}

}  // namespace kestov::http
