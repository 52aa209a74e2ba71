/*
 * Describes every record class of the bridge as data. A class's tag table lists the chart tags
 * behind its properties, each row built by a helper that fixes the automation type, the stored
 * width, the read form and the default write form; groups, sending orders and per-row flags refine
 * them. Its member table lists its automation members in member-number order, mixing tag
 * properties, group-scoped read, write and clear members, forwarded chart members and child
 * getters, whose index is a position in the class's childSpecs. Each tag table and member table is
 * a function-local static built on first use, and createBridgeObject makes a new object of any
 * BridgeClass.
 */
#include "chart_bridge/record_classes.h"

#include <array>
#include <new>
#include <vector>

#include "chart_bridge/forward_member.h"
#include "chart_bridge/tag_members.h"

namespace qor::bridge {

using namespace com;

// Children of each class, in the order they are made at binding. An error list is a
// CVXHlpErrorNo made from the chart object's own "GetErrorNo".

// Tag-table rows by the kind of value: the automation type, the width the bridge keeps, how
// the tag is read and how it is written.
TagField text(const char* property, const char* tag, bool required,
              TagWrite write = TagWrite::string) {
  // A text row is always a single string with count 1 and string storage; the caller can change
  // only the write form, for example to TagWrite::none for a text that is read but never sent, as
  // PMode's neighbours HOJsname and HOJsadd are.
  return {property, tag, VT_BSTR, TagStorage::string, TagRead::strings, 1, required, write};
}
TagField bytes(const char* property, const char* tag, std::size_t count, bool required,
               TagWrite write = TagWrite::u) {
  // The value is stored as unsigned 8 bits but exposed as VT_I2, so the full range 0 to 255
  // reaches the client as a positive short. `count` turns the row into a list, such as the 64
  // entries of APacode, and the default write form is TagWrite::u.
  return {property, tag, VT_I2, TagStorage::u8, TagRead::bytes, count, required, write};
}
TagField shorts(const char* property, const char* tag, std::size_t count, bool required,
                TagWrite write = TagWrite::d) {
  // These are signed 16-bit values exposed as VT_I2 and written with TagWrite::d by default. A
  // count of 3, as in PBirth or HOKaishi, gives a three-entry list that members reach through the
  // GetVX and SetVX pairs.
  return {property, tag, VT_I2, TagStorage::i16, TagRead::shorts, count, required, write};
}
TagField longs(const char* property, const char* tag, std::size_t count, bool required,
               TagWrite write = TagWrite::lu) {
  // These are 32-bit values exposed as VT_I4. The default write form is TagWrite::lu, and the
  // tables pass TagWrite::ld where a row is sent in the other form, as HOLogic, SShTen, the
  // calendar's cell positions and most of the Suitou sums are.
  return {property, tag, VT_I4, TagStorage::i32, TagRead::longs, count, required, write};
}

TagField signedBytes(const char* property, const char* tag, std::size_t count, bool required) {
  // The storage is signed 8-bit, but the row is still read with TagRead::bytes. The write form is
  // fixed to TagWrite::d with no parameter to change it, so HOReserve, HOSeikyu, KStatus and
  // KStatus2 are all sent in that form.
  return {property, tag, VT_I2, TagStorage::i8, TagRead::bytes, count, required, TagWrite::d};
}
// A long property stored in 16 bits without sign.
TagField unsignedShorts(const char* property, const char* tag, std::size_t count, bool required,
                        TagWrite write = TagWrite::u) {
  // VT_I4 leaves room for the whole unsigned 16-bit range, so a stored 65535 reaches the client as
  // 65535, where a VT_I2 would show -1. The read form is the same as for shorts.
  return {property, tag, VT_I4, TagStorage::u16, TagRead::shorts, count, required, write};
}
TagField real(const char* property, const char* tag, bool required) {
  // A real row is one 32-bit float exposed as VT_R4, with count 1 and the write form fixed to
  // TagWrite::real.
  return {property, tag, VT_R4, TagStorage::f32, TagRead::reals, 1, required, TagWrite::real};
}
// A list read up to its first 0 and sent as its leading non-zero values.
TagField terminated(TagField f) {
  // This overrides whatever required flag and write form the inner helper chose, so
  // terminated(unsignedShorts("SPbyouki", ..., 255, false)) keeps only its type, storage, tags and
  // count of 255.
  f.zeroTerminated = true;
  f.required = false;
  f.write = TagWrite::uLeading;
  return f;
}
TagField inGroup(TagField f, int group) {
  // It takes the finished field by value and returns the changed copy, so it nests around any
  // helper, as the `order`, `element`, `date` and `cell` lambdas below do.
  f.group = group;
  return f;
}

// The member rows of a class: its tag-addressed properties (named in member-number order)
// followed by its other members.
template <class T>
std::vector<Member<T>> rows(std::initializer_list<const char*> properties,
                            std::initializer_list<Member<T>> rest) {
  // Each name is looked up in T::tagTable() through tagProperty, so every listed name must be a
  // row of that table. The vector's order, tag properties first and then `rest`, is the order the
  // member table is given.
  std::vector<Member<T>> all;
  for (const char* name : properties) all.push_back(tagProperty<T>(T::tagTable(), name));
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// A member forwarded under its own name with the chart member's own argument types.
template <class T>
Member<T> same(const char* name, std::vector<VARTYPE> params, VARTYPE result) {
  // chartName stays null, chartFlags 0 and chartParams empty. The result is a method call under
  // the same name, with each argument converted to the type in `params` and anything past them
  // sent as VT_VARIANT.
  return forwarded<T>(Forward{name, MemberKind::method, std::move(params), result});
}

// The Get/Set method pairs of indexed properties, in the order named.
template <class T>
std::vector<Member<T>> getSetPairs(std::initializer_list<const char*> properties) {
  // The pairs are interleaved per property, so {"HOKaishi", "HOShuuryou"} gives GetVXHOKaishi,
  // SetVXHOKaishi, GetVXHOShuuryou and SetVXHOShuuryou in that order.
  std::vector<Member<T>> pairs;
  for (const char* p : properties) {
    pairs.push_back(tagGetMethod<T>(("GetVX" + std::string(p)).c_str(), T::tagTable(), p));
    pairs.push_back(tagSetMethod<T>(("SetVX" + std::string(p)).c_str(), T::tagTable(), p));
  }
  return pairs;
}

// Its one child sits at index 0, which is the index each childGetter("GetErrorNo", 0) below names.
// Classes that return this list must keep GetErrorNo at 0.
constexpr std::array kErrorChild{ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};

// The visit header's tags, in reading order, as the collection (read only, `CJikoku`
// optional) and the header object (written, `CJikoku` required) both use them.
std::vector<TagField> visitHeaderFields(bool header) {
  // Both forms have the same twelve rows in the same order, and only `header` changes them. With
  // false, every write form is TagWrite::none and CJikoku is optional. With true, CJikoku is
  // required and each row uses the write form its helper would default to. CDbhndl is never
  // required in either form.
  const TagWrite none = TagWrite::none;
  return {
      bytes("CJikankubun", "TG_C_JIKANKUBUN", 1, true, header ? TagWrite::u : none),
      bytes("CCfirst", "TG_C_CFIRST", 1, true, header ? TagWrite::u : none),
      unsignedShorts("CChosp", "TG_C_CHOSP", 1, true, header ? TagWrite::u : none),
      text("CChospMoji", "TG_C_CHOSP_MOJI", true, header ? TagWrite::string : none),
      bytes("CKind", "TG_C_KIND", 5, true, header ? TagWrite::u : none),
      shorts("CNyuin", "TG_C_NYUIN", 3, true, header ? TagWrite::d : none),
      shorts("CSainyuin", "TG_C_SAINYUIN", 3, true, header ? TagWrite::d : none),
      longs("CCvisit", "TG_C_CVISIT", 1, true, header ? TagWrite::lu : none),
      unsignedShorts("CCshinryo", "TG_C_CSHINRYO", 1, true, header ? TagWrite::u : none),
      bytes("CJikoku", "TG_C_JIKOKU", 2, header, header ? TagWrite::u : none),
      text("CCshinryoMoji", "TG_C_CSHINRYO_MOJI", true, header ? TagWrite::string : none),
      longs("CDbhndl", "TG_C_DBHNDL", 1, false, header ? TagWrite::lu : none),
  };
}

// ---- CVXHlpPerson
std::span<const ChildSpec> CVXHlpPerson::childSpecs() const { return kErrorChild; }

// The rows are in the table's own order, which differs from member order in members(), where PName
// comes before PKana and PMode before PUserno.
const TagTable& CVXHlpPerson::tagTable() {
  // The field helpers run only while this static is first initialised, and later calls return the
  // same table.
  static const TagTable table{{
      text("PKana", "TG_P_PKANA", true),
      text("PName", "TG_P_PNAME", true),
      text("PIni", "TG_P_PINI", true),
      shorts("PBirth", "TG_P_PBIRTH", 3, true),
      bytes("PRelation", "TG_P_PRELATION", 1, true),
      bytes("PSex", "TG_P_PSEX", 1, true),
      text("PUserno", "TG_P_PUSERNO", true),
      text("PRenrakusaki", "TG_P_PRENRAKUSAKI", true),
      shorts("PShokai", "TG_P_PSHOKAI", 3, true),
      bytes("PBunrui", "TG_P_PBUNRUI", 1, true),
      bytes("PMode", "TG_P_PMODE", 1, true, TagWrite::none),
      longs("PRecno", "TG_P_PRECNO", 1, false),
      // A memo tag that is there but holds no complete string fails the read, after every
      // other property was read.
      [] {
        // The flag is set on the row after text() has built it, because text() takes no such flag.
        TagField memo = text("PMemo", "TG_P_MEMO", false);
        memo.failWithoutString = true;
        return memo;
      }(),
  }};
  return table;
}

const MemberTable<CVXHlpPerson>& CVXHlpPerson::members() const {
  using T = CVXHlpPerson;
  // Thirteen tag properties come first, in the order named. Then come the group read and write
  // members, two forwarded chart members, the error child, the clears, the dispatch member and the
  // GetVX/SetVX pairs of the two three-entry lists.
  static const MemberTable<T> table(
      "VXHlp.CVXHlpPerson",
      rows<T>({"PName", "PKana", "PIni", "PBirth", "PRelation", "PSex", "PMode", "PUserno",
               "PRenrakusaki", "PShokai", "PBunrui", "PRecno", "PMemo"},
              {
                  tagReadMember<T>("GetInfo", {}, "GetInfo", kAllGroups),
                  tagWriteMember<T>("SetInfo", {}, "SetInfo", kAllGroups),
                  same<T>("LoadPersonFromDB", {}, VT_I2),
                  same<T>("CheckConsistency", {}, VT_I2),
                  childGetter<T>("GetErrorNo", 0),
                  tagClearMember<T>("TagClear", kAllGroups),
                  tagFlagClearMember<T>("FlagClear", kAllGroups),
                  getDispatchMember<T>(),
                  tagGetMethod<T>("GetVXPBirth", tagTable(), "PBirth"),
                  tagSetMethod<T>("SetVXPBirth", tagTable(), "PBirth"),
                  tagGetMethod<T>("GetVXPShokai", tagTable(), "PShokai"),
                  tagSetMethod<T>("SetVXPShokai", tagTable(), "PShokai"),
              }));
  return table;
}

// ---- CVXHlpAddress
std::span<const ChildSpec> CVXHlpAddress::childSpecs() const { return kErrorChild; }

// The second list gives the sending order by row index. 0, 1 and 2 are the three texts, 6 is APtoa
// and 8 is ARecno, and 3, 4 and 5 are the lists. Index 7, AMode, is left out and is never written
// anyway.
const TagTable& CVXHlpAddress::tagTable() {
  static const TagTable table{
      {
          text("AJushomoji", "TG_A_AJUSHO_MOJI", true),
          text("ANum", "TG_A_ANUM", true),
          text("ATel", "TG_A_ATEL", true),
          longs("AFidnum", "TG_A_FIDNUM", 10, false),
          bytes("AFrelation", "TG_A_FRELATION", 10, false),
          bytes("APacode", "TG_A_PACODE", 64, false),
          longs("APtoa", "TG_A_PTOA", 1, true),
          bytes("AMode", "TG_A_AMODE", 1, true, TagWrite::none),
          longs("ARecno", "TG_A_ARECNO", 1, true),
      },
      // The address is sent in an order of its own: the texts, the two numbers, the lists.
      {0, 1, 2, 6, 8, 3, 4, 5}};
  return table;
}

// Nine tag properties come first. The two ten-entry lists and the sixty-four-entry APacode each
// get a GetVX/SetVX pair after the other members.
const MemberTable<CVXHlpAddress>& CVXHlpAddress::members() const {
  using T = CVXHlpAddress;
  static const MemberTable<T> table(
      "VXHlp.CVXHlpAddress",
      rows<T>({"ANum", "AJushomoji", "ATel", "AMode", "ARecno", "APtoa", "AFidnum",
               "AFrelation", "APacode"},
              {
                  tagReadMember<T>("GetInfo", {}, "GetInfo", kAllGroups),
                  tagWriteMember<T>("SetInfo", {}, "SetInfo", kAllGroups),
                  same<T>("LoadAddressFromDB", {}, VT_I2),
                  same<T>("CheckConsistency", {}, VT_I2),
                  childGetter<T>("GetErrorNo", 0),
                  tagClearMember<T>("TagClear", kAllGroups),
                  tagFlagClearMember<T>("FlagClear", kAllGroups),
                  getDispatchMember<T>(),
                  tagGetMethod<T>("GetVXAFidnum", tagTable(), "AFidnum"),
                  tagSetMethod<T>("SetVXAFidnum", tagTable(), "AFidnum"),
                  tagGetMethod<T>("GetVXAFrelation", tagTable(), "AFrelation"),
                  tagSetMethod<T>("SetVXAFrelation", tagTable(), "AFrelation"),
                  tagGetMethod<T>("GetVXAPacode", tagTable(), "APacode"),
                  tagSetMethod<T>("SetVXAPacode", tagTable(), "APacode"),
              }));
  return table;
}

// ---- CVXHlpHoken
std::span<const ChildSpec> CVXHlpHoken::childSpecs() const { return kErrorChild; }

// HOSeq, HOMode, HOJsname and HOJsadd are read but never written. HOLogic is the only row written
// with TagWrite::ld, and HOCheck, HOjigyoshomei, HOjigyoshojusho, HOJsname and HOJsadd are the
// only optional rows.
const TagTable& CVXHlpHoken::tagTable() {
  static const TagTable table{{
      unsignedShorts("HOShurui", "TG_H_HO_SHURUI", 1, true),
      text("HONo", "TG_H_HO_NO", true),
      text("HOHihono", "TG_H_HO_HIHONO", true),
      shorts("HOKaishi", "TG_H_HO_KAISHI", 3, true),
      shorts("HOShuuryou", "TG_H_HO_SHUURYOU", 3, true),
      shorts("HOJikoritu", "TG_H_HO_JIKORITU", 1, true),
      bytes("HOGenmen", "TG_H_HO_GENMEN", 1, true),
      bytes("HOGenritu", "TG_H_HO_GENRITU", 1, true),
      text("HOGenno", "TG_H_HO_GENNO", true),
      longs("HOJikogen", "TG_H_HO_JIKOGEN", 1, true),
      longs("HOGengaku", "TG_H_HO_GENGAKU", 1, true),
      real("HOKansan", "TG_H_HO_KANSAN", true),
      text("HOName", "TG_H_HO_NAME", true),
      bytes("HOKind", "TG_H_HO_KIND", 1, true),
      shorts("HOCheck", "TG_H_HO_CHECK", 3, false),
      text("HOHoname", "TG_H_HO_HONAME", true),
      text("HOAddress", "TG_H_HO_ADDRESS", true),
      bytes("HOSeq", "TG_H_HO_SEQ", 1, true, TagWrite::none),
      text("HOHihoname", "TG_H_HO_HIHONAME", true),
      bytes("HOMode", "TG_H_HO_MODE", 1, true, TagWrite::none),
      longs("HORecno", "TG_H_HO_RECNO", 1, true),
      signedBytes("HOReserve", "TG_H_HO_RESERVE", 8, true),
      longs("HOLogic", "TG_H_HO_LOGIC", 10, true, TagWrite::ld),
      signedBytes("HOSeikyu", "TG_H_HO_SEIKYU", 7, true),
      text("HOjigyoshomei", "TG_H_HO_JIGYOSHOMEI", false),
      text("HOjigyoshojusho", "TG_H_HO_JIGYOSHOJUSHO", false),
      bytes("HOPriority", "TG_H_HO_PRIORITY", 1, true),
      text("HOJsname", "TG_H_HO_JSNAME", false, TagWrite::none),
      text("HOJsadd", "TG_H_HO_JSADD", false, TagWrite::none),
  }};
  return table;
}

const MemberTable<CVXHlpHoken>& CVXHlpHoken::members() const {
  using T = CVXHlpHoken;
  // The table is built in a lambda because members are added in three stages, in this member
  // order: the rows and their members, the Get/Set pairs of six list properties, then six more
  // forwarded members.
  static const MemberTable<T> table("VXHlp.CVXHlpHoken", [] {
    // GetInfo and SetInfo take a VT_I2 index, unlike Person's. IsHokenUsed below repeats its
    // params as chartParams, so only its result type differs, and chartResult converts the chart's
    // short to VT_BOOL with changeType.
    std::vector<Member<T>> all = rows<T>(
        {"HONo", "HOHihono", "HOShurui", "HOKaishi", "HOShuuryou", "HOJikoritu", "HOGenmen",
         "HOGenritu", "HOGenno", "HOJikogen", "HOGengaku", "HOKansan", "HOName", "HOKind",
         "HOCheck", "HOHoname", "HOAddress", "HOSeq", "HOHihoname", "HOMode", "HORecno",
         "HOReserve", "HOLogic", "HOSeikyu", "HOjigyoshomei", "HOjigyoshojusho", "HOPriority",
         "HOJsname", "HOJsadd"},
        {
            tagReadMember<T>("GetInfo", {VT_I2}, "GetInfo", kAllGroups),
            tagWriteMember<T>("SetInfo", {VT_I2}, "SetInfo", kAllGroups),
            same<T>("CountHoken", {}, VT_I2),
            same<T>("DeleteHoken", {VT_I2}, VT_I2),
            same<T>("GetIndexFromKind", {VT_I2}, VT_I2),
            same<T>("LoadHokenFromDB", {}, VT_I2),
            childGetter<T>("GetErrorNo", 0),
            same<T>("CheckConsistency", {VT_I4, VT_I4}, VT_I2),
            // The chart answers a short; the bridge gives it as a truth value.
            forwarded<T>(Forward{"IsHokenUsed", MemberKind::method, {VT_DISPATCH, VT_I2},
                                 VT_BOOL, nullptr, 0, {VT_DISPATCH, VT_I2}}),
            tagWriteMember<T>("InsertHoken", {VT_I2}, "InsertHoken", kAllGroups),
            tagClearMember<T>("TagClear", kAllGroups),
            tagFlagClearMember<T>("FlagClear", kAllGroups),
            getDispatchMember<T>(),
            same<T>("SynchronizeMenu", {}, VT_I2),
        });
    // These are appended after every member from rows(), so GetVXHOKaishi numbers right after
    // SynchronizeMenu.
    for (Member<T>& m : getSetPairs<T>({"HOKaishi", "HOShuuryou", "HOCheck", "HOReserve",
                                        "HOLogic", "HOSeikyu"})) {
      all.push_back(std::move(m));
    }
    // The loop variable is a copy of each initializer_list element, so std::move moves that copy
    // into `all`. SaveHoken to ExecuteModifyInfo number after the last Get/Set pair.
    for (Member<T> m : {same<T>("SaveHoken", {VT_I2}, VT_I2),
                        same<T>("SelectHokenGroup", {VT_I2}, VT_I2),
                        same<T>("IsHokenGroup", {VT_I2}, VT_I2),
                        same<T>("AppendModifyInfo", {VT_I2, VT_I2, VT_I4, VT_I4}, VT_I2),
                        same<T>("ClearModifyInfo", {}, VT_EMPTY),
                        same<T>("ExecuteModifyInfo", {}, VT_I2)}) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpKeika
std::span<const ChildSpec> CVXHlpKeika::childSpecs() const { return kErrorChild; }

// Every row is required, and only BBymode is never written.
const TagTable& CVXHlpKeika::tagTable() {
  static const TagTable table{{
      bytes("BSinki", "TG_B_SINKI", 1, true),
      bytes("BTenki", "TG_B_TENKI", 1, true),
      shorts("BKaishi", "TG_B_KAISHI", 3, true),
      shorts("BShuryo", "TG_B_SHURYO", 3, true),
      bytes("BShokumu", "TG_B_SHOKUMU", 1, true),
      text("BByname", "TG_B_BYNAME", true),
      bytes("BByoshu1", "TG_B_BYOSHU1", 1, true),
      bytes("BByoshu2", "TG_B_BYOSHU2", 1, true),
      bytes("BByid", "TG_B_BYID", 1, true),
      bytes("BJiyuu", "TG_B_JIYUU", 1, true),
      bytes("BByseq", "TG_B_BYSEQ", 1, true),
      unsignedShorts("BKepos", "TG_B_KEPOS", 1, true),
      unsignedShorts("BKepoint", "TG_B_KEPOINT", 1, true),
      longs("BByrecno", "TG_B_BYRECNO", 1, true),
      bytes("BBymode", "TG_B_BYMODE", 1, true, TagWrite::none),
      bytes("BBycode", "TG_B_BYCODE", 7, true),
      bytes("BSiyohoken", "TG_B_SIYOHOKEN", 5, true),
      bytes("BOption", "TG_B_OPTION", 4, true),
      bytes("BShinryo", "TG_B_SHINRYO", 5, true),
      // Twelve codes of four values, read under one name and sent under another, only as
      // many groups as are in use.
      [] {
        // The 48 entries are kept as unsigned 16 bits and exposed as VT_I4. writeTag replaces the
        // tag only when sending, while TG_B_NEW_BYCODE stays the tag that is read.
        TagField codes =
            unsignedShorts("BNewbycode", "TG_B_NEW_BYCODE", 48, true, TagWrite::uQuads);
        codes.writeTag = "TG_B_BYNEWCODE";
        return codes;
      }(),
  }};
  return table;
}

const MemberTable<CVXHlpKeika>& CVXHlpKeika::members() const {
  using T = CVXHlpKeika;
  // The Get/Set pairs come after all other members, so GetVXBKaishi numbers after AppendByoumei
  // and the BNewbycode pair comes last.
  static const MemberTable<T> table("VXHlp.CVXHlpKeika", [] {
    std::vector<Member<T>> all = rows<T>(
        {"BSinki", "BTenki", "BKaishi", "BShuryo", "BByname", "BByoshu1", "BByoshu2", "BByid",
         "BJiyuu", "BByseq", "BKepos", "BByrecno", "BBymode", "BBycode", "BSiyohoken",
         "BOption", "BShinryo", "BShokumu", "BKepoint", "BNewbycode"},
        {
            tagReadMember<T>("GetInfo", {VT_I2}, "GetInfo", kAllGroups),
            tagWriteMember<T>("SetInfo", {VT_I2}, "SetInfo", kAllGroups),
            same<T>("CountKeika", {}, VT_I2),
            same<T>("LoadKeikaFromDB", {}, VT_I2),
            same<T>("DeleteKeika", {VT_I2}, VT_I2),
            childGetter<T>("GetErrorNo", 0),
            same<T>("CheckConsistency", {VT_I4, VT_I4}, VT_I2),
            tagWriteMember<T>("InsertKeika", {VT_I2}, "InsertKeika", kAllGroups),
            tagClearMember<T>("TagClear", kAllGroups),
            tagFlagClearMember<T>("FlagClear", kAllGroups),
            getDispatchMember<T>(),
            same<T>("RedrawKeika", {}, VT_I2),
            same<T>("GetMenuRedrawKeika", {}, VT_I2),
            same<T>("GetMemo", {}, VT_BSTR),
            same<T>("SetMemo", {VT_BSTR}, VT_I2),
            same<T>("SelectKikan", {VT_I4, VT_I4}, VT_I2),
            same<T>("GetNextIndex", {VT_I2}, VT_I2),
            same<T>("AppendByoumei", {VT_I2, VT_I4, VT_BSTR}, VT_I2),
        });
    for (Member<T>& m : getSetPairs<T>({"BKaishi", "BShuryo", "BBycode", "BSiyohoken",
                                        "BOption", "BShinryo", "BNewbycode"})) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpKaikei
std::span<const ChildSpec> CVXHlpKaikei::childSpecs() const { return kErrorChild; }

// Read only: the T group (the visit's totals) has no required tag, the O group (one
// insurance's share) requires all of its tags.
constexpr int kTotals = 0;
// T rows are not passed through inGroup, and GetKaikei and KaikeiTagClear reach them as kTotals.
// The O rows are put in kShare one by one below.
constexpr int kShare = 1;

// Every row is TagWrite::none, and the member table has no write member, only reads and clears.
const TagTable& CVXHlpKaikei::tagTable() {
  static const TagTable table{{
      longs("TSotensuu", "TG_T_SOTENSUU", 1, false, TagWrite::none),
      longs("TMishu", "TG_T_MISHU", 1, false, TagWrite::none),
      longs("TAzukari", "TG_T_AZUKARI", 1, false, TagWrite::none),
      longs("TKouhi", "TG_T_KOUHI", 1, false, TagWrite::none),
      longs("TKingaku", "TG_T_KINGAKU", 1, false, TagWrite::none),
      longs("TFutan", "TG_T_FUTAN", 1, false, TagWrite::none),
      longs("TJihi", "TG_T_JIHI", 1, false, TagWrite::none),
      longs("TKonkaiSeikyu", "TG_T_KONKAI_SEIKYU", 1, false, TagWrite::none),
      longs("TZenkaiSotensuu", "TG_T_ZENKAI_SOTENSUU", 1, false, TagWrite::none),
      longs("TZenkaiSeikyu", "TG_T_ZENKAISEIKYU", 1, false, TagWrite::none),
      longs("TZenkaiRyoshu", "TG_T_ZENKAI_RYOSHU", 1, false, TagWrite::none),
      longs("TSeikyusabun", "TG_T_SEIKYUSABUN", 1, false, TagWrite::none),
      longs("TSoseikyu", "TG_T_SOSEIKYU", 1, false, TagWrite::none),
      longs("TShohizei", "TG_T_SHOHIZEI", 1, false, TagWrite::none),
      longs("TKonkaiYakuzai", "TG_T_KONKAI_YAKUZAI", 1, false, TagWrite::none),
      longs("TZenkaiYakuzai", "TG_T_ZENKAI_YAKUZAI", 1, false, TagWrite::none),
      longs("TYutaikin", "TG_T_YUTAIKIN", 1, false, TagWrite::none),
      longs("TTukinaiTen", "TG_T_TUKINAI_TEN", 1, false, TagWrite::none),
      longs("TTukinaiFutankin", "TG_T_TUKINAI_FUTANKIN", 1, false, TagWrite::none),
      inGroup(bytes("OId1", "TG_O_ID1", 1, true, TagWrite::none), kShare),
      inGroup(unsignedShorts("OEhosp", "TG_O_EHOSP", 1, true, TagWrite::none), kShare),
      inGroup(bytes("OShinryoka", "TG_O_SHINRYOKA", 1, true, TagWrite::none), kShare),
      inGroup(unsignedShorts("ODoctor", "TG_O_DOCTOR", 1, true, TagWrite::none), kShare),
      inGroup(longs("OTen", "TG_O_TEN", 1, true, TagWrite::none), kShare),
      inGroup(bytes("OId3", "TG_O_ID3", 1, true, TagWrite::none), kShare),
      inGroup(unsignedShorts("OId35", "TG_O_ID3_5", 1, true, TagWrite::none), kShare),
      inGroup(bytes("OId9", "TG_O_ID9", 1, true, TagWrite::none), kShare),
      inGroup(unsignedShorts("OId6", "TG_O_ID6", 1, true, TagWrite::none), kShare),
      inGroup(bytes("OId4", "TG_O_ID4", 1, true, TagWrite::none), kShare),
  }};
  return table;
}

const MemberTable<CVXHlpKaikei>& CVXHlpKaikei::members() const {
  using T = CVXHlpKaikei;
  // The vector is filled by hand rather than with rows(), because the loaded properties are
  // interleaved with a forwarded one.
  static const MemberTable<T> table("VXHlp.CVXHlpKaikei", [] {
    std::vector<Member<T>> all;
    // Each name becomes a tagLoadedProperty row instead of a tagProperty row. Because the list
    // order decides member order, TMishu and TAzukari come before the O rows, and the other T rows
    // come after Nyukin.
    auto loaded = [&all](std::initializer_list<const char*> names) {
      for (const char* n : names) all.push_back(tagLoadedProperty<T>(tagTable(), n));
    };
    loaded({"TMishu", "TAzukari", "OId1", "OEhosp", "OShinryoka", "ODoctor", "OTen", "OId35",
            "OId3", "OId9", "OId6", "OId4"});
    // The payment received is the chart's own property.
    all.push_back(forwarded<T>(Forward{"Nyukin", MemberKind::property, {}, VT_I4}));
    loaded({"TSotensuu", "TKouhi", "TKingaku", "TFutan", "TJihi", "TKonkaiSeikyu",
            "TZenkaiSotensuu", "TZenkaiSeikyu", "TZenkaiRyoshu", "TSeikyusabun", "TSoseikyu",
            "TShohizei", "TZenkaiYakuzai", "TYutaikin", "TKonkaiYakuzai", "TTukinaiTen",
            "TTukinaiFutankin"});
    for (Member<T> m : {
             // GetKaikei takes no index and reads kTotals. GetHokenStruct takes a short index and
             // reads kShare. Each clear member clears only its own group.
             tagReadMember<T>("GetKaikei", {}, "GetKaikei", kTotals),
             tagReadMember<T>("GetHokenStruct", {VT_I2}, "GetHokenStruct", kShare),
             same<T>("SaveToDB", {}, VT_I2),
             same<T>("CountHokenStruct", {}, VT_I2),
             childGetter<T>("GetErrorNo", 0),
             tagClearMember<T>("KaikeiTagClear", kTotals),
             tagClearMember<T>("HokenStructTagClear", kShare),
             getDispatchMember<T>(),
             same<T>("InsatuRyoshusho", {}, VT_I2),
         }) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpErrorNo
std::span<const ChildSpec> CVXHlpErrorNo::childSpecs() const { return {}; }

const MemberTable<CVXHlpErrorNo>& CVXHlpErrorNo::members() const {
  using T = CVXHlpErrorNo;
  // There is no tag table and there are no children. Every member except the dispatch member is
  // forwarded under its own name.
  static const MemberTable<T> table("VXHlp.CVXHlpErrorNo", {
      same<T>("GetErrorMessage", {VT_I2}, VT_BSTR),
      same<T>("GetErrorNo", {VT_I2}, VT_I2),
      same<T>("CountError", {}, VT_I2),
      getDispatchMember<T>(),
  });
  return table;
}

// ---- CVXHlpCheckResult
std::span<const ChildSpec> CVXHlpCheckResult::childSpecs() const { return kErrorChild; }

const MemberTable<CVXHlpCheckResult>& CVXHlpCheckResult::members() const {
  using T = CVXHlpCheckResult;
  // GetErrorNo names index 0 of kErrorChild, and the other five members are forwarded unchanged.
  static const MemberTable<T> table("VXHlp.CVXHlpCheckResult", {
      same<T>("CountCheckResult", {}, VT_I2),
      same<T>("GetCheckResult", {VT_I2}, VT_BSTR),
      childGetter<T>("GetErrorNo", 0),
      getDispatchMember<T>(),
      same<T>("GetKuCount", {}, VT_I2),
      same<T>("GetID3andNCODE", {VT_I2}, VT_BSTR),
  });
  return table;
}

// ---- CVXHlpRaiinCollection
std::span<const ChildSpec> CVXHlpRaiinCollection::childSpecs() const {
  // Indices 0, 1 and 2 are the ones passed to childGetter below for GetRaiin, GetCurrentRaiin and
  // GetErrorNo. Both visit getters make the same class, CVXHlpRaiin.
  static constexpr std::array kChildren{ChildSpec{u"GetRaiin", BridgeClass::raiin},
                                        ChildSpec{u"GetCurrentRaiin", BridgeClass::raiin},
                                        ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

const TagTable& CVXHlpRaiinCollection::tagTable() {
  static const TagTable table{visitHeaderFields(false)};
  return table;
}

const MemberTable<CVXHlpRaiinCollection>& CVXHlpRaiinCollection::members() const {
  using T = CVXHlpRaiinCollection;
  // Members come in four runs: eight loaded properties; the chart, child and group members; four
  // more loaded list properties; then a GetVX method for each of those four lists, with no SetVX
  // counterpart.
  static const MemberTable<T> table("VXHlp.CVXHlpRaiinCollection", [] {
    std::vector<Member<T>> all;
    // Loaded by GetInfo only: puts are accepted and change nothing.
    auto loaded = [&all](std::initializer_list<const char*> names) {
      for (const char* n : names) all.push_back(tagLoadedProperty<T>(tagTable(), n));
    };
    loaded({"CJikankubun", "CCfirst", "CChosp", "CChospMoji", "CCvisit", "CCshinryo",
            "CCshinryoMoji", "CDbhndl"});
    for (Member<T> m : {
             same<T>("LoadComehFromDB", {VT_I2}, VT_I2),
             same<T>("CountRaiin", {}, VT_I2),
             same<T>("SetCursorPosition", {VT_I2}, VT_I2),
             same<T>("SetCurrentRaiinData", {VT_I2}, VT_I2),
             childGetter<T>("GetCurrentRaiin", 1),
             same<T>("InsertRaiin", {VT_I2}, VT_I2),
             same<T>("DeleteRaiin", {VT_I2}, VT_I2),
             same<T>("CheckConsistency", {VT_I4, VT_I4}, VT_I2),
             childGetter<T>("GetErrorNo", 2),
             same<T>("Clear", {}, VT_I2),
             childGetter<T>("GetRaiin", 0),
             same<T>("Display", {VT_DISPATCH, VT_DISPATCH, VT_I4, VT_I4}, VT_EMPTY),
             getDispatchMember<T>(),
             tagReadMember<T>("GetInfo", {VT_I2}, "GetInfo", kAllGroups),
             tagFlagClearMember<T>("FlagClear", kAllGroups),
             tagClearMember<T>("TagClear", kAllGroups),
         }) {
      all.push_back(std::move(m));
    }
    loaded({"CJikoku", "CKind", "CNyuin", "CSainyuin"});
    for (const char* p : {"CJikoku", "CKind", "CNyuin", "CSainyuin"}) {
      all.push_back(tagGetMethod<T>(("GetVX" + std::string(p)).c_str(), tagTable(), p));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpRaiin
std::span<const ChildSpec> CVXHlpRaiin::childSpecs() const {
  // The indices match the childGetter calls below: GetErrorNo is 0, GetKarteParts is 1 and
  // GetComeh is 2.
  static constexpr std::array kChildren{
      ChildSpec{u"GetErrorNo", BridgeClass::errorNo},
      ChildSpec{u"GetKarteParts", BridgeClass::partsShohouCollection},
      ChildSpec{u"GetComeh", BridgeClass::comeh}};
  return kChildren;
}

const MemberTable<CVXHlpRaiin>& CVXHlpRaiin::members() const {
  using T = CVXHlpRaiin;
  const VARTYPE S = VT_I2;
  // There is no tag table. The four properties are forwarded for both get and put, and every other
  // member is a forwarded call, a child getter or the dispatch member.
  static const MemberTable<T> table("VXHlp.CVXHlpRaiin", {
      forwarded<T>(Forward{"Cvisit", MemberKind::property, {}, VT_I4}),
      forwarded<T>(Forward{"XmlFileName", MemberKind::property, {}, VT_BSTR}),
      forwarded<T>(Forward{"XmlDirName", MemberKind::property, {}, VT_BSTR}),
      forwarded<T>(Forward{"HttpDirName", MemberKind::property, {}, VT_BSTR}),
      same<T>("CountParts", {}, S),
      same<T>("SetCursorPosition", {S}, S),
      same<T>("GetKindOfParts", {}, S),
      childGetter<T>("GetKarteParts", 1),
      childGetter<T>("GetComeh", 2),
      same<T>("SetKarteData", {VT_BSTR}, S),
      same<T>("SetKarteObject", {VT_I4, VT_I4, S, VT_BSTR, VT_BOOL}, S),
      same<T>("GetKarteData", {}, VT_BSTR),
      same<T>("GetKarteSheet", {S, S, S, S, S}, VT_BSTR),
      same<T>("GetKarteSheetCount", {}, S),
      same<T>("CheckConsistency", {}, S),
      childGetter<T>("GetErrorNo", 0),
      same<T>("MoveParts", {S, S}, S),
      same<T>("LoadDealFromDB", {}, S),
      same<T>("SetJikankubun", {S, S, S}, S),
      same<T>("SaveToDB", {}, S),
      same<T>("InsertParts", {S, S}, S),
      same<T>("DeleteParts", {S}, S),
      getDispatchMember<T>(),
      same<T>("Display", {VT_DISPATCH, VT_DISPATCH}, VT_EMPTY),
      same<T>("SaveShuseiToDB", {}, S),
      same<T>("GetBrowserXml", {}, VT_BSTR),
      same<T>("SetKarteSheet", {S, VT_BSTR}, S),
      same<T>("GetKarteSheetWithCondition", {S, S, S, S, S}, VT_BSTR),
      same<T>("SetCondition", {VT_BSTR}, S),
  });
  return table;
}

// ---- CVXHlpPartsShohouCollection
std::span<const ChildSpec> CVXHlpPartsShohouCollection::childSpecs() const {
  // GetShohou is at 0 and GetErrorNo at 1, matching childGetter below.
  static constexpr std::array kChildren{ChildSpec{u"GetShohou", BridgeClass::shohou},
                                        ChildSpec{u"GetErrorNo", BridgeClass::errorNo}};
  return kChildren;
}

// The staged element: set by the client, sent by InsertOyaElement and AddElement, never read
// from the chart.
const TagTable& CVXHlpPartsShohouCollection::tagTable() {
  static const TagTable table{{
      text("KName", "TG_K_NAME", false),
      real("KKuvol", "TG_K_KUVOL", false),
      bytes("KKutimes", "TG_K_KUTIMES", 1, false),
      bytes("KKudays", "TG_K_KUDAYS", 1, false),
      bytes("KKuindent", "TG_K_KUINDENT", 1, false),
      bytes("KKuid", "TG_K_KUID", 1, false),
      unsignedShorts("KKuncode", "TG_K_KUNCODE", 1, false),
      bytes("KKuseq", "TG_K_KUSEQ", 1, false),
      bytes("KKuflag", "TG_K_KUFLAG", 1, false),
      bytes("KKustatus", "TG_K_KUSTATUS", 1, false),
      signedBytes("KStatus", "TG_K_STATUS", 2, false),
      signedBytes("KStatus2", "TG_K_STATUS2", 4, false),
      bytes("KInnaigai", "TG_K_INNAIGAI", 1, false),
      real("KSanteiTen", "TG_K_SANTEI_TEN", false),
      shorts("KKikan", "TG_K_KIKAN", 6, false),
      shorts("KHiduke", "TG_K_HIDUKE", 3, false),
      bytes("KMayaku", "TG_K_MAYAKU", 1, false),
      text("KYohovalue", "TG_K_YOHOVALUE", false),
      bytes("KKudays2", "TG_K_KUDAYS2", 1, false),
  }};
  return table;
}

const MemberTable<CVXHlpPartsShohouCollection>& CVXHlpPartsShohouCollection::members() const {
  using T = CVXHlpPartsShohouCollection;
  const VARTYPE S = VT_I2;
  // The table is built in a lambda because forwarded Def properties sit on both sides of the tag
  // properties.
  static const MemberTable<T> table("VXHlp.CVXHlpPartsShohouCollection", [] {
    std::vector<Member<T>> all;
    // Each Def name becomes a chart property forwarded as VT_I2 for both get and put, with no
    // bridge parameters.
    auto defaults = [&all](std::initializer_list<const char*> names) {
      for (const char* n : names) {
        all.push_back(forwarded<T>(Forward{n, MemberKind::property, {}, VT_I2}));
      }
    };
    defaults({"DefHokenKind", "DefByoto", "DefByouin", "DefIshio", "DefShinryoka",
              "DefOperatorNo"});
    // This member order differs from the tag table's: KKuncode follows KKustatus here, and
    // KInnaigai comes before KSanteiTen and KStatus.
    for (const char* n : {"KName", "KKuvol", "KKutimes", "KKudays", "KKuindent", "KKuid",
                          "KKuseq", "KKuflag", "KKustatus", "KKuncode", "KKikan", "KHiduke",
                          "KInnaigai", "KSanteiTen", "KStatus", "KMayaku", "KStatus2",
                          "KYohovalue", "KKudays2"}) {
      all.push_back(tagProperty<T>(tagTable(), n));
    }
    // DefHokenGroup is added after the K properties, not with the other Def names, which puts its
    // member number right after KKudays2.
    defaults({"DefHokenGroup"});
    for (Member<T> m : {
             same<T>("CountShohou", {}, S),
             same<T>("CountElement", {}, S),
             same<T>("SetCursorPosition", {S}, S),
             childGetter<T>("GetShohou", 0),
             same<T>("InsertShohou", {S}, S),
             same<T>("DeleteAll", {}, VT_EMPTY),
             same<T>("SortShohou", {}, VT_EMPTY),
             same<T>("CheckConsistency", {}, S),
             childGetter<T>("GetErrorNo", 1),
             same<T>("MoveShohou", {S, S}, S),
             same<T>("MoveElement", {S, S, S, S}, S),
             tagWriteMember<T>("InsertOyaElement", {S}, "InsertOyaElement", kAllGroups),
             tagClearMember<T>("TagClear", kAllGroups),
             tagFlagClearMember<T>("FlagClear", kAllGroups),
             same<T>("Display", {VT_DISPATCH, VT_DISPATCH}, VT_EMPTY),
             getDispatchMember<T>(),
             same<T>("UpdateAll", {}, VT_EMPTY),
             // The chart has it as an indexed property read.
             forwarded<T>(Forward{"DeleteShohou", MemberKind::method, {S}, S, nullptr,
                                  DISPATCH_PROPERTYGET}),
         }) {
      all.push_back(std::move(m));
    }
    // The four list properties get pairs after the forwarded members, and AddElement is added
    // after them as the last member.
    for (Member<T>& m : getSetPairs<T>({"KKikan", "KHiduke", "KStatus", "KStatus2"})) {
      all.push_back(std::move(m));
    }
    // Only the answer -1 is a failure.
    all.push_back(tagWriteMember<T>("AddElement", {}, "AddElement", kAllGroups, -1));
    return all;
  }());
  return table;
}

// ---- CVXHlpShohou
std::span<const ChildSpec> CVXHlpShohou::childSpecs() const { return kErrorChild; }

// Three groups, each loaded, sent and cleared by its own members: the prescription's header,
// its order information and its current element.
constexpr int kHeader = 0;
constexpr int kOrder = 1;
constexpr int kElement = 2;

const TagTable& CVXHlpShohou::tagTable() {
  // The lambda moves a finished field into kOrder and keeps its required flag, unlike `element`.
  auto order = [](TagField f) { return inGroup(f, kOrder); };
  // An element field is made optional whatever its helper was given, then put in kElement.
  auto element = [](TagField f) {
    f.required = false;
    return inGroup(f, kElement);
  };
  // Rows without a group lambda form the header group, which GetInfo, SetInfo, InfoClear and
  // InfoFlagClear reach as kHeader.
  static const TagTable table{{
      unsignedShorts("SDoctor", "TG_S_DOCTOR", 1, true),
      text("SDoctorMoji", "TG_S_DOCTOR_MOJI", true),
      bytes("SShinryouka", "TG_S_SHINRYOUKA", 1, true),
      text("SShinryoukaMoji", "TG_S_SHINRYOUKA_MOJI", true),
      bytes("SId1", "TG_S_ID1", 1, true),
      longs("SDovisit", "TG_S_DO_VISIT", 1, true),
      bytes("SDoShohouNo", "TG_S_DO_SHOHOU_NO", 1, true),
      bytes("SDoDays", "TG_S_DO_DAYS", 1, true),
      [] {
        // The row is read as TG_S_SHOHOU_TEN and sent with TagWrite::ld under TG_S_SHOHOU.
        TagField points = longs("SShohouTen", "TG_S_SHOHOU_TEN", 1, true, TagWrite::ld);
        points.writeTag = "TG_S_SHOHOU";
        return points;
      }(),
      longs("SShTen", "TG_S_SH_TEN", 4, true, TagWrite::ld),
      terminated(unsignedShorts("SPbyouki", "TG_S_PBYOUKI", 255, false)),
      longs("SSvisit", "TG_S_SVISIT", 1, true),
      unsignedShorts("SByouinNo", "TG_S_BYOUIN_NO", 1, true),
      bytes("SShohouNo", "TG_S_SHOHOU_NO", 1, true),
      terminated(bytes("SHoken", "TG_S_HOKEN", 3, false)),
      unsignedShorts("SDoDays2", "TG_S_DO_DAYS2", 1, true),
      order(bytes("OKind", "TG_O_KIND", 1, true)),
      order(bytes("OShohouNo", "TG_O_SHOHOU_NO", 1, true)),
      order(bytes("OOrgShohouNo", "TG_O_ORG_SHOHOU_NO", 1, true)),
      order(unsignedShorts("OOperatorNo", "TG_O_OPERATOR_NO", 1, true)),
      order(unsignedShorts("OTerminalNo", "TG_O_TERMINAL_NO", 1, true)),
      order(longs("OLdate", "TG_O_LDATE", 1, true)),
      order(bytes("OReserve", "TG_O_RESERVE", 3, true)),
      element(text("KName", "TG_K_NAME", false)),
      element(real("KKuvol", "TG_K_KUVOL", false)),
      element(bytes("KKutimes", "TG_K_KUTIMES", 1, false)),
      element(bytes("KKutanni", "TG_K_KUTANNI", 1, false)),
      element(bytes("KKudays", "TG_K_KUDAYS", 1, false)),
      element(bytes("KKuindent", "TG_K_KUINDENT", 1, false)),
      element(bytes("KKuid", "TG_K_KUID", 1, false)),
      element(unsignedShorts("KKuncode", "TG_K_KUNCODE", 1, false)),
      element(bytes("KKuseq", "TG_K_KUSEQ", 1, false)),
      element(real("KTen", "TG_K_TEN", false)),
      element(real("KGenka", "TG_K_GENKA", false)),
      element(shorts("KKigen", "TG_K_KIGEN", 1, false)),
      element(bytes("KKuflag", "TG_K_KUFLAG", 1, false)),
      element(bytes("KKustatus", "TG_K_KUSTATUS", 1, false)),
      element(bytes("KMayaku", "TG_K_MAYAKU", 1, false)),
      element(signedBytes("KStatus", "TG_K_STATUS", 2, false)),
      element(signedBytes("KStatus2", "TG_K_STATUS2", 4, false)),
      element(bytes("KInnaigai", "TG_K_INNAIGAI", 1, false)),
      element(real("KSanteiTen", "TG_K_SANTEI_TEN", false)),
      element(shorts("KKikan", "TG_K_KIKAN", 6, false)),
      element(shorts("KHiduke", "TG_K_HIDUKE", 3, false)),
      element(text("KYohovalue", "TG_K_YOHOVALUE", false)),
      element(bytes("KKuzoro", "TG_K_KUZORO", 1, false)),
      element(unsignedShorts("KKudays2", "TG_K_KUDAYS2", 1, false)),
      element(longs("KDirtyFlag", "TG_K_DIRTY_FLAG", 1, false)),
      element(text("KKCode", "TG_K_KCODE", false)),
      element(terminated(bytes("KHoken", "TG_K_HOKEN", 3, false))),
  }};
  return table;
}

const MemberTable<CVXHlpShohou>& CVXHlpShohou::members() const {
  using T = CVXHlpShohou;
  const VARTYPE S = VT_I2;
  static const MemberTable<T> table("VXHlp.CVXHlpShohou", [] {
    // The tag properties follow this list, not the table: KName sits after KKudays, SHoken among
    // the element names, and KHoken is missing here because it is added at the end.
    std::vector<Member<T>> all = rows<T>(
        {"SDoctor", "SDoctorMoji", "SShinryouka", "SShinryoukaMoji", "SId1", "SDovisit",
         "SDoShohouNo", "SDoDays", "SShohouTen", "SShTen", "SPbyouki", "SSvisit", "SByouinNo",
         "SShohouNo", "OKind", "OShohouNo", "OOrgShohouNo", "OOperatorNo", "OTerminalNo",
         "OLdate", "OReserve", "KKuvol", "KKutimes", "KKutanni", "KKuindent", "KKuid",
         "KKuncode", "KKuseq", "KTen", "KGenka", "KKuflag", "KKustatus", "KMayaku", "KStatus",
         "KStatus2", "KKigen", "KKudays", "KName", "KKikan", "KHiduke", "KYohovalue",
         "KInnaigai", "KSanteiTen", "SHoken", "KKuzoro", "KKudays2", "SDoDays2", "KDirtyFlag",
         "KKCode"},
        {
            tagReadMember<T>("GetInfo", {}, "GetInfo", kHeader),
            same<T>("CountElement", {}, S),
            same<T>("DeleteElement", {S}, S),
            same<T>("CountOrderInfo", {}, S),
            tagReadMember<T>("GetOrderInfo", {S}, "GetOrderInfo", kOrder),
            childGetter<T>("GetErrorNo", 0),
            tagWriteMember<T>("SetInfo", {}, "SetInfo", kHeader),
            tagWriteMember<T>("InsertElement", {S}, "InsertElement", kElement),
            tagWriteMember<T>("SetElement", {S}, "SetElement", kElement),
            tagWriteMember<T>("SetOrderInfo", {S}, "SetOrderInfo", kOrder),
            tagReadMember<T>("GetElement", {S}, "GetElement", kElement),
            tagClearMember<T>("InfoClear", kHeader),
            tagClearMember<T>("OrderClear", kOrder),
            tagClearMember<T>("ElementClear", kElement),
            tagFlagClearMember<T>("OrderFlagClear", kOrder),
            tagFlagClearMember<T>("InfoFlagClear", kHeader),
            tagFlagClearMember<T>("ElementFlagClear", kElement),
            same<T>("Display", {VT_DISPATCH, VT_DISPATCH}, VT_EMPTY),
            getDispatchMember<T>(),
            same<T>("KaijoDo", {S, S}, S),
            same<T>("GetShohouString", {}, VT_BSTR),
            same<T>("GetElementString", {S}, VT_BSTR),
            same<T>("IsDoMoto", {}, S),
        });
    // Eight Get/Set pairs follow the last forwarded member, IsDoMoto.
    for (Member<T>& m : getSetPairs<T>({"SShTen", "SPbyouki", "OReserve", "KStatus",
                                        "KStatus2", "KKikan", "KHiduke", "SHoken"})) {
      all.push_back(std::move(m));
    }
    // KHoken's property and then its own pair come last, after all other pairs, so they take the
    // highest member numbers.
    all.push_back(tagProperty<T>(tagTable(), "KHoken"));
    for (Member<T>& m : getSetPairs<T>({"KHoken"})) all.push_back(std::move(m));
    return all;
  }());
  return table;
}

// ---- CVXHlpComeh
std::span<const ChildSpec> CVXHlpComeh::childSpecs() const { return kErrorChild; }

const TagTable& CVXHlpComeh::tagTable() {
  static const TagTable table{visitHeaderFields(true)};
  return table;
}

const MemberTable<CVXHlpComeh>& CVXHlpComeh::members() const {
  using T = CVXHlpComeh;
  static const MemberTable<T> table("VXHlp.CVXHlpComeh", [] {
    // Twelve tag properties in the visit-header order are followed by the read, write, clear,
    // error and dispatch members.
    std::vector<Member<T>> all = rows<T>(
        {"CJikankubun", "CCfirst", "CChosp", "CChospMoji", "CKind", "CNyuin", "CSainyuin",
         "CCvisit", "CCshinryo", "CCshinryoMoji", "CJikoku", "CDbhndl"},
        {
            tagReadMember<T>("GetInfo", {}, "GetInfo", kAllGroups),
            tagWriteMember<T>("SetInfo", {}, "SetInfo", kAllGroups),
            same<T>("CheckConsistency", {}, VT_I2),
            childGetter<T>("GetErrorNo", 0),
            tagClearMember<T>("TagClear", kAllGroups),
            tagFlagClearMember<T>("FlagClear", kAllGroups),
            getDispatchMember<T>(),
        });
    // The four lists get pairs here, including SetVX methods, which the collection's read-only
    // form does not offer.
    for (Member<T>& m : getSetPairs<T>({"CKind", "CNyuin", "CSainyuin", "CJikoku"})) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpKensaCollection
std::span<const ChildSpec> CVXHlpKensaCollection::childSpecs() const {
  // This is the only child, at index 0, and the class has no GetErrorNo member.
  static constexpr std::array kChildren{ChildSpec{u"GetKensa", BridgeClass::kensa}};
  return kChildren;
}

// GetKensaTimeSeries declares VT_DISPATCH, so chartResult fails the call when the chart returns
// anything but an object.
const MemberTable<CVXHlpKensaCollection>& CVXHlpKensaCollection::members() const {
  using T = CVXHlpKensaCollection;
  const VARTYPE S = VT_I2;
  static const MemberTable<T> table("VXHlp.CVXHlpKensaCollection", {
      childGetter<T>("GetKensa", 0),
      // The chart's own object, handed out as it is.
      same<T>("GetKensaTimeSeries", {}, VT_DISPATCH),
      same<T>("LoadKensaFromDB", {S}, S),
      same<T>("Clear", {}, S),
      same<T>("CountKensa", {}, S),
      same<T>("SetCursorPosition", {S}, S),
      same<T>("SelectPeriod", {VT_I4, VT_I4}, S),
      same<T>("SelectKensa", {S, VT_I4}, S),
      same<T>("GetCvisit", {S}, VT_I4),
      getDispatchMember<T>(),
      same<T>("SaveToDB", {}, S),
  });
  return table;
}

// ---- CVXHlpKensa
std::span<const ChildSpec> CVXHlpKensa::childSpecs() const { return {}; }

const TagTable& CVXHlpKensa::tagTable() {
  static const TagTable table{{
      bytes("MId3", "TG_M_ID3", 1, true),
      unsignedShorts("MNcode", "TG_M_NCODE", 1, true),
      unsignedShorts("MLogic", "TG_M_LOGIC", 1, true),
      text("MName", "TG_M_NAME", true),
      text("MKekka", "TG_M_KEKKA", true),
      longs("MJisshi", "TG_M_JISSHI", 1, true),
      longs("MTouroku", "TG_M_TOUROKU", 1, true),
  }};
  return table;
}

const MemberTable<CVXHlpKensa>& CVXHlpKensa::members() const {
  using T = CVXHlpKensa;
  static const MemberTable<T> table("VXHlp.CVXHlpKensa", [] {
    // Cvisit, a forwarded chart property, takes the first member position, ahead of the tag rows.
    std::vector<Member<T>> all{forwarded<T>(Forward{"Cvisit", MemberKind::property, {}, VT_I4})};
    // rows() returns a temporary vector, and its members are moved in after Cvisit.
    for (Member<T>& m : rows<T>({"MId3", "MNcode", "MLogic", "MName", "MKekka", "MJisshi",
                                 "MTouroku"},
                                {
                                    same<T>("CountElement", {}, VT_I2),
                                    tagReadMember<T>("GetElement", {VT_I2}, "GetElement",
                                                     kAllGroups),
                                    tagWriteMember<T>("SetElement", {VT_I2}, "SetElement",
                                                      kAllGroups),
                                    tagClearMember<T>("TagClear", kAllGroups),
                                    tagFlagClearMember<T>("FlagClear", kAllGroups),
                                    getDispatchMember<T>(),
                                })) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpMaster
std::span<const ChildSpec> CVXHlpMaster::childSpecs() const { return {}; }

const MemberTable<CVXHlpMaster>& CVXHlpMaster::members() const {
  using T = CVXHlpMaster;
  // Every member is forwarded. Of the three rows written with Forward, IsKusuri differs from the
  // chart member in argument type, and ReloadIshi and ReloadEhosp differ in the kind of call.
  static const MemberTable<T> table("VXHlp.CVXHlpMaster", {
      same<T>("CopyFromKuMaste", {VT_I2, VT_I4, VT_I2, VT_I2}, VT_I2),
      same<T>("CopyFromByMaste", {VT_I2, VT_I4, VT_BSTR}, VT_I2),
      same<T>("TourokuMemoDic", {VT_BSTR, VT_BSTR}, VT_I2),
      same<T>("GetCommentMaster", {VT_BSTR, VT_I2}, VT_BSTR),
      same<T>("GetShidobunMaster", {VT_BSTR, VT_I2}, VT_BSTR),
      // The chart takes the code as a short: its low 16 bits.
      forwarded<T>(Forward{"IsKusuri", MemberKind::method, {VT_I2, VT_I4, VT_I2}, VT_I2, nullptr,
                           0, {VT_I2, VT_I2, VT_I2}}),
      same<T>("IsByouki", {VT_I2, VT_I4, VT_BSTR}, VT_I2),
      getDispatchMember<T>(),
      // Reached on the chart object as property reads.
      forwarded<T>(Forward{"ReloadIshi", MemberKind::method, {}, VT_I4, nullptr,
                           DISPATCH_PROPERTYGET}),
      forwarded<T>(Forward{"ReloadEhosp", MemberKind::method, {}, VT_I4, nullptr,
                           DISPATCH_PROPERTYGET}),
  });
  return table;
}

// ---- CVXHlpCalendar
std::span<const ChildSpec> CVXHlpCalendar::childSpecs() const { return {}; }

// Four groups, each exchanged by its own members; a read clears the values of all four and a
// successful read or write clears the dirty flags of all four.
constexpr int kMonth = 0;
constexpr int kDate = 1;
constexpr int kCalendarShohou = 2;
constexpr int kCell = 3;

const TagTable& CVXHlpCalendar::tagTable() {
  // The group lambdas are made on every call, but the rows they build are kept only from the first
  // call.
  auto date = [](TagField f) { return inGroup(f, kDate); };
  auto cell = [](TagField f) { return inGroup(f, kCell); };
  static const TagTable table{
      {
          bytes("LYear", "TG_L_YEAR", 1, true),
          bytes("LMonth", "TG_L_MONTH", 1, true),
          longs("LMaxShohou", "TG_L_MAXSHOHOU", 1, true),
          longs("LMaxElement", "TG_L_MAXELEMENT", 1, true),
          longs("LMaxDate", "TG_L_MAXDATE", 1, true),
          longs("LTotalWidth", "TG_L_TOTALWIDTH", 1, true),
          longs("LHgMem", "TG_L_HGMEM", 1, true, TagWrite::ld),
          longs("LCellsPerHPage", "TG_L_CELLS_PER_HPAGE", 1, true, TagWrite::ld),
          longs("LCellsPerVPage", "TG_L_CELLS_PER_VPAGE", 1, true, TagWrite::ld),
          longs("LNewCell", "TG_L_NEWCELL", 2, true, TagWrite::ld),
          longs("LCurrCell", "TG_L_CURRCELL", 2, true, TagWrite::ld),
          longs("LDownCell", "TG_L_DOWNCELL", 2, true, TagWrite::ld),
          longs("LMatrix", "TG_L_MATRIX", 4, true, TagWrite::ld),
          longs("LClip", "TG_L_CLIP", 4, true, TagWrite::ld),
          longs("LInvertRect", "TG_L_INVERTRECT", 4, true, TagWrite::ld),
          date(bytes("LRaiin", "TG_L_RAIIN", 1, true)),
          date(longs("LCVisit", "TG_L_CVISIT", 1, true)),
          date(bytes("LCKind", "TG_L_CKIND", 5, true)),
          date(bytes("LRaiinMode", "TG_L_RAIINMODE", 1, true)),
          date(bytes("LKaishibi", "TG_L_KAISHIBI", 3, true)),
          date(bytes("LTaiinbi", "TG_L_TAIINBI", 3, true)),
          date(bytes("LMaxShohouNo", "TG_L_MAXSHOHOUNO", 1, true)),
          date(bytes("LShohouNum", "TG_L_SHOHOUNUM", 1, true)),
          date(bytes("LJikan", "TG_L_JIKAN", 2, true)),
          date(bytes("LSaveMode", "TG_L_SAVEMODE", 1, true)),
          date(bytes("LDateWidth", "TG_L_DATE_WIDTH", 1, true)),
          date(longs("LHRecnoBox", "TG_L_HRECNO_BOX", 1, true, TagWrite::ld)),
          date(longs("LRecno", "TG_L_RECNO", 1, true)),
          date(longs("LTagPoolid", "TG_L_TAGPOOLID", 1, true, TagWrite::ld)),
          date(longs("LHosp", "TG_L_HOSP", 1, true)),
          date(bytes("LShinryo", "TG_L_SHINRYO", 1, true)),
          date(longs("LDoctor", "TG_L_DOCTOR", 1, true)),
          date(longs("LYakuzai", "TG_L_YAKUZAI", 1, true)),
          date(longs("LSelected", "TG_L_SELECTED", 1, true, TagWrite::ld)),
          date(bytes("LDate", "TG_L_DATE", 3, true)),
          date(longs("LCr", "TG_L_CR", 1, true, TagWrite::ld)),
          inGroup(bytes("LShohouElementNum", "TG_L_SHOHOU_ELEMENT_NUM", 1, true),
                  kCalendarShohou),
          inGroup(longs("LShohouDataShohouPos", "TG_L_SHOHOUDATA_SHOHOU_POS", 1, true),
                  kCalendarShohou),
          inGroup(longs("LOrgPos", "TG_L_ORG_POS", 1, true), kCalendarShohou),
          // In a cell's text these three tag names are the cell's own 8-bit values.
          cell(text("LHokenTensuu", "TG_L_HOKEN_TENSUU", false)),
          cell(bytes("LHoken", "TG_L_HOKEN", 1, true)),
          cell(bytes("LKaisuu", "TG_L_KAISUU", 1, true)),
          cell(longs("LCellDataShohouPos", "TG_L_CELLDATA_SHOHOU_POS", 1, true)),
          cell(bytes("LShohouNo", "TG_L_SHOHOU_NO", 1, true)),
          cell(bytes("LCellFlag", "TG_L_CELL_FLAG", 1, true)),
          cell(bytes("LCellSaveMode", "TG_L_SAVEMODE", 1, true)),
          cell(bytes("LCellShinryo", "TG_L_SHINRYO", 1, true)),
          cell(bytes("LCellDoctor", "TG_L_DOCTOR", 1, true)),
          cell(bytes("LKaisuu2", "TG_L_KAISUU2", 1, true)),
      },
      // The cell's count goes before its insurance.
      [] {
        // This is the sending order. Indices 0 to 38 cover the month, date and calendar-shohou
        // rows as declared, then the cell rows follow with 41, LKaisuu, before 40, LHoken, and 42
        // to 48 as declared.
        std::vector<std::size_t> order;
        // 39 is the number of rows before the cell group, so inserting a row above it means
        // updating this bound and every index on the next line.
        for (std::size_t i = 0; i < 39; ++i) order.push_back(i);
        for (std::size_t i : {39, 41, 40, 42, 43, 44, 45, 46, 47, 48}) order.push_back(i);
        return order;
      }()};
  return table;
}

const MemberTable<CVXHlpCalendar>& CVXHlpCalendar::members() const {
  using T = CVXHlpCalendar;
  const VARTYPE S = VT_I2;
  static const MemberTable<T> table("VXHlp.CVXHlpCalendar", [] {
    // rows() with no other members only turns the 38 single-value tag properties into rows. The 11
    // list properties follow separately.
    std::vector<Member<T>> all = rows<T>(
        {"LYear", "LMonth", "LMaxShohou", "LMaxElement", "LMaxDate", "LTotalWidth", "LHgMem",
         "LCellsPerHPage", "LCellsPerVPage", "LRaiin", "LCVisit", "LRaiinMode", "LMaxShohouNo",
         "LShohouNum", "LSaveMode", "LDateWidth", "LHRecnoBox", "LRecno", "LTagPoolid", "LHosp",
         "LShinryo", "LDoctor", "LYakuzai", "LSelected", "LCr", "LShohouElementNum",
         "LShohouDataShohouPos", "LOrgPos", "LHokenTensuu", "LHoken", "LKaisuu",
         "LCellDataShohouPos", "LShohouNo", "LCellFlag", "LCellSaveMode", "LCellShinryo",
         "LCellDoctor", "LKaisuu2"},
        {});
    // The month group's indexed properties take a long index.
    for (const char* p : {"LNewCell", "LCurrCell", "LDownCell", "LMatrix", "LClip",
                          "LInvertRect"}) {
      all.push_back(tagProperty<T>(tagTable(), p, true));
    }
    // These five date-group lists use tagProperty's default index.
    for (const char* p : {"LCKind", "LKaishibi", "LTaiinbi", "LJikan", "LDate"}) {
      all.push_back(tagProperty<T>(tagTable(), p));
    }
    // Each read and write names its own group first and kAllGroups after it. Each write also puts
    // 0 where AddElement passes -1.
    for (Member<T> m : {
             same<T>("OpenCalendar", {S}, S),
             same<T>("SaveCalendar", {S}, S),
             tagReadMember<T>("GetDateInfo", {S}, "GetDateInfo", kDate, kAllGroups),
             tagWriteMember<T>("SetDateInfo", {S}, "SetDateInfo", kDate, 0, kAllGroups),
             tagReadMember<T>("GetShohouInfo", {S}, "GetShohouInfo", kCalendarShohou,
                              kAllGroups),
             tagWriteMember<T>("SetShohouInfo", {S}, "SetShohouInfo", kCalendarShohou, 0,
                               kAllGroups),
             tagReadMember<T>("GetCellInfo", {S, S}, "GetCellInfo", kCell, kAllGroups),
             same<T>("GetCellKaisuu", {S, S}, S),
             same<T>("SetCellKaisuu", {S, S, S}, S),
             same<T>("GetCellTensuu", {S, S}, VT_I4),
             tagWriteMember<T>("SetCellInfo", {S, S}, "SetCellInfo", kCell, 0, kAllGroups),
             same<T>("SelectDate", {S, S}, S),
             same<T>("SelectCalculateDate", {S, S}, VT_I4),
             same<T>("CreateNewRaiin", {S}, S),
             same<T>("Calculate", {S}, S),
             tagReadMember<T>("GetMonthInfo", {}, "GetMonthInfo", kMonth, kAllGroups),
             tagWriteMember<T>("SetMonthInfo", {}, "SetMonthInfo", kMonth, 0, kAllGroups),
             tagClearMember<T>("TagClear", kAllGroups),
             tagFlagClearMember<T>("FlagClear", kAllGroups),
         }) {
      all.push_back(std::move(m));
    }
    // All eleven list properties get pairs, the six month lists first.
    for (Member<T>& m : getSetPairs<T>({"LNewCell", "LCurrCell", "LDownCell", "LMatrix",
                                        "LClip", "LInvertRect", "LCKind", "LKaishibi",
                                        "LTaiinbi", "LJikan", "LDate"})) {
      all.push_back(std::move(m));
    }
    for (Member<T> m : {same<T>("EnableRedraw", {S}, S), same<T>("Redraw", {}, S),
                        // After the class's own members, so that their numbers stay.
                        getDispatchMember<T>()}) {
      all.push_back(std::move(m));
    }
    return all;
  }());
  return table;
}

// ---- CVXHlpSuitou
std::span<const ChildSpec> CVXHlpSuitou::childSpecs() const { return kErrorChild; }

// UCvisit and UVXTime are written with TagWrite::lu, and the other eight values with TagWrite::ld.
const TagTable& CVXHlpSuitou::tagTable() {
  static const TagTable table{{
      longs("UCvisit", "TG_U_CVISIT", 1, true, TagWrite::lu),
      longs("UVXTime", "TG_U_VX_TIME", 1, true, TagWrite::lu),
      longs("UShonaiseikyu", "TG_U_SHONAISEIKYU", 1, true, TagWrite::ld),
      longs("UShogaiseikyu", "TG_U_SHOGAISEIKYU", 1, true, TagWrite::ld),
      longs("UShojihi", "TG_U_SHOJIHI", 1, true, TagWrite::ld),
      longs("UShoshouhi", "TG_U_SHOSHOUHI", 1, true, TagWrite::ld),
      longs("UShoyutai", "TG_U_SHOYUTAI", 1, true, TagWrite::ld),
      longs("UShoseikyu", "TG_U_SHOSEIKYU", 1, true, TagWrite::ld),
      longs("UShonyukin", "TG_U_SHONYUKIN", 1, true, TagWrite::ld),
      longs("UMishu", "TG_U_MISHU", 1, true, TagWrite::ld),
  }};
  return table;
}

const MemberTable<CVXHlpSuitou>& CVXHlpSuitou::members() const {
  using T = CVXHlpSuitou;
  // ShowRyoushu and NyuShutsuSet take shorts from the client and send longs to the chart.
  // NyuShutsuSet also reaches the chart under the name NyuShutsu_Set.
  static const MemberTable<T> table(
      "VXHlp.CVXHlpSuitou",
      rows<T>({"UCvisit", "UVXTime", "UShonaiseikyu", "UShogaiseikyu", "UShojihi",
               "UShoshouhi", "UShoyutai", "UShoseikyu", "UShonyukin", "UMishu"},
              {
                  tagReadMember<T>("GetInfo", {VT_I2}, "GetInfo", kAllGroups),
                  same<T>("CountSuitou", {}, VT_I2),
                  tagWriteMember<T>("SetInfo", {VT_I2}, "SetInfo", kAllGroups),
                  same<T>("DeleteSuitou", {VT_I2}, VT_I2),
                  childGetter<T>("GetErrorNo", 0),
                  same<T>("LoadSuitouFromDB", {}, VT_I2),
                  same<T>("SaveToDB", {}, VT_I2),
                  tagWriteMember<T>("InsertSuitou", {VT_I2}, "InsertSuitou", kAllGroups),
                  forwarded<T>(Forward{"ShowRyoushu", MemberKind::method, {VT_I2}, VT_I2,
                                       nullptr, 0, {VT_I4}}),
                  forwarded<T>(Forward{"NyuShutsuSet", MemberKind::method,
                                       {VT_BSTR, VT_I2, VT_I2, VT_I2}, VT_I2, "NyuShutsu_Set",
                                       0, {VT_BSTR, VT_I4, VT_I4, VT_I4}}),
                  tagClearMember<T>("TagClear", kAllGroups),
                  tagFlagClearMember<T>("FlagClear", kAllGroups),
                  // After the class's own members, so that their numbers stay.
                  getDispatchMember<T>(),
              }));
  return table;
}

// ---- CVXHlpEtc
std::span<const ChildSpec> CVXHlpEtc::childSpecs() const { return kErrorChild; }

const MemberTable<CVXHlpEtc>& CVXHlpEtc::members() const {
  using T = CVXHlpEtc;
  static const MemberTable<T> table("VXHlp.CVXHlpEtc", {
      same<T>("GetShokenText", {VT_BSTR}, VT_BSTR),
      same<T>("SetShokenText", {VT_BSTR, VT_BSTR}, VT_EMPTY),
      same<T>("CheckConsistency", {}, VT_I2),
      childGetter<T>("GetErrorNo", 0),
      // After the class's own members, so that their numbers stay 1-4.
      getDispatchMember<T>(),
  });
  return table;
}

// *node is set to null first, so an allocation failure or a kind outside the switch leaves the
// caller with both a null node and a null pointer.
ComPtr<IDispatch> createBridgeObject(BridgeClass kind, BridgeNode** node) {
  // nothrow new returns null when memory runs out, and `make` then returns null without touching
  // *node. Otherwise *node and the returned interface point at the same new object, and the raw
  // node pointer holds no reference of its own.
  auto make = [node](auto* object) -> ComPtr<IDispatch> {
    if (object == nullptr) return nullptr;
    *node = object;
    return ComPtr<IDispatch>::attach(object);
  };
  *node = nullptr;
  // Each enumerator shown gets its own case, and a value outside them falls through to the null
  // below.
  switch (kind) {
    case BridgeClass::person: return make(new (std::nothrow) CVXHlpPerson());
    case BridgeClass::address: return make(new (std::nothrow) CVXHlpAddress());
    case BridgeClass::hoken: return make(new (std::nothrow) CVXHlpHoken());
    case BridgeClass::keika: return make(new (std::nothrow) CVXHlpKeika());
    case BridgeClass::kaikei: return make(new (std::nothrow) CVXHlpKaikei());
    case BridgeClass::errorNo: return make(new (std::nothrow) CVXHlpErrorNo());
    case BridgeClass::checkResult: return make(new (std::nothrow) CVXHlpCheckResult());
    case BridgeClass::raiinCollection: return make(new (std::nothrow) CVXHlpRaiinCollection());
    case BridgeClass::raiin: return make(new (std::nothrow) CVXHlpRaiin());
    case BridgeClass::partsShohouCollection: return make(new (std::nothrow) CVXHlpPartsShohouCollection());
    case BridgeClass::shohou: return make(new (std::nothrow) CVXHlpShohou());
    case BridgeClass::comeh: return make(new (std::nothrow) CVXHlpComeh());
    case BridgeClass::kensaCollection: return make(new (std::nothrow) CVXHlpKensaCollection());
    case BridgeClass::kensa: return make(new (std::nothrow) CVXHlpKensa());
    case BridgeClass::master: return make(new (std::nothrow) CVXHlpMaster());
    case BridgeClass::calendar: return make(new (std::nothrow) CVXHlpCalendar());
    case BridgeClass::suitou: return make(new (std::nothrow) CVXHlpSuitou());
    case BridgeClass::etc: return make(new (std::nothrow) CVXHlpEtc());
  }
  return nullptr;
}

}  // namespace qor::bridge
