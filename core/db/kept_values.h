// Values derived from the data that a connection keeps between calls while
// nothing has been committed since they were made (Db::data_mark), so that
// the asks of one page, key after key, do not read them again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

// The last few values of one kind that a connection keeps, by key, all read
// under one data mark.
template <class T>
struct KeptValues {
  std::vector<std::pair<std::string, std::shared_ptr<const T>>> values;  // oldest first
};

// The value kept on the connection under `name` and `key` while nothing has
// been committed since it was made (Db::data_mark: a commit on this
// connection or any other, a restore into the file included); else the one
// made from what `make` gives now, kept for next time when `worth_keeping`
// holds. Inside a transaction of a connection that may write, nothing is
// kept. The mark is taken before the value is made, so that a commit made
// meanwhile moves it on and the value is not handed out again.
// Err: the database's, or make's.
template <class T, class Make, class Worth>
Result<std::shared_ptr<const T>> kept_or_made(Db& db, const char* name, std::size_t most, std::string key, Make&& make,
                                              Worth&& worth_keeping) {
  auto mark = db.data_mark();
  if (!mark) return std::move(mark).take_error();
  std::shared_ptr<const KeptValues<T>> kept;
  if (*mark) {
    kept = std::static_pointer_cast<const KeptValues<T>>(db.kept(name, **mark));
    if (kept) {
      for (const auto& [kept_key, value] : kept->values) {
        if (kept_key == key) return value;
      }
    }
  }
  auto made = make();  // a Result of what T is made from
  if (!made) return std::move(made).take_error();
  auto value = std::make_shared<const T>(std::move(*made));
  if (*mark && worth_keeping(*value)) {
    auto next = std::make_shared<KeptValues<T>>();
    if (kept) next->values = kept->values;
    if (next->values.size() >= most) next->values.erase(next->values.begin());
    next->values.emplace_back(std::move(key), value);
    db.keep(name, **mark, std::move(next));
  }
  return value;
}

}  // namespace kestov
