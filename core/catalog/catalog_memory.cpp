#include "core/catalog/catalog_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/catalog/catalog_key.h"
#include "core/db/database.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* SHARED_NAME = "catalogue in memory";

// The columns of `products p` that the searches test, in the order read.
constexpr std::array<std::string_view, 12> COLUMNS = {
    "code", "gtin", "barcode", "name_ar", "name_en", "name", "category", "normalized_name", "normalized_name_ar",
    "normalized_name_en", "scientific_name", "company",
};
constexpr int CODE = 0;
constexpr int NAME_EN = 4;
constexpr int NAME = 5;
constexpr int EXTRA_BARCODE = -1;  // pb.barcode inside the EXISTS over product_barcodes

constexpr const char* CARD_ROWS =
    "SELECT id, code, gtin, barcode, name_ar, name_en, name, category, normalized_name, normalized_name_ar, "
    "normalized_name_en, scientific_name, company FROM products ORDER BY id";
constexpr const char* COUNT_CARDS = "SELECT COUNT(*) FROM products";
constexpr std::size_t ARENA_BYTES_PER_CARD = 512;
constexpr const char* EXTRA_ROWS = "SELECT product_code, barcode FROM product_barcodes";
constexpr const char* SEARCH_ROWS = "SELECT rowid, txt FROM product_search";
constexpr const char* ONE_SEARCH_ROW = "SELECT 1 FROM product_search WHERE product_search MATCH ? AND rowid = ?";

// The engine refuses longer LIKE patterns; such a search is left to it.
constexpr std::size_t LIKE_PATTERN_LIMIT = 50000;
// Cards whose full-text test only the index can decide, asked one by one.
constexpr std::size_t MOST_ASKED_CARDS = 64;
// A filter with more values than this is left to the engine, with its limits
// on bound values and on the depth of an expression.
constexpr std::size_t MOST_VALUES = 1000;

// A text value as stored: its bytes, with a NUL after them in the arena (for
// sqlite3_strlike). `clean`: valid UTF-8 without NUL, so that tests of the
// bytes with ASCII letters folded mean what LIKE means.
struct Field {
  uint32_t at = 0, len = 0;
  bool null = true, clean = false;
};

struct Card {
  int64_t id = 0;
  std::array<Field, COLUMNS.size()> f;
  Field txt;           // the card's full-text row, its ASCII letters lower-cased
  bool plain = false;  // txt holds only characters that the index folds as ASCII lower-casing does
  uint32_t extra_begin = 0, extra_end = 0;
};

struct CatalogMemory {
  std::string key;
  bool usable = true;  // false: some value is not text; every search is left to SQL
  std::string arena;
  std::vector<Card> cards;  // by id, ascending
  std::vector<Field> extras;
  std::unordered_map<std::string_view, uint32_t> by_code;  // a card's code (in the arena) to its place
  std::array<uint64_t, 256> txt_bytes{};  // how often each byte comes in the cards' full-text rows

  std::string_view text(const Field& f) const { return {arena.data() + f.at, f.len}; }
  const char* c_text(const Field& f) const { return arena.data() + f.at; }
};

// Calls f on each code point of a valid UTF-8 text without NUL while f holds;
// false for any other text or when f said no.
template <class F>
bool each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == 0) return false;
    // The replacement character read from anything but its own bytes marks invalid UTF-8.
    if (cp == REPLACEMENT_CHAR && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    if (!f(cp)) return false;
  }
  return true;
}

bool clean_text(std::string_view s) {
  return each_code_point(s, [](char32_t) { return true; });
}

