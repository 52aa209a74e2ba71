/*
 * Tests the admin tool's parsers, its CSV reader and writer, and the visit check. Parser tests
 * pass argv vectors or definition strings and check what is accepted, how names are normalised,
 * and that each refusal fills an error text. The CSV tests trace quoting, line breaks and the line
 * an error names, and check that a formatted row parses back. The visit-check tests build DEAL or
 * SETMENU record images with VisitCheckTest's helpers, add them in order as records 1, 2, 3 and
 * search the joined findings for expected phrases, so a finding's wording is part of what is
 * tested.
 */
#include "tools/tabur_admin/admin.h"

#include <gtest/gtest.h>

#include "record_object/packet.h"
#include "record_object/tag_pool.h"
#include "record_object/visit_codec.h"
#include "tools/tabur_admin/csv.h"
#include "tools/tabur_admin/visit_check.h"

namespace qor::admin {
namespace {

TEST(FieldList, AcceptsEveryTypeWithItsLengths) {
  std::vector<link::FieldDescriptor> fields;
  std::string error;
  // Seven fields, one of each type. Lower-case names and types come back upper-cased ("name" and
  // "c" give NAME and C), and 10.2 splits into length 10 and 2 decimals.
  ASSERT_TRUE(parseFieldList("name:c:20,ID:I:4,Amt:N:10.2,R:F:8,K:B:1,Y:Y:10,P:P:4", &fields, &error))
      << error;
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "NAME");
  EXPECT_EQ(fields[0].type, 'C');
  EXPECT_EQ(fields[2].length, 10);
  EXPECT_EQ(fields[2].decimals(), 2);
}

TEST(FieldList, RefusesWhatCannotBeStored) {
  // Each entry is expected to be refused: an empty or incomplete definition, a length that is not
  // a number or is 0 or 300, an unknown or two-letter type, lengths refused for their type (I:5,
  // F:6, N:3.2, decimals on C), a name that starts with a digit or is too long, and two names that
  // are equal once upper-cased.
  const char* bad[] = {"",          "NAME",        "NAME:C",      "NAME:C:x",  "NAME:Q:3",
                       "ID:I:5",    "R:F:6",       "A:N:3.2",     "C:C:0",     "C:C:300",
                       "1A:C:3",    "TOOLONGNAME:C:3", "A:C:3,a:C:4", "A:C:3.1", "A:CC:3"};
  for (const char* definition : bad) {
    std::vector<link::FieldDescriptor> fields;
    std::string error;
    EXPECT_FALSE(parseFieldList(definition, &fields, &error)) << definition;
    // A refusal must also fill `error`, for every entry.
    EXPECT_FALSE(error.empty()) << definition;
  }
}

TEST(IndexDefinition, NamesFileAndKeyFields) {
  IndexDefinition index;
  std::string error;
  // Key field names are upper-cased and split at '+'; the file name is kept as written.
  ASSERT_TRUE(parseIndexDefinition("DNUM.NDX:didnum+dvisit", &index, &error));
  EXPECT_EQ(index.file, "DNUM.NDX");
  EXPECT_EQ(index.fields, (std::vector<std::string>{"DIDNUM", "DVISIT"}));
  // Refused: no colon, an empty file name, no key field, and an empty field between two pluses.
  for (const char* bad : {"DNUM.NDX", ":A", "X.NDX:", "X.NDX:A++B"}) {
    EXPECT_FALSE(parseIndexDefinition(bad, &index, &error)) << bad;
  }
}

TEST(Options, CommandsAndTheirArguments) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
  };
  // Each argv starts with a program name. Refused here: import without --fields, a --from/--to
  // range without --index or with only one end, an unknown command, a missing table, an unknown
  // option, and --index without its value.
  const Case cases[] = {
      {{"x", "import", "T.DBF", "t.csv", "--fields", "A:C:1"}, true},
      {{"x", "import", "T.DBF", "t.csv"}, false},  // no --fields
      {{"x", "--data", "/d", "dump", "T.DBF"}, true},
      {{"x", "dump", "T.DBF", "--index", "A.NDX", "--from", "1", "--to", "2"}, true},
      {{"x", "dump", "T.DBF", "--from", "1", "--to", "2"}, false},  // range without index
      {{"x", "dump", "T.DBF", "--index", "A.NDX", "--from", "1"}, false},
      {{"x", "check", "T.DBF", "--index", "A.NDX", "--index", "B.NDX"}, true},
      {{"x", "stop"}, true},
      {{"x", "drop", "T.DBF"}, false},
      {{"x", "dump"}, false},
      {{"x", "dump", "T.DBF", "--bogus"}, false},
      {{"x", "dump", "T.DBF", "--index"}, false},
  };
  for (const auto& c : cases) {
    Options o;
    std::string error;
    std::vector<char*> argv;
    // parseOptions takes argv as main does (char**), so the literals pass through const_cast and
    // the vector's data() serves as argv.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok)
        << ::testing::PrintToString(c.argv) << " " << error;
  }
}

