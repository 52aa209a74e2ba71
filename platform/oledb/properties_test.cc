/*
 * Checks the property store and the four definition lists that feed it. Definitions are loaded
 * into a PropertyStore, read back through getProperties and getPropertyInfo, written through
 * setProperties, and reached directly with value, setValue and boolValue. Reads and writes record
 * a status on each property in the sets they are given, and the HRESULT sums these up: S_OK when
 * all succeed, DB_S_ERRORSOCCURRED when some fail or only optional ones fail, and
 * DB_E_ERRORSOCCURRED when every required one fails. The write cases build a fresh store each
 * time, so one case's change cannot carry into the next.
 */
#include "platform/oledb/properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::oledb {
namespace {

// A property set GUID that no definition list uses, for driving the not-supported paths.
constexpr GUID kUnknownSet{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Joins the dbinit, data source info, session and rowset lists in that order, moving each
// definition out of the temporary vector its list function returns.
std::vector<PropertyDefinition> allDefinitions() {
  std::vector<PropertyDefinition> all;
  for (auto* list : {dbinitProperties, dataSourceInfoProperties, sessionProperties,
                     rowsetProperties}) {
    for (PropertyDefinition& d : list()) all.push_back(std::move(d));
  }
  return all;
}

// Defaults to a required property, the option whose refusal pushes the write tests toward
// DB_E_ERRORSOCCURRED.
DBPROP prop(DBPROPID id, Variant value, DBPROPOPTIONS options = DBPROPOPTIONS_REQUIRED) {
  DBPROP p;
  p.dwPropertyID = id;
  p.dwOptions = options;
  p.dwStatus = 0xFFFF;  // must be overwritten
  p.vValue = std::move(value);
  return p;
}

DBPROPSET propSet(const GUID& set, std::vector<DBPROP> props) {
  DBPROPSET s;
  s.guidPropertySet = set;
  s.rgProperties = std::move(props);
  return s;
}

// An empty id list asks for every property of the set, which the whole-set reads below rely on.
DBPROPIDSET idSet(const GUID& set, std::vector<DBPROPID> ids = {}) {
  DBPROPIDSET s;
  s.guidPropertySet = set;
  s.rgPropertyIDs = std::move(ids);
  return s;
}

// The provider's published property sets, written out from the standard OLE DB
// identifiers and descriptions.
struct Expected {
  GUID set;
  DBPROPID id;
  std::u16string name;
  bool writable;
  Variant value;
};

// Each entry pairs a set and id with the description getPropertyInfo must report, whether the
// property is writable, and its default; the default's variant type is also the type the info must
// give.
std::vector<Expected> publishedProperties() {
  const GUID init = DBPROPSET_DBINIT;
  const GUID info = DBPROPSET_DATASOURCEINFO;
  const GUID rs = DBPROPSET_ROWSET;
  // Shared defaults keep the table short; zero is a 4-byte integer, so a default of another width,
  // such as Prompt's, needs its own Variant::i2.
  const Variant yes(true);
  const Variant zero(std::int32_t{0});
  const Variant empty(u"");
  return {
      {init, 0x09, u"Password", true, empty},
      {init, 0x0B, u"Persist Security Info", true, Variant(false)},
      {init, 0x0C, u"User ID", true, empty},
      {init, 0x3B, u"Data Source", true, empty},
      {init, 0x3C, u"Window Handle", true, zero},
      {init, 0xBA, u"Locale Identifier", true, zero},
      {init, 0x3E, u"Location", true, empty},
      {init, 0x3F, u"Mode", true, zero},
      {init, 0x40, u"Prompt", true, Variant::i2(2)},
      {init, 0xA0, u"Extended Properties", true, empty},
      {init, 0x42, u"Connect Timeout", true, zero},
      {info, 0x03, u"Active Sessions", false, zero},
      {info, 0x27, u"Read-Only Data Source", false, yes},
      {info, 0x78, u"Pass By Ref Accessors", false, Variant(false)},
      {info, 0xB8, u"Output Parameter Availability", false, zero},
      {info, 0x61, u"OLE DB Version", false, Variant(u"2.0")},
      {info, 0xA9, u"Data Source Object Threading Model", false, Variant(std::int32_t{2})},
      {info, 0x71, u"Isolation Levels", false, zero},
      {info, 0x76, u"User Name", false, empty},
      {DBPROPSET_SESSION, 0xBE, u"Autocommit Isolation Levels", false, zero},
      {rs, 0x79, u"IAccessor", false, yes},
      {rs, 0x7A, u"IColumnsInfo", false, yes},
      {rs, 0xC2, u"IConvertType", false, yes},
      {rs, 0x7E, u"IRowset", false, yes},
      {rs, 0x80, u"IRowsetIdentity", false, yes},
      {rs, 0x81, u"IRowsetInfo", false, yes},
      {rs, 0x86, u"IRowsetUpdate", true, yes},
      {rs, 0x85, u"IRowsetScroll", true, yes},
      {rs, 0x82, u"IRowsetLocate", true, yes},
      {rs, 0x7B, u"IColumnsRowset", false, yes},
      {rs, 0x75, u"Updatability", true, Variant(std::int32_t{7})},
      {rs, 0x59, u"Own Inserts Visible", true, yes},
      {rs, 0x5A, u"Own Changes Visible", true, yes},
      {rs, 0x66, u"Remove Deleted Rows", true, yes},
      {rs, 0x12, u"Fetch Backwards", true, yes},
      {rs, 0x13, u"Hold Rows", true, yes},
      {rs, 0x15, u"Scroll Backwards", false, yes},
      {rs, 0x0F, u"Skip Deleted Bookmarks", false, yes},
      {rs, 0x77, u"Strong Row Identity", false, yes},
      {rs, 0x6C, u"Server Cursor", false, yes},
      {rs, 0x0E, u"Use Bookmarks", true, yes},
      {rs, 0x43, u"Literal Bookmarks", true, yes},
      {rs, 0x56, u"Bookmarks Ordered", true, yes},
      {rs, 0x10, u"Bookmark Type", false, Variant(std::int32_t{1})},
      {rs, 0x44, u"Literal Row Identity", false, yes},
      {rs, 0x2B, u"Delay Storage Object Updates", false, yes},
      {rs, 0x52, u"Notification Phases", false, Variant(std::int32_t{31})},
      {rs, 0xAD, u"Row Delete Notification", false, Variant(std::int32_t{31})},
      {rs, 0xAF, u"Row Insert Notification", false, Variant(std::int32_t{31})},
      {rs, 0xAB, u"Column Set Notification", false, Variant(std::int32_t{31})},
      {rs, 0xB3, u"Rowset Fetch Position Change Notification", false, Variant(std::int32_t{31})},
  };
}

// Maps a set to the DBPROPFLAGS group bit its definitions carry; any set other than the first
// three, kUnknownSet included, falls to the rowset group.
DBPROPFLAGS groupFlag(const GUID& set) {
  if (set == DBPROPSET_DBINIT) return DBPROPFLAGS_DBINIT;
  if (set == DBPROPSET_DATASOURCEINFO) return DBPROPFLAGS_DATASOURCEINFO;
  if (set == DBPROPSET_SESSION) return DBPROPFLAGS_SESSION;
  return DBPROPFLAGS_ROWSET;
}

// Looks each published property up on its own, checking value, exact variant type, description and
// flags, then reads all sets whole to count what the store holds.
TEST(PropertyDefinitions, MatchThePublishedSetsWithTheirDefaultsNamesAndFlags) {
  PropertyStore store(allDefinitions());
  const std::vector<Expected> expected = publishedProperties();
  for (const Expected& e : expected) {
    // SCOPED_TRACE takes a narrow string; the descriptions are ASCII, so copying each UTF-16 unit
    // into a char keeps them readable.
    SCOPED_TRACE(std::string(e.name.begin(), e.name.end()));
    std::vector<DBPROPSET> sets;
    ASSERT_EQ(store.getProperties({idSet(e.set, {e.id})}, sets), S_OK);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].rgProperties.size(), 1u);
    EXPECT_EQ(sets[0].rgProperties[0].dwStatus, DBPROPSTATUS_OK);
    // The type check pins the width: Prompt must be a 2-byte integer, not merely something equal
    // to 2.
    EXPECT_EQ(sets[0].rgProperties[0].vValue.type(), e.value.type());
    EXPECT_TRUE(sets[0].rgProperties[0].vValue == e.value);

    std::vector<DBPROPINFOSET> infos;
    ASSERT_EQ(store.getPropertyInfo({idSet(e.set, {e.id})}, infos), S_OK);
    const DBPROPINFO& info = infos.at(0).rgPropertyInfos.at(0);
    EXPECT_EQ(info.description, e.name);
    EXPECT_EQ(info.vtType, e.value.type());
    // Expected flags are the group bit, read for every property, and write only for the writable
    // ones; Updatability, for example, needs DBPROPFLAGS_ROWSET | DBPROPFLAGS_READ |
    // DBPROPFLAGS_WRITE.
    DBPROPFLAGS flags = groupFlag(e.set) | DBPROPFLAGS_READ | (e.writable ? DBPROPFLAGS_WRITE : 0);
    EXPECT_EQ(info.dwFlags, flags);
  }
  // Nothing beyond the published properties: every set read whole holds exactly these.
  std::vector<DBPROPSET> sets;
  // An empty request returns every known set, so summing their sizes counts all stored properties.
  ASSERT_EQ(store.getProperties({}, sets), S_OK);
  std::size_t total = 0;
  for (const DBPROPSET& s : sets) total += s.rgProperties.size();
  EXPECT_EQ(total, expected.size());
}

