// The link to the table server against its floors, measured in one run:
//
//  (a) an index-order scan and a record-number scan of a large table through the link, as
//      requests per second, against the bare round trip of the same messages (a poke, its
//      acknowledgement and a data reply of the same sizes) over the same transport;
//  (b) the median latency of one indexed key read against the bare round trip, and the cost
//      of one exchange of the link against the physical floor: a bare two-process ping-pong
//      through shared memory;
//  (c) appends per second with three indexes open, against the bare round trip and against
//      SQLite appending the same rows into a table with three indexes, one transaction a row;
//  (d) `tabur-admin import` of a CSV file into a table with three indexes, against the
//      `sqlite3` shell's .import of the same file into a table, its indexes made afterwards.
//
//   link_bench [--records N] [--appends N] [--reads N] [--imports N]
//
// The table server it starts is stopped whatever happens: on every return, and (through the
// parent-death signal) when the benchmark itself dies.
//
// The table is written directly by the storage engine before the server starts, so that the
// run spends its time on what is measured.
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
#include <random>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "link/conversation.h"
#include "link/field_codec.h"
#include "link/table_ops.h"
#include "peers/table_server/table_store.h"
#include "bench/options.h"
#include "bench/server_child.h"
#include "bench/echo_floor.h"
#include "platform/winmsg/winmsg.h"
#include "sql/scan.h"

