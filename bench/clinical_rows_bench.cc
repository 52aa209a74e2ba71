// Clinical rows through the provider against the record object's own walk, measured in one
// run on the same visits.
//
// A table server on a fresh data directory gets a clinic fixture of N DEAL visits (five per
// patient) and one more patient with M visits of its own. Then, each run, in turns:
//  - `select * from deal__dbf where didnum = P` for that patient, and a whole-table
//    `select * from deal__dbf`, through the provider's interfaces: Execute, an accessor over
//    every column, GetNextRows and GetData over every row;
//  - the record object walked over the same visits by dispatch id: ReadFromDB of the
//    patient's key range (of every fixture patient for the whole table), expandDO 2 as the
//    provider sets it, MoveTop, and MoveNext over every element with three property gets a
//    stop.
// Printed: rows per second each way, and the provider's share of its whole: the time the
// provider adds over the walk, per element, as a part of the provider's time.
//
//   clinical_rows_bench [--visits N] [--patient-visits M] [--repeat R]   (10000, 200, 3)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/echo_floor.h"
#include "bench/options.h"
#include "bench/server_child.h"
#include "bench/record_walk.h"
#include "link/conversation.h"
#include "platform/automation/runtime.h"
#include "record_object/deal_dbf.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using bench::Clock;
using bench::median;
using bench::seconds;

constexpr std::uint32_t kFirstPatient = 10001;  // the fixture's first patient

// Writes `count` visits of one patient after the fixture's: the patient number is the one
// after the fixture's last, its visits on consecutive visit days.
bool writeBusyPatient(link::HWND window, std::uint32_t fixtureVisits, std::uint32_t count,
                      std::uint32_t* patient, std::string* error) {
  const std::size_t patients = std::max<std::size_t>(1, fixtureVisits / 5) + 1;
  record::CDealDBF table;
  if (table.open(window, 1) != link::kLinkOk) {
    *error = "DEAL.DBF: cannot open it to add the busy patient's visits";
    return false;
  }
  bool ok = true;
  for (std::size_t k = 0; k < count && ok; ++k) {
    const std::size_t index = k * patients + patients - 1;
    const std::uint32_t earlier =
        k == 0 ? 0 : fixture::visitKeyOf(index - patients, patients).visit;
    std::mt19937 rng(static_cast<std::mt19937::result_type>(9000 + k));
    record::COneVisit v = fixture::makeVisit(1, index, patients, earlier, rng);
    *patient = v.key().patient;
    if (table.writeVisit(window, &v) != 0) {
      *error = "DEAL.DBF: writing visit " + std::to_string(k + 1) + " of the busy patient failed";
      ok = false;
    }
  }
  table.close(window);
  return ok;
}

