#include "core/catalog/snapshot.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <cmath>
#include <vector>

#include "core/db/query.h"
#include "core/util/answers.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

std::string offline_columns() {
  std::string out;
  for (std::string_view c : OFFLINE_PRODUCT_COLUMNS) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

const std::string& snapshot_products_sql() {
  static const std::string sql = "SELECT " + offline_columns() + " FROM products ORDER BY id DESC";
  return sql;
}
constexpr const char* SNAPSHOT_BARCODES =
    "SELECT product_code, barcode, barcode_type FROM product_barcodes ORDER BY id ASC";

constexpr const char* CHANGES_AFTER =
    "SELECT seq, code, ts FROM catalog_changes WHERE ts > ? ORDER BY ts ASC, seq ASC LIMIT ?";
constexpr const char* REST_OF_RUN = "SELECT seq, code, ts FROM catalog_changes WHERE ts = ? AND seq > ? ORDER BY seq ASC";
const std::string& changed_products_sql() {
  static const std::string sql = "SELECT " + offline_columns() + " FROM products WHERE code IN ({ph})";
  return sql;
}
constexpr const char* CHANGED_BARCODES =
    "SELECT product_code, barcode, barcode_type FROM product_barcodes WHERE product_code IN ({ph})";

// The marker of a cleared catalogue in the change rows.
constexpr std::string_view WHOLE_CATALOGUE = "*";

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u_escape(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

// A JSON string: quotes, backslashes and control characters escaped as the
// JSON writer does, every character beyond ASCII as \uXXXX (a surrogate pair
// above U+FFFF), invalid UTF-8 as U+FFFD (the same replacement as rows read
// into JSON). The value is the same as with the characters as they are, but
// a phone turns an ASCII text into a string several times faster than one
// with Arabic letters in UTF-8. Runs of plain characters are copied whole.
// The inside of a JSON string, without its quotes.
void append_json_chars(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t run = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(text.data() + run, i - run);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const char32_t cp = next_code_point(text, i);
      if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        append_u_escape(out, c);
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_chars(out, text);
  out += '"';
}

std::string_view column_text(sqlite3_stmt* s, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string_view();
}

// One product value by the snapshot's rules.
void append_cell(std::string& out, sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      append_int(out, sqlite3_column_int64(s, col));
      return;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      if (!std::isfinite(d)) {
        out += "null";
      } else if (d == std::trunc(d) && std::fabs(d) < 9e15) {
        append_int(out, static_cast<int64_t>(d));
      } else {
        // The shortest text that reads back as the same number.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
      }
      return;
    }
    case SQLITE_TEXT:
      append_json_string(out, column_text(s, col));
      return;
    default:
      out += "null";
  }
}

// Steps a statement without parameters, calling `row` for each row.
template <class Row>
Status each_row(Db& db, const std::string& sql, Row&& row) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return db.last_error();
    if (auto st = row(s); !st) return st;
  }
}

Status text_column_required(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_TEXT) return {};
  return Error{std::string("Invalid column type at index: ") + std::to_string(col) + ", name: " +
               sqlite3_column_name(s, col), ErrorKind::Internal};
}

// A change time as an answer value: null when not finite.
Json time_value(double ts) { return std::isfinite(ts) ? Json(ts) : Json(nullptr); }

Json column_names() {
  Json cols = Json::array();
  for (std::string_view c : OFFLINE_PRODUCT_COLUMNS) cols.push_back(std::string(c));
  return cols;
}

// The barcode triples and the snapshot's closing brace.
Status write_barcode_triples(Db& db, std::string& out) {
  out += '[';
  bool first = true;
  auto st = each_row(db, SNAPSHOT_BARCODES, [&](sqlite3_stmt* s) -> Status {
    for (int col : {0, 1})
      if (auto bad = text_column_required(s, col); !bad) return bad;
    out += first ? "[" : ",[";
    first = false;
    append_json_string(out, column_text(s, 0));
    out += ',';
    append_json_string(out, column_text(s, 1));
    out += sqlite3_column_type(s, 2) == SQLITE_TEXT && column_text(s, 2) == "gtin" ? ",1]" : ",0]";
    return {};
  });
  if (!st) return st;
  out += "]}";
  return {};
}

}  // namespace

