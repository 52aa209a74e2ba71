// The packed record format's cost beside the link's: a clinic fixture of N DEAL visits is
// written through the encoder and the table server, then read back.
//
// Figures, each in elements per second and as ratios measured in this run:
//  - encode through the link (the fixture's writes) and encode alone (re-packing the same
//    visits into record images in memory);
//  - decode through the link (CDealDBF::read of every visit) and decode alone (the same
//    record images, already fetched, decoded into visits);
//  - the link's own cost: the same read requests (40 records a batch, same fields, same
//    key range) with the records only collected; the share of the read time spent outside
//    the link is (read - link) / read, and decode alone / link says how far the decode
//    stays under the link's cost.
// The memory a run frees stays with the process (see main), so a run does not pay page
// faults for memory the previous run returned to the kernel; one more line shows decode
// alone when freed memory is handed back and taken again.
// Decode alone must hold exactly what the read decoded: a digest of every visit, record,
// group and element (bytes, state, day counts, prescription and tag fields) is compared.
//
//   record_bench [--visits N] [--repeat R]     (defaults 100000 and 3)
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "bench/options.h"
#include "bench/server_child.h"
#include "link/conversation.h"
#include "link/table_ops.h"
#include "record_object/deal_dbf.h"
#include "record_object/model_digest.h"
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

std::size_t elementCount(const std::vector<COneVisit>& visits) {
  std::size_t n = 0;
  for (const auto& v : visits) {
    for (const auto& g : v.groups) n += g.elements.size();
  }
  return n;
}

const KeyRange kEverything{{0, 0}, {0xFFFFFFFF, 0xFFFFFF}};

