// The rowset machinery over a small in-memory table: accessors, conversions through GetData,
// fetching, bookmarks and scrolling, pending changes and notifications.
#include "platform/oledb/rowset_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qor::oledb {
namespace {

using com::ComPtr;

// A rowset over a five-row table (bookmarks on) that records what Update hands it.
class TestRowset final : public RowsetBase {
 public:
  // Builds a source table with three columns (Name as text of size 8, Count as a 4-byte integer,
  // Price as a double) and five rows, then opens the rowset on it. The tests number these rows
  // from 1 in the order they are added.
  TestRowset(std::uint32_t features, PropertyStore properties)
      : RowsetBase(features, std::move(properties)),
        source_({{u"Name", DBTYPE_STR, 8}, {u"Count", DBTYPE_I4, 0}, {u"Price", DBTYPE_R8, 0}},
                true) {
    const char16_t* names[] = {u"apple", u"pear", u"plum", u"fig", u"kiwi"};
    for (int i = 0; i < 5; ++i) {
      // Row i + 1 holds the i-th name, 10 * (i + 1) and 1.5 * i: for i = 2 that is "plum", 30,
      // 3.0, and for i = 4 it is "kiwi", 50, 6.0.
      source_.addRow({Variant(names[i]), Variant(std::int32_t{10 * (i + 1)}), Variant(1.5 * i)});
    }
    // open is called only after all five rows are in the source, so the rowset starts on the full
    // table.
    open(&source_);
  }
  // Every change handed to writeChange, in the order Update passes them on; the change tests read
  // their kind, source row and bound values from here.
  std::vector<PendingChange> written;
  // The result writeChange gives back. A test sets it to a failure code to make Update fail, and
  // Update then returns that same code.
  HRESULT answer = S_OK;

 protected:
  // The change is recorded before answer is returned, so even a write that fails leaves one entry
  // in written.
  HRESULT writeChange(const PendingChange& change) override {
    written.push_back(change);
    return answer;
  }

