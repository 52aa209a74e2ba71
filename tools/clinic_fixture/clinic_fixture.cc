/*
 * Builds a deterministic clinic: makeTagMaster, makeVisit and makeLeanVisit assemble in-memory
 * visits keyed by visitKeyOf, and generateClinic creates each table, writes its visits through
 * CDealDBF (or writeOldExam for every third examination visit) and tallies the summary. While
 * writing, it gathers DEAL's dosage codes and the visits' medicine keys into ordered sets. Those
 * sets then feed medicineRows and nomikataRows, whose rows become the medicine table and
 * nomikata.dbf. Each non-lean visit draws from its own generator seeded by seed, kind and index,
 * so one visit's output never depends on how many numbers another visit consumed.
 */
#include "tools/clinic_fixture/clinic_fixture.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "link/field_codec.h"
#include "link/table_ops.h"
#include "platform/text/text.h"
#include "record_object/deal_dbf.h"

namespace qor::fixture {

using namespace record;

namespace {

// Texts of the TagMaster's shared pool (keys 1000 ...) and of visits' own tags (UTF-8 here,
// stored as Shift-JIS).
const char* const kSharedTexts[] = {"食後に服用してください", "眠気に注意", "経過観察",
                                    "次回血液検査",           "禁酒",       "水分を多めに"};
const char* const kOwnTexts[] = {"頭痛が続く", "咳止めを追加", "アレルギー歴あり", "腹痛時のみ",
                                 "ＭＲＩ予約済", "再診は二週間後"};
const char* const kExamTexts[] = {"&HB=12.5", "&WBC=6400", "&CRP=0.3", "&GLU=98", "BP 128/76", "&ALT=21"};
// The packet kinds a medicine packet is drawn from, by turns in lean visits and at random in
// makeVisit.
constexpr std::uint8_t kOrdinaryKinds[] = {33, 65, 66, 71, 80, kKindDays150};

// Result lies in [0, n); n must be nonzero, which holds for every call here since all pass a
// positive constant or array size.
std::uint32_t pick(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

// dayTotal comes from the packet's own day byte; makeVisit overwrites it for medicines so that
// courses longer than that byte can hold keep their real length.
CDealElement elementOf(const Packet& p) {
  CDealElement e;
  e.setPacket(p);
  e.dayTotal = elementDays(p);
  return e;
}

std::string sjis(const char* utf8) { return text::utf8ToSjis(utf8); }

}  // namespace

// Patients rotate by index and each later round falls three days on, offset by patient % 3; e.g.
// index 7 of 5 patients gives patient 10003, nth 1, day 2000-01-03 + 3 + 1 = 2000-01-07. Zero
// patients is treated as one to avoid dividing by zero.
VisitKey visitKeyOf(std::size_t index, std::size_t patients) {
  using namespace std::chrono;
  const std::size_t p = patients == 0 ? 1 : patients;
  const auto patient = static_cast<std::uint32_t>(10001 + index % p);
  const auto nth = static_cast<int>(index / p);
  const sys_days day = sys_days{year{2000} / January / 3} + days{nth * 3 + static_cast<int>(patient % 3)};
  const year_month_day ymd{day};
  VisitDate date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                 static_cast<int>(static_cast<unsigned>(ymd.day())), 1};
  std::uint32_t code = 0;
  encodeVisitCode(date, &code);
  return VisitKey{patient, code};
}

// The six shared texts take consecutive keys from the pool's nextKey, in kSharedTexts order;
// makeVisit references them as kFirstTagKey plus an index into that array, so both must stay in
// step.
COneVisit makeTagMaster() {
  COneVisit v;
  v.patient = kTagMasterPatient;
  v.visit = allOnesVisit(3);
  for (const char* t : kSharedTexts) {
    TagRecord r;
    r.dataType = 1;
    r.tagNo = 196;
    r.ownerKind = 1;
    r.refCount = 1;
    r.key = TagRecord::keyBytes(v.pool.nextKey());
    r.text = sjis(t);
    v.pool.append(r);
  }
  return v;
}

// Uses no generator: every field follows from index, so a lean clinic of any size costs no random
// draws.
COneVisit makeLeanVisit(std::size_t index, std::size_t patients) {
  const VisitKey key = visitKeyOf(index, patients);
  COneVisit v;
  v.patient = key.patient;
  v.visit = key.visit;
  // Without a prescription date: the group's only header is its subtype 1.
  PrescriptionFields f;
  f.department = static_cast<std::uint8_t>(1 + index % 20);
  f.prescriptionNo = 1;
  f.doctor = static_cast<std::uint16_t>(1 + index % 12);
  // The disease list is padded with 0 to two entries, as makeVisit does when it draws only one
  // disease.
  f.diseases = {static_cast<std::uint16_t>(1 + index % 8000), 0};
  COneShoho g;
  g.number = 1;
  for (const auto& h : buildHeaders(f, 1)) g.elements.push_back(elementOf(h));
  Packet p{};
  // Byte 12 is 1 here, so generateClinic's medicine collection, which skips sequence byte 0,
  // always picks up lean medicines.
  p[0] = kOrdinaryKinds[index % std::size(kOrdinaryKinds)];
  setElementCode(p, static_cast<std::uint16_t>(1 + index % 9999));
  setElementVolume(p, 1.0f);
  p[7] = 1;
  p[8] = static_cast<std::uint8_t>(1 + index % 30);
  p[10] = f.department;
  p[11] = 1;
  p[12] = 1;
  CDealElement e = elementOf(p);
  e.prescription = f;
  g.elements.push_back(std::move(e));
  v.groups.push_back(std::move(g));
  return v;
}

// Every pick call advances rng, so adding, removing or reordering a draw changes all later values
// of the visit and the tables a given seed produces.
COneVisit makeVisit(int kind, std::size_t index, std::size_t patients, std::uint32_t earlierVisit,
                    std::mt19937& rng) {
  const VisitKey key = visitKeyOf(index, patients);
  COneVisit v;
  v.patient = key.patient;
  v.visit = key.visit;
  const VisitDate date = decodeVisitCode(key.visit);

  if (tableKind(kind).examination) {
    // Between 1 and 6 items, each in its own group numbered from 1 with exactly one element;
    // writeOldExam relies on that single element.
    const std::uint32_t items = 1 + pick(rng, 6);
    for (std::uint32_t i = 0; i < items; ++i) {
      CDealElement e;
      e.size = kNewItemSize;
      e.bytes[0] = static_cast<std::uint8_t>(1 + pick(rng, 40));
      e.bytes[1] = static_cast<std::uint8_t>(pick(rng, 256));
      e.bytes[2] = static_cast<std::uint8_t>(pick(rng, 256));
      std::string data = kExamTexts[pick(rng, std::size(kExamTexts))];
      // Truncates or space-pads to the 15 bytes copied into bytes 6..20; e.g. "&HB=12.5" gets
      // seven trailing spaces.
      data.resize(15, ' ');
      for (std::size_t k = 0; k < 15; ++k) e.bytes[6 + k] = static_cast<std::uint8_t>(data[k]);
      e.bytes[21] = static_cast<std::uint8_t>(i + 1);
      e.bytes[22] = static_cast<std::uint8_t>(8 + pick(rng, 10));
      e.bytes[23] = static_cast<std::uint8_t>(pick(rng, 60));
      COneShoho g;
      g.number = static_cast<std::uint8_t>(i + 1);
      g.elements.push_back(e);
      v.groups.push_back(std::move(g));
    }
    return v;
  }

  // Between 1 and 3 prescription groups, numbered from 1.
  const std::uint32_t groups = 1 + pick(rng, 3);
  for (std::uint32_t gi = 1; gi <= groups; ++gi) {
    const auto number = static_cast<std::uint8_t>(gi);
    PrescriptionFields f;
    f.department = static_cast<std::uint8_t>(1 + pick(rng, 20));
    // Time as HHMM between 900 and 1759; e.g. draws 3 and 45 give 1245.
    f.time = static_cast<std::uint16_t>((9 + pick(rng, 9)) * 100 + pick(rng, 60));
    f.insurance = 0x10000 + pick(rng, 0x1000);
    f.prescriptionNo = number;
    f.doctor = static_cast<std::uint16_t>(1 + pick(rng, 12));
    // Between 1 and 9 diseases, each 1..8000, padded with a 0 to at least two entries.
    f.diseases.assign(1 + pick(rng, 9), 0);
    for (auto& d : f.diseases) d = static_cast<std::uint16_t>(1 + pick(rng, 8000));
    if (f.diseases.size() < 2) f.diseases.push_back(0);
    f.year = static_cast<std::uint8_t>(date.year % 100);
    f.month = static_cast<std::uint8_t>(date.month);
    f.day = static_cast<std::uint8_t>(date.day);
    // Order with chance 1 in 4, executed 1 in 2; the input fields below are filled only when
    // either is set.
    f.order = pick(rng, 4) == 0;
    f.executed = pick(rng, 2) == 0;
    if (f.order || f.executed) {
      f.inputPerson = static_cast<std::uint16_t>(1 + pick(rng, 30));
      f.terminal = static_cast<std::uint16_t>(1 + pick(rng, 8));
      // Months since January 1985 (2000-01 gives 180) and minutes since the start of the month's
      // day 0 (day 7 gives 10080 plus up to 1439), both within 16 bits.
      f.inputYearMonth = static_cast<std::uint16_t>((date.year - 1985) * 12 + date.month - 1);
      f.inputDayHourMinute = static_cast<std::uint16_t>(date.day * 1440 + pick(rng, 1440));
    }

    COneShoho g;
    g.number = number;
    for (const auto& h : buildHeaders(f, number)) g.elements.push_back(elementOf(h));
    // Stamps the group's prescription fields onto every element after the headers; the headers
    // from buildHeaders are not stamped.
    auto add = [&](CDealElement e) {
      e.prescription = f;
      g.elements.push_back(std::move(e));
    };

    const std::uint32_t medicines = 1 + pick(rng, 5);
    for (std::uint32_t m = 0; m < medicines; ++m) {
      Packet p{};
      p[0] = kOrdinaryKinds[pick(rng, std::size(kOrdinaryKinds))];
      setElementCode(p, static_cast<std::uint16_t>(1 + pick(rng, 9999)));
      // Volume in quarters, from 0.25 to 10.0.
      setElementVolume(p, static_cast<float>(1 + pick(rng, 40)) / 4.0f);
      p[7] = static_cast<std::uint8_t>(1 + pick(rng, 3));
      p[9] = 0;
      p[10] = f.department;
      p[11] = number;
      p[12] = static_cast<std::uint8_t>(m);
      p[13] = static_cast<std::uint8_t>(pick(rng, 256));
      p[14] = static_cast<std::uint8_t>(pick(rng, 256));
      // One course in ten is long, 128..427 days; the day byte is capped at 126 while dayTotal
      // keeps the full count, e.g. 300 days give p[8] = 126 and dayTotal 300.
      const bool longCourse = pick(rng, 10) == 0;
      const std::uint32_t days = longCourse ? 128 + pick(rng, 300) : 1 + pick(rng, 30);
      p[8] = static_cast<std::uint8_t>(std::min<std::uint32_t>(days, 126));
      CDealElement e = elementOf(p);
      e.dayTotal = days;
      add(e);
      // With chance 2 in 5 a dosage instruction follows the medicine: code 1..50 big-endian in
      // bytes 1..2, group in byte 3, then 1..3 values, one in three of them two bytes wide with a
      // range up to 3000 instead of 100.
      if (pick(rng, 5) < 2) {
        Packet d{};
        d[0] = kKindDosage;
        putBE(&d[1], 2, 1 + pick(rng, 50));
        d[3] = number;
        std::vector<DosageValue> values;
        const std::uint32_t n = 1 + pick(rng, 3);
        for (std::uint32_t k = 0; k < n; ++k) {
          const std::uint8_t size = pick(rng, 3) == 0 ? 2 : 1;
          values.push_back(DosageValue{size, 1 + pick(rng, size == 1 ? 100 : 3000)});
        }
        encodeDosageValues(values, &d);
        add(elementOf(d));
      }
    }
    // With chance 3 in 10 a date-time packet carries the visit date (year as offset from 1900) and
    // an hour of 8..17.
    if (pick(rng, 10) < 3) {
      Packet t{};
      t[0] = kKindDateTime;
      t[3] = static_cast<std::uint8_t>(date.year - 1900);
      t[4] = static_cast<std::uint8_t>(date.month);
      t[5] = static_cast<std::uint8_t>(date.day);
      t[6] = static_cast<std::uint8_t>(8 + pick(rng, 10));
      t[7] = static_cast<std::uint8_t>(pick(rng, 60));
      t[11] = number;
      add(elementOf(t));
    }
    // With chance 1 in 4, and only when the patient has an earlier visit, a DO packet points at
    // prescription 1 of that visit, with its sequence set to this group's medicine count.
    if (earlierVisit != 0 && pick(rng, 4) == 0) {
      DoPacket d;
      d.code = 2;
      d.formerVisit = earlierVisit;
      d.formerDepartment = f.department;
      d.formerPrescription = 1;
      d.days = static_cast<std::uint8_t>(pick(rng, 15));
      d.department = f.department;
      d.prescription = number;
      d.sequence = static_cast<std::uint8_t>(medicines);
      add(elementOf(encodeDo(d)));
    }
    // With chance 3 in 10 a tag whose text goes into this visit's own pool; the packet carries the
    // new record's key and names this visit as owner, and one such packet in five uses the parent
    // kind.
    if (pick(rng, 10) < 3) {
      TagRecord r;
      r.dataType = 1;
      r.tagNo = pick(rng, 2) == 0 ? 196 : 197;
      r.ownerKind = static_cast<std::uint16_t>(kind);
      r.refCount = 1;
      r.key = TagRecord::keyBytes(v.pool.nextKey());
      r.text = sjis(kOwnTexts[pick(rng, std::size(kOwnTexts))]);
      v.pool.append(r);
      Packet t{};
      t[0] = pick(rng, 5) == 0 ? kKindTagParent : kKindTag;
      setTagKey(t, static_cast<std::uint16_t>(r.keyValue()));
      t[3] = number;
      encodeTagOwner(TagOwner{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(kind), 7,
                              v.patient, v.visit},
                     &t);
      add(elementOf(t));
    }
    // With chance 1 in 5 a tag that points into the TagMaster's shared pool and names the
    // TagMaster visit as owner.
    if (pick(rng, 5) == 0) {
      Packet t{};
      t[0] = kKindTag;
      setTagKey(t, static_cast<std::uint16_t>(kFirstTagKey + pick(rng, std::size(kSharedTexts))));
      t[3] = number;
      encodeTagOwner(TagOwner{1, 1, 7, kTagMasterPatient, allOnesVisit(3)}, &t);
      add(elementOf(t));
    }
    v.groups.push_back(std::move(g));
  }
  return v;
}

namespace {

// Two codes get their own wording; any other is shown in hex, e.g. 7 gives "error 0x07".
std::string describe(std::uint16_t rc) {
  char text[64];
  if (rc == link::kLinkNoReply) return "the table server did not answer";
  if (rc == 0x19) return "the table exists already";
  std::snprintf(text, sizeof text, "error 0x%02x", static_cast<unsigned>(rc));
  return text;
}

// Both halves of seed and index go into the seed sequence, so seeds or indexes that differ only
// above 32 bits still give different streams.
std::mt19937 rngFor(std::uint64_t seed, int kind, std::size_t index) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(kind), static_cast<std::uint32_t>(index),
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(index) >> 32)};
  return std::mt19937(seq);
}

