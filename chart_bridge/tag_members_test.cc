// The tag-addressed members made from a tag table, driven through dispatch against a chart
// record object of this process that hands out a text and keeps what it is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chart_bridge/tag_members.h"
#include "platform/text/text.h"

namespace qor::bridge {
namespace {

using namespace com;

// The chart side: GetInfo() returns `text`, SetInfo(text) keeps it and answers `answer`;
// `fail` makes the next call raise.
class ChartRecord final : public DispatchClass<ChartRecord> {
 public:
  // The dispatch table is built once. GetInfo hands out `text` as UTF-16, and SetInfo records each
  // text it is sent, so the tests can check what the write members composed.
  const MemberTable<ChartRecord>& members() const override {
    using M = Member<ChartRecord>;
    static const MemberTable<ChartRecord> table("Chart.Record", {
        M::method("GetInfo", {}, VT_BSTR, [](ChartRecord& self, std::span<Variant>, Variant& r) {
          // One-shot: the flag is reset before raising, so only the next GetInfo fails.
          if (self.fail) {
            self.fail = false;
            return raiseException(static_cast<HRESULT>(0x80040302u), "GetInfo refused");
          }
          r = Variant(text::utf8ToUtf16(self.text));
          return S_OK;
        }),
        M::method("SetInfo", {VT_BSTR}, VT_I2, [](ChartRecord& self, std::span<Variant> a, Variant& r) {
          self.sent.push_back(text::utf16ToUtf8(a[0].string()));
          // 0 equals the default failure value of tagWriteMember, so setting `answer` to 0 makes
          // the bridge treat the write as refused.
          r = Variant::i2(self.answer);
          return S_OK;
        }),
    });
    return table;
  }
  std::string text;
  std::vector<std::string> sent;
  std::int16_t answer = 1;
  bool fail = false;
};

// Fields are listed in read order. PName, three PBirth shorts and PSex are required, so a text
// lacking any of them fails a read. PRecno is optional, kept as unsigned 32 bits and written with
// %lu.
const TagTable& personTable() {
  static const TagTable table{{
      {"PName", "TG_P_PNAME", VT_BSTR, TagStorage::string, TagRead::strings, 1, true,
       TagWrite::string},
      {"PBirth", "TG_P_PBIRTH", VT_I2, TagStorage::i16, TagRead::shorts, 3, true, TagWrite::d},
      {"PSex", "TG_P_PSEX", VT_I2, TagStorage::u8, TagRead::bytes, 1, true, TagWrite::u},
      {"PRecno", "TG_P_PRECNO", VT_I4, TagStorage::u32, TagRead::longs, 1, false, TagWrite::lu},
  }};
  return table;
}

// A record-like bridge class declared only by rows made from its tag table.
class Record final : public DispatchClass<Record> {
 public:
  // The read, write and clear members all use kAllGroups, so the whole record acts as one group.
  const MemberTable<Record>& members() const override {
    static const MemberTable<Record> table("VXHlp.Record", {
        tagProperty<Record>(personTable(), "PName"),
        tagProperty<Record>(personTable(), "PBirth"),
        tagProperty<Record>(personTable(), "PSex"),
        tagProperty<Record>(personTable(), "PRecno"),
        tagGetMethod<Record>("GetPBirth", personTable(), "PBirth"),
        tagSetMethod<Record>("SetPBirth", personTable(), "PBirth"),
        tagReadMember<Record>("GetInfo", {}, "GetInfo", kAllGroups),
        tagWriteMember<Record>("SetInfo", {}, "SetInfo", kAllGroups),
        tagClearMember<Record>("TagClear", kAllGroups),
        tagFlagClearMember<Record>("FlagClear", kAllGroups),
    });
    return table;
  }
  IDispatch* chartObject() const { return chart.get(); }
  TagRecord& tagRecord() { return record; }

  // Public so a test can reset it and run the members without a chart counterpart.
  ComPtr<IDispatch> chart;
  TagRecord record{personTable()};
};

class TagMembersTest : public ::testing::Test {
 protected:
  TagMembersTest() {
    chart_ = ComPtr<ChartRecord>::attach(new ChartRecord);
    record_ = ComPtr<Record>::attach(new Record);
    record_->chart = ComPtr<IDispatch>(static_cast<IDispatch*>(chart_.get()));
  }
  // Defaults to method-or-get, so one helper both reads properties and calls methods. Passing `hr`
  // hands back the Invoke result instead of expecting S_OK.
  Variant call(const std::u16string& name, std::vector<Variant> args = {},
               std::uint16_t flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET, HRESULT* hr = nullptr) {
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(record_->GetIDsOfNames(name, &id), S_OK) << text::utf16ToUtf8(name);
    Variant result;
    EXCEPINFO exception;
    std::uint32_t argError = 0;
    const HRESULT got = record_->Invoke(id, flags, args, &result, &exception, &argError);
    if (hr != nullptr) {
      *hr = got;
    } else {
      EXPECT_EQ(got, S_OK) << text::utf16ToUtf8(name);
    }
    return result;
  }
  void put(const std::u16string& name, std::vector<Variant> args) {
    call(name, std::move(args), DISPATCH_PROPERTYPUT);
  }