// Each list must be non-empty, and every definition in it must name the list's set and carry that
// set's group flag; the streamed id names the offender.
TEST(PropertyDefinitions, EachListHoldsOnlyItsOwnSet) {
  struct List {
    std::vector<PropertyDefinition> (*make)();
    GUID set;
  };
  for (const List& list : {List{dbinitProperties, DBPROPSET_DBINIT},
                           List{dataSourceInfoProperties, DBPROPSET_DATASOURCEINFO},
                           List{sessionProperties, DBPROPSET_SESSION},
                           List{rowsetProperties, DBPROPSET_ROWSET}}) {
    std::vector<PropertyDefinition> definitions = list.make();
    EXPECT_FALSE(definitions.empty());
    for (const PropertyDefinition& d : definitions) {
      EXPECT_TRUE(d.set == list.set) << d.id;
      EXPECT_TRUE(d.flags & groupFlag(list.set)) << d.id;
    }
  }
}

// With only two lists loaded, an empty request yields exactly those two sets, and the test expects
// them in load order, DBINIT then DATASOURCEINFO.
TEST(PropertyStore, ReadsWholeSetsAndEveryKnownSetForAnEmptyRequest) {
  std::vector<PropertyDefinition> definitions = dbinitProperties();
  for (PropertyDefinition& d : dataSourceInfoProperties()) definitions.push_back(std::move(d));
  PropertyStore store(definitions);

  std::vector<DBPROPSET> sets;
  ASSERT_EQ(store.getProperties({}, sets), S_OK);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(sets[0].guidPropertySet == DBPROPSET_DBINIT);
  EXPECT_EQ(sets[0].rgProperties.size(), dbinitProperties().size());
  EXPECT_TRUE(sets[1].guidPropertySet == DBPROPSET_DATASOURCEINFO);
  EXPECT_EQ(sets[1].rgProperties.size(), dataSourceInfoProperties().size());

  ASSERT_EQ(store.getProperties({idSet(DBPROPSET_DATASOURCEINFO)}, sets), S_OK);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].rgProperties.size(), dataSourceInfoProperties().size());
  // Whole-set reads keep definition order: the second data source info entry is the read-only
  // flag, as in the published table.
  EXPECT_EQ(sets[0].rgProperties[1].dwPropertyID, DBPROP_DATASOURCEREADONLY);

  std::vector<DBPROPINFOSET> infos;
  ASSERT_EQ(store.getPropertyInfo({idSet(DBPROPSET_DBINIT)}, infos), S_OK);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].rgPropertyInfos.size(), dbinitProperties().size());
}