Status write_catalog_snapshot(Db& db, std::string& out) {
  auto generation = snapshot_generation(db);
  if (!generation) return std::move(generation).take_error();

  out += R"({"version":1,"base":true,"source":"local","generated_at":)";
  append_int(out, *generation);
  out += R"(,"count":)";
  // The count stands before the products but is known only after them; it is
  // put in its place once they are written.
  const std::size_t count_at = out.size();
  out += R"(,"cols":)";
  out += column_names().dump();
  out += R"(,"products":[)";
  int64_t count = 0;
  auto st = each_row(db, snapshot_products_sql(), [&](sqlite3_stmt* s) -> Status {
    out += count ? ",[" : "[";
    for (int col = 0; col < static_cast<int>(OFFLINE_PRODUCT_COLUMNS.size()); ++col) {
      if (col) out += ',';
      append_cell(out, s, col);
    }
    out += ']';
    ++count;
    return {};
  });
  if (!st) return st;
  std::string count_text;
  append_int(count_text, count);
  out.insert(count_at, count_text);

  out += R"(],"barcodes":)";
  return write_barcode_triples(db, out);
}

namespace {

// One column of the column form while it is written: its values as one text
// joined by COLUMN_SEP with the places of the nulls, and as a JSON array for
// a column that is not text throughout.
constexpr char COLUMN_SEP = '\x01';
constexpr char RECORD_MARK = '\x02';
constexpr std::string_view SEARCH_COLUMNS[] = {"name_en", "name_ar", "name", "scientific_name", "company", "category"};

// A column of few distinct values goes as those values and the place of each
// card's among them, while it has at most this many and one in DICT_SHARE
// cards brings a new one.
constexpr std::size_t DICT_MAX = 4096;
constexpr int64_t DICT_SHARE = 4;

struct ColumnOut {
  std::string joined;  // escaped, without quotes
  std::string nulls;
  std::string values;  // the JSON array's cells
  bool text_only = true;
  // Every value text or null, holding neither mark of the search text.
  bool plain = true;
  std::unordered_map<std::string, int64_t> dict;
  std::string dict_values;
  std::string of;
  bool dict_ok = true;
};

// The search fields of every card as one text, each card's after RECORD_MARK
// and each field after the one before it with COLUMN_SEP between; a null is
// empty, RECORD_MARK inside a field is a blank. Only when every field is text
// or null: the page makes the text itself otherwise.
struct SearchOut {
  std::string text;
  bool usable = true;
};

void append_search_field(std::string& out, std::string_view v) {
  std::size_t from = 0;
  for (std::size_t at; (at = v.find(RECORD_MARK, from)) != std::string_view::npos; from = at + 1) {
    append_json_chars(out, v.substr(from, at - from));
    out += ' ';
  }
  append_json_chars(out, v.substr(from));
}

}  // namespace

Status write_catalog_snapshot_columns(Db& db, std::string& out) {
  auto generation = snapshot_generation(db);
  if (!generation) return std::move(generation).take_error();
  constexpr std::size_t COLS = OFFLINE_PRODUCT_COLUMNS.size();
  std::vector<ColumnOut> columns(COLS);
  std::vector<int> search_at;
  for (std::string_view f : SEARCH_COLUMNS)
    for (std::size_t c = 0; c < COLS; ++c)
      if (OFFLINE_PRODUCT_COLUMNS[c] == f) search_at.push_back(static_cast<int>(c));
  SearchOut search;
  int64_t count = 0;
  auto st = each_row(db, snapshot_products_sql(), [&](sqlite3_stmt* s) -> Status {
    for (std::size_t c = 0; c < COLS; ++c) {
      ColumnOut& col = columns[c];
      const int type = sqlite3_column_type(s, static_cast<int>(c));
      if (count) {
        col.joined += "\\u0001";
        col.values += ',';
        col.of += ',';
      }
      const std::size_t cell_at = col.values.size();
      append_cell(col.values, s, static_cast<int>(c));
      if (col.dict_ok) {
        std::string cell = col.values.substr(cell_at);
        auto [it, fresh] = col.dict.try_emplace(std::move(cell), static_cast<int64_t>(col.dict.size()));
        if (fresh) {
          if (!col.dict_values.empty()) col.dict_values += ',';
          col.dict_values += it->first;
          col.dict_ok = col.dict.size() <= DICT_MAX;
        }
        append_int(col.of, it->second);
      }
      if (type == SQLITE_TEXT) {
        std::string_view v = column_text(s, static_cast<int>(c));
        if (v.find(COLUMN_SEP) != std::string_view::npos) col.text_only = false;
        if (v.find(COLUMN_SEP) != std::string_view::npos || v.find(RECORD_MARK) != std::string_view::npos) col.plain = false;
        if (col.text_only) append_json_chars(col.joined, v);
      } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        col.text_only = false;
        col.plain = false;
      } else {
        if (!col.nulls.empty()) col.nulls += ',';
        append_int(col.nulls, count);
      }
    }
    if (search.usable) {
      search.text += "\\u0002";
      for (std::size_t f = 0; f < search_at.size(); ++f) {
        if (f) search.text += "\\u0001";
        const int type = sqlite3_column_type(s, search_at[f]);
        if (type == SQLITE_TEXT) append_search_field(search.text, column_text(s, search_at[f]));
        else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) search.usable = false;
      }
    }
    ++count;
    return {};
  });
  if (!st) return st;

  out += R"({"version":2,"base":true,"source":"local","generated_at":)";
  append_int(out, *generation);
  out += R"(,"count":)";
  append_int(out, count);
  out += R"(,"cols":)";
  out += column_names().dump();
  const bool with_search = search.usable && count && search_at.size() == std::size(SEARCH_COLUMNS);
  // Fields are read back from the search text only when no field holds a mark.
  const bool search_plain =
      with_search && std::all_of(search_at.begin(), search_at.end(), [&](int c) { return columns[c].plain; });
  out += R"(,"columns":[)";
  for (std::size_t c = 0; c < COLS; ++c) {
    if (c) out += ',';
    const ColumnOut& col = columns[c];
    const auto in_search = std::find(search_at.begin(), search_at.end(), static_cast<int>(c));
    if (search_plain && in_search != search_at.end()) {
      out += R"({"search":)";
      append_int(out, in_search - search_at.begin());
      out += R"(,"nulls":[)";
      out += col.nulls;
      out += "]}";
    } else if (col.dict_ok && count && static_cast<int64_t>(col.dict.size()) * DICT_SHARE <= count) {
      out += R"({"dict":[)";
      out += col.dict_values;
      out += R"(],"of":[)";
      out += col.of;
      out += "]}";
    } else if (col.text_only && count) {
      out += R"({"text":")";
      out += col.joined;
      out += R"(","nulls":[)";
      out += col.nulls;
      out += "]}";
    } else {
      out += '[';
      out += col.values;
      out += ']';
    }
  }
  out += ']';
  if (with_search) {
    out += R"(,"search":")";
    out += search.text;
    out += '"';
  }
  out += R"(,"barcodes":)";
  return write_barcode_triples(db, out);
}