namespace {

namespace fs = std::filesystem;
namespace w = qor::winmsg;
using namespace qor;

using bench::EchoFloor;
using bench::median;
using bench::seconds;
using Clock = bench::Clock;

// ---- the table --------------------------------------------------------------------------

const std::vector<tabur::FieldDef> kFields = {
    {"ID", 'I', 4, 0}, {"VISIT", 'V', 3, 0}, {"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}};

std::vector<link::FieldDescriptor> descriptors() {
  std::vector<link::FieldDescriptor> out;
  for (const auto& f : kFields) {
    out.push_back(link::FieldDescriptor::of(f.name, f.type, f.length, f.decimals));
  }
  return out;
}

std::string rowImage(std::uint32_t i) {
  return link::littleEndian(i / 4, 4) + link::littleEndian(i % 4, 3) +
         *link::textToStored('C', "name " + std::to_string((i * 7919u) % 100000u), 20) +
         *link::textToStored('N', std::to_string(i % 100000) + ".25", 10, 2);
}

void buildTable(const fs::path& dir, std::uint32_t records) {
  tabur::TableStore store(dir);
  store.createTable("BIG.DBF", kFields);
  std::shared_ptr<tabur::Table> table;
  store.openTable("BIG.DBF", &table);
  for (std::uint32_t i = 0; i < records; ++i) {
    std::uint32_t recno = 0;
    table->append(" " + rowImage(i), &recno);
  }
  store.release(table);
  store.createIndex("BIG.DBF", "BIGID.NDX", {"ID", "VISIT"});
  store.createTable("APP.DBF", kFields);
  store.createIndex("APP.DBF", "APPID.NDX", {"ID", "VISIT"});
  store.createIndex("APP.DBF", "APPNAME.NDX", {"NAME"});
  store.createIndex("APP.DBF", "APPAMT.NDX", {"AMOUNT"});
}

struct Scan {
  std::size_t requests = 0;
  std::size_t records = 0;
  std::uint32_t requestSize = 0;
  std::uint32_t replySize = 0;  // of a full reply
  double secondsTaken = 0;
};

// A whole-index scan asking `batch` records a request.
Scan scanByIndex(w::HWND win, const link::TableHandle& h, std::uint16_t batch) {
  Scan s;
  link::ReadRecordsRequest r;
  r.index = 1;
  r.keyArea.assign(64, '\0');
  r.maxRecords = batch;
  r.fields = descriptors();
  s.requestSize = static_cast<std::uint32_t>(link::kRequestPrefixSize + link::encode(r).size());
  const auto start = Clock::now();
  for (;;) {
    link::ReadRecordsReply reply;
    if (link::readRecords(win, h, r, &reply) != link::kLinkOk) break;
    ++s.requests;
    s.records += reply.records.size();
    if (reply.records.size() < r.maxRecords) break;
    r.continuation = reply.records.back().recno;
  }
  s.secondsTaken = seconds(Clock::now() - start);
  s.replySize = static_cast<std::uint32_t>(6 + 3 + batch * (4 + 37));
  return s;
}

Scan scanByNumber(w::HWND win, const link::TableHandle& h, std::uint32_t count) {
  Scan s;
  link::ReadRecordsRequest r;
  r.maxRecords = 15;
  r.fields = descriptors();
  r.keyArea.assign(64, '\0');
  s.requestSize = static_cast<std::uint32_t>(link::kRequestPrefixSize + link::encode(r).size());
  const auto start = Clock::now();
  for (std::uint32_t first = 1; first <= count; first += 15) {
    for (std::uint32_t i = 0; i < 15; ++i) {
      r.keyArea.replace(4 * i, 4, link::littleEndian(first + i <= count ? first + i : 0, 4));
    }
    link::ReadRecordsReply reply;
    if (link::readRecords(win, h, r, &reply) != link::kLinkOk) break;
    ++s.requests;
    s.records += reply.records.size();
  }
  s.secondsTaken = seconds(Clock::now() - start);
  s.replySize = static_cast<std::uint32_t>(6 + 3 + 15 * (4 + 37));
  return s;
}

double sqliteAppends(const fs::path& dir, std::uint32_t count) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "bench.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE app(id INTEGER, visit INTEGER, name TEXT, amount REAL);"
               "CREATE INDEX app_id ON app(id, visit); CREATE INDEX app_name ON app(name);"
               "CREATE INDEX app_amt ON app(amount);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO app VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int(insert, 1, static_cast<int>(i / 4));
    sqlite3_bind_int(insert, 2, static_cast<int>(i % 4));
    const std::string name = "name " + std::to_string((i * 7919u) % 100000u);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, (i % 100000) + 0.25);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double t = seconds(Clock::now() - start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return t;
}

void printScan(const char* what, const Scan& link, double floorSeconds) {
  const double overhead = link.secondsTaken / floorSeconds - 1.0;
  std::printf("%-28s %8zu requests %9zu records  link %9.0f req/s  floor %9.0f req/s  link adds %5.1f%% %s\n",
              what, link.requests, link.records,
              static_cast<double>(link.requests) / link.secondsTaken,
              static_cast<double>(link.requests) / floorSeconds, 100.0 * overhead,
              overhead <= 0.25 ? "(within 25%)" : "(ABOVE 25%)");
}

// Seconds a program of the build (or the sqlite3 shell) takes; negative when it fails.
double timeCommand(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double t = seconds(Clock::now() - start);
  return rc == 0 ? t : -1.0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// (d) The same CSV file imported by tabur-admin (three indexes built at the end) and by the
// sqlite3 shell (.import, then the same three indexes).
bool compareImports(const fs::path& work, const fs::path& bin, std::uint32_t rows) {
  const fs::path csv = work / "import.csv";
  {
    std::ofstream out(csv);
    out << "ID,VISIT,NAME,AMOUNT\n";
    for (std::uint32_t i = 0; i < rows; ++i) {
      out << i / 4 << "," << i % 4 << ",name " << (i * 7919u) % 100000u << "," << i % 100000
          << ".25\n";
    }
  }
  const double ours = timeCommand(
      quoted(bin / "tabur-admin") + " import IMP.DBF " + quoted(csv) +
      " --fields ID:I:4,VISIT:V:3,NAME:C:20,AMOUNT:N:10.2 --index IMPID.NDX:ID+VISIT"
      " --index IMPNAME.NDX:NAME --index IMPAMT.NDX:AMOUNT > /dev/null 2>&1");
  const fs::path script = work / "import.sql";
  std::ofstream(script) << "CREATE TABLE imp(id INTEGER, visit INTEGER, name TEXT, amount REAL);\n"
                           ".import --csv --skip 1 " << csv.string() << " imp\n"
                           "CREATE INDEX imp_id ON imp(id, visit);\n"
                           "CREATE INDEX imp_name ON imp(name);\n"
                           "CREATE INDEX imp_amt ON imp(amount);\n";
  const double theirs = timeCommand("sqlite3 " + quoted(work / "import.sqlite") + " < " +
                                    quoted(script) + " > /dev/null 2>&1");
  if (ours < 0 || theirs < 0) {
    std::fprintf(stderr, "(d) the %s import failed\n", ours < 0 ? "tabur-admin" : "sqlite3");
    return false;
  }
  std::printf("\n(d) import of %u rows with three indexes: tabur-admin %.3f s, sqlite3 .import %.3f s "
              "(tabur-admin/sqlite3 %.2fx, goal within 3x: %s)\n",
              rows, ours, theirs, ours / theirs, ours / theirs <= 3.0 ? "met" : "MISSED");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t records = 1000000;
  std::uint32_t appends = 20000;
  std::uint32_t reads = 2000;
  std::uint32_t imports = 0;  // 0: as many as --records
  bench::readOptions(argc, argv,
                     {{"--records", &records}, {"--appends", &appends}, {"--reads", &reads},
                      {"--imports", &imports}});
  if (imports == 0) imports = records;
  const fs::path work = bench::makeWorkDir("qor-bench");

  std::printf("building a table of %u records...\n", records);
  buildTable(work / "data", records);

  const pid_t echoPid = EchoFloor::fork();
  const bench::SharedMemoryPingPong pingPong;
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  auto echoOwner = std::make_unique<EchoFloor>(echoPid);
  const EchoFloor& echo = *echoOwner;
  bench::ServerChild server(bin / "tabur32", work / "data");
  if (!link::openLink(link::kProviderClassName)) {
    std::fprintf(stderr, "cannot reach the table server\n");
    server.stop();
    fs::remove_all(work);
    return 1;
  }
  const w::HWND win = link::providerWindow();

  // (a) scans
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  link::openTable(win, "BIG.DBF", {"BIGID.NDX"}, &h, &numbers);
  std::uint32_t count = 0;
  link::countRecords(win, h, &count);
  // Each floor is measured just before and just after its scan and averaged, so that a
  // drift of the machine's speed during the run weighs on both alike.
  auto floorAround = [&](auto scan) {
    const Scan probe = scan();  // warms the caches and gives the request count and sizes
    const double before = echo.time(probe.requests, probe.requestSize, probe.replySize);
    const Scan measured = scan();
    const double after = echo.time(probe.requests, probe.requestSize, probe.replySize);
    return std::make_pair(measured, (before + after) / 2);
  };
  // The scan's largest batch: as many records as fit a reply of sql::kKeyReadReplyBytes.
  const auto largest = static_cast<std::uint16_t>(
      std::min<std::size_t>(sql::kKeyReadReplyBytes / (4 + 37), 0xFFFF));
  // Index-order scans with batches from the old 30 up to the scan's largest and a reply of
  // 256 KiB, to show where a larger exchange stops paying.
  std::vector<std::pair<Scan, double>> byIndex;
  const std::uint16_t sizes[] = {30, 240, 480, 960, largest, static_cast<std::uint16_t>((256u << 10) / (4 + 37))};
  for (std::uint16_t batch : sizes) {
    byIndex.push_back(floorAround([&] { return scanByIndex(win, h, batch); }));
  }
  const auto [byNumber, byNumberFloor] = floorAround([&] { return scanByNumber(win, h, count); });
  std::printf("\n(a) scans of %u records\n", count);
  for (std::size_t i = 0; i < byIndex.size(); ++i) {
    char what[64];
    std::snprintf(what, sizeof what, "index order, %u a request", static_cast<unsigned>(sizes[i]));
    printScan(what, byIndex[i].first, byIndex[i].second);
    std::printf("%-28s %.3f s (%.2fx the time with 30 a request)\n", "", byIndex[i].first.secondsTaken,
                byIndex[i].first.secondsTaken / byIndex[0].first.secondsTaken);
  }
  printScan("record numbers, 15 a request", byNumber, byNumberFloor);

  // (b) latency of one indexed key read
  std::mt19937 rng(1);
  std::vector<double> linkLatency;
  std::vector<double> floorLatency;
  link::ReadRecordsRequest one;
  one.index = 1;
  one.matchLength = 7;
  one.maxRecords = 1;
  one.fields = descriptors();
  const auto oneRequestSize = static_cast<std::uint32_t>(link::kRequestPrefixSize + link::encode(one).size() + 64);
  for (std::uint32_t i = 0; i < reads; ++i) {
    const auto row = static_cast<std::uint32_t>(rng() % std::max<std::uint32_t>(count, 1));
    one.keyArea = link::visitKey(row / 4, 4, row % 4, 3);
    link::ReadRecordsReply reply;
    auto start = Clock::now();
    link::readRecords(win, h, one, &reply);
    linkLatency.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    echo.roundTrip(oneRequestSize, 6 + 3 + 41);
    floorLatency.push_back(seconds(Clock::now() - start));
  }
  link::closeTable(win, &h);
  const double lm = median(linkLatency);
  const double fm = median(floorLatency);
  std::printf("\n(b) one indexed key read: median %.1f us through the link, %.1f us bare round trip, ratio %.2f\n",
              lm * 1e6, fm * 1e6, lm / fm);
  std::vector<double> pingPongs;
  for (int i = 0; i < 5; ++i) pingPongs.push_back(pingPong.time(std::max<std::uint32_t>(reads, 1000)));
  const double pp = median(pingPongs) / std::max<std::uint32_t>(reads, 1000);
  std::printf("    shared-memory ping-pong %.2f us a round trip; one exchange of the link (the key read) "
              "costs %.1fx that, a bare round trip of the window layer %.1fx\n",
              pp * 1e6, lm / pp, fm / pp);

  // (c) appends with three indexes open
  link::openTable(win, "APP.DBF", {"APPID.NDX", "APPNAME.NDX", "APPAMT.NDX"}, &h, &numbers);
  const auto fields = descriptors();
  auto start = Clock::now();
  for (std::uint32_t i = 0; i < appends; ++i) {
    link::writeRecord(win, h, 1, 0, link::kWriteAppend, fields, rowImage(i), nullptr);
  }
  const double appendSeconds = seconds(Clock::now() - start);
  link::closeTable(win, &h);
  link::WriteRecordRequest wr;
  wr.fields = fields;
  wr.values = rowImage(0);
  const double appendFloor = echo.time(appends, static_cast<std::uint32_t>(link::kRequestPrefixSize + link::encode(wr).size()), 10);
  const double sqlite = sqliteAppends(work, appends);
  std::printf("\n(c) %u appends with three indexes: link %.0f/s, bare round trip %.0f/s (link/floor time %.2f), "
              "SQLite one transaction a row %.0f/s (link is %.2fx SQLite; goal ahead: %s)\n",
              appends, appends / appendSeconds, appends / appendFloor, appendSeconds / appendFloor,
              appends / sqlite, sqlite / appendSeconds, sqlite > appendSeconds ? "met" : "MISSED");

  const bool imported = compareImports(work, bin, imports);

  link::closeLink();
  echoOwner.reset();
  server.stop();
  fs::remove_all(work);
  return imported ? 0 : 1;
}