// Characters without letter case (Arabic) or ASCII: the index folds them as
// ASCII lower-casing does.
bool folds_plainly(char32_t c) {
  return c < 0x80 || (c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

bool plain_text(std::string_view s) { return each_code_point(s, folds_plainly); }

// Reads one column into the arena, its ASCII letters lower-cased when
// `lowered`. False: the value is neither text nor null.
bool read_field(sqlite3_stmt* st, int col, CatalogMemory& m, Field& f, bool lowered = false) {
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) {
    f = Field{};
    return true;
  }
  if (type != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  const std::string_view v(text, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  f.null = false;
  f.len = static_cast<uint32_t>(v.size());
  f.clean = clean_text(v);
  f.at = static_cast<uint32_t>(m.arena.size());
  m.arena.append(v);
  if (lowered) {
    for (std::size_t i = f.at; i < m.arena.size(); ++i) m.arena[i] = ascii_lower(m.arena[i]);
  }
  m.arena.push_back('\0');
  return true;
}

// The catalogue as `db` sees it, read inside one transaction of its own.
Result<std::shared_ptr<CatalogMemory>> read_catalog(Db& db) {
  auto m = std::make_shared<CatalogMemory>();
  auto key = catalog_cache_key(db);
  if (!key) return std::move(key).take_error();
  m->key = std::move(*key);
  // Room for what is read, so that nothing is copied as it grows (fresh
  // pages are dear); room that stays unwritten costs no memory.
  {
    auto cards = sql_query_scalar(db, COUNT_CARDS);
    if (!cards) return std::move(cards).take_error();
    const auto n = static_cast<std::size_t>(std::max<int64_t>(*cards, 0));
    m->cards.reserve(n);
    m->arena.reserve(n * ARENA_BYTES_PER_CARD + 4096);
  }

  auto step_all = [&](const char* sql, auto&& row) -> Status {
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      const int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Error{db.error_text()};
      row(stmt->get());
    }
  };

  if (auto st = step_all(CARD_ROWS, [&](sqlite3_stmt* s) {
        Card card;
        card.id = sqlite3_column_int64(s, 0);
        for (std::size_t c = 0; c < COLUMNS.size(); ++c)
          if (!read_field(s, static_cast<int>(c) + 1, *m, card.f[c])) m->usable = false;
        m->cards.push_back(card);
      });
      !st)
    return std::move(st).take_error();

  std::vector<std::pair<std::string, Field>> pending;
  if (auto st = step_all(EXTRA_ROWS, [&](sqlite3_stmt* s) {
        Field code, barcode;
        if (!read_field(s, 0, *m, code) || !read_field(s, 1, *m, barcode)) {
          m->usable = false;
          return;
        }
        if (!code.null) pending.emplace_back(std::string(m->text(code)), barcode);
      });
      !st)
    return std::move(st).take_error();
  if (auto st = step_all(SEARCH_ROWS, [&](sqlite3_stmt* s) {
        const int64_t rowid = sqlite3_column_int64(s, 0);
        auto at = std::lower_bound(m->cards.begin(), m->cards.end(), rowid,
                                   [](const Card& c, int64_t id) { return c.id < id; });
        if (at == m->cards.end() || at->id != rowid) return;
        if (sqlite3_column_type(s, 1) == SQLITE_TEXT) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
          at->plain = plain_text(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 1))));
        }
        Field txt;
        if (!read_field(s, 1, *m, txt, true)) {
          m->usable = false;
          return;
        }
        at->txt = txt;
        for (char c : m->text(txt)) ++m->txt_bytes[static_cast<unsigned char>(c)];
      });
      !st)
    return std::move(st).take_error();

  // The arena is whole: its texts stay where they are from here on.
  m->by_code.reserve(m->cards.size());
  for (uint32_t i = 0; i < m->cards.size(); ++i) {
    const Field& code = m->cards[i].f[CODE];
    if (!code.null) m->by_code.emplace(m->text(code), i);
  }
  std::vector<std::vector<Field>> extras(m->cards.size());
  for (auto& [code, barcode] : pending) {
    auto at = m->by_code.find(code);
    if (at != m->by_code.end()) extras[at->second].push_back(barcode);
  }
  for (std::size_t i = 0; i < m->cards.size(); ++i) {
    m->cards[i].extra_begin = static_cast<uint32_t>(m->extras.size());
    m->extras.insert(m->extras.end(), extras[i].begin(), extras[i].end());
    m->cards[i].extra_end = static_cast<uint32_t>(m->extras.size());
  }
  return m;
}