struct Case {
  const char* what;
  std::string sql;
  std::string range;  // the same visits for the record object
  std::vector<double> provider, object;
  long long rows = -1;
  long long visits = -1;
  std::size_t stops = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t visits = 10000;
  std::uint32_t patientVisits = 200;
  std::uint32_t repeat = 3;
  bench::readOptions(argc, argv, {{"--visits", &visits, 10},
                                  {"--patient-visits", &patientVisits, 1},
                                  {"--repeat", &repeat, 1}});
  const fs::path work = bench::makeWorkDir("qor-clinrowsbench");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QOR_REGISTRY", (work / "registry.ini").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("QOR_DATA_DIR", (work / "data").c_str(), 1);
  ::setenv("QOR_BIN_DIR", bin.c_str(), 1);
  bench::ServerChild server(bin / "tabur32", work / "data");
  int exitCode = 0;
  std::string message;
  const std::string vistore = (bin / "libvistore.so").string();
  const std::string provider = (bin / "librowgate.so").string();
  if (failed(com::callRegistrationEntry(vistore, false, message)) ||
      failed(com::callRegistrationEntry(provider, false, message))) {
    std::fprintf(stderr, "cannot register the record object or the provider: %s\n", message.c_str());
    exitCode = 1;
  } else if (!link::openLink(link::kProviderClassName)) {
    std::fprintf(stderr, "cannot reach the table server\n");
    exitCode = 1;
  }
  std::uint32_t patient = 0;
  if (exitCode == 0) {
    const link::HWND win = link::providerWindow();
    fixture::FixtureOptions options;
    options.visits = visits;
    options.seed = 42;
    options.dealOnly = true;
    fixture::FixtureSummary summary;
    std::string error;
    std::printf("writing %u DEAL visits and %u of one patient through the table server...\n",
                visits, patientVisits);
    if (!fixture::generateClinic(win, options, &summary, &error) ||
        !writeBusyPatient(win, visits, patientVisits, &patient, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      exitCode = 1;
    }
    link::closeLink();
  }
  if (exitCode == 0 && ::chdir(work.c_str()) != 0) exitCode = 1;
  if (exitCode == 0) {
    bench::ProviderSession session;
    bench::RecordObjectWalk object;
    std::string error;
    if (!session.open(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      exitCode = 1;
    } else if (!object.create()) {
      std::fprintf(stderr, "cannot create the record object\n");
      exitCode = 1;
    }
    const std::string p = std::to_string(patient);
    Case cases[] = {
        {"one patient", "select * from deal__dbf where didnum = " + p,
         record::rangeString({patient, 0}, {patient, 0xFFFFFF}), {}, {}},
        {"whole table", "select * from deal__dbf",
         record::rangeString({kFirstPatient, 0}, {0xFFFFFFFF, 0xFFFFFF}), {}, {}},
    };
    for (std::size_t rep = 0; rep <= repeat && exitCode == 0; ++rep) {  // run 0 warms up
      for (auto& c : cases) {
        const std::u16string sql(c.sql.begin(), c.sql.end());
        double pt = 0, ot = 0;
        auto viaProvider = [&] {
          const auto start = Clock::now();
          c.rows = session.rows(sql);
          pt = seconds(Clock::now() - start);
        };
        auto viaObject = [&] {
          const auto start = Clock::now();
          c.visits = object.walk(c.range, &c.stops, 2);
          ot = seconds(Clock::now() - start);
        };
        // Turns at going first, so that a drift of the machine's speed weighs on both.
        if (rep % 2 == 0) {
          viaProvider();
          viaObject();
        } else {
          viaObject();
          viaProvider();
        }
        if (c.rows < 0 || c.visits < 0) {
          std::fprintf(stderr, "%s: %s\n", c.what,
                       c.rows < 0 ? ("the provider failed on: " + c.sql).c_str()
                                  : "the record object's ReadFromDB failed");
          exitCode = 1;
          break;
        }
        if (rep > 0) {
          c.provider.push_back(pt);
          c.object.push_back(ot);
        }
      }
    }
    if (exitCode == 0) {
      std::printf("\n%u fixture visits and patient %u with %u visits; median of %u runs\n", visits,
                  patient, patientVisits, repeat);
      for (const auto& c : cases) {
        const double pt = median(c.provider);
        const double ot = median(c.object);
        const double share = std::max(0.0, pt - ot) / pt;
        std::printf("\n%s: %s\n", c.what, c.sql.c_str());
        std::printf("  through the provider (every column)     %10.0f rows/s   (%lld rows, %.3f s)\n",
                    static_cast<double>(c.rows) / pt, c.rows, pt);
        std::printf("  record object walk (3 gets a stop)      %10.0f stops/s  (%zu stops, %lld visits, %.3f s)\n",
                    static_cast<double>(c.stops) / ot, c.stops, c.visits, ot);
        if (static_cast<std::size_t>(c.rows) != c.stops) {
          std::printf("  note: the provider returned %lld rows for %zu cursor stops\n", c.rows, c.stops);
        }
        std::printf("  provider's own work, share of the whole: %.3f %s\n", share,
                    share < 0.5 ? "(goal under half: met)" : "(goal under half: MISSED)");
      }
    }
  }
  std::string ignored;
  com::callRegistrationEntry(provider, true, ignored);
  com::callRegistrationEntry(vistore, true, ignored);
  server.stop();
  // Any server started on this private runtime directory after ours (the provider starts one
  // when it finds none) is stopped too.
  std::system(((bin / "tabur-admin").string() + " stop >/dev/null 2>&1").c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return exitCode;
}
