// Keeps the search-index triggers off one card while its row and barcode rows
// are rewritten, then indexes it once: per barcode row, a card of n barcodes
// would be tokenized n times over up to n barcodes each.
#pragma once

#include <string>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

// One hold at a time per connection, inside the caller's transaction. A write
// that fails on the way leaves the hold to be released by the destructor or
// rolled back with the transaction. Not safe to share between threads.
class SearchIndexHold {
 public:
  explicit SearchIndexHold(Db& db) : db_(db) {}
  ~SearchIndexHold();
  SearchIndexHold(const SearchIndexHold&) = delete;
  SearchIndexHold& operator=(const SearchIndexHold&) = delete;

  // Leaves the search row of the card `code` alone until released.
  Status hold(const std::string& code);
  // Lets the triggers index again and leaves the held card's row as it is.
  Status release();
  // Releases and writes the search row of the card `code` from its stored row.
  Status release_and_index(const std::string& code);

 private:
  Db& db_;
  bool held_ = false;
};

}  // namespace kestov
