// A selective SELECT on a large table, end to end through the SQL engine and the link, in one
// run against SQLite running the same query on the same rows and against the bare round
// trips of the link's messages:
//
//  (a) through a configured index: select name, amount from big__dbf where id >= X and id <= X+20
//  (b) as a full scan:             select name, amount from big__dbf where grp = 3 and amount > 99950
//  (c) the same full scan through the configured index (the whole index read in key order,
//      in growing batches)
//
// Each ratio against SQLite is printed with its goal (within 2x for (a), within 3x for the full
// scans), and the cost of one exchange of the link (the bare record-number reads over their
// message count) against a bare two-process ping-pong through shared memory (goal within 5x).
//
// For the full scan the engine's own work (parse, filter, cell text, sort) is measured as
// the time the statement takes beyond the same link reads done bare (the same record-number
// batches with the same fields, no filtering), as a share of the statement's time.
//
//   sql_bench [--records N] [--repeat R] [--query 1|2|3]
//
// Every figure is the median of R runs; the runs of the engine, of the bare reads, of the
// floor and of SQLite alternate, so that a drift of the machine's speed weighs on all alike.
// The table server it starts is stopped whatever happens: on every return, and (through the
// parent-death signal) when the benchmark itself dies.
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clinical_tables/routing.h"
#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "peers/table_server/table_store.h"
#include "platform/winmsg/winmsg.h"
#include "sql/config.h"
#include "bench/options.h"
#include "bench/server_child.h"
#include "bench/big_table.h"
#include "bench/echo_floor.h"
#include "sql/dispatch.h"
#include "sql/parser.h"
#include "sql/scan.h"

