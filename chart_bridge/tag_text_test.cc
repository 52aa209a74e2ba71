// Tag texts: parsing, the text form, reading and writing numbers and strings, and the
// record values that the bridge classes load from and send to the chart program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chart_bridge/tag_record.h"
#include "chart_bridge/tag_text.h"

namespace qor::bridge {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the name/value pairs so that a whole parse can be compared in one EXPECT_EQ.
Entries entriesOf(const TagText& tags) {
  Entries out;
  for (const auto& e : tags.entries()) out.emplace_back(e.name, e.value);
  return out;
}

TEST(TagTextTest, ParsesEntries) {
  struct Case {
    std::string text;
    Entries entries;
  };
  // The cases in order: quotes protect a comma, blanks around the name and value are trimmed, an
  // entry without '=' gets an empty name, the split is at the first '=', an empty middle entry is
  // kept, a trailing comma adds nothing, an unclosed quote swallows the rest, and doubled quotes
  // keep the quote state.
  const std::vector<Case> cases = {
      {R"(A="x,y",B=2)", {{"A", R"("x,y")"}, {"B", "2"}}},
      {"  NAME  =  12 34 ,X=1", {{"NAME", "12 34"}, {"X", "1"}}},
      {"NOEQUALS", {{"", "NOEQUALS"}}},
      {"A==b", {{"A", "=b"}}},
      {"A=1,,B=2", {{"A", "1"}, {"", ""}, {"B", "2"}}},
      {"A=1,", {{"A", "1"}}},
      {"", {}},
      {"A=", {{"A", ""}}},
      {R"(A="open,B=2)", {{"A", R"("open,B=2)"}}},
      {R"(A="say ""hi, you""",B="")", {{"A", R"("say ""hi, you""")"}, {"B", R"("")"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entriesOf(TagText(c.text)), c.entries) << c.text;
  }
}

TEST(TagTextTest, TextFormFindAndWriteInPlace) {
  TagText tags;
  tags.write("TG_A_ANUM", quoteString("123"));
  tags.write("TG_A_AMODE", "1");
  tags.write("TG_A_FIDNUM", "5 6 7");
  EXPECT_EQ(tags.text(), R"(TG_A_ANUM="123",TG_A_AMODE=1,TG_A_FIDNUM=5 6 7)");
  // Replacing an existing name keeps its place, so only the first value changes in the text form.
  tags.write("TG_A_ANUM", "9");  // replaced where it stands
  EXPECT_EQ(tags.text(), "TG_A_ANUM=9,TG_A_AMODE=1,TG_A_FIDNUM=5 6 7");

  // Duplicate and case-differing names show that find returns the first exact match.
  const TagText twice("A=1,a=2,A=3");
  EXPECT_EQ(twice.find("A"), 0) << "the first entry of that name";
  EXPECT_EQ(twice.find("a"), 1) << "names compare with letter case";
  EXPECT_EQ(twice.find("B"), -1);
}