 private:
  // The destructor is private, so the object is only destroyed through its reference count. That
  // is why it is created with new and handed to a ComPtr.
  ~TestRowset() override = default;
  // The table the rowset reads from. It lives inside the rowset, so it stays valid for as long as
  // the rowset does.
  MemoryRowSource source_;
};

// Gives the rowset every feature by default. The default updatability lets the tests insert, set
// and delete rows, as the change tests show.
ComPtr<TestRowset> makeRowset(std::uint32_t features = kRowsetAll,
                              std::int32_t updatability = 7) {
  // Starts from the default rowset properties and overrides only DBPROP_UPDATABILITY. The rowset
  // is built only after this, so the new value is already in place when it is constructed.
  PropertyStore properties(rowsetProperties());
  properties.setValue(DBPROPSET_ROWSET, DBPROP_UPDATABILITY, Variant(updatability));
  return ComPtr<TestRowset>::attach(new TestRowset(features, std::move(properties)));
}

// Lays out a binding to match Slots: value at offset, length at offset + 64, status at offset +
// 72. For offset 96 that gives 96, 160 and 168. maxLength matters only for text; a fixed-size type
// keeps 0.
DBBINDING binding(DBORDINAL ordinal, DBTYPE type, std::size_t offset, DBLENGTH maxLength = 0) {
  DBBINDING b;
  b.iOrdinal = ordinal;
  b.wType = type;
  b.obValue = offset;
  b.obLength = offset + 64;
  b.obStatus = offset + 72;
  b.cbMaxLen = maxLength;
  // All three parts are bound, so every GetData and SetData through this binding reads or writes a
  // length and a status as well as the value.
  b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
  return b;
}

// A consumer buffer of fixed slots of 96 bytes: value at 0, length at 64, status at 72.
struct Slots {
  // The buffer is zero-filled, so text() and wide() stop at a zero even where the provider wrote
  // nothing after the value. Unset status fields start at zero too.
  explicit Slots(std::size_t count) : bytes(count * 96, 0) {}
  std::vector<std::uint8_t> bytes;
  void* data() { return bytes.data(); }
  // Copies sizeof(T) bytes from the start of the slot with memcpy, so a value can be read at any
  // offset without an aligned pointer.
  template <class T>
  T value(std::size_t slot) const {
    T v{};
    std::memcpy(&v, bytes.data() + slot * 96, sizeof v);
    return v;
  }
  template <class T>
  void setValue(std::size_t slot, T v) {
    std::memcpy(bytes.data() + slot * 96, &v, sizeof v);
  }
  // Reads a zero-terminated narrow string from the start of the slot. It relies on the provider's
  // terminator or on the zero fill.
  std::string text(std::size_t slot) const {
    return reinterpret_cast<const char*>(bytes.data() + slot * 96);
  }
  // Reads two bytes at a time as char16_t until it reaches a zero character. The zero fill ensures
  // a terminator exists within the buffer.
  std::u16string wide(std::size_t slot) const {
    std::u16string s;
    for (std::size_t i = 0;; i += 2) {
      char16_t c;
      std::memcpy(&c, bytes.data() + slot * 96 + i, 2);
      if (!c) return s;
      s += c;
    }
  }
  DBLENGTH length(std::size_t slot) const {
    DBLENGTH v;
    std::memcpy(&v, bytes.data() + slot * 96 + 64, sizeof v);
    return v;
  }
  DBSTATUS status(std::size_t slot) const {
    DBSTATUS v;
    std::memcpy(&v, bytes.data() + slot * 96 + 72, sizeof v);
    return v;
  }
  // Text for a value part: the length part says how many bytes of it count.
  void setText(std::size_t slot, const std::string& text) {
    // Copies size() + 1 bytes to include the terminator, but records only size() as the length.
    // For "grape" that is 6 bytes copied and a length of 5. The status is left to setStatus or to
    // the zero fill.
    std::memcpy(bytes.data() + slot * 96, text.c_str(), text.size() + 1);
    const DBLENGTH length = text.size();
    std::memcpy(bytes.data() + slot * 96 + 64, &length, sizeof length);
  }
  void setStatus(std::size_t slot, DBSTATUS v) {
    std::memcpy(bytes.data() + slot * 96 + 72, &v, sizeof v);
  }
};

// Creates a row accessor without asking for per-binding statuses. On failure the test is marked
// failed, and the handle left behind is the null accessor, as the refusal test shows.
HACCESSOR accessorFor(IAccessor* accessors, const std::vector<DBBINDING>& bindings) {
  HACCESSOR handle = DB_NULL_HACCESSOR;
  EXPECT_EQ(accessors->CreateAccessor(DBACCESSOR_ROWDATA, bindings.size(), bindings.data(), 0,
                                      &handle, nullptr),
            S_OK);
  return handle;
}

// A positive offset skips rows before fetching, and a negative count fetches backwards. The result
// code is checked against expected, and the rows fetched are returned even when that check fails.
std::vector<HROW> fetch(IRowset* rowset, DBROWOFFSET offset, DBROWCOUNT count,
                        HRESULT expected = S_OK) {
  std::vector<HROW> rows;
  EXPECT_EQ(rowset->GetNextRows(DB_NULL_HCHAPTER, offset, count, rows), expected);
  return rows;
}

// Builds a 4-byte bookmark holding a row number in host byte order. In these tests a bookmark's
// value is the row's 1-based number: numeric(2) with offset 2 reaches row 4.
Bookmark numeric(std::uint32_t row) {
  Bookmark b(4);
  std::memcpy(b.data(), &row, 4);
  return b;
}

// The row number read through the bookmark column.
std::int32_t rowNumber(IRowset* rowset, HACCESSOR bookmarkAccessor, HROW row) {
  // One slot is enough because the accessor passed in binds only the bookmark column, ordinal 0,
  // as a 4-byte integer at offset 0.
  Slots slots(1);
  EXPECT_EQ(rowset->GetData(row, bookmarkAccessor, slots.data()), S_OK);
  return slots.value<std::int32_t>(0);
}

// Each case must fail and must leave the null accessor in the out handle. Cases that fail on their
// bindings also report a status for the first binding.
TEST(RowsetKitAccessors, CreateAccessorRefusals) {
  auto rowset = makeRowset();
  const DBBINDING good = binding(1, DBTYPE_STR, 0, 16);
  struct Case {
    const char* what;
    DBACCESSORFLAGS flags;
    std::vector<DBBINDING> bindings;
    HRESULT result;
    DBBINDSTATUS status;  // of the first binding, when there is one
  };
  // Ordinal 9 is past the three data columns. Column 2 holds integers, which cannot be converted
  // to a GUID.
  DBBINDING badOrdinal = binding(9, DBTYPE_STR, 0, 16);
  DBBINDING badConversion = binding(2, DBTYPE_GUID, 0);
  // A copy of the good binding with no parts at all (no value, length or status), which is refused
  // as bad binding information.
  DBBINDING noParts = good;
  noParts.dwPart = 0;
  // In the last case the first binding is fine and reports OK, yet the whole accessor is still
  // refused because its second binding is bad.
  const Case cases[] = {
      {"no row or parameter flag", 0, {good}, DB_E_BADACCESSORFLAGS, DBBINDSTATUS_OK},
      {"parameter accessor on a rowset", DBACCESSOR_PARAMETERDATA, {good},
       DB_E_BADACCESSORFLAGS, DBBINDSTATUS_OK},
      {"unknown flag bits", DBACCESSOR_ROWDATA | 0x100, {good}, DB_E_BADACCESSORFLAGS,
       DBBINDSTATUS_OK},
      {"pass by reference", DBACCESSOR_ROWDATA | DBACCESSOR_PASSBYREF, {good},
       DB_E_BYREFACCESSORNOTSUPPORTED, DBBINDSTATUS_OK},
      {"ordinal of no column", DBACCESSOR_ROWDATA, {badOrdinal}, DB_E_ERRORSOCCURRED,
       DBBINDSTATUS_BADORDINAL},
      {"integer as GUID", DBACCESSOR_ROWDATA, {badConversion}, DB_E_ERRORSOCCURRED,
       DBBINDSTATUS_UNSUPPORTEDCONVERSION},
      {"binding without parts", DBACCESSOR_ROWDATA, {noParts}, DB_E_ERRORSOCCURRED,
       DBBINDSTATUS_BADBINDINFO},
      {"one good, one bad", DBACCESSOR_ROWDATA, {good, badOrdinal}, DB_E_ERRORSOCCURRED,
       DBBINDSTATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle is preset to 99 and the statuses to 77, so the checks show that the call actually
    // wrote DB_NULL_HACCESSOR and the statuses rather than leaving them as they were.
    HACCESSOR handle = 99;
    std::vector<DBBINDSTATUS> statuses(c.bindings.size(), 77);
    EXPECT_EQ(rowset->CreateAccessor(c.flags, c.bindings.size(), c.bindings.data(), 0, &handle,
                                     statuses.data()),
              c.result);
    EXPECT_EQ(handle, DB_NULL_HACCESSOR);
    // Statuses are checked only when the refusal concerns bindings. Refusals over the flags are
    // not expected to report per-binding results.
    if (c.result == DB_E_ERRORSOCCURRED) {
      EXPECT_EQ(statuses[0], c.status);
    }
  }
}

// A null accessor (zero bindings) is accepted on the rowset with every feature but refused on the
// basic one, which has no change interfaces.
TEST(RowsetKitAccessors, NullAccessorOnlyWhereRowsCanBeInserted) {
  HACCESSOR handle = DB_NULL_HACCESSOR;
  auto changeable = makeRowset();
  EXPECT_EQ(changeable->CreateAccessor(DBACCESSOR_ROWDATA, 0, nullptr, 0, &handle, nullptr), S_OK);
  EXPECT_NE(handle, DB_NULL_HACCESSOR);
  auto readOnly = makeRowset(kRowsetBasic);
  EXPECT_EQ(readOnly->CreateAccessor(DBACCESSOR_ROWDATA, 0, nullptr, 0, &handle, nullptr),
            DB_E_NULLACCESSORNOTSUPPORTED);
}

// A new accessor starts with one reference. It goes to 2 after AddRefAccessor, then 1 and 0 after
// the two releases, and at 0 the handle is gone.
TEST(RowsetKitAccessors, ReferenceCountsAndUnknownHandles) {
  auto rowset = makeRowset();
  const HACCESSOR handle = accessorFor(rowset.get(), {binding(1, DBTYPE_STR, 0, 16)});
  DBREFCOUNT refs = 0;
  EXPECT_EQ(rowset->AddRefAccessor(handle, &refs), S_OK);
  EXPECT_EQ(refs, 2u);
  EXPECT_EQ(rowset->ReleaseAccessor(handle, &refs), S_OK);
  EXPECT_EQ(refs, 1u);
  DBACCESSORFLAGS flags = 0;
  std::vector<DBBINDING> bindings;
  // The accessor still has one reference here, so its flags and its single binding can still be
  // read.
  EXPECT_EQ(rowset->GetBindings(handle, &flags, bindings), S_OK);
  EXPECT_EQ(flags, DBACCESSOR_ROWDATA);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(rowset->ReleaseAccessor(handle, &refs), S_OK);
  EXPECT_EQ(refs, 0u);
  // Gone now: every use of the handle is refused.
  EXPECT_EQ(rowset->ReleaseAccessor(handle, nullptr), DB_E_BADACCESSORHANDLE);
  EXPECT_EQ(rowset->AddRefAccessor(handle, nullptr), DB_E_BADACCESSORHANDLE);
  EXPECT_EQ(rowset->GetBindings(handle, &flags, bindings), DB_E_BADACCESSORHANDLE);
  // A valid row is fetched so that the GetData failure below can only come from the released
  // accessor.
  auto rows = fetch(rowset.get(), 0, 1);
  Slots slots(1);
  EXPECT_EQ(rowset->GetData(rows[0], handle, slots.data()), DB_E_BADACCESSORHANDLE);
}

// Each of the seven bindings writes into its own 96-byte slot. Name, Count and Price are converted
// to other types, and the last binding allows only 3 bytes for the text.
TEST(RowsetKitGetData, ConvertsEachBindingWithLengthAndStatus) {
  auto rowset = makeRowset();
  // Row 3: "plum", 30, 3.0.
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(1, DBTYPE_STR, 0 * 96, 32), binding(1, DBTYPE_WSTR, 1 * 96, 32),
                     binding(2, DBTYPE_STR, 2 * 96, 32), binding(3, DBTYPE_I4, 3 * 96),
                     binding(2, DBTYPE_R8, 4 * 96), binding(0, DBTYPE_I4, 5 * 96),
                     binding(1, DBTYPE_STR, 6 * 96, 3)});
  // Offset 2 skips rows 1 and 2, so the single row fetched is row 3.
  auto rows = fetch(rowset.get(), 2, 1);
  Slots slots(7);
  EXPECT_EQ(rowset->GetData(rows[0], accessor, slots.data()), S_OK);
  EXPECT_EQ(slots.text(0), "plum");
  EXPECT_EQ(slots.length(0), 4u);
  EXPECT_EQ(slots.wide(1), u"plum");
  // A wide string of 4 characters takes 8 bytes, the same length a narrow text binding would
  // report in bytes times two.
  EXPECT_EQ(slots.length(1), 8u);  // twice the characters
  EXPECT_EQ(slots.text(2), "30");
  EXPECT_EQ(slots.length(2), 2u);
  // Price 3.0 converted to a 4-byte integer gives 3, and Count 30 converted to a double gives
  // 30.0.
  EXPECT_EQ(slots.value<std::int32_t>(3), 3);
  EXPECT_EQ(slots.value<double>(4), 30.0);
  EXPECT_EQ(slots.value<std::int32_t>(5), 3);  // the bookmark column: the row number
  // "plum" needs 5 bytes with its terminator but only 3 are allowed, so "pl" plus a zero is
  // written. The length still reports the 4 bytes the full value would need.
  EXPECT_EQ(slots.status(6), DBSTATUS_S_TRUNCATED);
  EXPECT_EQ(slots.text(6), "pl");
  EXPECT_EQ(slots.length(6), 4u);  // the full length before the cut
  // Only the first six slots are checked for OK, since the seventh is reported as truncated.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(slots.status(i), DBSTATUS_S_OK) << i;
}