// A name without an extension is read as dBASE reads it; one with an extension is kept.
TEST(Options, NamesWithoutExtensions) {
  struct Case {
    std::vector<const char*> argv;
    std::string table;
    std::vector<std::string> indexes;
  };
  // A bare table name gets .DBF and a bare index gets .NDX, whatever the case of the name. An
  // index definition given to import gets .NDX before its colon (TA:A becomes TA.NDX:A). Names
  // that already have an extension (t.dat, a.idx, u.x) are kept.
  const Case cases[] = {
      {{"x", "dump", "BYOUMEI", "--index", "BYID"}, "BYOUMEI.DBF", {"BYID.NDX"}},
      {{"x", "check", "t.dat", "--index", "a.idx", "--index", "b"}, "t.dat", {"a.idx", "b.NDX"}},
      {{"x", "import", "T", "t.csv", "--fields", "A:C:1", "--index", "TA:A", "--index", "u.x:A"},
       "T.DBF",
       {"TA.NDX:A", "u.x:A"}},
  };
  for (const auto& c : cases) {
    Options o;
    std::string error;
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    ASSERT_TRUE(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error)) << error;
    EXPECT_EQ(o.table, c.table);
    EXPECT_EQ(o.indexes, c.indexes);
  }
}

TEST(Csv, ParsesQuotesLineBreaksAndCrlf) {
  std::vector<CsvRow> rows;
  std::string error;
  // Three rows: a,b ended by CRLF; a quoted comma beside a quoted field with doubled quotes; a
  // quoted line break followed by a trailing comma, which gives an empty second field.
  ASSERT_TRUE(parseCsv("a,b\r\n\"x,1\",\"say \"\"hi\"\"\"\n\"two\nlines\",\n", &rows, &error));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (CsvRow{"x,1", "say \"hi\""}));
  EXPECT_EQ(rows[2], (CsvRow{"two\nlines", ""}));
  // The same vector is reused because parseCsv clears it; a last row without a line break is still
  // kept.
  ASSERT_TRUE(parseCsv("a,b", &rows, &error));  // no final line break
  EXPECT_EQ(rows.size(), 1u);

  EXPECT_FALSE(parseCsv("a\n\"open", &rows, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos);
  // A closing quote followed by b is text after a closing quote.
  EXPECT_FALSE(parseCsv("\"a\"b\n", &rows, &error));
}

