// The record object as the provider drives it: visits read and walked per second through
// automation, beside the decode alone of the same visits.
//
// A clinic fixture of N DEAL visits is written through the table server. Then, each run:
//  - through the object: ReadFromDB of one range key over every visit, MoveTop, and MoveNext
//    over every element with three property gets (id, ncode, vol) per element, every call by
//    dispatch id as the provider makes it;
//  - the link alone: the same read requests with the records only collected;
//  - decode alone: those records decoded into visits in memory.
// Printed: visits per second each way, the ratio of the object's figure to the decode-only
// figure, and the share of the object's time that is its own work (model, cursor, dispatch:
// everything but the link's share of the read and the decode of the records).
//
//   record_object_bench [--visits N] [--repeat R]     (defaults 1000 and 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/server_child.h"
#include "link/conversation.h"
#include "link/table_ops.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "record_object/deal_dbf.h"
#include "tools/clinic_fixture/clinic_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using namespace qor::record;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The fixture's patients from the first on; the TagMaster (patient 3) lies below.
const KeyRange kVisits{{10001, 0}, {0xFFFFFFFF, 0xFFFFFF}};

// The read requests of one range with the records collected and not decoded.
bool fetchImages(link::HWND window, const RecordLayout& layout,
                 std::vector<link::RecordImage>* images) {
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  const TableKind k = tableKind(1);
  if (link::openTable(window, k.table, {k.defaultIndex}, &h, &numbers) != link::kLinkOk) return false;
  link::ReadRecordsRequest request;
  request.index = numbers.empty() ? 1 : numbers[0];
  request.keyArea = indexKey(kVisits.low, layout);
  request.keyArea.resize(link::kKeyAreaSize, '\0');
  request.maxRecords = static_cast<std::uint16_t>(kReadBatch);
  request.fields = layout.fields;
  images->clear();
  bool ok = true;
  for (bool more = true; more && ok;) {
    link::ReadRecordsReply reply;
    ok = link::readRecords(window, h, request, &reply) == link::kLinkOk;
    for (auto& r : reply.records) images->push_back(std::move(r));
    more = reply.records.size() == kReadBatch;
    if (more) request.continuation = images->back().recno;
  }
  link::closeTable(window, &h);
  return ok;
}

std::size_t decodeImages(const RecordLayout& layout, const std::vector<link::RecordImage>& images) {
  std::vector<COneVisit> visits;
  VisitKey last{};
  for (const auto& image : images) {
    CDealRecord r;
    if (!decodeRecordImage(layout, image.data, image.recno, &r)) continue;
    const VisitKey key{r.patient, r.visit};
    if (visits.empty() || !(key == last)) {
      visits.emplace_back();
      last = key;
    }
    placeRecord(false, std::move(r), &visits.back());
  }
  for (auto& v : visits) decodeVisit(layout, &v);
  return visits.size();
}

// The record object, called by dispatch id.
class Object {
 public:
  bool create() {
    if (com::createInstance("QorDealObjectDll.Document", object_) != S_OK) return false;
    for (const char* name : {"dbfName", "CreateRowset", "ReadFromDB", "MoveTop", "MoveNext", "id",
                             "ncode", "vol"}) {
      com::DISPID id = 0;
      if (object_->GetIDsOfNames(std::u16string(name, name + std::char_traits<char>::length(name)),
                                 &id) != S_OK) {
        return false;
      }
      ids_.push_back(id);
    }
    return true;
  }
  com::Variant call(std::size_t member, std::vector<com::Variant> args,
                    std::uint16_t flags = com::DISPATCH_METHOD) {
    com::Variant result;
    com::EXCEPINFO exception;
    std::uint32_t argError = 0;
    object_->Invoke(ids_[member], flags, args, &result, &exception, &argError);
    return result;
  }
  enum : std::size_t { kDbfName, kCreateRowset, kReadFromDB, kMoveTop, kMoveNext, kId, kNcode, kVol };

