/*
 * Each method runs one or two fixed schema statements, and held_ tells the destructor whether a
 * release is still owed.
 */
#include "core/catalog/search_hold.h"

#include "core/db/query.h"
#include "core/db/schema.h"

namespace kestov {

SearchIndexHold::~SearchIndexHold() {
  if (held_) (void)sql_execute(db_, schema::RELEASE_SEARCH_INDEX);
}

Status SearchIndexHold::hold(const std::string& code) {
  if (auto r = sql_execute(db_, schema::HOLD_SEARCH_INDEX, {code}); !r) return std::move(r).take_error();
  held_ = true;
  return {};
}

Status SearchIndexHold::release() {
  // Cleared before the statement runs, so a failed release goes back to the caller and the
  // destructor does not try it again.
  held_ = false;
  if (auto r = sql_execute(db_, schema::RELEASE_SEARCH_INDEX); !r) return std::move(r).take_error();
  return {};
}

Status SearchIndexHold::release_and_index(const std::string& code) {
  if (auto st = release(); !st) return st;
  if (auto r = sql_execute(db_, schema::REINDEX_CARD, {code}); !r) return std::move(r).take_error();
  return {};
}

}  // namespace kestov
