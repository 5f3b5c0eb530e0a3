#include "core/catalog/catalog_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/catalog/change_log.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/db/database.h"
#include "core/db/test_support.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

// The ranked ids as the statement gives them: every match best first up to
// `wanted`, then the window of the page.
RankedIds by_sql(Db& db, const SearchWhere& where, const std::vector<SqlValue>& rank, int64_t skip, int64_t limit,
                 int64_t wanted) {
  std::vector<SqlValue> values = where.values;
  values.insert(values.end(), rank.begin(), rank.end());
  values.emplace_back(wanted);
  auto rows = sql_query_rows(db, "SELECT p.id AS id FROM products p WHERE " + where.sql + " " +
                                     std::string(SEARCH_RANK_ORDER) + " LIMIT ?",
                             std::move(values));
  EXPECT_TRUE(rows.ok()) << rows.error();
  RankedIds out;
  if (!rows.ok()) return out;
  out.matches = static_cast<int64_t>(rows->size());
  for (int64_t i = std::max<int64_t>(skip, 0); i < out.matches && (limit < 0 || static_cast<int64_t>(out.ids.size()) < limit);
       ++i)
    out.ids.push_back(field_as_i64((*rows)[static_cast<std::size_t>(i)], "id"));
  return out;
}

// The window of the page against the count's bound; a few windows of the
// best alone, so that the search stops early, on or off a level's edge.
struct Page {
  int64_t skip, limit, wanted;
};
constexpr Page PAGES[] = {{0, 100, 1001}, {995, 10, 1005}, {0, -1, -1}, {1098, 5, 1103}, {-2, 3, 1001},
                          {0, 0, 1001},   {0, 80, 80},     {13, 7, 1001}, {0, 1, 1},     {2, 3, 5},
                          {0, -1, 30},    {4, 60, 40}};