// "apple" cannot become an integer, but Count 10 can. When some bindings succeed the result is
// DB_S_ERRORSOCCURRED; when every binding fails it is DB_E_ERRORSOCCURRED.
TEST(RowsetKitGetData, FailingBindingsAndBadCalls) {
  auto rowset = makeRowset();
  // Text that is no number fails as an integer; the other binding is still served.
  const HACCESSOR mixed = accessorFor(
      rowset.get(), {binding(1, DBTYPE_I4, 0), binding(2, DBTYPE_I4, 96)});
  const HACCESSOR allBad = accessorFor(rowset.get(), {binding(1, DBTYPE_I4, 0)});
  auto rows = fetch(rowset.get(), 0, 1);
  Slots slots(2);
  EXPECT_EQ(rowset->GetData(rows[0], mixed, slots.data()), DB_S_ERRORSOCCURRED);
  EXPECT_EQ(slots.status(0), DBSTATUS_E_CANTCONVERTVALUE);
  EXPECT_EQ(slots.status(1), DBSTATUS_S_OK);
  EXPECT_EQ(slots.value<std::int32_t>(1), 10);
  EXPECT_EQ(rowset->GetData(rows[0], allBad, slots.data()), DB_E_ERRORSOCCURRED);

  // A null buffer is refused before any binding is tried.
  EXPECT_EQ(rowset->GetData(rows[0], mixed, nullptr), E_INVALIDARG);
  // The handle 1000 above a real one was never issued, so it is reported as a bad row.
  EXPECT_EQ(rowset->GetData(rows[0] + 1000, mixed, slots.data()), DB_E_BADROWHANDLE);
  // This release drops the only reference to the row, so its handle becomes invalid for GetData.
  EXPECT_EQ(rowset->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(rowset->GetData(rows[0], mixed, slots.data()), DB_E_BADROWHANDLE);
}

// Here the rowset is built without changing updatability, and open is called with nullptr so the
// rowset has no columns while the accessor is created.
TEST(RowsetKitGetData, AccessorMadeBeforeColumnsWereKnownFailsWithBadOrdinal) {
  PropertyStore properties(rowsetProperties());
  auto empty = ComPtr<TestRowset>::attach(new TestRowset(kRowsetAll, std::move(properties)));
  // An accessor is only checked against the columns the rowset has when it is made.
  auto& base = static_cast<RowsetBase&>(*empty.get());
  base.open(nullptr);
  // Ordinal 9 is accepted now because there are no columns to check it against. The error only
  // surfaces at GetData, once the one-column source is open.
  const HACCESSOR accessor = accessorFor(empty.get(), {binding(9, DBTYPE_I4, 0)});
  MemoryRowSource source({{u"Only", DBTYPE_I4, 0}}, false);
  source.addRow({Variant(std::int32_t{5})});
  base.open(&source);
  auto rows = fetch(empty.get(), 0, 1);
  Slots slots(1);
  EXPECT_EQ(empty->GetData(rows[0], accessor, slots.data()), DB_E_BADORDINAL);
  // The row is released and the rowset is closed before the test ends, so the rowset does not keep
  // the address of the local source after that source is destroyed.
  empty->ReleaseRows(1, rows.data(), nullptr, nullptr, nullptr);
  base.open(nullptr);
}

// Each fetch moves the next-fetch position, and the sequence below depends on what earlier fetches
// left. The bookmark column gives each row's number.
TEST(RowsetKitFetch, ForwardBackwardSkipAndRestart) {
  auto rowset = makeRowset();
  const HACCESSOR bookmark = accessorFor(rowset.get(), {binding(0, DBTYPE_I4, 0)});
  auto numbers = [&](const std::vector<HROW>& rows) {
    std::vector<std::int32_t> out;
    for (HROW r : rows) out.push_back(rowNumber(rowset.get(), bookmark, r));
    return out;
  };
  using V = std::vector<std::int32_t>;
  // Two rows forward give 1 and 2, leaving the position after row 2.
  EXPECT_EQ(numbers(fetch(rowset.get(), 0, 2)), (V{1, 2}));
  EXPECT_EQ(numbers(fetch(rowset.get(), 1, 1)), (V{4}));           // skip row 3
  // After forward fetches, a backward fetch starts at the last row fetched (4) and goes down
  // through 3. The next forward fetch would then start at row 3.
  EXPECT_EQ(numbers(fetch(rowset.get(), 0, -2)), (V{4, 3}));       // backwards from 4
  // An offset of -1 steps back over row 3 before fetching one row forward, which gives row 2.
  EXPECT_EQ(numbers(fetch(rowset.get(), -1, 1)), (V{2}));          // skip back over 3
  // Asking for 5 rows from after row 2 returns only rows 3 to 5, with the end-of-rowset result. A
  // further fetch, or a skip past the end, returns nothing.
  EXPECT_EQ(numbers(fetch(rowset.get(), 0, 5, DB_S_ENDOFROWSET)), (V{3, 4, 5}));
  EXPECT_TRUE(fetch(rowset.get(), 0, 1, DB_S_ENDOFROWSET).empty());
  EXPECT_TRUE(fetch(rowset.get(), 3, 1, DB_S_ENDOFROWSET).empty());
  EXPECT_EQ(rowset->RestartPosition(DB_NULL_HCHAPTER), S_OK);
  EXPECT_EQ(numbers(fetch(rowset.get(), 0, 1)), (V{1}));
  // From after row 1, skipping back 2 goes before the first row, so nothing is fetched.
  EXPECT_TRUE(fetch(rowset.get(), -2, 1, DB_S_ENDOFROWSET).empty());

  std::vector<HROW> rows;
  // Chapter 7 is not one this rowset knows, so both calls refuse it.
  EXPECT_EQ(rowset->GetNextRows(7, 0, 1, rows), DB_E_BADCHAPTER);
  EXPECT_EQ(rowset->RestartPosition(7), DB_E_BADCHAPTER);
}

// Fetching row 1 a second time hands back the same handle with an extra reference. So after one
// release that handle still holds a count of 1.
TEST(RowsetKitFetch, HandlesAreCountedAndOneRowKeepsOneHandle) {
  auto rowset = makeRowset();
  auto first = fetch(rowset.get(), 0, 1);
  rowset->RestartPosition(DB_NULL_HCHAPTER);
  auto again = fetch(rowset.get(), 0, 2);
  EXPECT_EQ(rowset->IsSameRow(first[0], again[0]), S_OK);
  EXPECT_EQ(rowset->IsSameRow(first[0], again[1]), S_FALSE);
  DBREFCOUNT refs[2] = {};
  DBROWSTATUS statuses[2] = {};
  // 12345 was never issued. The valid handle in the same call is still released, and the call as a
  // whole reports partial success.
  const HROW mixed[2] = {first[0], 12345};
  EXPECT_EQ(rowset->ReleaseRows(2, mixed, nullptr, refs, statuses), DB_S_ERRORSOCCURRED);
  EXPECT_EQ(refs[0], 1u);
  EXPECT_EQ(statuses[1], DBROWSTATUS_E_INVALID);
  // With a count of 1 only the valid handle is passed, so the call succeeds and raises its count
  // from 1 to 2.
  EXPECT_EQ(rowset->AddRefRows(1, mixed, refs, statuses), S_OK);
  EXPECT_EQ(refs[0], 2u);
  EXPECT_EQ(rowset->IsSameRow(first[0], 12345), DB_E_BADROWHANDLE);
}

// GetRowsAt starts at a bookmark plus an offset and then fetches forward or backward. Bookmark
// numbers are 1-based row numbers, and the standard first and last bookmarks are also accepted.
TEST(RowsetKitBookmarks, LocateCompareHashAndScroll) {
  auto rowset = makeRowset();
  auto locate = rowset.as<IRowsetScroll>();
  ASSERT_TRUE(locate);
  const HACCESSOR bookmark = accessorFor(rowset.get(), {binding(0, DBTYPE_I4, 0)});
  const Bookmark first{DBBMK_FIRST};
  const Bookmark last{DBBMK_LAST};

  struct At {
    Bookmark start;
    DBROWOFFSET offset;
    DBROWCOUNT count;
    HRESULT result;
    std::vector<std::int32_t> rows;
  };
  // For example, "last, -1, -2" starts one row before row 5, at row 4, and fetches backwards to
  // get 4 and 3. numeric(6) and the last two bookmarks match no row.
  const At cases[] = {
      {first, 0, 2, S_OK, {1, 2}},
      {last, 0, 1, S_OK, {5}},
      {last, -1, -2, S_OK, {4, 3}},
      {numeric(2), 2, 1, S_OK, {4}},
      {numeric(4), 0, 3, DB_S_ENDOFROWSET, {4, 5}},
      {numeric(5), 1, 1, DB_S_ENDOFROWSET, {}},
      {numeric(6), 0, 1, DB_E_BADBOOKMARK, {}},
      {Bookmark{DBBMK_INVALID}, 0, 1, DB_E_BADBOOKMARK, {}},
      {Bookmark{1, 0}, 0, 1, DB_E_BADBOOKMARK, {}},
  };
  for (const At& c : cases) {
    std::vector<HROW> rows;
    EXPECT_EQ(locate->GetRowsAt(0, DB_NULL_HCHAPTER, c.start, c.offset, c.count, rows), c.result);
    std::vector<std::int32_t> numbers;
    for (HROW r : rows) numbers.push_back(rowNumber(rowset.get(), bookmark, r));
    EXPECT_EQ(numbers, c.rows);
  }
  // Fetching by bookmark leaves the next-fetch position alone.
  EXPECT_EQ(rowNumber(rowset.get(), bookmark, fetch(rowset.get(), 0, 1)[0]), 1);

  // order is preset to a value none of the checks expect, so each result is shown to be written.
  // The standard first bookmark and numeric(1) both point at row 1 yet compare only as not equal.
  DBCOMPARE order = DBCOMPARE_NOTCOMPARABLE;
  EXPECT_EQ(locate->Compare(DB_NULL_HCHAPTER, numeric(2), numeric(4), &order), S_OK);
  EXPECT_EQ(order, DBCOMPARE_LT);
  EXPECT_EQ(locate->Compare(DB_NULL_HCHAPTER, numeric(4), numeric(4), &order), S_OK);
  EXPECT_EQ(order, DBCOMPARE_EQ);
  EXPECT_EQ(locate->Compare(DB_NULL_HCHAPTER, first, numeric(1), &order), S_OK);
  EXPECT_EQ(order, DBCOMPARE_NE);
  EXPECT_EQ(locate->Compare(DB_NULL_HCHAPTER, numeric(9), numeric(1), &order), DB_E_BADBOOKMARK);

  // numeric(5) is found; numeric(0) matches no row; and the first bookmark is not accepted here.
  // Each failure leaves a null handle and an invalid status, and together they make the call a
  // partial success.
  std::vector<HROW> rows;
  std::vector<DBROWSTATUS> statuses;
  EXPECT_EQ(locate->GetRowsByBookmark(DB_NULL_HCHAPTER, {numeric(5), numeric(0), first}, rows,
                                      statuses),
            DB_S_ERRORSOCCURRED);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rowNumber(rowset.get(), bookmark, rows[0]), 5);
  EXPECT_EQ(rows[1], DB_NULL_HROW);
  EXPECT_EQ(statuses[1], DBROWSTATUS_E_INVALID);
  EXPECT_EQ(statuses[2], DBROWSTATUS_E_INVALID);

  // This only shows that these two bookmarks hash differently.
  std::vector<std::uintptr_t> hashes;
  EXPECT_EQ(locate->Hash(DB_NULL_HCHAPTER, {numeric(2), numeric(3)}, hashes, statuses), S_OK);
  EXPECT_NE(hashes[0], hashes[1]);

  DBCOUNTITEM position = 0;
  DBCOUNTITEM total = 0;
  const Bookmark third = numeric(3);
  // The position is 1-based: the bookmark for row 3 is at position 3 of a total of 5, and the last
  // bookmark is at 5.
  EXPECT_EQ(locate->GetApproximatePosition(DB_NULL_HCHAPTER, &third, &position, &total), S_OK);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(locate->GetApproximatePosition(DB_NULL_HCHAPTER, &last, &position, &total), S_OK);
  EXPECT_EQ(position, 5u);

  // The ratio picks the starting row out of the total. With 5 rows, 2/5 leaves 2 rows before the
  // start, so fetching 2 gives rows 3 and 4. 1/1 fetching backwards gives row 5, while 1/1
  // fetching forwards is past the end. Ratios above 1 and a zero denominator are refused.
  struct Ratio {
    DBCOUNTITEM numerator, denominator;
    DBROWCOUNT count;
    HRESULT result;
    std::vector<std::int32_t> rows;
  };
  const Ratio ratios[] = {
      {0, 1, 1, S_OK, {1}},
      {2, 5, 2, S_OK, {3, 4}},
      {1, 1, -1, S_OK, {5}},
      {1, 1, 1, DB_S_ENDOFROWSET, {}},
      {2, 1, 1, DB_E_BADRATIO, {}},
      {0, 0, 1, DB_E_BADRATIO, {}},
  };
  for (const Ratio& r : ratios) {
    // rows is emptied before each case, so numbers lists only that case's rows.
    rows.clear();
    EXPECT_EQ(locate->GetRowsAtRatio(0, DB_NULL_HCHAPTER, r.numerator, r.denominator, r.count,
                                     rows),
              r.result);
    std::vector<std::int32_t> numbers;
    for (HROW h : rows) numbers.push_back(rowNumber(rowset.get(), bookmark, h));
    EXPECT_EQ(numbers, r.rows) << r.numerator << "/" << r.denominator;
  }
}