// Counts elements of every group, headers included.
std::size_t elementCount(const COneVisit& v) {
  std::size_t n = 0;
  for (const auto& g : v.groups) n += g.elements.size();
  return n;
}

// An examination visit in the old format: one record, F = 0, up to three 21-byte items in
// the first M field. Written through the table operations.
bool writeOldExam(link::HWND window, const CDealDBF& table, const COneVisit& v,
                  std::string* error) {
  // Opens MKENSA a second time beside the CDealDBF already open on it and builds one record image
  // in the order of that table's layout.
  link::TableHandle h;
  std::vector<std::uint16_t> numbers;
  const TableKind k = tableKind(5);
  std::uint16_t rc = link::openTable(window, k.table, {k.defaultIndex}, &h, &numbers);
  if (rc != link::kLinkOk) {
    *error = std::string(k.table) + ": " + describe(rc);
    return false;
  }
  std::string image;
  bool firstM = true;
  for (const auto& f : table.layout().fields) {
    switch (f.type) {
      case 'F':
        image += std::string(f.length, '\0');
        break;
      case 'I':
        image += link::littleEndian(v.patient, f.length);
        break;
      case 'V':
        image += link::littleEndian(v.visit, f.length);
        break;
      case 'N':
        image += link::littleEndian(static_cast<std::int64_t>(elementCount(v)), f.length);
        break;
      default: {
        std::string bytes;
        if (firstM && f.type == 'M') {
          // Takes the first kOldItemSize bytes of each group's only element, at most
          // kOldItemsPerField groups, so extra exam items are dropped from the old record.
          for (std::size_t i = 0; i < kOldItemsPerField && i < v.groups.size(); ++i) {
            const auto& e = v.groups[i].elements[0];
            bytes.append(reinterpret_cast<const char*>(e.bytes.data()), kOldItemSize);
          }
          firstM = false;
        }
        bytes.resize(f.length, '\0');
        image += bytes;
      }
    }
  }
  // Appends through the first index number openTable returned, or 1 if it returned none; the table
  // is closed before the result is checked so a failed write leaves no handle open.
  rc = link::writeRecord(window, h, numbers.empty() ? 1 : numbers[0], 0, link::kWriteAppend,
                         table.layout().fields, image, nullptr);
  link::closeTable(window, &h);
  if (rc != link::kLinkOk) {
    *error = std::string(k.table) + ": " + describe(rc);
    return false;
  }
  return true;
}

}  // namespace

