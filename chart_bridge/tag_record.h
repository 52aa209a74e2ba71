// The values that a record-like bridge object keeps itself and exchanges with the chart
// program as tag text, driven by the class's tag table.
//
// A tag table lists the properties in the order in which a read member reads their tags.
// Each property says how the bridge stores it (its width and sign), how its tag is read and
// written, whether it is required, and to which group it belongs: a class whose record comes
// in several parts (a header, its details, its current element) loads and sends each group
// by its own members. A record keeps one value list and one dirty flag per property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"

namespace qor::bridge {

// The width in which the bridge keeps a value.
enum class TagStorage : std::uint8_t { u8, i8, i16, u16, i32, u32, f32, string };
// How the read member takes the tag's value apart.
enum class TagRead : std::uint8_t { bytes, shorts, longs, reals, strings };
// How the write members send it: "%d", "%u", "%ld", "%lu", the shortened real, a quoted
// string, or never. `uQuads`: "%u" in groups of four, as many leading groups as have a
// non-zero first or second value (at most the whole list; none gives an empty value).
// `uLeading`: "%u" of the leading non-zero values.
enum class TagWrite : std::uint8_t { none, d, u, ld, lu, real, string, uQuads, uLeading };

struct TagField {
  const char* property;     // the property's member name
  const char* tag;          // the tag's name in the text
  com::VARTYPE type;        // the automation type of the property: VT_I2, VT_I4, VT_R4, VT_BSTR
  TagStorage storage;
  TagRead read;
  std::size_t count = 1;    // elements; a property with more than one is indexed
  bool required = false;    // absent: the read member fails
  TagWrite write = TagWrite::none;
  int group = 0;
  bool alwaysWritten = false;      // sent whether changed or not
  bool failWithoutString = false;  // present but holding no complete string: the read fails
  const char* writeTag = nullptr;  // the name the write members send it under; null: `tag`
  bool zeroTerminated = false;     // read up to, not including, the first 0
};

constexpr int kAllGroups = -1;

struct TagTable {
  std::vector<TagField> fields;
  // The order in which the write members send the properties, as positions in `fields`;
  // empty: the order of `fields`.
  std::vector<std::size_t> writeOrder = {};

  // The position of a property (name compared without regard to ASCII case), or npos.
  std::size_t indexOf(std::string_view property) const;
};

class TagRecord {
 public:
  explicit TagRecord(const TagTable& table);

  const TagTable& table() const { return *table_; }

  // Read member, from the chart program's text: clears the group's values, reads its tags in
  // table order and clears its dirty flags. -1 (values read so far kept, flags untouched)
  // when a required tag is absent or a string that must be there is not.
  int load(int group, std::string_view text);
  // Write member: the tag text of the group's changed (and always-written) properties.
  std::string compose(int group) const;
  // Sets every value of the group to empty or 0; flags untouched.
  void clearValues(int group);
  // Clears every dirty flag of the group; values untouched.
  void clearFlags(int group);

  // Accessors, in the property's automation type. A scalar's get and put; a put marks the
  // property changed. Indexed: an index outside 0 ... count-1 gets -1 and puts nothing.
  com::Variant get(std::size_t field) const;
  void put(std::size_t field, const com::Variant& value);
  com::Variant getAt(std::size_t field, std::int64_t index) const;
  void putAt(std::size_t field, std::int64_t index, const com::Variant& value);

  bool dirty(std::size_t field) const { return values_[field].dirty != 0; }
  std::int64_t number(std::size_t field, std::size_t index = 0) const;
  float real(std::size_t field, std::size_t index = 0) const;
  const std::string& string(std::size_t field, std::size_t index = 0) const;

 private:
  struct Value {
    std::vector<std::int64_t> numbers;  // integer storages, already narrowed
    std::vector<float> reals;
    std::vector<std::string> strings;   // Shift-JIS
    std::int16_t dirty = 0;
  };
  static bool inGroup(const TagField& f, int group) {
    return group == kAllGroups || f.group == group;
  }
  void storeNumber(std::size_t field, std::size_t index, std::int64_t value);
  com::Variant element(std::size_t field, std::size_t index) const;
  void storeElement(std::size_t field, std::size_t index, const com::Variant& value);

  const TagTable* table_;
  std::vector<Value> values_;
};

// Keeps the low bits of `value` that `storage` holds, with its sign.
std::int64_t narrowTo(TagStorage storage, std::int64_t value);

}  // namespace qor::bridge