// The basic feature set answers only the reading interfaces. Locate, scroll, change, update and
// notification support appear only with the full set.
TEST(RowsetKitInterfaces, FeaturesRestrictWhatIsAnswered) {
  auto basic = makeRowset(kRowsetBasic);
  EXPECT_TRUE(basic.as<IRowset>());
  EXPECT_TRUE(basic.as<IRowsetInfo>());
  EXPECT_TRUE(basic.as<IRowsetIdentity>());
  EXPECT_TRUE(basic.as<IAccessor>());
  EXPECT_TRUE(basic.as<IColumnsInfo>());
  EXPECT_TRUE(basic.as<IConvertType>());
  EXPECT_TRUE(basic.as<IObjectWithSite>());
  EXPECT_FALSE(basic.as<IRowsetLocate>());
  EXPECT_FALSE(basic.as<IRowsetScroll>());
  EXPECT_FALSE(basic.as<IRowsetChange>());
  EXPECT_FALSE(basic.as<IRowsetUpdate>());
  EXPECT_FALSE(basic.as<IConnectionPointContainer>());

  auto full = makeRowset();
  for (bool answered : {bool(full.as<IRowsetLocate>()), bool(full.as<IRowsetScroll>()),
                        bool(full.as<IRowsetChange>()), bool(full.as<IRowsetUpdate>()),
                        bool(full.as<IConnectionPointContainer>())}) {
    EXPECT_TRUE(answered);
  }
}