  ComPtr<ChartRecord> chart_;
  ComPtr<Record> record_;
};

TEST_F(TagMembersTest, ReadChangeAndSendOnlyTheChanges) {
  // A quote inside a string value is doubled, and PBirth carries three elements.
  chart_->text = R"(TG_P_PNAME="森 ""鴎外""",TG_P_PBIRTH=1862 2 17,TG_P_PSEX=1,TG_P_PRECNO=9)";
  EXPECT_EQ(call(u"GetInfo"), Variant::i2(1));
  EXPECT_EQ(call(u"PName"), Variant(u"森 \"鴎外\""));
  EXPECT_EQ(call(u"PBirth", {Variant::i2(1)}), Variant::i2(2));
  EXPECT_EQ(call(u"GetPBirth", {Variant::i2(3)}), Variant::i2(-1)) << "outside the array";
  // load cleared every dirty flag, so compose finds nothing changed and sends an empty text.
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(1));
  EXPECT_EQ(chart_->sent.back(), "") << "right after a read nothing is sent";

  // Storing the same name still marks it changed, because storeElement sets the flag whatever it
  // stores.
  put(u"PName", {Variant(u"森 \"鴎外\"")});
  call(u"SetPBirth", {Variant::i2(0), Variant::i2(1863)});
  // -1 in u32 storage becomes 4294967295 in the expected text. PSex, never put, is left out.
  put(u"PRecno", {Variant(-1)});
  chart_->answer = 0;  // the chart refuses: the changes stay to be sent again
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(-1));
  chart_->answer = 1;
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(1));
  // Three texts were sent: the empty one, the refused one and the resend. The refusal kept the
  // flags, so the resend repeats it exactly, with all three PBirth elements though only the first
  // changed.
  ASSERT_EQ(chart_->sent.size(), 3u);
  const std::string expected = R"(TG_P_PNAME="森 ""鴎外""",TG_P_PBIRTH=1863 2 17,TG_P_PRECNO=4294967295)";
  EXPECT_EQ(chart_->sent[1], expected);
  EXPECT_EQ(chart_->sent[2], expected);
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(1));
  EXPECT_EQ(chart_->sent.back(), "");

  put(u"PSex", {Variant(2)});
  // FlagClear forgets that PSex changed but keeps its value. TagClear then empties values without
  // setting flags, so the next write sends nothing.
  EXPECT_EQ(call(u"FlagClear"), Variant::i2(1));
  EXPECT_EQ(call(u"PSex"), Variant::i2(2));
  EXPECT_EQ(call(u"TagClear"), Variant::i2(1));
  EXPECT_EQ(call(u"PName"), Variant(u""));
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(1));
  EXPECT_EQ(chart_->sent.back(), "");
}

TEST_F(TagMembersTest, FailedReads) {
  chart_->text = R"(TG_P_PNAME="A",TG_P_PSEX=1)";
  // PBirth is absent and required. load stops there after storing PName, which comes first in
  // table order.
  EXPECT_EQ(call(u"GetInfo"), Variant::i2(-1)) << "a required tag is absent";
  EXPECT_EQ(call(u"PName"), Variant(u"A")) << "what was read before stays";

  chart_->fail = true;
  HRESULT hr = S_OK;
  // Only DISPATCH_METHOD, and `hr` so that the raised failure is returned rather than asserted as
  // S_OK.
  call(u"GetInfo", {}, DISPATCH_METHOD, &hr);
  EXPECT_EQ(hr, DISP_E_EXCEPTION) << "the chart program's failure reaches the client";

  // Without a chart counterpart the text is empty: required tags are missing.
  record_->chart.reset();
  EXPECT_EQ(call(u"GetInfo"), Variant::i2(-1));
  // The write gets an empty answer, which counts as 0, the failure value.
  EXPECT_EQ(call(u"SetInfo"), Variant::i2(-1));
}

}  // namespace
}  // namespace qor::bridge