Result<Json> catalog_snapshot(Db& db) {
  std::string text;
  if (auto st = write_catalog_snapshot(db, text); !st) return std::move(st).take_error();
  return Json::parse(text);
}

Result<Json> catalog_changes_since(Db& db, double since) {
  auto rows = sql_query_rows(db, CHANGES_AFTER, {float_to_sql_value(since), static_cast<int64_t>(CATALOG_CHANGES_PAGE)});
  if (!rows) return std::move(rows).take_error();
  const bool full = rows->size() == CATALOG_CHANGES_PAGE;
  if (full) {
    // One call writes all its change rows with one time; a page cut inside
    // such a run would lose the rest of it, since the next page starts after
    // that time.
    const JsonRow& last = rows->back();
    auto rest = sql_query_rows(db, REST_OF_RUN, {field_as_f64(last, "ts"), field_as_i64(last, "seq")});
    if (!rest) return std::move(rest).take_error();
    rows->insert(rows->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  }
  const double max_ts = rows->empty() ? since : field_as_f64(rows->back(), "ts");

  std::vector<std::string> changed;
  TextSet seen;
  for (const auto& row : *rows) {
    std::string code = field_as_string(row, "code");
    if (code == WHOLE_CATALOGUE) {
      Json reset = Json::object();
      reset["success"] = true;
      reset["full_reset"] = true;
      reset["max_ts"] = time_value(max_ts);
      return reset;
    }
    if (seen.insert(code).second) changed.push_back(std::move(code));
  }

  std::vector<SqlValue> list(changed.begin(), changed.end());
  auto products = sql_query_in_list(db, changed_products_sql(), {}, list, {});
  if (!products) return std::move(products).take_error();
  auto barcodes = sql_query_in_list(db, CHANGED_BARCODES, {}, std::move(list), {});
  if (!barcodes) return std::move(barcodes).take_error();
  TextSet present;
  collect_code_set(*products, present);

  Json answer = Json::object();
  answer["success"] = true;
  answer["max_ts"] = time_value(max_ts);
  answer["more"] = full;
  answer["cols"] = column_names();
  answer["changed_codes"] = changed;
  answer["products"] = Json(product_rows_as_arrays(*products));
  answer["barcodes"] = Json(barcode_rows_as_triples(*barcodes));
  Json deleted = Json::array();
  for (std::string_view code : codes_not_in_set(changed, present)) deleted.push_back(std::string(code));
  answer["deleted"] = std::move(deleted);
  return answer;
}

}  // namespace kestov