TEST(Csv, FormattedRowsParseBack) {
  // Each field takes a different path through formatCsvRow: none, a comma, doubled quotes, a line
  // break, and an empty field written as nothing.
  const CsvRow row = {"plain", "with,comma", "with \"quote\"", "two\nlines", ""};
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(parseCsv(formatCsvRow(row) + "\n", &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row);
}

// ---- the visit check, on record images made by the record format's encoder ---------------

TEST(ClinicalKind, ByNameAndClinicalFields) {
  const auto deal = record::standardFields(1, 2);
  EXPECT_EQ(clinicalKind("DEAL.DBF", deal), 1);
  // Table names match without regard to case, without an extension, or under a directory. A field
  // list that fits DEAL gives nothing under any other table name.
  EXPECT_EQ(clinicalKind("deal", deal), 1);
  EXPECT_EQ(clinicalKind("sub/SetMenu.dbf", record::standardFields(2, 2)), 2);
  EXPECT_EQ(clinicalKind("MKENSA.DBF", record::standardFields(5, 4)), 5);
  EXPECT_EQ(clinicalKind("OTHER.DBF", deal), std::nullopt);
  // A plain table named DEAL: no packet fields, or no sequence field.
  EXPECT_EQ(clinicalKind("DEAL.DBF", {link::FieldDescriptor::of("DIDNUM", 'I', 4),
                                      link::FieldDescriptor::of("DVISIT", 'V', 3),
                                      link::FieldDescriptor::of("NOTE", 'C', 20)}),
            std::nullopt);
  auto noSequence = deal;
  // With the sequence field erased, DEAL is refused, because clinicalKind requires a field of type
  // H for every kind that is not an examination.
  noSequence.erase(noSequence.begin() + 2);  // DSEQ
  EXPECT_EQ(clinicalKind("DEAL.DBF", noSequence), std::nullopt);
}

class VisitCheckTest : public ::testing::Test {
 protected:
  // The patient and visit of the test visit; TagMaster images use record::kTagMasterPatient
  // instead.
  static constexpr std::uint32_t kPatient = 10001;
  static constexpr std::uint32_t kVisit = 46120;

  // Record images of `kind` with two DCONT fields (six packets a record).
  std::string image(int kind, std::uint32_t patient, std::uint8_t h, bool pool,
                    const std::vector<std::string>& packets) {
    record::CDealRecord r;
    r.patient = patient;
    // A TagMaster image gets visit 0xFFFFFF, the visit the tests' TagMaster tags name as their
    // owner, so a tag and its pool meet under one key.
    r.visit = patient == record::kTagMasterPatient ? 0xFFFFFF : kVisit;
    r.h = h;
    // Pool images carry record::kTagPoolFlag in x[0]. h is the sequence byte that run() checks.
    if (pool) r.x[0] = record::kTagPoolFlag;
    r.slots = packets;
    // This is the same field list check() gives VisitCheck, so the images decode with the layout
    // they were encoded with.
    return *record::encodeRecordImage(record::layoutOf(kind, record::standardFields(kind, 2)), r);
  }
  static std::string header() {
    record::Packet p{};
    // Byte 1 is the header's subtype, which run() accepts from 1 to 10 or as 255.
    p[0] = record::kKindHeader;
    p[1] = 1;
    p[8] = 1;
    return std::string(p.begin(), p.end());
  }
  static std::string tag(std::uint16_t key, std::uint8_t kind, std::uint32_t patient,
                         std::uint32_t visit) {
    record::Packet p{};
    p[0] = record::kKindTag;
    record::setTagKey(p, key);
    p[3] = 1;
    // The owner names `kind`, `patient` and `visit`; run() looks up that visit among the table's
    // visits.
    record::encodeTagOwner(record::TagOwner{kind, kind, 7, patient, visit}, &p);
    return std::string(p.begin(), p.end());
  }
  // Two tags (keys 1000, 1001) of 40-character texts: nine packets of pool stream.
  static std::vector<std::string> poolPackets() {
    // Both tags share a type and tag number; only their keys and texts differ.
    std::vector<record::TagRecord> tags(2);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      tags[i].dataType = 1;
      tags[i].tagNo = 196;
      tags[i].key = record::TagRecord::keyBytes(1000 + i);
      tags[i].text = std::string(40, static_cast<char>('a' + i));
    }
    const std::string stream = record::serialisePool(tags);
    std::vector<std::string> out;
    // The stream is cut into 15-byte packets; the last one may be shorter.
    for (std::size_t at = 0; at < stream.size(); at += 15) out.push_back(stream.substr(at, 15));
    return out;
  }
  static std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from,
                                        std::size_t to) {
    // `to` is clamped to the vector's size; `from` must not exceed it.
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
  }
  VisitCheck::Result check(int kind, const std::vector<std::string>& images) {
    // Each call makes a fresh check, and the images become records 1, 2, 3 in order.
    VisitCheck c(kind, record::standardFields(kind, 2));
    std::uint32_t recno = 0;
    for (const auto& i : images) c.add(++recno, i);
    return c.run();
  }
  static std::string all(const VisitCheck::Result& r) {
    std::string out;
    for (const auto& f : r.findings) out += f + "\n";
    return out;
  }
};

