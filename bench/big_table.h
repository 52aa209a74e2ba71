// The benchmarks' large table: BIG.DBF with an index on ID, written straight into a data
// directory, and the same rows in SQLite.
//
// Row i: ID i / 2 (two records a key), NAME "name " and a number, GRP i % 7 and AMOUNT spread
// evenly over 0.00 .. 99999.99.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "peers/table_server/table_store.h"

namespace qor::bench {

extern const std::vector<tabur::FieldDef> kBigFields;

struct BigRow {
  std::uint32_t id;
  std::string name;
  std::uint32_t grp;
  std::uint32_t cents;
};

BigRow bigRowOf(std::uint32_t i);
std::string amountText(std::uint32_t cents);

// Writes BIG.DBF with `records` rows and BIGID.NDX on ID into `dir`.
void buildBigTable(const std::filesystem::path& dir, std::uint32_t records);

// The same rows in an SQLite file (table big, index big_id on id); the caller closes it.
sqlite3* importBigIntoSqlite(const std::filesystem::path& file, std::uint32_t records);

}  // namespace qor::bench