namespace {

namespace fs = std::filesystem;
namespace w = qor::winmsg;
using namespace qor;

using bench::EchoFloor;
using bench::buildBigTable;
using bench::importBigIntoSqlite;
using bench::median;
using bench::seconds;
using Clock = bench::Clock;

// The sizes of a run of bare round trips.
struct Exchanges {
  std::size_t count = 0;
  std::uint32_t requestSize = 0;
  std::uint32_t replySize = 0;
};

// Seconds for the bare round trips of `runs` on the floor.
double floorTime(const EchoFloor& echo, const std::vector<Exchanges>& runs) {
  double total = 0;
  for (const auto& r : runs) total += echo.time(r.count, r.requestSize, r.replySize);
  return total;
}

// ---- the runs ---------------------------------------------------------------------------

struct Result {
  bool ok = false;
  double secondsTaken = 0;
  std::vector<std::string> names;  // the NAME column, sorted
  std::size_t fetched = 0;
  char strategy = 0;
  std::vector<link::FieldDescriptor> wanted;  // the fields the engine read
};

// One statement through the engine: parse, index choice, reads, filter, cells, sort.
Result runEngine(w::HWND window, const std::string& sql, const fs::path& ini) {
  Result r;
  const auto start = Clock::now();
  sql::ParsedStatement st;
  if (sql::parseStatement(sql, st) != S_OK) return r;
  sql::ExecutionContext context;
  context.statement = &st;
  context.window = window;
  tables::PlainRouting routing(sql::Configuration{ini.string()});
  const HRESULT hr = sql::dispatch(context, routing);
  r.secondsTaken = seconds(Clock::now() - start);
  r.ok = hr == S_OK;
  for (std::size_t i = 1; i <= context.rowIndex.count; ++i) {
    r.names.push_back(context.rows.cell(context.rowIndex.first[i], 1));
  }
  std::sort(r.names.begin(), r.names.end());
  r.fetched = context.recordsFetched;
  r.strategy = context.strategy;
  for (const auto& name : context.fetch.names) {
    for (const auto& f : context.fields) {
      if (f.name == name) r.wanted.push_back(f);
    }
  }
  return r;
}

// The full scan's link work done bare: open, field list, count, the record-number reads of
// the same fields in batches of 15, close; nothing is filtered or turned into text.
double bareReads(w::HWND window, const std::vector<link::FieldDescriptor>& wanted) {
  const auto start = Clock::now();
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  link::openTable(window, "BIG.DBF", {}, &h, &numbers);
  std::vector<link::FieldDescriptor> fields;
  link::fieldList(window, h, &fields);
  std::uint32_t count = 0;
  link::countRecords(window, h, &count);
  for (std::uint32_t first = 1; first <= count; first += sql::kRecordsPerNumberRead) {
    link::ReadRecordsRequest r;
    r.keyArea.assign(link::kKeyAreaSize, '\0');
    for (std::uint32_t i = 0; i < sql::kRecordsPerNumberRead && first + i <= count; ++i) {
      r.keyArea.replace(4 * i, 4, link::littleEndian(first + i, 4));
    }
    r.maxRecords = sql::kRecordsPerNumberRead;
    r.fields = wanted;
    link::ReadRecordsReply reply;
    if (link::readRecords(window, h, r, &reply) != link::kLinkOk) break;
  }
  link::closeTable(window, &h);
  return seconds(Clock::now() - start);
}

// The same query in SQLite: prepare, step, the text of both columns.
Result runSqlite(sqlite3* db, const std::string& sql) {
  Result r;
  const auto start = Clock::now();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return r;
  std::string amount;
  while (sqlite3_step(st) == SQLITE_ROW) {
    r.names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    amount = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  r.secondsTaken = seconds(Clock::now() - start);
  r.ok = true;
  std::sort(r.names.begin(), r.names.end());
  return r;
}

std::string queryPlan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string plan;
  sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    plan += (plan.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
  return plan;
}

// The link messages a statement sends, as bare round trips: the fixed exchanges (open,
// field list, count or index key, close; a small request and a reply of at most the table
// information) and the reads, `perRead` records of the read fields each.
std::vector<Exchanges> floorOf(std::size_t fixed, std::size_t reads, std::uint16_t perRead,
                               const std::vector<link::FieldDescriptor>& wanted, std::uint16_t index) {
  link::ReadRecordsRequest request;
  request.index = index;
  request.keyArea.assign(link::kKeyAreaSize, '\0');
  request.maxRecords = perRead;
  request.fields = wanted;
  std::size_t bytes = 0;
  for (const auto& f : wanted) bytes += f.length;
  link::ReadRecordsReply reply;
  reply.records.assign(perRead, link::RecordImage{1, std::string(bytes, ' ')});
  return {{fixed, static_cast<std::uint32_t>(link::kRequestPrefixSize + 2 * link::kNameSize),
           static_cast<std::uint32_t>(link::kTableInfoSize + 16)},
          {reads, static_cast<std::uint32_t>(link::kRequestPrefixSize + link::encode(request).size()),
           static_cast<std::uint32_t>(link::encode(reply).size())}};
}

// The same for a key read whose batches grow as the scan's do: `delivered` records (the
// last reply short), the first batch kRecordsPerKeyRead, doubling up to what fits a reply of
// kKeyReadReplyBytes.
std::vector<Exchanges> floorOfGrowing(std::size_t fixed, std::size_t delivered,
                                      const std::vector<link::FieldDescriptor>& wanted,
                                      std::uint16_t index) {
  std::size_t image = 4;
  for (const auto& f : wanted) image += f.length;
  const std::size_t largest = std::clamp<std::size_t>(sql::kKeyReadReplyBytes / image,
                                                      sql::kRecordsPerKeyRead, 0xFFFF);
  std::vector<Exchanges> out = floorOf(fixed, 0, 1, wanted, index);
  out.pop_back();
  std::size_t batch = sql::kRecordsPerKeyRead;
  std::size_t left = delivered;
  for (;;) {
    const std::size_t got = std::min(batch, left);
    auto one = floorOf(0, 1, static_cast<std::uint16_t>(got == 0 ? 1 : got), wanted, index);
    out.push_back(one.back());
    if (got < batch) break;
    left -= got;
    batch = std::min(2 * batch, largest);
  }
  return out;
}

struct Query {
  const char* what;
  std::string engineSql;
  std::string sqliteSql;
  fs::path ini;
  std::vector<double> engine, sqlite, floor, bare;
  Result last, lastSqlite;
  std::vector<Exchanges> floorRuns;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t records = 1000000;
  std::uint32_t repeat = 5;
  std::uint32_t only = 0;  // 1-3: only query (a), (b) or (c), e.g. for a profile of it; 0: all
  bench::readOptions(argc, argv, {{"--records", &records, 100}, {"--repeat", &repeat, 1}, {"--query", &only, 0, 3}});
  const fs::path work = bench::makeWorkDir("qor-sqlbench");
  fs::create_directories(work / "ini");
  std::ofstream(work / "ini" / "indexed.ini") << "[BIG]\r\nNdx1=BIGID.NDX\r\n";
  std::ofstream(work / "ini" / "none.ini");

  std::printf("building a table of %u records and its SQLite copy...\n", records);
  buildBigTable(work / "data", records);
  sqlite3* db = importBigIntoSqlite(work / "bench.sqlite", records);

  const pid_t echoPid = EchoFloor::fork();
  auto pingPong = std::make_unique<bench::SharedMemoryPingPong>();
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  auto echo = std::make_unique<EchoFloor>(echoPid);
  bench::ServerChild server(bin / "tabur32", work / "data");
  int exitCode = 0;
  if (!link::openLink(link::kProviderClassName)) {
    std::fprintf(stderr, "cannot reach the table server\n");
    exitCode = 1;
  } else {
    const w::HWND win = link::providerWindow();
    const std::uint32_t x = records / 4;
    const std::string range = "id >= " + std::to_string(x) + " and id <= " + std::to_string(x + 20);
    const std::string filter = "grp = 3 and amount > 99950";
    Query queries[] = {
        {"(a) indexed", "select name, amount from big__dbf where " + range,
         "select name, amount from big where " + range, work / "ini" / "indexed.ini", {}, {}, {}, {}, {}, {}, {}},
        {"(b) full scan", "select name, amount from big__dbf where " + filter,
         "select name, amount from big where " + filter, work / "ini" / "none.ini", {}, {}, {}, {}, {}, {}, {}},
        {"(c) full scan through the index", "select name, amount from big__dbf where " + filter,
         "select name, amount from big where " + filter, work / "ini" / "indexed.ini", {}, {}, {}, {}, {}, {}, {}},
    };
    // A first run of each warms the caches and gives the message counts of the floors.
    for (auto& q : queries) {
      q.last = runEngine(win, q.engineSql, q.ini);
      q.lastSqlite = runSqlite(db, q.sqliteSql);
      if (!q.last.ok || !q.lastSqlite.ok) {
        std::fprintf(stderr, "%s: the query failed\n", q.what);
        exitCode = 1;
      }
    }
    if (exitCode == 0) {
      // Indexed: the index key is read (open, index key, close), then the table is opened
      // with it and read in key order, 30 a read, until the first record past the range.
      queries[0].floorRuns = floorOfGrowing(6, queries[0].last.fetched + 1, queries[0].last.wanted, 1);
      // Full scan: open, field list, count, close, and a record-number read per 15 records.
      queries[1].floorRuns = floorOf(4, (queries[1].last.fetched + 14) / 15, sql::kRecordsPerNumberRead,
                                     queries[1].last.wanted, 0);
      // Through the index: the index key is read, then the whole index in growing batches.
      queries[2].floorRuns = floorOfGrowing(6, queries[2].last.fetched, queries[2].last.wanted, 1);
      bareReads(win, queries[1].last.wanted);
      constexpr std::size_t kPingPongs = 20000;
      std::vector<double> pingPongs;
      auto chosen = [&](const Query& q) { return only == 0 || &q == &queries[only - 1]; };
      for (std::size_t rep = 0; rep < repeat; ++rep) {
        for (auto& q : queries) {
          if (!chosen(q)) continue;
          q.last = runEngine(win, q.engineSql, q.ini);
          q.engine.push_back(q.last.secondsTaken);
          q.sqlite.push_back(runSqlite(db, q.sqliteSql).secondsTaken);
          q.floor.push_back(floorTime(*echo, q.floorRuns));
        }
        if (!chosen(queries[1])) continue;
        queries[1].bare.push_back(bareReads(win, queries[1].last.wanted));
        pingPongs.push_back(pingPong->time(kPingPongs) / kPingPongs);
      }

      std::printf("\n%u records, median of %u runs; SQLite reads the same rows from a file database "
                  "(in the page cache) with an index on id only\n", records, repeat);
      for (auto& q : queries) {
        if (!chosen(q)) continue;
        const double e = median(q.engine);
        const double s = median(q.sqlite);
        const double f = median(q.floor);
        std::size_t messages = 0;
        for (const auto& r : q.floorRuns) messages += r.count;
        std::printf("\n%s: %s\n", q.what, q.engineSql.c_str());
        std::printf("  rows: engine %zu, SQLite %zu %s; engine path %c, %zu records fetched, %zu link messages\n",
                    q.last.names.size(), q.lastSqlite.names.size(),
                    q.last.names == q.lastSqlite.names ? "(same rows)" : "(ROWS DIFFER)",
                    q.last.strategy ? q.last.strategy : '-', q.last.fetched, messages);
        std::printf("  SQLite plan: %s\n", queryPlan(db, q.sqliteSql).c_str());
        std::printf("  engine %10.3f ms   SQLite %10.3f ms   link floor %10.3f ms\n", e * 1e3, s * 1e3,
                    f * 1e3);
        const double goal = &q == &queries[0] ? 2.0 : 3.0;
        std::printf("  engine/SQLite %.1fx (goal within %.0fx: %s)   engine/floor %.2fx\n", e / s, goal,
                    e / s <= goal ? "met" : "MISSED", e / f);
        if (!q.bare.empty()) {
          const double b = median(q.bare);
          const double share = (e - b) / e;
          std::printf("  the same link reads done bare %.3f ms; engine's own work %.3f ms = %.1f%% of the "
                      "query %s\n", b * 1e3, (e - b) * 1e3, 100.0 * share,
                      share < 0.20 ? "(target under 20%: met)" : "(target under 20%: MISSED)");
          const double perExchange = b / static_cast<double>(messages);
          const double pp = median(pingPongs);
          std::printf("  one exchange of the link %.2f us = %.1fx a bare shared-memory ping-pong of %.2f us "
                      "(goal within 5x: %s)\n", perExchange * 1e6, perExchange / pp, pp * 1e6,
                      perExchange / pp <= 5.0 ? "met" : "MISSED");
        }
        if (q.last.names != q.lastSqlite.names) exitCode = 1;
      }
    }
    link::closeLink();
  }
  sqlite3_close(db);
  pingPong.reset();
  echo.reset();
  server.stop();
  fs::remove_all(work);
  return exitCode;
}