// Unknown sets, unknown ids and sets this store lacks all come back NOTSUPPORTED with empty
// values, and the HRESULT turns on whether anything succeeded.
TEST(PropertyStore, UnknownSetsAndPropertiesAreReportedNotSupported) {
  PropertyStore store(rowsetProperties());
  std::vector<DBPROPSET> sets;

  // Only unknown things: all failed.
  EXPECT_EQ(store.getProperties({idSet(kUnknownSet, {DBPROP_BOOKMARKS, 0x999})}, sets),
            DB_E_ERRORSOCCURRED);
  // The reply still echoes the unknown set with one entry per requested id, so statuses line up
  // with the request.
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].rgProperties.size(), 2u);
  for (const DBPROP& p : sets[0].rgProperties) {
    EXPECT_EQ(p.dwStatus, DBPROPSTATUS_NOTSUPPORTED);
    EXPECT_TRUE(p.vValue.isEmpty());
  }
  // Asking for a whole unknown set fails, and there are no ids to list in the reply.
  EXPECT_EQ(store.getProperties({idSet(kUnknownSet)}, sets), DB_E_ERRORSOCCURRED);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0].rgProperties.empty());
  // The DBINIT set is not in a rowset's store.
  EXPECT_EQ(store.getProperties({idSet(DBPROPSET_DBINIT, {DBPROP_INIT_PROMPT})}, sets),
            DB_E_ERRORSOCCURRED);

  // Known and unknown mixed: some failed.
  EXPECT_EQ(store.getProperties({idSet(DBPROPSET_ROWSET, {DBPROP_BOOKMARKS, 0x999}),
                                 idSet(kUnknownSet)},
                                sets),
            DB_S_ERRORSOCCURRED);
  // Both requested sets come back; the one known id succeeds, which makes the result DB_S rather
  // than DB_E.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].rgProperties[0].dwStatus, DBPROPSTATUS_OK);
  EXPECT_EQ(sets[0].rgProperties[1].dwStatus, DBPROPSTATUS_NOTSUPPORTED);

  std::vector<DBPROPINFOSET> infos;
  EXPECT_EQ(store.getPropertyInfo({idSet(DBPROPSET_ROWSET, {DBPROP_BOOKMARKS, 0x999})}, infos),
            DB_S_ERRORSOCCURRED);
  ASSERT_EQ(infos.at(0).rgPropertyInfos.size(), 2u);
  EXPECT_EQ(infos[0].rgPropertyInfos[0].description, u"Use Bookmarks");
  // The unsupported id's info carries only DBPROPFLAGS_NOTSUPPORTED, while its neighbour in the
  // same request is still described.
  EXPECT_EQ(infos[0].rgPropertyInfos[1].dwFlags, DBPROPFLAGS_NOTSUPPORTED);

  // A write to an unknown set is refused and must leave the rowset property with the same id at
  // its default of true.
  std::vector<DBPROPSET> writes = {propSet(kUnknownSet, {prop(DBPROP_BOOKMARKS, Variant(false))})};
  EXPECT_EQ(store.setProperties(writes), DB_E_ERRORSOCCURRED);
  EXPECT_EQ(writes[0].rgProperties[0].dwStatus, DBPROPSTATUS_NOTSUPPORTED);
  EXPECT_TRUE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));
}