 private:
  com::ComPtr<com::IDispatch> object_;
  std::vector<com::DISPID> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t visits = 1000;
  std::uint32_t repeat = 5;
  bench::readOptions(argc, argv, {{"--visits", &visits, 10}, {"--repeat", &repeat, 1}});
  const fs::path work = bench::makeWorkDir("qor-objectbench");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QOR_REGISTRY", (work / "registry.ini").c_str(), 1);
  const std::string regsvr = (bin / "regsvr").string() + " -s " + (bin / "libvistore.so").string();
  bench::ServerChild server(bin / "tabur32", work / "data");
  int exitCode = 0;
  if (std::system(regsvr.c_str()) != 0) {
    std::fprintf(stderr, "cannot register libvistore.so\n");
    exitCode = 1;
  } else if (!link::openLink(link::kProviderClassName)) {
    std::fprintf(stderr, "cannot reach the table server\n");
    exitCode = 1;
  } else {
    const link::HWND win = link::providerWindow();
    fixture::FixtureOptions options;
    options.visits = visits;
    options.seed = 42;
    options.dealOnly = true;
    fixture::FixtureSummary summary;
    std::string error;
    std::printf("writing %u DEAL visits through the table server...\n", visits);
    if (!fixture::generateClinic(win, options, &summary, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      exitCode = 1;
    }
    CDealDBF table;
    Object object;
    if (exitCode == 0 && (table.open(win, 1) != link::kLinkOk || !object.create())) {
      std::fprintf(stderr, "cannot open DEAL.DBF or create the record object\n");
      exitCode = 1;
    }
    if (exitCode == 0) {
      const std::string range = rangeString(kVisits.low, kVisits.high);
      const std::u16string request(range.begin(), range.end());
      object.call(Object::kDbfName, {com::Variant::i2(1)}, com::DISPATCH_PROPERTYPUT);
      object.call(Object::kCreateRowset, {com::Variant(u"DNUM.NDX")});
      std::vector<double> objectTimes, readTimes, linkTimes, decodeTimes;
      std::size_t stops = 0;
      for (std::size_t rep = 0; rep < repeat && exitCode == 0; ++rep) {
        auto t0 = Clock::now();
        const com::Variant read = object.call(Object::kReadFromDB, {com::Variant(request)});
        readTimes.push_back(seconds(t0));
        object.call(Object::kMoveTop, {});
        stops = 0;
        double sink = 0;
        do {
          ++stops;
          sink += static_cast<double>(object.call(Object::kId, {}, com::DISPATCH_PROPERTYGET).integer());
          sink += static_cast<double>(object.call(Object::kNcode, {}, com::DISPATCH_PROPERTYGET).integer());
          sink += object.call(Object::kVol, {}, com::DISPATCH_PROPERTYGET).real();
        } while (object.call(Object::kMoveNext, {}).integer() == 1);
        objectTimes.push_back(seconds(t0));
        if (read.type() != com::VT_I2 || read.integer() != static_cast<std::int64_t>(visits) || sink == 0) {
          std::fprintf(stderr, "the object read %lld visits, expected %u\n",
                       static_cast<long long>(read.isEmpty() ? -1 : read.integer()), visits);
          exitCode = 1;
          break;
        }

        std::vector<link::RecordImage> images;
        t0 = Clock::now();
        if (!fetchImages(win, table.layout(), &images)) {
          std::fprintf(stderr, "the link-only read failed\n");
          exitCode = 1;
          break;
        }
        linkTimes.push_back(seconds(t0));
        t0 = Clock::now();
        const std::size_t decoded = decodeImages(table.layout(), images);
        decodeTimes.push_back(seconds(t0));
        if (decoded != visits) {
          std::fprintf(stderr, "decode alone gave %zu visits, expected %u\n", decoded, visits);
          exitCode = 1;
        }
      }
      if (exitCode == 0) {
        const double whole = median(objectTimes);
        const double readOnly = median(readTimes);
        const double linkOnly = median(linkTimes);
        const double decode = median(decodeTimes);
        const auto perSecond = [&](double s) { return static_cast<double>(visits) / s; };
        std::printf("\n%u visits, %zu cursor stops; median of %u runs\n", visits, stops, repeat);
        std::printf("  through the object (read + walk, 3 gets a stop) %10.0f visits/s  (%.3f s)\n",
                    perSecond(whole), whole);
        std::printf("    of which ReadFromDB                                       (%.3f s)\n", readOnly);
        std::printf("  link alone (the same read requests)             %10.0f visits/s  (%.3f s)\n",
                    perSecond(linkOnly), linkOnly);
        std::printf("  decode alone                                    %10.0f visits/s  (%.3f s)\n",
                    perSecond(decode), decode);
        std::printf("  object / decode alone: %.3f\n", perSecond(whole) / perSecond(decode));
        std::printf("  share of the whole outside the link's read:                    %.3f\n",
                    std::max(0.0, whole - linkOnly) / whole);
        std::printf("  the object's own work (model, cursor, dispatch: the whole less the\n"
                    "  link's read and the decode) share of the whole:               %.3f\n",
                    std::max(0.0, whole - linkOnly - decode) / whole);
      }
    }
    table.close(win);
    link::closeLink();
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return exitCode;
}