// A catalogue of every awkward form: letter case, Arabic with and without
// marks, accented and Greek letters and the Kelvin sign (which the full-text
// index folds to "k"), LIKE's own characters, NULL and empty columns, codes
// with leading zeros, extra barcodes, bytes that are not UTF-8, and more
// matches than the count's cap.
class CatalogMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
    Exec("BEGIN");
    for (int i = 0; i < 1200; ++i) {
      const std::string n = std::to_string(i);
      Card("P" + std::string(i % 7 ? "1" : "0") + n, i % 3 ? "Card " + n : "CARD-" + n, i % 4 ? "Name card " + n : "",
           "دواء " + n, "62210" + n, i % 5 ? "0622100" + n : "");
    }
    Card("0000012345", "Élixir Fort", "élixir fort", "دَوَاء مُركّب", "12345", "");
    Card("K1", "\xE2\x84\xAA" "elvin gel", "", "", "", "");  // U+212A KELVIN SIGN
    Card("B-1", "β-Blocker 50%", "beta blocker 50", "حاصر بيتا", "", "");
    Card("U_1", "Under_score a_c", "", "", "", "");
    Card("BAD", "Bad \xFF name", "", "", "", "");
    Card("EMPTY", "", "", "", "", "");
    Exec("UPDATE products SET name_en = NULL, company = 'ACME Pharma', scientific_name = 'Paracetamol' WHERE id % 11 = 0");
    Exec("UPDATE products SET category = 'Vitamins', normalized_name = lower(name) WHERE id % 13 = 0");
    Exec("INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES ('K1', '99001', 'barcode'), "
         "('P01', '0622199999999', 'gtin'), ('P1000', 'ABC-77', 'barcode')");
    Exec("COMMIT");
    keep_catalog_in_memory(db_->shared(), tmp_.file("kestov.db"));
  }

  void Exec(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_execute(*db_, sql, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error() << " in " << sql;
  }
  void Card(const std::string& code, const std::string& name, const std::string& name_en, const std::string& name_ar,
            const std::string& barcode, const std::string& gtin) {
    Exec("INSERT INTO products (code, name, name_en, normalized_name_en, name_ar, normalized_name_ar, barcode, gtin) "
         "VALUES (?, ?, ?, lower(?), ?, ?, ?, ?)",
         {code, name, name_en, name_en, name_ar, name_ar, barcode, gtin});
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

const char* const TERMS[] = {
    "card", "CARD", "car", "ca", "c", "1", "12", "0012", "p1", "P100", "p0", "دواء", "دواء 12", "دو", "دواء ",
    "élixir", "ÉLIXIR", "elixir fort", "β", "beta", "kelvin", "k", "gel", "%", "_", "a_c", "50%", "card ",
    "card 1", "card 1 ", "name card", "name card 10", "6221", "62210000", "99001", "0622199999999", "abc-77",
    "12345", "12345.0", "xyz", "  card", "card-1", "1/2", "bad", "ACME", "para", "vitamins", "حاصر", "بيتا",
};

TEST_F(CatalogMemory, RankedSearchesGiveTheStatementsAnswers) {
  int served = 0;
  for (const char* term : TERMS) {
    for (const char* mode : {"start", "contains"}) {
      const SearchConditions conditions = search_term_conditions(term, mode);
      const SearchWhere where = search_where(conditions);
      for (const Page& page : PAGES) {
        SCOPED_TRACE(std::string(term) + " / " + mode + " / " + std::to_string(page.skip) + "," +
                     std::to_string(page.limit) + "," + std::to_string(page.wanted));
        const auto memory = ranked_ids_in_memory(*db_, where, conditions.rank_params, page.skip, page.limit, page.wanted);
        if (!memory) continue;
        ++served;
        const RankedIds sql = by_sql(*db_, where, conditions.rank_params, page.skip, page.limit, page.wanted);
        EXPECT_EQ(memory->ids, sql.ids);
        EXPECT_EQ(memory->matches, sql.matches);
      }
    }
  }
  // Only the terms whose full-text terms hold letters the index folds its own way go to SQL.
  EXPECT_GT(served, static_cast<int>(std::size(TERMS) * 2 * std::size(PAGES) * 9 / 10));
}

// The filters of the pre-inventory search: cards let in by code lists, the
// stock filter as the codes with stock or as those without up to an id.
TEST_F(CatalogMemory, CodeListsAndIdBoundsGiveTheStatementsAnswers) {
  const SearchConditions conditions = search_term_conditions("card 1", "start");
  const FtsClause fts = fts_match_clause(conditions.fts_terms, "p.id");
  ASSERT_FALSE(fts.empty());
  const std::string list = "p.code IN (SELECT value FROM json_each(?))";
  const std::string not_in = "(p.code NOT IN (SELECT value FROM json_each(?)) AND p.id <= ?)";
  const std::string codes = R"(["K1","P12","B-1","nothing"])";
  struct Case {
    std::string sql;
    std::vector<SqlValue> extra;
  };
  const Case cases[] = {
      {"(((" + conditions.sql + ") AND " + fts.sql + ") OR " + list + ")", {codes}},
      {"(((" + conditions.sql + ") AND " + fts.sql + ") OR " + list + ") AND " + list, {codes, R"(["K1","P10"])"}},
      {"((" + conditions.sql + ") AND " + fts.sql + ") AND " + not_in, {R"(["P11","P110"])", int64_t{700}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SearchWhere where{c.sql, conditions.params};
    where.values.insert(where.values.end(), fts.params.begin(), fts.params.end());
    where.values.insert(where.values.end(), c.extra.begin(), c.extra.end());
    const auto memory = ranked_ids_in_memory(*db_, where, conditions.rank_params, 0, -1, -1);
    ASSERT_TRUE(memory.has_value());
    const RankedIds sql = by_sql(*db_, where, conditions.rank_params, 0, -1, -1);
    EXPECT_EQ(memory->ids, sql.ids);
    EXPECT_EQ(memory->matches, sql.matches);
  }
}

// A filter the memory does not read, or values of another type, go to SQL.
TEST_F(CatalogMemory, OtherFiltersAreLeftToTheStatement) {
  const SearchConditions conditions = search_term_conditions("card", "start");
  const SearchWhere odd[] = {
      {"(p.code != ?)", {std::string("P11")}},
      {"(p.name GLOB ?)", {std::string("C*")}},
      {"(p.unit = ?)", {std::string("x")}},
      {"(p.code = ?)", {int64_t{5}}},
      {"(p.code = ?)", {}},
  };
  for (const SearchWhere& where : odd) {
    SCOPED_TRACE(where.sql);
    EXPECT_FALSE(ranked_ids_in_memory(*db_, where, conditions.rank_params, 0, 10, 1001).has_value());
  }
}

// The cards' names for a list of codes, as the statement reads them: codes
// missing, asked twice, differing in letter case only or with leading zeros,
// empty names, NULL English names and bytes that are not UTF-8.
TEST_F(CatalogMemory, CardNamesAreTheStatementsRows) {
  const std::vector<std::string> codes = {"P11", "P00", "BAD", "EMPTY", "0000012345", "12345", "nothing", "P11",
                                          "",    "K1",  "p11", "P110",  "P077", std::string("K1\0", 3)};
  const auto memory = card_names_in_memory(*db_, codes);
  ASSERT_TRUE(memory.has_value());
  auto sql = sql_query_in_list(*db_, "SELECT code, name_en, name FROM products WHERE code IN ({ph})", {},
                               std::vector<SqlValue>(codes.begin(), codes.end()), {});
  ASSERT_TRUE(sql.ok()) << sql.error();
  auto by_code = [](std::vector<JsonRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a["code"] < b["code"]; });
    return json_text(Json(std::move(rows)));
  };
  EXPECT_EQ(by_code(*memory), by_code(*sql));
  EXPECT_GE(sql->size(), 7u);
}

// Every connection of a pool sees a change of the catalogue at its next
// search; a writer with an uncommitted change sees its own catalogue.
TEST(CatalogMemoryPool, ACatalogueChangeIsSeenAtOnceByEveryReader) {
  testing_support::TempDir tmp;
  auto pool = DbPool::open(tmp.file("kestov.db"));
  ASSERT_TRUE(pool.ok()) << pool.error();
  Db& writer = *(*pool)->writer.db;
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(sql_execute(writer, sql).ok()) << sql; };
  exec("BEGIN");
  for (int i = 0; i < 50; ++i)
    exec("INSERT INTO products (code, name) VALUES ('C" + std::to_string(i) + "', 'Card " + std::to_string(i) + "')");
  exec("COMMIT");
  // Searches go by SQL until the memory of the last commit is made (aside,
  // or as here by the host's own call); both must give the same first card.
  auto remake = [&] { keep_catalog_in_memory(writer.shared(), tmp.file("kestov.db")); };
  remake();
  auto first = [](Db& db, const char* term) {
    auto cards = ranked_cards(db, search_term_conditions(term, "start"), 0, 1, 1001);
    EXPECT_TRUE(cards.ok()) << cards.error();
    return cards.ok() && !cards->empty() ? field_as_string(cards->front(), "code") : std::string();
  };
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "card"), "C49");

  auto rename = [&](const std::string& code, const std::string& name) {
    exec("UPDATE products SET name = '" + name + "' WHERE code = '" + code + "'");
    const std::string codes[] = {code};
    ASSERT_TRUE(record_catalog_changes(writer, codes).ok());
  };
  exec("BEGIN");
  rename("C3", "Zeta");
  EXPECT_EQ(first(writer, "zeta"), "C3");
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "zeta"), "");
  exec("COMMIT");
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "zeta"), "C3");
  remake();
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "zeta"), "C3");

  rename("C3", "Card 3");
  rename("C7", "Zeta");
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "zeta"), "C7");
  EXPECT_EQ(first(writer, "zeta"), "C7");
  remake();
  for (auto& reader : (*pool)->readers) EXPECT_EQ(first(*reader.db, "zeta"), "C7");
}

}  // namespace
}  // namespace kestov