// Makes the catalogue of the last commit at `path` on a read connection of
// its own and keeps it in `shared`, unless another connection is at it or
// the one kept is of that commit. A failed read keeps nothing (the searches
// go to SQL).
void make_and_keep(Db::SharedValues& shared, const std::string& path) {
  std::unique_lock making(shared.making(SHARED_NAME), std::try_to_lock);
  if (!making.owns_lock()) return;
  auto conn = open_read_connection(path);
  if (!conn) return;
  Db& reader = **conn;
  if (!reader.exec("BEGIN")) return;
  auto key = catalog_cache_key(reader);
  auto held = std::static_pointer_cast<const CatalogMemory>(shared.get(SHARED_NAME));
  if (key && !(held && held->key == *key)) {
    if (auto made = read_catalog(reader)) shared.put(SHARED_NAME, std::move(*made));
  }
  (void)reader.exec("COMMIT");
}

// The catalogue in memory for what `db` sees now, or null (a database error
// included: the statement then meets it and answers with its own text). When
// it is missing or old it is made aside and the search goes by SQL meanwhile:
// making it takes a second or more on a large catalogue, which no search
// (the first one after a card is saved included) should wait for.
std::shared_ptr<const CatalogMemory> catalog_for(Db& db) {
  auto key = catalog_cache_key(db);
  if (!key) return nullptr;
  auto held = std::static_pointer_cast<const CatalogMemory>(db.shared().get(SHARED_NAME));
  if (!held || held->key != *key) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (file == nullptr || *file == '\0') return nullptr;
    Db::SharedValues* store = &db.shared();
    std::unique_lock making(store->making(SHARED_NAME), std::try_to_lock);
    if (making.owns_lock()) {
      making.unlock();
      store->run_aside([store, path = std::string(file)] { make_and_keep(*store, path); });
    }
    return nullptr;
  }
  if (!held->usable) return nullptr;
  return held;
}

}  // namespace

void keep_catalog_in_memory(Db::SharedValues& shared, const std::string& path) { make_and_keep(shared, path); }

namespace {

// ---- The filter as a tree, read from its SQL text ----

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

enum class Truth : uint8_t { kFalse, kTrue, kUnknown };

enum class Shape : uint8_t { kGeneric, kExact, kPrefix, kSuffix, kContains, kAny };

struct Node {
  enum class Kind : uint8_t { kFalse, kOr, kAnd, kEq, kLike, kExists, kFts, kCodeIn, kCodeNotIn, kIdAtMost };
  Kind kind = Kind::kFalse;
  int column = 0;
  std::string value;  // equality: the bytes; LIKE: the pattern
  Shape shape = Shape::kGeneric;
  std::string needle;  // LIKE with a simple shape: the pattern's text between its %, lower-cased
  std::vector<std::string> terms;  // full text: the terms, lower-cased
  std::vector<std::size_t> anchors;  // full text: per term, the place of its byte rarest in the cards' texts
  std::string match;               // full text: the MATCH expression as bound
  std::unordered_set<std::string, TextHash, std::equal_to<>> codes;
  int64_t number = 0;
  std::vector<Node> kids;
  std::unordered_map<uint32_t, bool> answers;  // full text: the index's answers for undecided cards
};

class Parser {
 public:
  Parser(std::string_view sql, std::span<const SqlValue> values) : sql_(sql), values_(values) { next(); }

  bool failed() const { return failed_; }
  bool at_end() const { return tok_.empty() && pos_ >= sql_.size(); }

