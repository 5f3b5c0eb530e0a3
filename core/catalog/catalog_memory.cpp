#include "core/catalog/catalog_memory.h"

#include <sqlite3.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <bit>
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
#include "core/db/change_marks.h"
#include "core/db/database.h"
#include "core/db/like_pattern.h"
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

// Which cards' full-text rows hold each three-byte sequence, for finding the
// cards a full-text term may match without reading every card's text. The
// sequences are hashed into buckets, so a bucket's cards are a superset of
// any one sequence's; each candidate is tested in full. A bucket's places
// are ascending, each written as its distance from the one before (plus one
// for the first), seven bits a byte.
struct GramIndex {
  uint32_t shift = 32;
  std::vector<uint32_t> begin;  // per bucket, where its places start in `bytes`; one more at the end
  std::vector<uint8_t> bytes;

  static uint32_t hash(const char* p) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16;
    return v * 0x9E3779B1u;
  }
  uint32_t bucket(const char* p) const { return shift >= 32 ? 0 : hash(p) >> shift; }
  std::size_t size_of(uint32_t b) const { return begin[b + 1] - begin[b]; }
};

struct CatalogMemory {
  std::string key;
  bool usable = true;  // false: some value is not text; every search is left to SQL
  std::string arena;
  std::vector<Card> cards;  // by id, ascending
  std::vector<Field> extras;
  boost::unordered_flat_map<std::string_view, uint32_t> by_code;  // a card's code (in the arena) to its place
  std::array<uint64_t, 256> txt_bytes{};  // how often each byte comes in the cards' full-text rows
  GramIndex grams;                        // of the plain cards' full-text rows
  std::vector<uint32_t> unplain;          // places of the cards whose full-text test the index decides

  std::string_view text(const Field& f) const { return {arena.data() + f.at, f.len}; }
  const char* c_text(const Field& f) const { return arena.data() + f.at; }
};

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
  f.clean = like_clean_text(v);
  f.at = static_cast<uint32_t>(m.arena.size());
  m.arena.append(v);
  if (lowered) {
    for (std::size_t i = f.at; i < m.arena.size(); ++i) m.arena[i] = ascii_lower(m.arena[i]);
  }
  m.arena.push_back('\0');
  return true;
}