// A visit with its packets, then its pool over two records; the pool cut in the ways an
// interrupted write cuts it.
TEST_F(VisitCheckTest, APoolIsWholeOrNamedCut) {
  // Nine packets: the first six fill record 2 and the last three go in record 3.
  const auto pool = poolPackets();
  ASSERT_EQ(pool.size(), 9u);
  const std::string packets = image(1, kPatient, 1, false,
                                    {header(), tag(1000, 1, kPatient, kVisit),
                                     tag(1001, 1, kPatient, kVisit)});
  struct Case {
    const char* what;
    std::vector<std::string> images;
    std::vector<std::string> said;  // empty: clean
  };
  auto first = slice(pool, 0, 6);
  auto second = slice(pool, 6, 9);
  auto secondCut = slice(pool, 6, 8);  // the closing marker's packet never written
  // With the last pool record gone, the first six packets hold one whole tag closed by its marker,
  // so the pool is cut after 1 tag and tag 1001 is not found. With only the final packet gone,
  // both pool records are named. With no pool record at all, tag 1000's finding is the one
  // checked.
  const Case cases[] = {
      {"whole", {packets, image(1, kPatient, 2, true, first), image(1, kPatient, 3, true, second)},
       {}},
      {"the last pool record gone", {packets, image(1, kPatient, 2, true, first)},
       {"visit 0x0000271100b428: the tag pool in record 2 is cut after 1 tag",
        "visit 0x0000271100b428: record 1: tag 1001 is missing from the tag pool of visit "
        "0x0000271100b428"}},
      {"the closing marker never written",
       {packets, image(1, kPatient, 2, true, first), image(1, kPatient, 3, true, secondCut)},
       {"the tag pool in records 2 and 3 is cut after 1 tag"}},
      {"no pool record at all", {packets},
       {"record 1: tag 1000 belongs to visit 0x0000271100b428, which has no tag-pool record"}},
  };
  for (const auto& c : cases) {
    const auto r = check(1, c.images);
    // All the images share one patient and visit, so each case holds one visit.
    EXPECT_EQ(r.visits, 1u) << c.what;
    if (c.said.empty()) EXPECT_TRUE(r.findings.empty()) << c.what << ":\n" << all(r);
    // Clean cases allow no finding; the others need each listed phrase somewhere in the findings.
    if (!c.said.empty()) EXPECT_FALSE(r.findings.empty()) << c.what;
    for (const auto& words : c.said) {
      EXPECT_NE(all(r).find(words), std::string::npos) << c.what << ": " << words << "\n" << all(r);
    }
  }
}

// The TagMaster's pool is DEAL's: a set menu's tag of it is not looked for in SETMENU, while
// DEAL without its TagMaster is told.
TEST_F(VisitCheckTest, TheTagMasterIsLookedForInDealOnly) {
  // A TagMaster tag in SETMENU (kind 2) goes to tagMasterUses and makes no finding. In DEAL (kind
  // 1) it is looked up at once, and it is reported because the table holds no TagMaster visit.
  for (int kind : {1, 2}) {
    const auto r = check(kind, {image(kind, kPatient, 1, false,
                                      {header(), tag(1000, static_cast<std::uint8_t>(kind),
                                                     record::kTagMasterPatient, 0xFFFFFF)})});
    if (kind == 2) {
      EXPECT_TRUE(r.findings.empty()) << all(r);
    } else {
      EXPECT_NE(all(r).find("tag 1000 belongs to visit 0x00000003ffffff, which is not in the table"),
                std::string::npos)
          << all(r);
    }
  }
  const auto pool = poolPackets();
  // DEAL now holds the TagMaster's visit with a whole pool of keys 1000 and 1001, so tag 1001 is
  // found and the table counts two visits.
  const auto r = check(1, {image(1, kPatient, 1, false,
                                 {header(), tag(1001, 1, record::kTagMasterPatient, 0xFFFFFF)}),
                           image(1, record::kTagMasterPatient, 1, true, slice(pool, 0, 6)),
                           image(1, record::kTagMasterPatient, 2, true, slice(pool, 6, 9))});
  EXPECT_TRUE(r.findings.empty()) << all(r);
  EXPECT_EQ(r.visits, 2u);
}

}  // namespace
}  // namespace qor::admin