  std::string_view token() const { return tok_; }
  bool accept(std::string_view t) {
    if (tok_ != t) return false;
    next();
    return true;
  }
  void expect(std::string_view t) {
    if (!accept(t)) failed_ = true;
  }
  void expect_all(std::initializer_list<std::string_view> ts) {
    for (auto t : ts) expect(t);
  }
  int64_t number() {
    int64_t n = 0;
    if (tok_.empty() || !std::all_of(tok_.begin(), tok_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      failed_ = true;
      return 0;
    }
    for (char c : tok_) n = n * 10 + (c - '0');
    next();
    return n;
  }

  Node expression(bool in_extra) {
    Node first = conjunction(in_extra);
    if (tok_ != "OR") return first;
    Node any;
    any.kind = Node::Kind::kOr;
    any.kids.push_back(std::move(first));
    while (accept("OR")) any.kids.push_back(conjunction(in_extra));
    return any;
  }

 private:
  Node conjunction(bool in_extra) {
    Node first = primary(in_extra);
    if (tok_ != "AND") return first;
    Node all;
    all.kind = Node::Kind::kAnd;
    all.kids.push_back(std::move(first));
    while (accept("AND")) all.kids.push_back(primary(in_extra));
    // The full-text test first: it turns most cards away at the cost of one test.
    std::stable_partition(all.kids.begin(), all.kids.end(),
                          [](const Node& n) { return n.kind == Node::Kind::kFts; });
    return all;
  }

  Node primary(bool in_extra) {
    Node n;
    if (failed_) return n;
    if (accept("(")) {
      n = expression(in_extra);
      expect(")");
      return n;
    }
    if (!in_extra && accept("EXISTS")) {
      expect_all({"(", "SELECT", "1", "FROM", "product_barcodes", "pb", "WHERE", "pb.product_code", "=", "p.code",
                  "AND"});
      n.kind = Node::Kind::kExists;
      n.kids.push_back(primary(true));
      expect(")");
      return n;
    }
    const std::string column(tok_);
    next();
    if (in_extra) {
      if (column != "pb.barcode") failed_ = true;
      n.column = EXTRA_BARCODE;
    } else if (column == "p.id") {
      if (accept("<=")) {
        n.kind = Node::Kind::kIdAtMost;
        const SqlValue* v = value();
        if (v && std::holds_alternative<int64_t>(*v)) n.number = std::get<int64_t>(*v);
        else failed_ = true;
        return n;
      }
      expect_all({"IN", "(", "SELECT", "rowid", "FROM", "product_search", "WHERE", "product_search", "MATCH"});
      n.kind = Node::Kind::kFts;
      if (const std::string* v = text_value()) read_match(*v, n);
      expect(")");
      return n;
    } else {
      if (column.rfind("p.", 0) != 0) {
        failed_ = true;
        return n;
      }
      auto at = std::find(COLUMNS.begin(), COLUMNS.end(), std::string_view(column).substr(2));
      if (at == COLUMNS.end()) {
        failed_ = true;
        return n;
      }
      n.column = static_cast<int>(at - COLUMNS.begin());
      const bool negated = accept("NOT");
      if (accept("IN")) {
        if (n.column != CODE) failed_ = true;
        expect_all({"(", "SELECT", "value", "FROM", "json_each", "("});
        n.kind = negated ? Node::Kind::kCodeNotIn : Node::Kind::kCodeIn;
        if (const std::string* v = text_value()) read_codes(*v, n);
        expect_all({")", ")"});
        return n;
      }
      if (negated) failed_ = true;
    }
    if (accept("=")) {
      n.kind = Node::Kind::kEq;
    } else if (accept("LIKE")) {
      n.kind = Node::Kind::kLike;
    } else {
      failed_ = true;
      return n;
    }
    const SqlValue* v = value();
    if (v == nullptr) return n;
    if (std::holds_alternative<SqlNull>(*v)) {
      n.kind = Node::Kind::kFalse;  // a test against NULL is never true
      return n;
    }
    if (!std::holds_alternative<std::string>(*v)) {
      failed_ = true;
      return n;
    }
    n.value = std::get<std::string>(*v);
    if (n.kind == Node::Kind::kLike) shape_like(n);
    return n;
  }

  const SqlValue* value() {
    if (!accept("?") || next_value_ >= values_.size()) {
      failed_ = true;
      return nullptr;
    }
    return &values_[next_value_++];
  }
  const std::string* text_value() {
    const SqlValue* v = value();
    if (v == nullptr || !std::holds_alternative<std::string>(*v)) {
      failed_ = true;
      return nullptr;
    }
    return &std::get<std::string>(*v);
  }

  void shape_like(Node& n) {
    const std::string& p = n.value;
    if (p.size() > LIKE_PATTERN_LIMIT) {
      failed_ = true;
      return;
    }
    if (p.find('_') != std::string::npos || !clean_text(p)) return;  // sqlite3_strlike decides
    const std::size_t lead = p.find_first_not_of('%');
    if (lead == std::string::npos) {
      n.shape = p.empty() ? Shape::kExact : Shape::kAny;
      return;
    }
    const std::size_t tail = p.find_last_not_of('%');
    const std::string_view mid = std::string_view(p).substr(lead, tail - lead + 1);
    if (mid.find('%') != std::string_view::npos) return;
    const bool front = lead > 0, back = tail + 1 < p.size();
    n.shape = front && back ? Shape::kContains : front ? Shape::kSuffix : back ? Shape::kPrefix : Shape::kExact;
    n.needle = ascii_lower(mid);
  }

  // '"term" OR "term"', quotes inside a term doubled (quote_fts_terms).
  void read_match(const std::string& expr, Node& n) {
    n.match = expr;
    std::size_t i = 0;
    while (!failed_) {
      if (i >= expr.size() || expr[i] != '"') {
        failed_ = true;
        return;
      }
      std::string term;
      for (++i;; ++i) {
        if (i >= expr.size()) {
          failed_ = true;
          return;
        }
        if (expr[i] == '"') {
          if (i + 1 < expr.size() && expr[i + 1] == '"') {
            term.push_back('"');
            ++i;
            continue;
          }
          ++i;
          break;
        }
        term.push_back(expr[i]);
      }
      std::size_t chars = 0;
      if (!each_code_point(term, [&](char32_t c) {
            ++chars;
            return folds_plainly(c);
          }) ||
          chars < 3) {
        failed_ = true;
        return;
      }
      n.terms.push_back(ascii_lower(term));
      if (i == expr.size()) return;
      if (expr.compare(i, 4, " OR ") != 0) {
        failed_ = true;
        return;
      }
      i += 4;
    }
  }

  void read_codes(const std::string& array, Node& n) {
    Json parsed = Json::parse(array, nullptr, false);
    if (!parsed.is_array()) {
      failed_ = true;
      return;
    }
    for (const Json& code : parsed) {
      if (!code.is_string()) {
        failed_ = true;
        return;
      }
      n.codes.insert(code.get<std::string>());
    }
  }

  void next() {
    while (pos_ < sql_.size() && (sql_[pos_] == ' ' || sql_[pos_] == '\n' || sql_[pos_] == '\t')) ++pos_;
    if (pos_ >= sql_.size()) {
      tok_ = {};
      return;
    }
    const char c = sql_[pos_];
    std::size_t end = pos_ + 1;
    if (c == '<' && end < sql_.size() && sql_[end] == '=') {
      ++end;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      while (end < sql_.size() &&
             (std::isalnum(static_cast<unsigned char>(sql_[end])) || sql_[end] == '_' || sql_[end] == '.'))
        ++end;
    } else if (c != '(' && c != ')' && c != '?' && c != '=' && c != ',') {
      failed_ = true;
    }
    tok_ = sql_.substr(pos_, end - pos_);
    pos_ = end;
  }

  std::string_view sql_;
  std::span<const SqlValue> values_;
  std::size_t next_value_ = 0;
  std::size_t pos_ = 0;
  std::string_view tok_;
  bool failed_ = false;

 public:
  bool all_values_used() const { return next_value_ == values_.size(); }
};

// The bytes of `v` equal `lower` (lower-cased) with ASCII letters folded.
bool same_letters(std::string_view v, std::string_view lower) {
  if (v.size() != lower.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (ascii_lower(v[i]) != lower[i]) return false;
  return true;
}

bool holds_letters(std::string_view v, std::string_view lower) {
  if (lower.empty()) return true;
  if (v.size() < lower.size()) return false;
  const char first = lower.front();
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const std::string_view rest = lower.substr(1);
  for (std::size_t i = 0; i + lower.size() <= v.size(); ++i) {
    if (v[i] != first && v[i] != other) continue;
    if (same_letters(v.substr(i + 1, rest.size()), rest)) return true;
  }
  return false;
}

bool like(const CatalogMemory& m, const Node& n, const Field& f) {
  if (f.null) return false;
  if (n.shape != Shape::kGeneric && f.clean) {
    const std::string_view v = m.text(f);
    const std::string_view x = n.needle;
    switch (n.shape) {
      case Shape::kExact: return same_letters(v, x);
      case Shape::kPrefix: return v.size() >= x.size() && same_letters(v.substr(0, x.size()), x);
      case Shape::kSuffix: return v.size() >= x.size() && same_letters(v.substr(v.size() - x.size()), x);
      case Shape::kContains: return holds_letters(v, x);
      case Shape::kAny: return true;
      case Shape::kGeneric: break;
    }
  }
  return sqlite3_strlike(n.value.c_str(), m.c_text(f), 0) == 0;
}

// Whether `txt` holds `term`, looked for by the term's byte at `anchor`: a
// term's first byte (a code's leading digit, most often) may come in nearly
// every place of a card's text, where its rarest byte seldom does.
bool holds_term(std::string_view txt, std::string_view term, std::size_t anchor) {
  if (term.size() > txt.size()) return false;
  const char* p = txt.data() + anchor;
  const char* const last = txt.data() + (txt.size() - term.size()) + anchor;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, term[anchor], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p - anchor, term.data(), term.size()) == 0) return true;
    ++p;
  }
  return false;
}