TEST(TagTextTest, ReadsNumbers) {
  // One record holds every number case. load trims N to "7   8  9", and E is empty.
  const TagText tags(
      "N=  7   8  9 ,E=,J=12abc -x 3,BIG=99999999999,NEG=-99999999999,U=4294967295,"
      "B=300 -1 255,S=70000 -1,R=1.5 -2e3 .25 abc 1e99 -,D=5");
  // Two slots for three numbers: "9" stays unread and the count is 2.
  std::vector<std::int32_t> longs(2);
  EXPECT_EQ(tags.readLongs("N", longs), 2);
  EXPECT_EQ(longs, (std::vector<std::int32_t>{7, 8}));

  // Filled with 99 to show that an empty value writes only slot 0.
  std::vector<std::int32_t> three(3, 99);
  EXPECT_EQ(tags.readLongs("E", three), 1) << "an empty value stores one 0";
  EXPECT_EQ(three, (std::vector<std::int32_t>{0, 99, 99}));
  EXPECT_EQ(tags.readLongs("ABSENT", three), -1);
  // "n" misses "N" because names compare with letter case.
  EXPECT_EQ(tags.readLongs("n", three), -1);

  std::vector<std::int32_t> j(3);
  // "12abc" reads 12, and "-x" has a sign without digits and reads 0.
  EXPECT_EQ(tags.readLongs("J", j), 3);
  EXPECT_EQ(j, (std::vector<std::int32_t>{12, 0, 3})) << "digits lead; none read as 0";

  std::vector<std::int32_t> one(1);
  // 99999999999 is capped at 4294967295, whose bits are all ones, giving -1. NEG is capped at
  // 2^31, giving INT32_MIN.
  tags.readLongs("BIG", one);
  EXPECT_EQ(one[0], -1) << "held at 4294967295, the largest 32-bit pattern";
  tags.readLongs("NEG", one);
  EXPECT_EQ(one[0], INT32_MIN);
  tags.readLongs("U", one);
  EXPECT_EQ(one[0], -1) << "a value written with %lu reads back as the same 32 bits";

  std::vector<std::uint8_t> bytes(3);
  // 300 keeps its low 8 bits, 44. -1 is 0xFFFFFFFF and keeps 255.
  EXPECT_EQ(tags.readBytes("B", bytes), 3);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{44, 255, 255}));
  std::vector<std::int16_t> shorts(2);
  // 70000 minus 65536 is 4464.
  EXPECT_EQ(tags.readShorts("S", shorts), 2);
  EXPECT_EQ(shorts, (std::vector<std::int16_t>{4464, -1}));

  std::vector<float> reals(6);
  // "-2e3" uses the exponent, ".25" has no leading digit, "abc" and "-" read 0, and 1e99 fits a
  // double but not a float.
  EXPECT_EQ(tags.readFloats("R", reals), 6);
  EXPECT_FLOAT_EQ(reals[0], 1.5f);
  EXPECT_FLOAT_EQ(reals[1], -2000.0f);
  EXPECT_FLOAT_EQ(reals[2], 0.25f);
  EXPECT_FLOAT_EQ(reals[3], 0.0f);
  EXPECT_FLOAT_EQ(reals[4], FLT_MAX) << "beyond the float range: held at its end";
  EXPECT_FLOAT_EQ(reals[5], 0.0f);
}

TEST(TagTextTest, ReadsStrings) {
  struct Case {
    std::string value;
    std::size_t n;
    int count;
    std::vector<std::string> strings;
  };
  // Each case gives the value, the slot count, the expected count and the strings. Commas and text
  // between strings are skipped, and zero slots read nothing.
  const std::vector<Case> cases = {
      {R"("a" "b" "c")", 2, 2, {"a", "b"}},
      {R"(  "a","b")", 3, 2, {"a", "b"}},
      {R"("say ""hi""")", 1, 1, {R"(say "hi")"}},  // doubled quotes come back as one
      {R"("a""")", 1, 1, {R"(a")"}},
      {R"("")", 1, 1, {""}},
      {R"("unfinished)", 1, 0, {}},
      {R"(")", 1, 0, {}},
      {"no quotes", 1, 0, {}},
      {R"(x "a" y)", 2, 1, {"a"}},
      {R"("a")", 0, 0, {}},
  };
  for (const Case& c : cases) {
    TagText tags;
    tags.write("T", c.value);
    std::vector<std::string> out(c.n);
    EXPECT_EQ(tags.readStrings("T", out), c.count) << c.value;
    // Cut to the count so that only the slots written are compared.
    out.resize(static_cast<std::size_t>(c.count));
    EXPECT_EQ(out, c.strings) << c.value;
  }
  std::vector<std::string> out(1);
  // An absent name gives -1, which differs from 0 for a present value without strings.
  EXPECT_EQ(TagText("A=1").readStrings("B", out), -1);
}