// turn = (i + seed) % 10: 0..2 round up, 3..5 plain, 6..7 keep flags 0 and factor 1, 8..9 are left
// out and counted; e.g. seed 1 makes i = 0 round up by 0.25 and i = 7 left out.
std::vector<master::MedicineRow> medicineRows(const std::vector<MedicineKey>& medicines,
                                              std::uint64_t seed, std::size_t* leftOut) {
  constexpr double kRounded[] = {0.5, 0.25, 0.3};
  constexpr double kPlain[] = {0.5, 2.0, 1.5};
  std::vector<master::MedicineRow> rows;
  *leftOut = 0;
  for (std::size_t i = 0; i < medicines.size(); ++i) {
    const MedicineKey& m = medicines[i];
    master::MedicineRow row{m.kind, m.code, m.sequence, 0, 1.0};
    const std::size_t turn = static_cast<std::size_t>((i + seed) % 10);
    if (turn < 3) {
      row.flags = master::kFlagRoundUp;
      row.factor = kRounded[turn];
    } else if (turn < 6) {
      row.flags = master::kFlagPlain;
      row.factor = kPlain[turn - 3];
    } else if (turn >= 8) {
      ++*leftOut;
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

// Formats go by i % 3 and every fourth code is skipped, so codes 0..5 get formats 0, 1, 2, none,
// 1, 2.
std::vector<NomikataRow> nomikataRows(const std::vector<int>& codes) {
  static const char* const kFormats[] = {"1日%c回 %c日分", "%c錠 分%c", "毎食後 %c回"};
  std::vector<NomikataRow> rows;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i % 4 == 3) continue;  // left out: that dosage instruction has no format
    rows.push_back({text::utf8ToSjis(kFormats[i % 3]), codes[i]});
  }
  return rows;
}

// Creates the table and its NO_ID index, then appends rows in order; an index or write failure
// returns with the table already created.
bool writeNomikataTable(link::HWND window, const std::vector<NomikataRow>& rows,
                        std::string* error) {
  const std::vector<link::FieldDescriptor> fields = {link::FieldDescriptor::of("NO_NAME", 'C', 70),
                                                     link::FieldDescriptor::of("NO_ID", 'I', 4)};
  std::uint16_t rc = link::createTable(window, kNomikataTable, fields);
  if (rc != link::kLinkOk) {
    *error = std::string(kNomikataTable) + ": cannot create the table (" + describe(rc) + ")";
    return false;
  }
  rc = link::createIndex(window, kNomikataTable, kNomikataIndex, {fields[1]});
  if (rc != link::kLinkOk) {
    *error = std::string(kNomikataIndex) + ": cannot create the index (" + describe(rc) + ")";
    return false;
  }
  link::TableHandle handle;
  std::vector<std::uint16_t> numbers;
  rc = link::openTable(window, kNomikataTable, {kNomikataIndex}, &handle, &numbers);
  if (rc != link::kLinkOk) {
    *error = std::string(kNomikataTable) + ": cannot open the table (" + describe(rc) + ")";
    return false;
  }
  const std::uint16_t index = numbers.empty() ? 1 : numbers[0];
  for (const NomikataRow& row : rows) {
    // The text is cut or space-padded to exactly 70 bytes so the image matches NO_NAME's length
    // before the 4-byte little-endian NO_ID.
    std::string name = row.text.substr(0, 70);
    name.resize(70, ' ');
    const std::string image = name + link::littleEndian(static_cast<std::uint32_t>(row.identifier), 4);
    rc = link::writeRecord(window, handle, index, 0, link::kWriteAppend, fields, image, nullptr);
    if (rc != link::kLinkOk) {
      *error = std::string(kNomikataTable) + ": cannot append NO_ID " +
               std::to_string(row.identifier) + " (" + describe(rc) + ")";
      link::closeTable(window, &handle);
      return false;
    }
  }
  link::closeTable(window, &handle);
  return true;
}

// With 100 visits the plans are DEAL 100, SETMENU, TAGDIC and HDEAL 10 each, MKENSA 25; each table
// gets visits / 5 patients (at least one), so DEAL has 20 patients with five visits each.
bool generateClinic(link::HWND window, const FixtureOptions& options, FixtureSummary* summary,
                    std::string* error) {
  std::set<MedicineKey> medicines;
  std::set<int> dosageCodes;
  *summary = FixtureSummary{};
  const std::size_t share = std::max<std::size_t>(1, options.visits / 10);
  struct Plan {
    int kind;
    std::size_t visits;
  };
  std::vector<Plan> plans = {{1, options.visits}};
  if (!options.dealOnly) {
    plans.push_back({2, share});
    plans.push_back({3, share});
    plans.push_back({4, share});
    plans.push_back({5, std::max<std::size_t>(1, options.visits / 4)});
  }
  for (const auto& plan : plans) {
    const TableKind k = tableKind(plan.kind);
    const std::size_t slots = k.examination ? options.examSlots : options.dealSlots;
    // Fails when the table exists already, so a rerun into the same directory stops at the first
    // table.
    const std::uint16_t rc = createVisitTable(window, plan.kind, k.table, k.defaultIndex,
                                              standardFields(plan.kind, slots));
    if (rc != link::kLinkOk) {
      *error = std::string(k.table) + ": " + describe(rc);
      return false;
    }
    CDealDBF table;
    if (const std::uint16_t orc = table.open(window, plan.kind); orc != link::kLinkOk) {
      *error = std::string(k.table) + ": " + describe(orc);
      return false;
    }
    // Only DEAL collects dosage codes; medicines come from full-size ordinary packets of any table
    // except the no-quantity and date-time kinds and those with sequence byte 0, which in
    // makeVisit is each group's first medicine.
    auto write = [&](COneVisit& v) {
      if (table.writeVisit(window, &v) != 0) {
        *error = std::string(k.table) + ": writing visit " + keyString(v.key()) + " failed: " +
                 describe(table.lastResult());
        return false;
      }
      summary->records += v.records.size();
      summary->visits[plan.kind] += 1;
      summary->elements[plan.kind] += elementCount(v);
      for (const auto& g : v.groups) {
        for (const auto& e : g.elements) {
          const Packet p = e.packet();
          if (plan.kind == 1 && e.size == kPacketSize && p[0] == kKindDosage) {
            dosageCodes.insert(elementCode(p));
          }
          if (e.size != kPacketSize || packetClass(p[0]) != kClassOrdinary) continue;
          if (p[0] == kKindNoQuantity || p[0] == kKindDateTime || p[12] == 0) continue;
          medicines.insert(MedicineKey{p[0], elementCode(p), p[12]});
        }
      }
      return true;
    };
    // The TagMaster goes into DEAL before any visit that references its shared texts.
    if (plan.kind == 1) {
      COneVisit master = makeTagMaster();
      if (!write(master)) return false;
    }
    const std::size_t patients = std::max<std::size_t>(1, plan.visits / 5);
    for (std::size_t i = 0; i < plan.visits; ++i) {
      COneVisit v;
      // Examination tables never take the lean path, even with lean set.
      if (options.lean && !k.examination) {
        v = makeLeanVisit(i, patients);
      } else {
        std::mt19937 rng = rngFor(options.seed, plan.kind, i);
        // Patients rotate by index % patients, so index i - patients is the same patient's
        // previous visit; e.g. 20 patients, index 25 points at index 5. The first round gets 0 and
        // no DO packets.
        const std::uint32_t earlier = i >= patients ? visitKeyOf(i - patients, patients).visit : 0;
        v = makeVisit(plan.kind, i, patients, earlier, rng);
      }
      // Every third examination visit is written in the old format as a single record, its element
      // count capped at what that record holds.
      if (k.examination && i % 3 == 2) {
        if (!writeOldExam(window, table, v, error)) return false;
        summary->records += 1;
        summary->visits[plan.kind] += 1;
        summary->elements[plan.kind] += std::min<std::size_t>(v.groups.size(), kOldItemsPerField);
        summary->oldExamVisits += 1;
        continue;
      }
      if (!write(v)) return false;
    }
    table.close(window);
  }
  if (options.dealOnly) return true;
  // The sets are already sorted and free of duplicates, so row order and medicineRows' turns
  // depend only on the visits and seed.
  const std::vector<master::MedicineRow> rows = medicineRows(
      std::vector<MedicineKey>(medicines.begin(), medicines.end()), options.seed,
      &summary->medicinesLeftOut);
  if (!master::createMedicineTable(window, rows, error)) return false;
  summary->medicines = rows.size();
  const std::vector<NomikataRow> dosages =
      nomikataRows(std::vector<int>(dosageCodes.begin(), dosageCodes.end()));
  if (!writeNomikataTable(window, dosages, error)) return false;
  summary->dosageFormats = dosages.size();
  return true;
}

}  // namespace qor::fixture
