/*
 * Checks the unit table byte for byte in several modes, the byte cut of names to the buffer size,
 * codes and positions outside the table, and the rounding and bands of kensaParent. The fixture
 * puts the process-wide mode back to 0 after each test, because setUnitMode changes state that
 * later tests in the process see. The kensaParent test uses a plain TEST because it never touches
 * the mode.
 */
#include "coding_utils/unit_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::coding {
namespace {

// Every entry's names as Shift-JIS bytes: first column (mode 1), second column (other modes).
struct ExpectedNames {
  const char* first;
  const char* second;
};
// Row i holds the expected names of code i. Only rows 1, 6, 17 and 31 differ between the columns,
// so those rows are what tell the modes apart.
const ExpectedNames kExpected[] = {
    {"\x92\x50\x88\xCA\x82\xC8\x82\xB5", "\x92\x50\x88\xCA\x82\xC8\x82\xB5"},  // 0 単位なし
    {"\x8F\xF9", "\x54"},  // 1 錠 / T
    {"\x67", "\x67"},  // 2 g
    {"\x43", "\x43"},  // 3 C
    {"\x6D\x67", "\x6D\x67"},  // 4 mg
    {"\x83\xCA\x67", "\x83\xCA\x67"},  // 5 μg
    {"\xF7\x9D", "\x6D\x6C"},  // 6 user-defined / ml
    {"\x6D\x43\x69", "\x6D\x43\x69"},  // 7 mCi
    {"\x83\xCA\x43\x69", "\x83\xCA\x43\x69"},  // 8 μCi
    {"\x56", "\x56"},  // 9 V
    {"\x95\x72", "\x95\x72"},  // 10 瓶
    {"\x91\xDC", "\x91\xDC"},  // 11 袋
    {"\x95\xEF", "\x95\xEF"},  // 12 包
    {"\x8A\xDB", "\x8A\xDB"},  // 13 丸
    {"\x96\x87", "\x96\x87"},  // 14 枚
    {"\x8C\xC2", "\x8C\xC2"},  // 15 個
    {"\x8A\xC7", "\x8A\xC7"},  // 16 管
    {"\xF9\x61", "\x4C"},  // 17 user-defined / L
    {"\x6B\x6D", "\x6B\x6D"},  // 18 km
    {"", ""},  // 19 (empty)
    {"\x8E\x9E\x8A\xD4", "\x8E\x9E\x8A\xD4"},  // 20 時間
    {"\x91\x67", "\x91\x67"},  // 21 組
    {"\x96\x7B", "\x96\x7B"},  // 22 本
    {"\x93\x9B", "\x93\x9B"},  // 23 筒
    {"\x89\xF1", "\x89\xF1"},  // 24 回
    {"\x92\xC5", "\x92\xC5"},  // 25 椎
    {"\x8E\x77", "\x8E\x77"},  // 26 指
    {"\xB7\xAF\xC4", "\xB7\xAF\xC4"},  // 27 ｷｯﾄ
    {"\xC3\xBD\xC4\x95\xAA", "\xC3\xBD\xC4\x95\xAA"},  // 28 ﾃｽﾄ分
    {"\x8D\x91\x8D\xDB\x92\x50\x88\xCA", "\x8D\x91\x8D\xDB\x92\x50\x88\xCA"},  // 29 国際単位
    {"\xB6\xDE\xD7\xBD\x93\x9B", "\xB6\xDE\xD7\xBD\x93\x9B"},  // 30 ｶﾞﾗｽ筒
    {"\xF3\x5C", "\x63\x6D"},  // 31 user-defined / cm
    {"\x93\xFA", "\x93\xFA"},  // 32 日
    {"\x92\xCA", "\x92\xCA"},  // 33 通
    {"\x8A\xCA", "\x8A\xCA"},  // 34 缶
    {"\x4D\x42\x71", "\x4D\x42\x71"},  // 35 MBq
    {"\x89\xF1\x95\xAA", "\x89\xF1\x95\xAA"},  // 36 回分
    {"\xBC\xD8\xDD\xBC\xDE", "\xBC\xD8\xDD\xBC\xDE"},  // 37 ｼﾘﾝｼﾞ
    {"\xBE\xAF\xC4", "\xBE\xAF\xC4"},  // 38 ｾｯﾄ
    {"\x8A\xED", "\x8A\xED"},  // 39 器
    {"\x97\x65\x8A\xED", "\x97\x65\x8A\xED"},  // 40 容器
    {"\x8A\xB3\x8E\xD2\x93\x96\x82\xE8", "\x8A\xB3\x8E\xD2\x93\x96\x82\xE8"},  // 41 患者当り
    {"\x58", "\x58"},  // 42 X
    {"\x59", "\x59"},  // 43 Y
    {"\x8E\xED", "\x8E\xED"},  // 44 種
    {"\x89\x7E", "\x89\x7E"},  // 45 円
    {"\x92\x50\x88\xCA", "\x92\x50\x88\xCA"},  // 46 単位
    {"\x6B\x67", "\x6B\x67"},  // 47 kg
    {"\xCC\xDE\xD8\xBD\xC0\xB0", "\xCC\xDE\xD8\xBD\xC0\xB0"},  // 48 ﾌﾞﾘｽﾀｰ
    {"\x66\x74", "\x66\x74"},  // 49 ft
    {"\x63\x87\x75", "\x63\x87\x75"},  // 50 c㎡
    {"\x95\xAA", "\x95\xAA"},  // 51 分
    {"\x94\xA0", "\x94\xA0"},  // 52 箱
    {"\x8A\xAA", "\x8A\xAA"},  // 53 巻
    {"\x97\xF4", "\x97\xF4"},  // 54 裂
    {"\x95\xFB\x8C\xFC", "\x95\xFB\x8C\xFC"},  // 55 方向
    {"\xC4\xDB\xB0\xC1", "\xC4\xDB\xB0\xC1"},  // 56 ﾄﾛｰﾁ
    {"\xB1\xDD\xCC\xDF\xD9", "\xB1\xDD\xCC\xDF\xD9"},  // 57 ｱﾝﾌﾟﾙ
    {"\x95\x72\x28\x91\xDC\x29", "\x95\x72\x28\x91\xDC\x29"},  // 58 瓶(袋)
    {"\x9E\x85\x8F\xF9", "\x9E\x85\x8F\xF9"},  // 59 桿錠
    {"\x96\x9C\x92\x50\x88\xCA", "\x96\x9C\x92\x50\x88\xCA"},  // 60 万単位
    {"\x93\x48", "\x93\x48"},  // 61 滴
    {"\x63\x63", "\x63\x63"},  // 62 cc
    {"\x6D\x4C\x56", "\x6D\x4C\x56"},  // 63 mLV
    {"\xCA\xDE\xB2\xB1\xD9", "\xCA\xDE\xB2\xB1\xD9"},  // 64 ﾊﾞｲｱﾙ
    {"\x6D", "\x6D"},  // 65 m
    {"\x8A\xC7\x28\x95\x72\x29", "\x8A\xC7\x28\x95\x72\x29"},  // 66 管(瓶)
    {"\x47\x42\x71", "\x47\x42\x71"},  // 67 GBq
    {"\x4B\x42\x71", "\x4B\x42\x71"},  // 68 KBq
    {"\x8B\x43\x88\xB3", "\x8B\x43\x88\xB3"},  // 69 気圧
    {"\x8E\xE8\x8F\x70\x93\x96\x82\xE8", "\x8E\xE8\x8F\x70\x93\x96\x82\xE8"},  // 70 手術当り
    {"\x6D\x4C\x28\x67\x29", "\x6D\x4C\x28\x67\x29"},  // 71 mL(g)
    {"\xBC\xB0\xC4", "\xBC\xB0\xC4"},  // 72 ｼｰﾄ
};

// Restores the process-wide mode after each test.
class UnitTableTest : public ::testing::Test {
 protected:
  // TearDown runs even after a failed assertion, so a failing test can't leave a mode behind for
  // the next one.
  void TearDown() override { setUnitMode(0); }
};

TEST_F(UnitTableTest, EveryEntryInBothModesByCodeAndByPosition) {
  // ASSERT rather than EXPECT: on a size mismatch the test stops before the loop below can index
  // kExpected past its end.
  ASSERT_EQ(unitCount(), 73);
  ASSERT_EQ(std::size(kExpected), 73u);
  // Modes 0, 2 and -1 must all give the second column, which shows that only the value 1 selects
  // the first.
  for (std::int16_t mode : {std::int16_t{1}, std::int16_t{0}, std::int16_t{2}, std::int16_t{-1}}) {
    setUnitMode(mode);
    for (std::int16_t i = 0; i < 73; ++i) {
      const std::string expected = mode == 1 ? kExpected[i].first : kExpected[i].second;
      // charLen 16 leaves 15 bytes, more than the longest name's 8, so every name comes back
      // whole.
      EXPECT_EQ(unitName(i, 16), expected) << "code " << i << " mode " << mode;
      // Preset to a code no entry has, so the check below shows that unitNameAt wrote the code.
      std::int16_t code = -7;
      EXPECT_EQ(unitNameAt(i, code, 16), expected) << "position " << i << " mode " << mode;
      EXPECT_EQ(code, i);
    }
  }
}

TEST_F(UnitTableTest, NamesAreCutByBytesToTheBufferSizeLessOne) {
  struct Case {
    std::int16_t mode;
    std::int32_t code;
    std::int32_t charLen;
    std::string expected;
  };
  // Traced through nameOf: charLen 2 keeps one byte and splits a two-byte character; charLen 5 on
  // code 29 keeps four of its eight bytes. charLen 1, 0 and -20 all stop at the under-2 check, and
  // 32767 gives min(32766, 8), the whole name.
  const Case cases[] = {
      {1, 1, 2, "\x8F"},                       // half of the double-byte unit name
      {1, 1, 3, "\x8F\xF9"},
      {1, 29, 5, "\x8D\x91\x8D\xDB"},          // two of four characters
      {1, 29, 4, "\x8D\x91\x8D"},
      {0, 41, 16, "\x8A\xB3\x8E\xD2\x93\x96\x82\xE8"},
      {0, 1, 1, ""},                            // room for the terminator only
      {0, 1, 0, ""},
      {0, 1, -20, ""},
      {0, 41, 32767, "\x8A\xB3\x8E\xD2\x93\x96\x82\xE8"},  // larger than any name
      {1, 6, 1000000, "\xF7\x9D"},
  };
  for (const Case& c : cases) {
    setUnitMode(c.mode);
    EXPECT_EQ(unitName(c.code, c.charLen), c.expected) << c.code << "/" << c.charLen;
  }
}

TEST_F(UnitTableTest, CodesAndPositionsOutsideTheTable) {
  setUnitMode(1);
  // 73 is one past the last code and 32767 is the 16-bit maximum; a charLen of 16 makes sure the
  // empty result comes from the search, not from the cut.
  for (std::int32_t code : {73, 100, -1, 32767}) EXPECT_EQ(unitName(code, 16), "") << code;
  for (std::int32_t position : {73, 74, -1, -32768}) {
    // Preset to a valid code so the check below shows that the out-of-range path resets it to 0.
    std::int16_t code = 55;
    EXPECT_EQ(unitNameAt(position, code, 16), "") << position;
    EXPECT_EQ(code, 0) << position;
  }
}

TEST(KensaParentTest, KindLessOneHundredAndCodeRoundedOrBanded) {
  struct Case {
    std::int16_t id3;
    std::int32_t ncode;
    std::int16_t parentId3;
    std::int32_t parentCode;
  };
  // Traced: 271/12345 gives kind 171 and 12345 - 145 = 12200. 171/9900 lands in band 9800-9999 and
  // becomes 4600, while 172/9900 has no bands and rounds to 9800. 9599 and 10800 lie just outside
  // the bands and are only rounded, and 50/-1 gives -50 and -200, rounding down past zero.
  const Case cases[] = {
      {271, 12345, 171, 12200}, {171, 9900, 71, 4600},  {171, 9600, 71, 2600},
      {171, 9799, 71, 2600},    {171, 9800, 71, 4600},  {171, 9999, 71, 4600},
      {171, 10000, 71, 5600},   {171, 10199, 71, 5600}, {171, 10200, 71, 2600},
      {171, 10399, 71, 2600},   {171, 10400, 71, 2800}, {171, 10599, 71, 2800},
      {171, 10600, 71, 4400},   {171, 10799, 71, 4400}, {171, 9599, 71, 9400},
      {171, 10800, 71, 10800},  {172, 9900, 72, 9800},  {100, 199, 0, 0},
      {171, 0, 71, 0},          {50, -1, -50, -200},
  };
  for (const Case& c : cases) {
    const KensaParent parent = kensaParent(c.id3, c.ncode);
    EXPECT_EQ(parent.id3, c.parentId3) << c.id3 << "/" << c.ncode;
    EXPECT_EQ(parent.ncode, c.parentCode) << c.id3 << "/" << c.ncode;
  }
}

}  // namespace
}  // namespace qor::coding