// Sets each full-text term's anchor: its byte that the cards' texts hold least often.
void set_anchors(const CatalogMemory& m, const std::vector<Node*>& fts) {
  for (Node* n : fts) {
    n->anchors.clear();
    for (const std::string& t : n->terms) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < t.size(); ++i)
        if (m.txt_bytes[static_cast<unsigned char>(t[i])] < m.txt_bytes[static_cast<unsigned char>(t[best])]) best = i;
      n->anchors.push_back(best);
    }
  }
}

Truth eval(const CatalogMemory& m, const Node& n, const Card& card, uint32_t place, const Field* extra) {
  switch (n.kind) {
    case Node::Kind::kFalse: return Truth::kFalse;
    case Node::Kind::kOr: {
      Truth out = Truth::kFalse;
      for (const Node& k : n.kids) {
        const Truth t = eval(m, k, card, place, extra);
        if (t == Truth::kTrue) return t;
        if (t == Truth::kUnknown) out = t;
      }
      return out;
    }
    case Node::Kind::kAnd: {
      Truth out = Truth::kTrue;
      for (const Node& k : n.kids) {
        const Truth t = eval(m, k, card, place, extra);
        if (t == Truth::kFalse) return t;
        if (t == Truth::kUnknown) out = t;
      }
      return out;
    }
    case Node::Kind::kEq: {
      const Field& f = n.column == EXTRA_BARCODE ? *extra : card.f[static_cast<std::size_t>(n.column)];
      return !f.null && m.text(f) == n.value ? Truth::kTrue : Truth::kFalse;
    }
    case Node::Kind::kLike: {
      const Field& f = n.column == EXTRA_BARCODE ? *extra : card.f[static_cast<std::size_t>(n.column)];
      return like(m, n, f) ? Truth::kTrue : Truth::kFalse;
    }
    case Node::Kind::kExists:
      for (uint32_t i = card.extra_begin; i < card.extra_end; ++i)
        if (eval(m, n.kids.front(), card, place, &m.extras[i]) == Truth::kTrue) return Truth::kTrue;
      return Truth::kFalse;
    case Node::Kind::kFts: {
      if (card.txt.null) return Truth::kFalse;
      if (!card.plain) {
        auto at = n.answers.find(place);
        if (at == n.answers.end()) return Truth::kUnknown;
        return at->second ? Truth::kTrue : Truth::kFalse;
      }
      const std::string_view txt = m.text(card.txt);
      for (std::size_t k = 0; k < n.terms.size(); ++k)
        if (holds_term(txt, n.terms[k], n.anchors[k])) return Truth::kTrue;
      return Truth::kFalse;
    }
    case Node::Kind::kCodeIn:
    case Node::Kind::kCodeNotIn: {
      const Field& code = card.f[CODE];
      if (code.null) return Truth::kFalse;
      const bool in = n.codes.contains(m.text(code));
      return in == (n.kind == Node::Kind::kCodeIn) ? Truth::kTrue : Truth::kFalse;
    }
    case Node::Kind::kIdAtMost: return card.id <= n.number ? Truth::kTrue : Truth::kFalse;
  }
  return Truth::kFalse;
}