// The read requests CDealDBF::read sends for the whole table, with the records collected
// and not decoded.
bool linkOnlyScan(link::HWND window, const RecordLayout& layout,
                  std::vector<link::RecordImage>* images) {
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  const TableKind k = tableKind(1);
  if (link::openTable(window, k.table, {k.defaultIndex}, &h, &numbers) != link::kLinkOk) return false;
  link::ReadRecordsRequest request;
  request.index = numbers.empty() ? 1 : numbers[0];
  request.keyArea = indexKey(kEverything.low, layout);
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

// Decodes fetched record images into visits, as CDealDBF::read does after each reply. With
// `digest`, the decoded visits are added to it before they are freed.
std::size_t decodeImages(const RecordLayout& layout, const std::vector<link::RecordImage>& images,
                         ModelDigest* digest = nullptr) {
  std::vector<COneVisit> visits;
  VisitKey last{};
  bool any = false;
  for (const auto& image : images) {
    CDealRecord r;
    if (!decodeRecordImage(layout, image.data, image.recno, &r)) continue;
    const VisitKey key{r.patient, r.visit};
    if (!any || !(key == last)) {
      visits.emplace_back();
      last = key;
      any = true;
    }
    placeRecord(false, std::move(r), &visits.back());
  }
  for (auto& v : visits) decodeVisit(layout, &v);
  if (digest != nullptr) digest->visits(visits);
  return elementCount(visits);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t visits = 100000;
  std::uint32_t repeat = 3;
  bench::readOptions(argc, argv, {{"--visits", &visits, 10}, {"--repeat", &repeat, 1}});
  // Every run decodes the whole table and frees it again. By default the allocator hands
  // the freed top of its heap back to the kernel, and the next run then takes a page fault
  // for every page it touches again: whether that happens depends on which small blocks
  // happen to stay allocated above the freed ones, not on the decode. The process keeps
  // what it frees, so the runs after the first measure the decode alone.
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  const fs::path work = bench::makeWorkDir("qor-recordbench");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  bench::ServerChild server(bin / "tabur32", work / "data");
  int exitCode = 0;
  if (!link::openLink(link::kProviderClassName)) {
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
    std::printf("writing %u DEAL visits through the encoder and the table server...\n", visits);
    auto t0 = Clock::now();
    if (!fixture::generateClinic(win, options, &summary, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      exitCode = 1;
    }
    const double writeSeconds = seconds(t0);
    if (exitCode == 0) {
      CDealDBF table;
      if (table.open(win, 1) != link::kLinkOk) {
        std::fprintf(stderr, "cannot open DEAL.DBF\n");
        exitCode = 1;
      } else {
        std::vector<double> readTimes, linkTimes, decodeTimes, encodeTimes;
        std::size_t elements = 0;
        std::size_t images = 0;
        std::uint64_t readDigest = 0;
        std::vector<link::RecordImage> lastFetched;
        for (std::size_t rep = 0; rep < repeat && exitCode == 0; ++rep) {
          table.visits.clear();
          t0 = Clock::now();
          const int n = table.read(win, {kEverything});
          readTimes.push_back(seconds(t0));
          if (n != static_cast<int>(visits + 1)) {
            std::fprintf(stderr, "read %d visits, expected %u\n", n, visits + 1);
            exitCode = 1;
            break;
          }
          elements = elementCount(table.visits);

          std::vector<link::RecordImage> fetched;
          t0 = Clock::now();
          if (!linkOnlyScan(win, table.layout(), &fetched)) {
            std::fprintf(stderr, "the link-only scan failed\n");
            exitCode = 1;
            break;
          }
          linkTimes.push_back(seconds(t0));
          images = fetched.size();

          t0 = Clock::now();
          const std::size_t decoded = decodeImages(table.layout(), fetched);
          decodeTimes.push_back(seconds(t0));
          if (decoded != elements) {
            std::fprintf(stderr, "decode alone gave %zu elements, the read %zu\n", decoded, elements);
            exitCode = 1;
          }
          // The same decode once more, untimed, for a digest of what it holds: it must be
          // what the read through the link decoded.
          ModelDigest alone, read;
          decodeImages(table.layout(), fetched, &alone);
          read.visits(table.visits);
          readDigest = read.value();
          if (alone.value() != read.value()) {
            std::fprintf(stderr, "decode alone gave digest %016llx, the read %016llx\n",
                         static_cast<unsigned long long>(alone.value()),
                         static_cast<unsigned long long>(read.value()));
            exitCode = 1;
          }

          // Encode alone: the visits just read, re-packed into record images.
          t0 = Clock::now();
          std::size_t packedRecords = 0;
          for (const auto& v : table.visits) {
            PackedVisit packed;
            packVisit(table.layout(), v, false, &packed);
            for (const auto& r : packed.records) {
              if (encodeRecordImage(table.layout(), r)) ++packedRecords;
            }
          }
          encodeTimes.push_back(seconds(t0));
          if (packedRecords != images) {
            std::fprintf(stderr, "re-packing gave %zu records, the table holds %zu\n", packedRecords, images);
            exitCode = 1;
          }
          lastFetched = std::move(fetched);
        }
        table.close(win);
        // Decode alone again with the allocator handing freed memory back to the kernel
        // (at its starting threshold of 128 KiB), to show what the page faults of taking
        // it back cost a process that does so.
        std::vector<double> trimmedTimes;
        long trimmedFaults = 0;
        if (exitCode == 0) {
          ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
          for (std::size_t rep = 0; rep < repeat; ++rep) {
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            t0 = Clock::now();
            decodeImages(table.layout(), lastFetched);
            trimmedTimes.push_back(seconds(t0));
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            trimmedFaults = after.ru_minflt - before.ru_minflt;
          }
          ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        }
        if (exitCode == 0) {
          const double trimmed = median(trimmedTimes);
          const double read = median(readTimes);
          const double linkOnly = median(linkTimes);
          const double decode = median(decodeTimes);
          const double encode = median(encodeTimes);
          const auto perSecond = [&](double s) { return static_cast<double>(elements) / s; };
          std::printf("\n%u visits, %zu elements, %zu records; median of %u runs\n", visits + 1,
                      elements, images, repeat);
          std::printf("  encode through the link   %12.0f elements/s  (%.2f s, one run)\n",
                      static_cast<double>(summary.elements[1]) / writeSeconds, writeSeconds);
          std::printf("  encode alone              %12.0f elements/s  (%.3f s)\n", perSecond(encode), encode);
          std::printf("  decode through the link   %12.0f elements/s  (%.3f s)\n", perSecond(read), read);
          std::printf("  decode alone              %12.0f elements/s  (%.3f s)\n", perSecond(decode), decode);
          std::printf("    with freed memory returned to the kernel between runs: %.0f elements/s"
                      "  (%.3f s, %ld page faults a run)\n",
                      perSecond(trimmed), trimmed, trimmedFaults);
          std::printf("  link only (same requests) %12.0f elements/s  (%.3f s)\n", perSecond(linkOnly), linkOnly);
          std::printf("  share of the read time outside the link: %.3f\n",
                      std::max(0.0, read - linkOnly) / read);
          std::printf("  decode alone / link only: %.3f\n", decode / linkOnly);
          std::printf("  digest of the decoded visits: %016llx (the read and decode alone agree)\n",
                      static_cast<unsigned long long>(readDigest));
        }
      }
    }
    link::closeLink();
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return exitCode;
}