// The bookmark column counts as a column at ordinal 0 and carries the bookmark flag, so three data
// columns give four entries. Name keeps the size 8 it was declared with.
TEST(RowsetKitInfo, ColumnsAndColumnIds) {
  auto rowset = makeRowset();
  std::vector<DBCOLUMNINFO> columns;
  ASSERT_EQ(rowset->GetColumnInfo(columns), S_OK);
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].iOrdinal, 0u);
  EXPECT_EQ(columns[0].dwFlags & DBCOLUMNFLAGS_ISBOOKMARK, DBCOLUMNFLAGS_ISBOOKMARK);
  EXPECT_EQ(columns[1].name, u"Name");
  EXPECT_EQ(columns[1].ulColumnSize, 8u);
  std::vector<DBORDINAL> ordinals;
  DBID count;
  count.name = u"Count";
  DBID missing;
  missing.name = u"Nothing";
  // Count maps to ordinal 2. The unknown name gets DB_INVALIDCOLUMN, which makes the call a
  // partial success.
  EXPECT_EQ(rowset->MapColumnIDs({count, missing}, ordinals), DB_S_ERRORSOCCURRED);
  EXPECT_EQ(ordinals, (std::vector<DBORDINAL>{2, DB_INVALIDCOLUMN}));

  // These match the accessor checks: integer to GUID cannot be converted, and the parameter flag
  // is refused on a rowset.
  EXPECT_EQ(rowset->CanConvert(DBTYPE_I4, DBTYPE_STR, DBCONVERTFLAGS_COLUMN), S_OK);
  EXPECT_EQ(rowset->CanConvert(DBTYPE_I4, DBTYPE_GUID, DBCONVERTFLAGS_COLUMN), S_FALSE);
  EXPECT_EQ(rowset->CanConvert(DBTYPE_I4, DBTYPE_STR, DBCONVERTFLAGS_PARAMETER),
            DB_E_BADCONVERTFLAG);

  // The value read back is the one makeRowset wrote.
  std::vector<DBPROPSET> sets;
  ASSERT_TRUE(succeeded(rowset->GetProperties(
      {DBPROPIDSET{{DBPROP_UPDATABILITY}, DBPROPSET_ROWSET}}, sets)));
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].rgProperties.size(), 1u);
  EXPECT_EQ(sets[0].rgProperties[0].vValue.integer(), 7);
}