void fts_nodes(Node& n, std::vector<Node*>& out) {
  if (n.kind == Node::Kind::kFts) out.push_back(&n);
  for (Node& k : n.kids) fts_nodes(k, out);
}

// SEARCH_RANK_ORDER as its levels: each WHEN's test and its number, then ELSE's.
struct RankOrder {
  std::vector<std::pair<Node, int64_t>> levels;
  int64_t otherwise = 0;
};

std::optional<RankOrder> read_rank_order(std::span<const SqlValue> values) {
  Parser p(SEARCH_RANK_ORDER, values);
  p.expect_all({"ORDER", "BY", "CASE"});
  RankOrder order;
  while (!p.failed() && p.accept("WHEN")) {
    Node test = p.expression(false);
    p.expect("THEN");
    const int64_t level = p.number();
    order.levels.emplace_back(std::move(test), level);
  }
  p.expect("ELSE");
  order.otherwise = p.number();
  p.expect_all({"END", ",", "p.id", "DESC"});
  if (p.failed() || !p.at_end() || !p.all_values_used()) return std::nullopt;
  return order;
}

// The best `kept` matches by SEARCH_RANK_ORDER, the matches given newest
// first: one list of ids per level, each then in its order, so that the best
// are the lists one after the other. A card whose level cannot bring it among
// the best is neither placed nor tested further than its level needs.
class BestFirst {
 public:
  BestFirst(const RankOrder& order, int64_t kept) : order_(order), kept_(kept) {
    std::vector<int64_t> values{order.otherwise};
    for (const auto& level : order.levels) values.push_back(level.second);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    auto list = [&](int64_t v) {
      return static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
    };
    otherwise_ = list(order.otherwise);
    best_after_.resize(order.levels.size() + 1, otherwise_);
    for (std::size_t l = order.levels.size(); l-- > 0;) {
      list_.insert(list_.begin(), list(order.levels[l].second));
      best_after_[l] = std::min(best_after_[l + 1], list_.front());
    }
    lists_.resize(values.size());
    update_cut();
  }