TEST(TagTextTest, WritesValues) {
  struct Case {
    double real;
    std::string text;
  };
  // Traced through formatReal: 0.125 prints "0.125000", loses its zeros and then its leading zero,
  // giving ".125".
  for (const Case& c : std::vector<Case>{{0.5, ".5"}, {12.0, "12"}, {0.0, ""}, {100.25, "100.25"},
                                         {-0.5, "-0.5"}, {1e7, "10000000"}, {0.125, ".125"}}) {
    EXPECT_EQ(formatReal(c.real), c.text) << c.real;
  }
  TagText tags;
  const std::int8_t signedBytes[] = {-1, 5};
  const std::uint8_t bytes[] = {255, 0};
  const std::int16_t shorts[] = {-2, 300};
  const std::uint16_t ushorts[] = {65535};
  const std::int32_t longs[] = {-1};
  const std::uint32_t ulongs[] = {static_cast<std::uint32_t>(-1)};
  const double reals[] = {0.5, 12, 0};
  const std::string strings[] = {R"(say "hi")", ""};
  tags.writeSignedBytes("SB", signedBytes);
  tags.writeBytes("B", bytes);
  tags.writeShorts("S", shorts);
  tags.writeUnsignedShorts("US", ushorts);
  tags.writeLongs("L", longs);
  tags.writeUnsignedLongs("UL", ulongs);
  tags.writeReals("R", reals);
  tags.writeStrings("T", strings);
  // R ends with a blank from the empty 0. T shows doubled quotes and the empty string written as
  // "".
  EXPECT_EQ(tags.text(),
            R"(SB=-1 5,B=255 0,S=-2 300,US=65535,L=-1,UL=4294967295,R=.5 12 ,T="say ""hi""" "")");
}

TEST(TagTextTest, LongEntriesRoundTrip) {
  std::vector<std::int32_t> list(255);
  // The values run from 7 to 254007, so the list holds 255 numbers of up to six digits in one
  // entry.
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::int32_t>(i * 1000 + 7);
  std::string memo;
  // Each piece is 15 characters, so the memo has 3000 characters with commas and quotes inside it.
  for (int i = 0; i < 200; ++i) memo += "line, \"quoted\" ";
  ASSERT_GE(memo.size(), 2000u);

  TagText out;
  out.writeLongs("TG_K_SPBYOUKI", list);
  out.writeStrings("TG_P_MEMO", std::vector<std::string>{memo});
  out.write("TG_X", "1");
  // Parsed back from the text form, so the memo's commas must stay inside its quotes for TG_X to
  // remain a third entry.
  const TagText in(out.text());
  std::vector<std::int32_t> back(255);
  EXPECT_EQ(in.readLongs("TG_K_SPBYOUKI", back), 255);
  EXPECT_EQ(back, list);
  std::vector<std::string> memoBack(1);
  EXPECT_EQ(in.readStrings("TG_P_MEMO", memoBack), 1);
  EXPECT_EQ(memoBack[0], memo) << "read and written again, the quotes are not doubled twice";
  EXPECT_EQ(in.find("TG_X"), 2);
}

// ---- records --------------------------------------------------------------------------

using com::Variant;
using com::VT_BSTR;
using com::VT_I2;
using com::VT_I4;
using com::VT_R4;

// A record of two groups: a header (group 0) and its details (group 1), with a write order
// of its own.
const TagTable& sampleTable() {
  // The entries carrying a trailing 1 (Rate, Codes, Kind) are the ones compose(1) sends. The last
  // list is the write order, which puts entry 4 (Recno) first.
  static const TagTable table{
      {
          {"Name", "TG_NAME", VT_BSTR, TagStorage::string, TagRead::strings, 1, true,
           TagWrite::string},
          {"Birth", "TG_BIRTH", VT_I2, TagStorage::i16, TagRead::shorts, 3, true, TagWrite::d},
          {"Sex", "TG_SEX", VT_I2, TagStorage::u8, TagRead::bytes, 1, true, TagWrite::u},
          {"Mode", "TG_MODE", VT_I2, TagStorage::u8, TagRead::bytes, 1, true, TagWrite::none},
          {"Recno", "TG_RECNO", VT_I4, TagStorage::u32, TagRead::longs, 1, false, TagWrite::lu},
          {"Memo", "TG_MEMO", VT_BSTR, TagStorage::string, TagRead::strings, 1, false,
           TagWrite::string, 0, false, true},
          {"Rate", "TG_RATE", VT_R4, TagStorage::f32, TagRead::reals, 1, true, TagWrite::real, 1},
          {"Codes", "TG_CODES", VT_I2, TagStorage::i8, TagRead::bytes, 4, false, TagWrite::d, 1},
          {"Kind", "TG_KIND", VT_I2, TagStorage::u8, TagRead::bytes, 1, false, TagWrite::u, 1,
           true},
      },
      {4, 0, 1, 2, 3, 5, 6, 7, 8},
  };
  return table;
}

TEST(TagRecordTest, ReadMemberLoadsItsGroup) {
  TagRecord record(sampleTable());
  // Group 1 is set before group 0 is loaded. real(6) later shows that indexOf("rate") reached
  // Rate.
  record.put(sampleTable().indexOf("rate"), Variant(2.5));
  // TG_SEX=258 keeps 2, TG_BIRTH fills two of its three elements, and TG_RECNO is absent.
  EXPECT_EQ(record.load(0, R"(TG_NAME="Ann ""A""",TG_BIRTH=1970 2,TG_SEX=258,TG_MODE=3)"), 1);
  EXPECT_EQ(record.string(0), R"(Ann "A")");
  EXPECT_EQ(record.number(1, 0), 1970);
  EXPECT_EQ(record.number(1, 1), 2);
  EXPECT_EQ(record.number(1, 2), 0) << "elements beyond those read are 0";
  EXPECT_EQ(record.number(2), 2) << "a byte keeps its low 8 bits";
  EXPECT_EQ(record.number(4), 0) << "an absent optional tag stays cleared";
  EXPECT_FLOAT_EQ(record.real(6), 2.5f) << "another group is not touched";
  EXPECT_TRUE(record.dirty(6));

  // A required tag absent: -1, what was read stays, flags untouched.
  record.put(0, Variant(u"changed"));
  // TG_BIRTH and TG_MODE are absent, so the load gives -1. Yet "Bob" is stored, and the flag set
  // by the put at 592 stays.
  EXPECT_EQ(record.load(0, "TG_NAME=\"Bob\",TG_SEX=1"), -1);
  EXPECT_EQ(record.string(0), "Bob");
  EXPECT_TRUE(record.dirty(0));

  // A present tag holding no complete string: empty, and the read fails only where the
  // table says so.
  EXPECT_EQ(record.load(0, "TG_NAME=Bob,TG_BIRTH=1,TG_SEX=1,TG_MODE=1"), 1);
  EXPECT_EQ(record.string(0), "");
  EXPECT_EQ(record.load(0, "TG_NAME=\"B\",TG_BIRTH=1,TG_SEX=1,TG_MODE=1,TG_MEMO=x"), -1);
}