// One write: a label for the trace, the target set, the property with its options, and the status
// setProperties must assign.
struct WriteCase {
  const char* what;
  GUID set;
  DBPROP property;
  DBPROPSTATUS status;
};

TEST(PropertyStore, WritesAreCheckedOneByOne) {
  // Covers type mismatches both ways, read-only writes that pass only when they keep the current
  // value or reset to the default with an empty variant, a bad option, and narrowing: 4 fits a
  // 2-byte property, 70000 does not, and a 2-byte value is refused by a 4-byte one.
  const WriteCase cases[] = {
      {"writable bool", DBPROPSET_ROWSET, prop(DBPROP_BOOKMARKS, Variant(false)),
       DBPROPSTATUS_OK},
      {"writable text", DBPROPSET_DBINIT, prop(DBPROP_INIT_DATASOURCE, Variant(u"server")),
       DBPROPSTATUS_OK},
      {"read-only changed", DBPROPSET_DATASOURCEINFO,
       prop(DBPROP_DATASOURCEREADONLY, Variant(false)), DBPROPSTATUS_NOTSETTABLE},
      {"read-only changed, optional", DBPROPSET_ROWSET,
       prop(DBPROP_IColumnsRowset, Variant(false), DBPROPOPTIONS_OPTIONAL), DBPROPSTATUS_NOTSET},
      {"read-only to its own value", DBPROPSET_DATASOURCEINFO,
       prop(DBPROP_DATASOURCEREADONLY, Variant(true)), DBPROPSTATUS_OK},
      {"read-only reset to its default", DBPROPSET_SESSION,
       prop(DBPROP_SESS_AUTOCOMMITISOLEVELS, Variant()), DBPROPSTATUS_OK},
      {"text into bool", DBPROPSET_ROWSET, prop(DBPROP_BOOKMARKS, Variant(u"true")),
       DBPROPSTATUS_BADVALUE},
      {"integer into bool", DBPROPSET_ROWSET, prop(DBPROP_CANHOLDROWS, Variant(std::int32_t{1})),
       DBPROPSTATUS_BADVALUE},
      {"bool into integer", DBPROPSET_ROWSET, prop(DBPROP_UPDATABILITY, Variant(true)),
       DBPROPSTATUS_BADVALUE},
      {"integer into text", DBPROPSET_DBINIT, prop(DBPROP_AUTH_USERID, Variant(std::int32_t{5})),
       DBPROPSTATUS_BADVALUE},
      {"2-byte integer into a 4-byte one", DBPROPSET_DBINIT,
       prop(DBPROP_INIT_TIMEOUT, Variant::i2(5)), DBPROPSTATUS_BADVALUE},
      {"4-byte integer into a 2-byte one", DBPROPSET_DBINIT,
       prop(DBPROP_INIT_PROMPT, Variant(std::int32_t{4})), DBPROPSTATUS_OK},
      {"4-byte integer too large for 2 bytes", DBPROPSET_DBINIT,
       prop(DBPROP_INIT_PROMPT, Variant(std::int32_t{70000})), DBPROPSTATUS_BADVALUE},
      {"unknown property", DBPROPSET_ROWSET, prop(0x999, Variant(true)),
       DBPROPSTATUS_NOTSUPPORTED},
      {"bad option", DBPROPSET_ROWSET, prop(DBPROP_BOOKMARKS, Variant(true), 7),
       DBPROPSTATUS_BADOPTION},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    PropertyStore store(allDefinitions());
    // For the unknown id the snapshot is taken of Bookmarks, because value returns null for an id
    // the store lacks and dereferencing it would crash.
    const Variant before = *store.value(c.set, c.property.dwPropertyID == 0x999
                                                   ? DBPROP_BOOKMARKS
                                                   : c.property.dwPropertyID);
    std::vector<DBPROPSET> sets = {propSet(c.set, {c.property})};
    HRESULT hr = store.setProperties(sets);
    EXPECT_EQ(sets[0].rgProperties[0].dwStatus, c.status);
    bool isOptional = c.property.dwOptions == DBPROPOPTIONS_OPTIONAL;
    // Each call holds one property, so its status decides the HRESULT alone: S_OK on success, DB_S
    // for an optional refusal, DB_E for a required one.
    EXPECT_EQ(hr, c.status == DBPROPSTATUS_OK ? S_OK
                  : isOptional                ? DB_S_ERRORSOCCURRED
                                              : DB_E_ERRORSOCCURRED);
    if (c.property.dwPropertyID == 0x999) continue;
    const Variant* after = store.value(c.set, c.property.dwPropertyID);
    ASSERT_NE(after, nullptr);
    // A refused write must leave the value equal to the snapshot; an accepted one must read back
    // as the written value once converted, while the stored type stays the property's own, so
    // Prompt stays 2-byte after taking a 4-byte 4.
    if (c.status != DBPROPSTATUS_OK) {
      EXPECT_TRUE(*after == before) << "a refused value was stored";
    } else if (!c.property.vValue.isEmpty()) {
      Variant stored;
      ASSERT_EQ(after->changeType(c.property.vValue.type(), stored), S_OK);
      EXPECT_TRUE(stored == c.property.vValue);
      EXPECT_EQ(after->type(), before.type()) << "the property's type changed";
    }
  }
}

// Statuses are kept per property: Bookmarks and Updatability are stored while the read-only
// IRowset and the unknown set are refused, so the call returns DB_S.
TEST(PropertyStore, PartlyFailingWritesSetTheValidOnesAndSaySomeFailed) {
  PropertyStore store(allDefinitions());
  std::vector<DBPROPSET> sets = {
      propSet(DBPROPSET_ROWSET, {prop(DBPROP_BOOKMARKS, Variant(false)),
                                 prop(DBPROP_IRowset, Variant(false)),
                                 prop(DBPROP_UPDATABILITY, Variant(std::int32_t{1}))}),
      propSet(kUnknownSet, {prop(1, Variant(true))}),
  };
  EXPECT_EQ(store.setProperties(sets), DB_S_ERRORSOCCURRED);
  EXPECT_EQ(sets[0].rgProperties[0].dwStatus, DBPROPSTATUS_OK);
  EXPECT_EQ(sets[0].rgProperties[1].dwStatus, DBPROPSTATUS_NOTSETTABLE);
  EXPECT_EQ(sets[0].rgProperties[2].dwStatus, DBPROPSTATUS_OK);
  EXPECT_EQ(sets[1].rgProperties[0].dwStatus, DBPROPSTATUS_NOTSUPPORTED);
  EXPECT_FALSE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));
  EXPECT_TRUE(store.boolValue(DBPROPSET_ROWSET, DBPROP_IRowset));
  EXPECT_EQ(store.value(DBPROPSET_ROWSET, DBPROP_UPDATABILITY)->integer(), 1);

  // Every one refused: nothing changes.
  sets = {propSet(DBPROPSET_ROWSET, {prop(DBPROP_BOOKMARKS, Variant(u"yes")),
                                     prop(DBPROP_IRowset, Variant(false))})};
  EXPECT_EQ(store.setProperties(sets), DB_E_ERRORSOCCURRED);
  // Bookmarks still holds false from the first call, so the refused text value was not applied.
  EXPECT_FALSE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));

  // Optional failures next to a success, or alone, never fail the call.
  sets = {propSet(DBPROPSET_ROWSET,
                  {prop(DBPROP_IRowset, Variant(false), DBPROPOPTIONS_OPTIONAL)})};
  EXPECT_EQ(store.setProperties(sets), DB_S_ERRORSOCCURRED);
  EXPECT_EQ(sets[0].rgProperties[0].dwStatus, DBPROPSTATUS_NOTSET);

  // With no sets to write there is nothing to fail, so the call succeeds.
  std::vector<DBPROPSET> none;
  EXPECT_EQ(store.setProperties(none), S_OK);
}

// Bookmarks starts true, takes false, reads back the value written, accepts a by-reference variant
// by following it, and returns to true when written with an empty variant.
TEST(PropertyStore, UseBookmarksIsSettableAndResetsToItsDefault) {
  PropertyStore store(rowsetProperties());
  ASSERT_TRUE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));

  std::vector<DBPROPSET> sets = {propSet(DBPROPSET_ROWSET, {prop(DBPROP_BOOKMARKS, Variant(false))})};
  ASSERT_EQ(store.setProperties(sets), S_OK);
  EXPECT_FALSE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));
  std::vector<DBPROPSET> read;
  ASSERT_EQ(store.getProperties({idSet(DBPROPSET_ROWSET, {DBPROP_BOOKMARKS})}, read), S_OK);
  EXPECT_TRUE(read[0].rgProperties[0].vValue == Variant(false));

  // A by-reference value is read through.
  Variant target(true);
  sets = {propSet(DBPROPSET_ROWSET, {prop(DBPROP_BOOKMARKS, Variant::byRef(&target))})};
  ASSERT_EQ(store.setProperties(sets), S_OK);
  EXPECT_TRUE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));

  // setValue first moves it off the default so the following empty write has something to reset.
  ASSERT_TRUE(store.setValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS, Variant(false)));
  sets = {propSet(DBPROPSET_ROWSET, {prop(DBPROP_BOOKMARKS, Variant())})};
  ASSERT_EQ(store.setProperties(sets), S_OK);
  EXPECT_TRUE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));
}

// setValue bypasses the write flag, so the read-only User Name takes text, but it still refuses a
// bool for a text property and any property the store lacks; a missing property gives null from
// value and false from boolValue.
TEST(PropertyStore, DirectAccessIgnoresTheWriteFlagButNotTheType) {
  PropertyStore store(dataSourceInfoProperties());
  EXPECT_TRUE(store.setValue(DBPROPSET_DATASOURCEINFO, DBPROP_USERNAME, Variant(u"admin")));
  EXPECT_EQ(store.value(DBPROPSET_DATASOURCEINFO, DBPROP_USERNAME)->string(), u"admin");
  EXPECT_FALSE(store.setValue(DBPROPSET_DATASOURCEINFO, DBPROP_USERNAME, Variant(true)));
  EXPECT_FALSE(store.setValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS, Variant(true)));
  EXPECT_EQ(store.value(DBPROPSET_ROWSET, DBPROP_BOOKMARKS), nullptr);
  EXPECT_FALSE(store.boolValue(DBPROPSET_ROWSET, DBPROP_BOOKMARKS));
  // Not a bool property: false, whatever its value.
  EXPECT_FALSE(store.boolValue(DBPROPSET_DATASOURCEINFO, DBPROP_DSOTHREADMODEL));

  // A default-constructed store holds no definitions, so the every-set read succeeds with no sets.
  PropertyStore empty;
  std::vector<DBPROPSET> sets;
  EXPECT_EQ(empty.getProperties({}, sets), S_OK);
  EXPECT_TRUE(sets.empty());
}

}  // namespace
}  // namespace qor::oledb