  // No card can be placed any more: the best list holds `kept` ids.
  bool full() const { return cut_ == 0; }

  // The list of the card's level when it could still be among the best, else none.
  std::optional<std::size_t> list_of(const CatalogMemory& m, const Card& card, uint32_t place) const {
    for (std::size_t l = 0; l < list_.size(); ++l) {
      if (best_after_[l] >= cut_) return std::nullopt;
      if (eval(m, order_.levels[l].first, card, place, nullptr) == Truth::kTrue) {
        if (list_[l] >= cut_) return std::nullopt;
        return list_[l];
      }
    }
    if (otherwise_ >= cut_) return std::nullopt;
    return otherwise_;
  }

  // Places a card older than every card placed so far.
  void add(std::size_t list, int64_t id) {
    lists_[list].push_back(id);
    update_cut();
  }

  // The ids from place `from` on among the best `kept`, appended to `out`.
  void take(int64_t from, std::vector<int64_t>& out) const {
    int64_t at = 0;
    for (const std::vector<int64_t>& ids : lists_) {
      for (int64_t id : ids) {
        if (at >= kept_) return;
        if (at++ >= from) out.push_back(id);
      }
    }
  }

 private:
  // The first list that the best `kept` end in: a card of it or of a later one
  // (older than every card placed) comes after them.
  void update_cut() {
    int64_t held = 0;
    cut_ = lists_.size();
    for (std::size_t l = 0; l < lists_.size(); ++l) {
      held += static_cast<int64_t>(lists_[l].size());
      if (held >= kept_) {
        cut_ = l;
        return;
      }
    }
  }