std::size_t varint_size(uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Fills m.grams and m.unplain from the cards' full-text rows: one pass to
// size each bucket, one to write it.
void index_grams(CatalogMemory& m) {
  GramIndex& g = m.grams;
  const std::size_t wanted = std::max<std::size_t>(m.cards.size() * 8, 4096);
  uint32_t bits = 12;
  while (bits < 20 && (std::size_t{1} << bits) < wanted) ++bits;
  g.shift = 32 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  std::vector<uint32_t> last(buckets, 0);  // per bucket, the place + 1 of its last card
  std::vector<uint32_t> sizes(buckets, 0);
  auto each_gram = [&](auto&& f) {
    for (uint32_t place = 0; place < m.cards.size(); ++place) {
      const Card& card = m.cards[place];
      if (card.txt.null || !card.plain || card.txt.len < 3) continue;
      const char* t = m.c_text(card.txt);
      for (uint32_t i = 0; i + 3 <= card.txt.len; ++i) {
        const uint32_t b = g.bucket(t + i);
        if (last[b] == place + 1) continue;
        f(b, place + 1 - last[b]);
        last[b] = place + 1;
      }
    }
  };
  each_gram([&](uint32_t b, uint32_t step) { sizes[b] += static_cast<uint32_t>(varint_size(step)); });
  g.begin.assign(buckets + 1, 0);
  for (std::size_t b = 0; b < buckets; ++b) g.begin[b + 1] = g.begin[b] + sizes[b];
  g.bytes.assign(g.begin[buckets], 0);
  std::fill(last.begin(), last.end(), 0);
  std::vector<uint32_t> at(g.begin.begin(), g.begin.end() - 1);
  each_gram([&](uint32_t b, uint32_t step) {
    uint32_t& w = at[b];
    while (step >= 0x80) {
      g.bytes[w++] = static_cast<uint8_t>(step | 0x80);
      step >>= 7;
    }
    g.bytes[w++] = static_cast<uint8_t>(step);
  });
  for (uint32_t place = 0; place < m.cards.size(); ++place) {
    const Card& card = m.cards[place];
    if (!card.txt.null && !card.plain) m.unplain.push_back(place);
  }
}

// What the catalogue in memory is kept under: the snapshot's key, and the
// count of writes to the cards that triggers keep, which also moves for a
// write that no change row records (a card written by hand, say).
Result<std::string> memory_key(Db& db) {
  auto key = catalog_cache_key(db);
  if (!key) return std::move(key).take_error();
  auto mark = change_mark(db, MarkedTable::products);
  if (!mark) return std::move(mark).take_error();
  return *key + "/" + std::to_string(*mark);
}

// The catalogue as `db` sees it, read inside one transaction of its own.
Result<std::shared_ptr<CatalogMemory>> read_catalog(Db& db) {
  auto m = std::make_shared<CatalogMemory>();
  auto key = memory_key(db);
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
      if (rc != SQLITE_ROW) return db.last_error();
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
  index_grams(*m);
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
  auto key = memory_key(reader);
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
  auto key = memory_key(db);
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

struct Node {
  enum class Kind : uint8_t { kFalse, kOr, kAnd, kEq, kLike, kExists, kFts, kCodeIn, kCodeNotIn, kIdAtMost };
  Kind kind = Kind::kFalse;
  int column = 0;
  std::string value;  // equality: the bytes
  LikePattern like;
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
    if (n.kind == Node::Kind::kLike) {
      if (std::get<std::string>(*v).size() > LIKE_PATTERN_LIMIT) failed_ = true;
      else n.like = LikePattern(std::get<std::string>(*v));
    } else {
      n.value = std::get<std::string>(*v);
    }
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

bool like(const CatalogMemory& m, const Node& n, const Field& f) {
  return !f.null && n.like.matches(m.text(f), f.clean);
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

// The full-text test that every match of `filter` passes: the filter's own,
// or one of the tests it ANDs. Null when there is none.
const Node* full_text_gate(const Node& filter) {
  if (filter.kind == Node::Kind::kFts) return &filter;
  if (filter.kind == Node::Kind::kAnd)
    for (const Node& k : filter.kids)
      if (const Node* gate = full_text_gate(k)) return gate;
  return nullptr;
}

// The places (a bit each, by place) of the cards that may pass the full-text
// test `n`: for each term, the cards of the bucket of its three bytes that
// the fewest cards hold, and every card whose test the index decides.
std::vector<uint64_t> full_text_candidates(const CatalogMemory& m, const Node& n) {
  std::vector<uint64_t> places((m.cards.size() + 63) / 64, 0);
  auto set = [&](uint32_t place) { places[place / 64] |= uint64_t{1} << (place % 64); };
  const GramIndex& g = m.grams;
  for (const std::string& term : n.terms) {
    if (term.size() < 3) {  // not read from a MATCH: such terms are left to the statement
      for (uint32_t place = 0; place < m.cards.size(); ++place) set(place);
      continue;
    }
    uint32_t rarest = g.bucket(term.data());
    for (std::size_t i = 1; i + 3 <= term.size(); ++i) {
      const uint32_t b = g.bucket(term.data() + i);
      if (g.size_of(b) < g.size_of(rarest)) rarest = b;
    }
    uint32_t place = 0;
    for (uint32_t at = g.begin[rarest]; at < g.begin[rarest + 1];) {
      uint32_t step = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t byte = g.bytes[at++];
        step |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
      }
      place += step;
      set(place - 1);
    }
  }
  for (uint32_t place : m.unplain) set(place);
  return places;
}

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
  // filter only when its level could still bring it among the best. Only
  // the cards that the full-text test may let through are read, when the
  // filter has one.
  int64_t found = 0;
  std::size_t asked = 0;
  bool left_to_sql = false;
  // False when the search is over (or left to the statement).
  auto visit = [&](uint32_t i) {
    const bool counting = wanted < 0 || found < wanted;
    if (!counting && best.full()) return false;
    const Card& card = m.cards[i];
    std::optional<std::size_t> list;
    if (!counting) {
      list = best.list_of(m, card, i);
      if (!list) return true;
    }
    Truth t = eval(m, filter, card, i, nullptr);
    if (t == Truth::kUnknown) {
      // A card with characters that the index may fold otherwise: the index answers.
      asked += fts.size();
      if (asked > MOST_ASKED_CARDS) {
        left_to_sql = true;
        return false;
      }
      for (Node* n : fts) {
        auto one = sql_query_one(db, ONE_SEARCH_ROW, {n->match, card.id});
        if (!one) {
          left_to_sql = true;
          return false;
        }
        n->answers.emplace(i, one->has_value());
      }
      t = eval(m, filter, card, i, nullptr);
    }
    if (t != Truth::kTrue) return true;
    ++found;
    if (counting) list = best.list_of(m, card, i);
    if (list) best.add(*list, card.id);
    return true;
  };
  [&] {
    if (const Node* gate = full_text_gate(filter)) {
      const std::vector<uint64_t> places = full_text_candidates(m, *gate);
      for (std::size_t w = places.size(); w-- > 0;) {
        for (uint64_t bits = places[w]; bits != 0;) {
          const int top = 63 - std::countl_zero(bits);
          bits &= ~(uint64_t{1} << top);
          if (!visit(static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(top)))) return;
        }
      }
    } else {
      for (auto i = static_cast<uint32_t>(m.cards.size()); i-- > 0;)
        if (!visit(i)) return;
    }
  }();
  if (left_to_sql) return std::nullopt;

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
