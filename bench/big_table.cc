/*
 * Builds the benchmarks' large table twice from one row generator. The first copy is BIG.DBF,
 * written straight through the storage engine with BIGID.NDX on ID. The second is an SQLite table.
 * bigRowOf derives every field from the record number alone, so both builds hold identical rows
 * for the same count. amountText turns the cents into the decimal text stored in the 'N' field.
 */
#include "bench/big_table.h"

#include <cstdio>
#include <memory>

#include "link/field_codec.h"

namespace qor::bench {

const std::vector<tabur::FieldDef> kBigFields = {
    {"ID", 'I', 4, 0}, {"NAME", 'C', 20, 0}, {"GRP", 'I', 2, 0}, {"AMOUNT", 'N', 10, 2}};

BigRow bigRowOf(std::uint32_t i) {
  // The products wrap modulo 2^32, and cents always stays below 10000000. For i = 5 this gives id
  // 2, name "name 39595" and grp 5.
  return {i / 2, "name " + std::to_string((i * 7919u) % 100000u), i % 7,
          (i * 2654435761u) % 10000000u};
}

std::string amountText(std::uint32_t cents) {
  char b[32];
  // %02u keeps the cents two digits wide: 12345 gives "123.45" and 5 gives "0.05".
  std::snprintf(b, sizeof b, "%u.%02u", cents / 100, cents % 100);
  return b;
}

void buildBigTable(const std::filesystem::path& dir, std::uint32_t records) {
  tabur::TableStore store(dir);
  store.createTable("BIG.DBF", kBigFields);
  std::shared_ptr<tabur::Table> table;
  store.openTable("BIG.DBF", &table);
  for (std::uint32_t i = 0; i < records; ++i) {
    const BigRow r = bigRowOf(i);
    std::uint32_t recno = 0;
    // Image is a leading blank byte, then the fields in kBigFields order and widths: 4-byte ID, 20
    // NAME, 2-byte GRP, 10-wide AMOUNT.
    table->append(" " + link::littleEndian(r.id, 4) + *link::textToStored('C', r.name, 20) +
                      link::littleEndian(r.grp, 2) +
                      *link::textToStored('N', amountText(r.cents), 10, 2),
                  &recno);
  }
  // The handle is released before BIGID.NDX is built over the finished rows.
  store.release(table);
  store.createIndex("BIG.DBF", "BIGID.NDX", {"ID"});
}

sqlite3* importBigIntoSqlite(const std::filesystem::path& file, std::uint32_t records) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // All inserts share the one transaction opened here.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE big(id INTEGER, name TEXT, grp INTEGER, amount REAL); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO big VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  for (std::uint32_t i = 0; i < records; ++i) {
    const BigRow r = bigRowOf(i);
    sqlite3_bind_int(insert, 1, static_cast<int>(r.id));
    sqlite3_bind_text(insert, 2, r.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, static_cast<int>(r.grp));
    // SQLite gets the amount as REAL, so cents 12345 become 123.45.
    sqlite3_bind_double(insert, 4, r.cents / 100.0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The index and ANALYZE come after COMMIT, so big_id is built once over the loaded rows.
  sqlite3_exec(db, "COMMIT; CREATE INDEX big_id ON big(id); ANALYZE;", nullptr, nullptr, nullptr);
  return db;
}

}  // namespace qor::bench