// A sink that records what it is told and may veto one reason.
class RecordingSink final : public com::Object<IRowsetNotify> {
 public:
  // One notification as received. columns is filled only for field changes; row and rowset events
  // leave it empty.
  struct Event {
    DBREASON reason;
    DBEVENTPHASE phase;
    std::vector<DBORDINAL> columns;
  };
  std::vector<Event> events;
  // All bits set, used to mean that no reason is vetoed. The tests put it back to this after each
  // veto.
  DBREASON veto = ~0u;

  // Returning S_FALSE for the vetoed reason is what the rowset turns into DB_E_CANCELED when the
  // veto comes in the first phase.
  HRESULT OnFieldChange(IUnknown*, HROW, DBORDINAL count, const DBORDINAL* columns,
                        DBREASON reason, DBEVENTPHASE phase, bool) override {
    events.push_back({reason, phase, std::vector<DBORDINAL>(columns, columns + count)});
    return reason == veto ? S_FALSE : S_OK;
  }
  HRESULT OnRowChange(IUnknown*, DBCOUNTITEM, const HROW*, DBREASON reason, DBEVENTPHASE phase,
                      bool) override {
    events.push_back({reason, phase, {}});
    return reason == veto ? S_FALSE : S_OK;
  }
  HRESULT OnRowsetChange(IUnknown*, DBREASON reason, DBEVENTPHASE phase, bool) override {
    events.push_back({reason, phase, {}});
    return reason == veto ? S_FALSE : S_OK;
  }
  // The phases seen for one reason, in the order they arrived.
  std::vector<DBEVENTPHASE> phases(DBREASON reason) const {
    std::vector<DBEVENTPHASE> out;
    for (const Event& e : events) {
      if (e.reason == reason) out.push_back(e.phase);
    }
    return out;
  }

 private:
  ~RecordingSink() override = default;
};

// Finds the rowset's IRowsetNotify connection point and registers the sink on it. The returned
// cookie is not used by these tests.
std::uint32_t advise(RowsetBase* rowset, RecordingSink* sink) {
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(rowset->FindConnectionPoint(IRowsetNotify::kIid, point.put()), S_OK);
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  return cookie;
}

using Phases = std::vector<DBEVENTPHASE>;
// The four phases a notification passes through, in order, when no sink vetoes it.
const Phases kWholeEvent = {DBEVENTPHASE_OKTODO, DBEVENTPHASE_ABOUTTODO, DBEVENTPHASE_SYNCHAFTER,
                            DBEVENTPHASE_DIDEVENT};

