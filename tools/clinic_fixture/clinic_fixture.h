// A clinic's packed tables made from a seed: patients and their visits in DEAL, set menus in
// SETMENU, tag dictionary visits in TAGDIC, history visits in HDEAL and examination visits in
// MKENSA, each table with its default index, and the shared TagMaster pool in DEAL. Visits
// carry prescription groups with their headers, medicines (some for more than 127 days),
// date-time packets, dosage instructions, DO packets that repeat a prescription of an earlier
// visit of the same patient, and tag elements whose Shift-JIS texts live in the visit's own
// pool or in the TagMaster. Examination visits come in the new format (written by the
// encoder) and in the old one (written through the table operations, since the encoder
// writes only the new format).
//
// The same options give the same tables, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "peers/master_data/medicine_table.h"
#include "record_object/visit_model.h"

namespace qor::fixture {

struct FixtureOptions {
  std::size_t visits = 100;  // DEAL visits; the other tables get a share of this
  std::uint64_t seed = 1;
  bool dealOnly = false;     // only DEAL (and its TagMaster), no medicine table
  bool lean = false;         // every visit one prescription of one medicine (large clinics)
  std::size_t dealSlots = 6; // DCONT fields of the deal-family tables
  std::size_t examSlots = 4; // M fields of MKENSA
};

struct FixtureSummary {
  std::size_t visits[6] = {};  // per table kind
  std::size_t elements[6] = {};
  std::size_t records = 0;
  std::size_t oldExamVisits = 0;
  std::size_t medicines = 0;         // rows of KUSURI.DBF
  std::size_t medicinesLeftOut = 0;  // medicines of the visits that KUSURI.DBF lacks
  std::size_t dosageFormats = 0;     // rows of nomikata.dbf
};

// The dosage-text formats of the dosage instructions: nomikata.dbf with the fields NO_NAME
// (C 70, the format) and NO_ID (I 4, the instruction's code), indexed by no_id.ndx.
inline constexpr const char* kNomikataTable = "nomikata.dbf";
inline constexpr const char* kNomikataIndex = "no_id.ndx";
struct NomikataRow {
  std::string text;  // Shift-JIS
  int identifier = 0;
};
// The rows for the dosage codes `codes` (in order): three formats by turns, one code in four
// left out.
std::vector<NomikataRow> nomikataRows(const std::vector<int>& codes);

// One medicine of the visits: its packet kind, code and sequence byte.
struct MedicineKey {
  int kind = 0;
  int code = 0;
  int sequence = 0;
  auto operator<=>(const MedicineKey&) const = default;
};

// The medicine-table rows for `medicines` (in order): by turns rounded up (bit 16, factors
// 0.5, 0.25, 0.3), plain (bit 15, factors 0.5, 2, 1.5), neither (factor 1), and two in ten
// left out (counted in `leftOut`). `seed` shifts the turns.
std::vector<master::MedicineRow> medicineRows(const std::vector<MedicineKey>& medicines,
                                              std::uint64_t seed, std::size_t* leftOut);

// Makes visit `index` of the generator's sequence for table `kind`. `earlierVisit` is the
// visit code of the same patient's previous visit in that table (0 when there is none), which
// DO packets point at. Exposed so that benchmarks and tests can build visits without a
// server.
record::COneVisit makeVisit(int kind, std::size_t index, std::size_t patients,
                            std::uint32_t earlierVisit, std::mt19937& rng);

// Visit `index` of a lean clinic: one prescription (one header and one medicine), the same
// keys as makeVisit.
record::COneVisit makeLeanVisit(std::size_t index, std::size_t patients);

// The key of visit `index` among `patients` patients: patient 10001 + index % patients, on
// its ((index / patients) + 1)-th visit day since 2000-01-03.
record::VisitKey visitKeyOf(std::size_t index, std::size_t patients);

// The TagMaster visit (patient 3, all-ones visit code) with its shared texts.
record::COneVisit makeTagMaster();

// Creates the tables (they must not exist yet) and fills them through the link; without
// dealOnly also KUSURI.DBF and nomikata.dbf. False with
// a message on the first failure.
bool generateClinic(link::HWND window, const FixtureOptions& options, FixtureSummary* summary,
                    std::string* error);

}  // namespace qor::fixture