TEST(TagRecordTest, WriteMemberSendsChangedPropertiesInItsOrder) {
  TagRecord record(sampleTable());
  // After this load compose(0) is empty, so a load leaves no property marked changed.
  ASSERT_EQ(record.load(0, R"(TG_NAME="A",TG_BIRTH=1 2 3,TG_SEX=1,TG_MODE=1,TG_RECNO=5)"), 1);
  EXPECT_EQ(record.compose(0), "") << "right after a read nothing is sent";

  // Mode is put but never appears in the output. The third Birth element, 70000, is sent as 4464
  // within the whole list.
  record.put(sampleTable().indexOf("Recno"), Variant(std::int32_t{-1}));
  record.put(sampleTable().indexOf("Mode"), Variant(std::int32_t{4}));
  record.putAt(1, 2, Variant(std::int32_t{70000}));
  record.put(0, Variant(u"say \"hi\""));
  EXPECT_EQ(record.compose(0), R"(TG_RECNO=4294967295,TG_NAME="say ""hi""",TG_BIRTH=1 2 4464)")
      << "the write order, %lu of a 32-bit value, never a property marked not written";
  // Kind was never put yet is sent. Rate and Codes, untouched in this record, are not.
  EXPECT_EQ(record.compose(1), "TG_KIND=0") << "an always-written tag goes every time";

  record.clearFlags(0);
  EXPECT_EQ(record.compose(0), "");
  EXPECT_EQ(record.number(1, 2), 4464) << "clearing flags leaves the values";
  record.clearValues(0);
  EXPECT_EQ(record.string(0), "");
  EXPECT_FALSE(record.dirty(0));
}

TEST(TagRecordTest, Accessors) {
  TagRecord record(sampleTable());
  const std::size_t codes = sampleTable().indexOf("Codes");
  record.putAt(codes, 0, Variant(std::int32_t{255}));
  // Codes are signed bytes, so 255 comes back as -1.
  EXPECT_EQ(record.getAt(codes, 0), Variant::i2(-1)) << "a signed byte widens with its sign";
  // Indexes 4 and -1 lie outside the four codes. The compose at 639 shows "-1 0 0 0", so neither
  // put changed a stored code.
  record.putAt(codes, 4, Variant(std::int32_t{1}));
  record.putAt(codes, -1, Variant(std::int32_t{1}));
  EXPECT_EQ(record.getAt(codes, 4), Variant::i2(-1));
  EXPECT_EQ(record.getAt(codes, -1), Variant::i2(-1));
  EXPECT_EQ(record.getAt(codes, 3), Variant::i2(0));
  const std::size_t sex = sampleTable().indexOf("Sex");
  record.put(sex, Variant(std::int32_t{-1}));
  // Sex is an unsigned byte, so -1 is stored and read back as 255.
  EXPECT_EQ(record.get(sex), Variant::i2(255)) << "an unsigned byte widens without sign";
  record.put(6, Variant(0.5));
  // 0.5 is formatted as ".5", and Kind is sent again.
  EXPECT_EQ(record.compose(1), "TG_RATE=.5,TG_CODES=-1 0 0 0,TG_KIND=0");
}

}  // namespace
}  // namespace qor::bridge