// SetData only records a pending change. The new values show through GetData, the source values
// through GetOriginalData, and the change reaches writeChange only at Update.
TEST(RowsetKitChanges, SetDataKeepsAPendingChangeThatUpdateHandsOver) {
  auto rowset = makeRowset();
  auto sink = ComPtr<RecordingSink>::attach(new RecordingSink);
  advise(rowset.get(), sink.get());
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(1, DBTYPE_STR, 0, 32), binding(3, DBTYPE_R8, 96)});
  // Offset 1 skips row 1, so the row fetched is row 2.
  auto rows = fetch(rowset.get(), 1, 1);  // row 2: "pear", 20, 1.5
  Slots in(2);
  in.setText(0, "grape");
  in.setStatus(0, DBSTATUS_S_OK);
  in.setValue<double>(1, 2.25);
  in.setStatus(1, DBSTATUS_S_OK);
  EXPECT_EQ(rowset->SetData(rows[0], accessor, in.data()), S_OK);
  EXPECT_EQ(sink->phases(DBREASON_COLUMN_SET), kWholeEvent);

  DBPENDINGSTATUS status = 0;
  EXPECT_EQ(rowset->GetRowStatus(DB_NULL_HCHAPTER, 1, rows.data(), &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_CHANGED);
  Slots out(2);
  EXPECT_EQ(rowset->GetData(rows[0], accessor, out.data()), S_OK);
  EXPECT_EQ(out.text(0), "grape");
  EXPECT_EQ(out.value<double>(1), 2.25);
  EXPECT_EQ(rowset->GetOriginalData(rows[0], accessor, out.data()), S_OK);
  EXPECT_EQ(out.text(0), "pear");
  EXPECT_EQ(out.value<double>(1), 1.5);

  std::vector<HROW> pending;
  std::vector<DBPENDINGSTATUS> statuses;
  EXPECT_EQ(rowset->GetPendingRows(DB_NULL_HCHAPTER, DBPENDINGSTATUS_CHANGED, pending, statuses),
            S_OK);
  EXPECT_EQ(pending, rows);
  rowset->ReleaseRows(1, pending.data(), nullptr, nullptr, nullptr);

  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> rowStatuses;
  // A row count of 0 asks Update to write every pending row. The change for row 2 is handed over
  // with its two bound columns, and afterwards nothing is pending and the row reads as unchanged.
  EXPECT_EQ(rowset->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, rowStatuses), S_OK);
  EXPECT_TRUE(updated.empty());
  ASSERT_EQ(rowset->written.size(), 1u);
  const PendingChange& change = rowset->written[0];
  EXPECT_EQ(change.kind, ChangeKind::kChange);
  EXPECT_EQ(change.sourceRow, 2u);
  ASSERT_EQ(change.values.size(), 2u);
  EXPECT_EQ(change.values[0].ordinal, 1u);
  EXPECT_EQ(boundValueText(change.values[0]), "grape");
  // The price is passed on as text with six decimals, so 2.25 becomes "2.250000".
  EXPECT_EQ(boundValueText(change.values[1]), "2.250000");
  EXPECT_EQ(sink->phases(DBREASON_ROW_UPDATE), kWholeEvent);
  EXPECT_EQ(rowset->GetPendingRows(DB_NULL_HCHAPTER, 0, pending, statuses), S_FALSE);
  EXPECT_EQ(rowset->GetRowStatus(DB_NULL_HCHAPTER, 1, rows.data(), &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_UNCHANGED);
}

TEST(RowsetKitChanges, InsertRowUndoAndAFailingWrite) {
  auto rowset = makeRowset();
  // Every write will fail with this code, so the update below fails.
  rowset->answer = DB_E_NOTSUPPORTED;
  auto sink = ComPtr<RecordingSink>::attach(new RecordingSink);
  advise(rowset.get(), sink.get());
  const HACCESSOR accessor = accessorFor(
      rowset.get(), {binding(1, DBTYPE_STR, 0, 32), binding(2, DBTYPE_I2, 96)});
  Slots in(2);
  // No status is set for either value, so both keep the zero left by the buffer's zero fill.
  in.setText(0, "lime");
  in.setValue<std::int16_t>(1, -7);
  HROW row = DB_NULL_HROW;
  EXPECT_EQ(rowset->InsertRow(DB_NULL_HCHAPTER, accessor, in.data(), &row), S_OK);
  EXPECT_NE(row, DB_NULL_HROW);
  EXPECT_EQ(sink->phases(DBREASON_ROW_INSERT), kWholeEvent);
  Slots out(2);
  EXPECT_EQ(rowset->GetData(row, accessor, out.data()), S_OK);
  EXPECT_EQ(out.text(0), "lime");
  EXPECT_EQ(out.value<std::int16_t>(1), -7);

  // The write fails: the row stays pending with its values.
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  // writeChange is still called once and records the insert, but because it fails the row stays
  // pending as new, and the update notification ends in its failure phase.
  EXPECT_EQ(rowset->Update(DB_NULL_HCHAPTER, 1, &row, updated, statuses), DB_E_NOTSUPPORTED);
  ASSERT_EQ(rowset->written.size(), 1u);
  EXPECT_EQ(rowset->written[0].kind, ChangeKind::kInsert);
  EXPECT_EQ(boundValueText(rowset->written[0].values[1]), "-7");
  EXPECT_EQ(sink->phases(DBREASON_ROW_UPDATE).back(), DBEVENTPHASE_FAILEDTODO);
  DBPENDINGSTATUS status = 0;
  EXPECT_EQ(rowset->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), S_OK);
  EXPECT_EQ(status, DBPENDINGSTATUS_NEW);

  // Undo takes the inserted row away.
  std::vector<HROW> undone;
  // With a count of 0, Undo covers every pending row. It returns the inserted row, which
  // afterwards is an invalid row and reads as deleted.
  EXPECT_EQ(rowset->Undo(DB_NULL_HCHAPTER, 0, nullptr, undone, statuses), S_OK);
  EXPECT_EQ(undone, std::vector<HROW>{row});
  // Undoing an insert is reported only in the last phase, with nothing before it.
  EXPECT_EQ(sink->phases(DBREASON_ROW_UNDOINSERT), Phases{DBEVENTPHASE_DIDEVENT});
  EXPECT_EQ(rowset->GetRowStatus(DB_NULL_HCHAPTER, 1, &row, &status), DB_E_ERRORSOCCURRED);
  EXPECT_EQ(status, DBPENDINGSTATUS_INVALIDROW);
  EXPECT_EQ(rowset->GetData(row, accessor, out.data()), DB_E_DELETEDROW);
}