  const RankOrder& order_;
  const int64_t kept_;
  std::vector<std::size_t> list_;        // per WHEN, the list of its level
  std::vector<std::size_t> best_after_;  // per WHEN, the best list of it, the later ones and ELSE
  std::size_t otherwise_ = 0;
  std::vector<std::vector<int64_t>> lists_;
  std::size_t cut_ = 0;
};

}  // namespace

std::optional<RankedIds> ranked_ids_in_memory(Db& db, const SearchWhere& where, std::span<const SqlValue> rank_values,
                                              int64_t skip, int64_t limit, int64_t wanted) {
  if (where.values.size() > MOST_VALUES) return std::nullopt;
  Parser parser(where.sql, where.values);
  Node filter = parser.expression(false);
  if (parser.failed() || !parser.at_end() || !parser.all_values_used()) return std::nullopt;
  std::optional<RankOrder> order = read_rank_order(rank_values);
  if (!order) return std::nullopt;

  const std::shared_ptr<const CatalogMemory> held = catalog_for(db);
  if (!held) return std::nullopt;
  const CatalogMemory& m = *held;

  std::vector<Node*> fts;
  fts_nodes(filter, fts);
  const int64_t from = std::max<int64_t>(skip, 0);
  int64_t kept = INT64_MAX;
  if (limit >= 0) kept = from > INT64_MAX - limit ? INT64_MAX : from + limit;
  if (wanted >= 0) kept = std::min(kept, wanted);
  BestFirst best(*order, kept);
  set_anchors(m, fts);

  // Newest first: once `wanted` matches are counted, a card is tested by the
  // filter only when its level could still bring it among the best.
  int64_t found = 0;
  std::size_t asked = 0;
  for (auto i = static_cast<uint32_t>(m.cards.size()); i-- > 0;) {
    const bool counting = wanted < 0 || found < wanted;
    if (!counting && best.full()) break;
    const Card& card = m.cards[i];
    std::optional<std::size_t> list;
    if (!counting) {
      list = best.list_of(m, card, i);
      if (!list) continue;
    }
    Truth t = eval(m, filter, card, i, nullptr);
    if (t == Truth::kUnknown) {
      // A card with characters that the index may fold otherwise: the index answers.
      asked += fts.size();
      if (asked > MOST_ASKED_CARDS) return std::nullopt;
      for (Node* n : fts) {
        auto one = sql_query_one(db, ONE_SEARCH_ROW, {n->match, card.id});
        if (!one) return std::nullopt;
        n->answers.emplace(i, one->has_value());
      }
      t = eval(m, filter, card, i, nullptr);
    }
    if (t != Truth::kTrue) continue;
    ++found;
    if (counting) list = best.list_of(m, card, i);
    if (list) best.add(*list, card.id);
  }

  RankedIds out;
  out.matches = wanted < 0 ? found : std::min(found, wanted);
  best.take(from, out.ids);
  return out;
}

std::optional<std::vector<JsonRow>> card_names_in_memory(Db& db, std::span<const std::string> codes) {
  std::vector<JsonRow> rows;
  if (codes.empty()) return rows;
  const std::shared_ptr<const CatalogMemory> held = catalog_for(db);
  if (!held) return std::nullopt;
  const CatalogMemory& m = *held;
  auto value = [&](const Field& f) { return f.null ? Json(nullptr) : Json(utf8_lossy(m.text(f))); };
  std::unordered_set<uint32_t> given;
  for (const std::string& code : codes) {
    auto at = m.by_code.find(code);
    if (at == m.by_code.end() || !given.insert(at->second).second) continue;
    const Card& card = m.cards[at->second];
    JsonRow row = Json::object();
    row["code"] = value(card.f[CODE]);
    row["name_en"] = value(card.f[NAME_EN]);
    row["name"] = value(card.f[NAME]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestov
