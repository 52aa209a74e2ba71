// clinic-fixture: writes a clinic's packed tables (DEAL, SETMENU, TAGDIC, HDEAL, MKENSA with
// their default indexes and the TagMaster) through the record encoder and the table server,
// the medicine table KUSURI.DBF (with KUSURI.NDX) of the master-data server and the
// dosage formats nomikata.dbf (with no_id.ndx).
//
//   clinic-fixture --data DIR --visits N --seed S [--deal-only] [--lean]
//
// The server is started on DIR when none answers. The same N and S give the same tables.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "link/conversation.h"
#include "platform/shell/shell.h"
#include "platform/winmsg/winmsg.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace {

constexpr const char* kUsage =
    "usage: clinic-fixture --data DIR --visits N --seed S [--deal-only] [--lean]\n"
    "  writes DEAL, SETMENU, TAGDIC, HDEAL and MKENSA (N visits in DEAL, a share of N in\n"
    "  the others) and the medicine table KUSURI into DIR through the table server; the\n"
    "  tables must not exist yet; --deal-only writes DEAL alone; --lean gives every visit\n"
    "  one prescription of one medicine (quick to write for a very large clinic)\n";

bool parseCount(const char* text, std::uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor;
  fixture::FixtureOptions options;
  std::string dataDir;
  bool haveVisits = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    std::uint64_t n = 0;
    if (arg == "--data" && hasValue) {
      dataDir = argv[++i];
    } else if (arg == "--visits" && hasValue && parseCount(argv[i + 1], &n)) {
      options.visits = static_cast<std::size_t>(n);
      haveVisits = true;
      ++i;
    } else if (arg == "--seed" && hasValue && parseCount(argv[i + 1], &n)) {
      options.seed = n;
      ++i;
    } else if (arg == "--deal-only") {
      options.dealOnly = true;
    } else if (arg == "--lean") {
      options.lean = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (dataDir.empty() || !haveVisits) {
    std::cerr << kUsage;
    return 2;
  }
  if (winmsg::findWindow("", link::serverWindowTitle()) == 0) {
    ::setenv("QOR_DATA_DIR", std::filesystem::absolute(dataDir).c_str(), 1);
    shell::startProgram("tabur32.exe", shell::SW_SHOWMINNOACTIVE);
  }
  if (!link::openLink(link::kProviderClassName)) {
    std::cerr << "clinic-fixture: no table server\n";
    return 1;
  }
  fixture::FixtureSummary summary;
  std::string error;
  const bool ok = fixture::generateClinic(link::providerWindow(), options, &summary, &error);
  link::closeLink();
  if (!ok) {
    std::cerr << "clinic-fixture: " << error << "\n";
    return 1;
  }
  const char* names[] = {"", "DEAL", "SETMENU", "TAGDIC", "HDEAL", "MKENSA"};
  for (int k = 1; k <= 5; ++k) {
    if (summary.visits[k] == 0) continue;
    std::cout << names[k] << ": " << summary.visits[k] << " visits, " << summary.elements[k]
              << " elements\n";
  }
  std::cout << "records: " << summary.records << " (old-format examination visits: "
            << summary.oldExamVisits << ")\n";
  if (!options.dealOnly) {
    std::cout << "KUSURI: " << summary.medicines << " medicines (" << summary.medicinesLeftOut
              << " of the visits' medicines left out)\n";
    std::cout << "nomikata: " << summary.dosageFormats << " dosage formats\n";
  }
  return 0;
}