// A veto in the first phase cancels the change and leaves nothing pending. A value that cannot be
// converted fails SetData, and its status is written back into the consumer's buffer.
TEST(RowsetKitChanges, VetoesAndConversionFailuresAreReported) {
  auto rowset = makeRowset();
  auto sink = ComPtr<RecordingSink>::attach(new RecordingSink);
  advise(rowset.get(), sink.get());
  const HACCESSOR accessor = accessorFor(rowset.get(), {binding(2, DBTYPE_STR, 0, 32)});
  Slots in(1);
  in.setText(0, "12");

  sink->veto = DBREASON_ROW_INSERT;
  // The handle is preset to 77, so the cancelled insert is shown to write a null handle.
  HROW row = 77;
  EXPECT_EQ(rowset->InsertRow(DB_NULL_HCHAPTER, accessor, in.data(), &row), DB_E_CANCELED);
  EXPECT_EQ(row, DB_NULL_HROW);
  // The veto comes in the first phase, so the next phase reported is the failure.
  EXPECT_EQ(sink->phases(DBREASON_ROW_INSERT),
            (Phases{DBEVENTPHASE_OKTODO, DBEVENTPHASE_FAILEDTODO}));
  std::vector<HROW> pending;
  std::vector<DBPENDINGSTATUS> statuses;
  EXPECT_EQ(rowset->GetPendingRows(DB_NULL_HCHAPTER, 0, pending, statuses), S_FALSE);

  auto rows = fetch(rowset.get(), 0, 1);
  sink->veto = DBREASON_COLUMN_SET;
  EXPECT_EQ(rowset->SetData(rows[0], accessor, in.data()), DB_E_CANCELED);
  // Lifting the veto and clearing the log ensures the next events come only from the failed
  // conversion.
  sink->veto = ~0u;
  sink->events.clear();

  // Text that is no number cannot go into the integer column: the failure phase names it.
  in.setText(0, "many");
  in.setStatus(0, DBSTATUS_S_OK);
  EXPECT_EQ(rowset->SetData(rows[0], accessor, in.data()), DB_E_ERRORSOCCURRED);
  EXPECT_EQ(in.status(0), DBSTATUS_E_CANTCONVERTVALUE);
  ASSERT_FALSE(sink->events.empty());
  EXPECT_EQ(sink->events.back().reason, DBREASON_COLUMN_SET);
  EXPECT_EQ(sink->events.back().phase, DBEVENTPHASE_FAILEDTODO);
  EXPECT_EQ(sink->events.back().columns, std::vector<DBORDINAL>{2});
  DBPENDINGSTATUS status = 0;
  EXPECT_EQ(rowset->GetRowStatus(DB_NULL_HCHAPTER, 1, rows.data(), &status), S_OK);
  // Neither the cancelled nor the failed SetData leaves the row changed.
  EXPECT_EQ(status, DBPENDINGSTATUS_UNCHANGED);
}

// Each updatability value is tried on a fresh rowset. Zero allows nothing, and each single flag
// allows exactly the one operation that matches it.
TEST(RowsetKitChanges, UpdatabilityDecidesWhichChangesAreAllowed) {
  struct Case {
    std::int32_t updatability;
    HRESULT insert, set, remove;
  };
  const Case cases[] = {
      {0, DB_E_NOTSUPPORTED, DB_E_NOTSUPPORTED, DB_E_NOTSUPPORTED},
      {DBPROPVAL_UP_INSERT, S_OK, DB_E_NOTSUPPORTED, DB_E_NOTSUPPORTED},
      {DBPROPVAL_UP_CHANGE, DB_E_NOTSUPPORTED, S_OK, DB_E_NOTSUPPORTED},
      {DBPROPVAL_UP_DELETE, DB_E_NOTSUPPORTED, DB_E_NOTSUPPORTED, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updatability);
    auto rowset = makeRowset(kRowsetAll, c.updatability);
    const HACCESSOR accessor = accessorFor(rowset.get(), {binding(2, DBTYPE_I4, 0)});
    Slots in(1);
    in.setValue<std::int32_t>(0, 5);
    HROW inserted = DB_NULL_HROW;
    EXPECT_EQ(rowset->InsertRow(DB_NULL_HCHAPTER, accessor, in.data(), &inserted), c.insert);
    // The first row fetched takes the SetData; the second one is deleted.
    auto rows = fetch(rowset.get(), 0, 2);
    EXPECT_EQ(rowset->SetData(rows[0], accessor, in.data()), c.set);
    EXPECT_EQ(rowset->DeleteRows(DB_NULL_HCHAPTER, 1, &rows[1], nullptr), c.remove);
  }
  auto rowset = makeRowset();
  const HACCESSOR accessor = accessorFor(rowset.get(), {binding(2, DBTYPE_I4, 0)});
  Slots in(1);
  // Chapter 3 is refused, and so is a null data buffer. The row out-pointer may be null.
  EXPECT_EQ(rowset->InsertRow(3, accessor, in.data(), nullptr), DB_E_BADCHAPTER);
  EXPECT_EQ(rowset->InsertRow(DB_NULL_HCHAPTER, accessor, nullptr, nullptr), E_INVALIDARG);
}

// Deleting row 4 succeeds once; deleting it again reports it as already deleted. Update then hands
// the deletion to writeChange with source row 4.
TEST(RowsetKitChanges, DeletedRowIsHandedOverAsADeletion) {
  auto rowset = makeRowset();
  auto rows = fetch(rowset.get(), 3, 1);  // row 4
  DBROWSTATUS status = 99;
  EXPECT_EQ(rowset->DeleteRows(DB_NULL_HCHAPTER, 1, rows.data(), &status), S_OK);
  EXPECT_EQ(status, DBROWSTATUS_S_OK);
  EXPECT_EQ(rowset->DeleteRows(DB_NULL_HCHAPTER, 1, rows.data(), &status), DB_E_ERRORSOCCURRED);
  EXPECT_EQ(status, DBROWSTATUS_E_DELETED);
  std::vector<HROW> updated;
  std::vector<DBROWSTATUS> statuses;
  EXPECT_EQ(rowset->Update(DB_NULL_HCHAPTER, 0, nullptr, updated, statuses), S_OK);
  ASSERT_EQ(rowset->written.size(), 1u);
  EXPECT_EQ(rowset->written[0].kind, ChangeKind::kDelete);
  EXPECT_EQ(rowset->written[0].sourceRow, 4u);
}

}  // namespace
}  // namespace qor::oledb
