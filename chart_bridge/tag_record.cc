/*
 * Implements TagRecord, the per-property values a bridge object keeps and trades with the chart
 * program as tag text. The constructor sizes one value list per table field, in exactly one of
 * three vectors chosen by the field's storage. load parses text through TagText into those lists,
 * narrowing numbers to the field's width, and clears the dirty flags. put and putAt convert
 * automation values into the lists and set the flag. compose turns the flagged fields back into
 * tag text, so a read followed at once by a write sends nothing.
 */
#include "chart_bridge/tag_record.h"

#include <span>

#include "chart_bridge/tag_text.h"
#include "platform/text/text.h"

namespace qor::bridge {

using com::Variant;

// Casts to the storage's width and back, so signed widths keep their sign and unsigned ones wrap:
// u32 of -1 gives 4294967295, and i16 of 70000 gives 4464.
std::int64_t narrowTo(TagStorage storage, std::int64_t value) {
  switch (storage) {
    case TagStorage::u8: return static_cast<std::uint8_t>(value);
    case TagStorage::i8: return static_cast<std::int8_t>(value);
    case TagStorage::i16: return static_cast<std::int16_t>(value);
    case TagStorage::u16: return static_cast<std::uint16_t>(value);
    case TagStorage::i32: return static_cast<std::int32_t>(value);
    case TagStorage::u32: return static_cast<std::uint32_t>(value);
    case TagStorage::f32:
    case TagStorage::string: return value;
  }
  // Covers a storage value outside the enumerators, which the switch does not catch.
  return value;
}

// A linear scan that returns the first match. The callers in tag_members pass the result to
// fields.at, so an unknown name throws std::out_of_range there.
std::size_t TagTable::indexOf(std::string_view property) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (text::equalsNoCase(fields[i].property, property)) return i;
  }
  return static_cast<std::size_t>(-1);
}

// Each field gets count elements in only the vector its storage selects, and the other two stay
// empty. The number, real and string readers below rely on this when they answer 0 or empty. The
// table is held by pointer and must outlive the record.
TagRecord::TagRecord(const TagTable& table) : table_(&table), values_(table.fields.size()) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const TagField& f = table.fields[i];
    if (f.storage == TagStorage::string) {
      values_[i].strings.assign(f.count, std::string());
    } else if (f.storage == TagStorage::f32) {
      values_[i].reals.assign(f.count, 0.0f);
    } else {
      values_[i].numbers.assign(f.count, 0);
    }
  }
}

// Zeroes all three vectors; only one of them holds elements for each field.
void TagRecord::clearValues(int group) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!inGroup(table_->fields[i], group)) continue;
    for (auto& v : values_[i].numbers) v = 0;
    for (auto& v : values_[i].reals) v = 0.0f;
    for (auto& v : values_[i].strings) v.clear();
  }
}

void TagRecord::clearFlags(int group) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (inGroup(table_->fields[i], group)) values_[i].dirty = 0;
  }
}

// Numbers sent to string storage are dropped. f32 storage takes the value as a float, and every
// other storage narrows it first.
void TagRecord::storeNumber(std::size_t field, std::size_t index, std::int64_t value) {
  const TagField& f = table_->fields[field];
  Value& v = values_[field];
  if (f.storage == TagStorage::f32) {
    v.reals[index] = static_cast<float>(value);
  } else if (f.storage != TagStorage::string) {
    v.numbers[index] = narrowTo(f.storage, value);
  }
}

// Values are cleared first, so a non-required tag missing from the text leaves its property 0 or
// empty. The early -1 returns skip clearFlags, which keeps pending changes and the values read so
// far.
int TagRecord::load(int group, std::string_view text) {
  clearValues(group);
  const TagText tags(text);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const TagField& f = table_->fields[i];
    if (!inGroup(f, group)) continue;
    int read = 0;
    switch (f.read) {
      case TagRead::bytes: {
        // The buffer has count slots, so at most count elements are taken. Only the first `read`
        // are stored; the rest keep the zero from clearValues.
        std::vector<std::uint8_t> got(f.count);
        read = tags.readBytes(f.tag, got);
        for (int k = 0; k < read; ++k) storeNumber(i, static_cast<std::size_t>(k), got[k]);
        break;
      }
      case TagRead::shorts: {
        std::vector<std::int16_t> got(f.count);
        read = tags.readShorts(f.tag, got);
        for (int k = 0; k < read; ++k) storeNumber(i, static_cast<std::size_t>(k), got[k]);
        break;
      }
      case TagRead::longs: {
        std::vector<std::int32_t> got(f.count);
        read = tags.readLongs(f.tag, got);
        for (int k = 0; k < read; ++k) storeNumber(i, static_cast<std::size_t>(k), got[k]);
        break;
      }
      case TagRead::reals: {
        std::vector<float> got(f.count);
        read = tags.readFloats(f.tag, got);
        // A real read into integer storage is truncated toward zero, then narrowed: 3.9 becomes 3.
        for (int k = 0; k < read; ++k) {
          if (f.storage == TagStorage::f32) {
            values_[i].reals[static_cast<std::size_t>(k)] = got[k];
          } else {
            storeNumber(i, static_cast<std::size_t>(k), static_cast<std::int64_t>(got[k]));
          }
        }
        break;
      }
      case TagRead::strings: {
        std::vector<std::string> got(f.count);
        read = tags.readStrings(f.tag, got);
        // Strings read for a field with non-string storage are discarded.
        if (f.storage == TagStorage::string) {
          for (int k = 0; k < read; ++k) {
            values_[i].strings[static_cast<std::size_t>(k)] = std::move(got[k]);
          }
        }
        // Fails even for a field that is not required.
        if (read == 0 && f.failWithoutString) return -1;
        break;
      }
    }
    // A negative count is what marks an absent tag here; for an optional field the cleared value
    // stays.
    if (read < 0 && f.required) return -1;
    // Once a 0 is met, every later element becomes 0: 5 0 7 becomes 5 0 0. Only the number list is
    // affected.
    if (f.zeroTerminated) {
      bool ended = false;
      for (std::int64_t& n : values_[i].numbers) {
        ended = ended || n == 0;
        if (ended) n = 0;
      }
    }
  }
  // Reached only after every field of the group loaded.
  clearFlags(group);
  return 1;
}

// A field is sent only when it is in the group, has a write form, and is dirty or always written.
// When it is sent, its whole element list goes out, not just the changed element.
std::string TagRecord::compose(int group) const {
  TagText out;
  auto send = [&](std::size_t i) {
    const TagField& f = table_->fields[i];
    if (!inGroup(f, group) || f.write == TagWrite::none) return;
    if (values_[i].dirty == 0 && !f.alwaysWritten) return;
    const Value& v = values_[i];
    const char* tag = f.writeTag != nullptr ? f.writeTag : f.tag;
    switch (f.write) {
      case TagWrite::none: return;
      case TagWrite::d:
      case TagWrite::ld: {
        std::vector<std::int32_t> list;
        // %d and %ld both go out as 32-bit signed values.
        for (std::int64_t n : v.numbers) list.push_back(static_cast<std::int32_t>(n));
        out.writeLongs(tag, list);
        return;
      }
      case TagWrite::u:
      case TagWrite::lu: {
        std::vector<std::uint32_t> list;
        for (std::int64_t n : v.numbers) list.push_back(static_cast<std::uint32_t>(n));
        out.writeUnsignedLongs(tag, list);
        return;
      }
      // Stops at the first zero: 3 4 0 5 sends 3 4, and a leading 0 sends an empty list.
      case TagWrite::uLeading: {
        std::vector<std::uint32_t> list;
        for (std::int64_t n : v.numbers) {
          if (n == 0) break;
          list.push_back(static_cast<std::uint32_t>(n));
        }
        out.writeUnsignedLongs(tag, list);
        return;
      }
      // Stops at the first quad whose first two values are both 0, and drops a trailing partial
      // quad. With 1 0 0 0 0 0 9 9, only 1 0 0 0 is sent.
      case TagWrite::uQuads: {
        std::vector<std::uint32_t> list;
        for (std::size_t g = 0; g + 4 <= v.numbers.size(); g += 4) {
          if (v.numbers[g] == 0 && v.numbers[g + 1] == 0) break;
          for (std::size_t k = g; k < g + 4; ++k) {
            list.push_back(static_cast<std::uint32_t>(v.numbers[k]));
          }
        }
        out.writeUnsignedLongs(tag, list);
        return;
      }
      case TagWrite::real: {
        std::vector<double> list;
        if (f.storage == TagStorage::f32) {
          for (float r : v.reals) list.push_back(static_cast<double>(r));
        } else {
          for (std::int64_t n : v.numbers) list.push_back(static_cast<double>(n));
        }
        out.writeReals(tag, list);
        return;
      }
      case TagWrite::string:
        out.writeStrings(tag, v.strings);
        return;
    }
  };
  // A non-empty writeOrder decides both the order and which fields are considered at all; a
  // position not listed is never sent.
  if (table_->writeOrder.empty()) {
    for (std::size_t i = 0; i < values_.size(); ++i) send(i);
  } else {
    for (std::size_t i : table_->writeOrder) send(i);
  }
  return out.text();
}

// BSTR from non-string storage is empty. VT_I2 keeps the low 16 bits. Every other type goes out as
// a 32-bit value, so a u32 of 4294967295 reads as -1.
Variant TagRecord::element(std::size_t field, std::size_t index) const {
  const TagField& f = table_->fields[field];
  const Value& v = values_[field];
  switch (f.type) {
    case com::VT_BSTR:
      return Variant(f.storage == TagStorage::string ? text::sjisToUtf16(v.strings[index])
                                                     : std::u16string());
    case com::VT_R4:
      return Variant::r4(f.storage == TagStorage::f32 ? v.reals[index]
                                                      : static_cast<float>(v.numbers[index]));
    case com::VT_I2:
      return Variant::i2(static_cast<std::int16_t>(v.numbers[index]));
    default:
      return Variant(static_cast<std::int32_t>(v.numbers[index]));
  }
}

void TagRecord::storeElement(std::size_t field, std::size_t index, const Variant& value) {
  const TagField& f = table_->fields[field];
  Value& v = values_[field];
  // deref first, so a by-reference argument is converted from what it points to.
  const Variant& given = value.deref();
  if (f.storage == TagStorage::string) {
    std::u16string wide;
    if (given.toString(wide)) v.strings[index] = text::utf16ToSjis(wide);
  } else if (f.storage == TagStorage::f32) {
    double real = 0.0;
    if (given.toDouble(real)) v.reals[index] = static_cast<float>(real);
  } else {
    Variant number;
    // Tries a 64-bit conversion first, so the full range reaches narrowTo. It falls back to the
    // 32-bit conversion otherwise.
    if (succeeded(given.changeType(com::VT_I8, number))) {
      storeNumber(field, index, number.integer());
    } else {
      std::int32_t n = 0;
      if (given.toInt32(n)) storeNumber(field, index, n);
    }
  }
  // The flag is set even when the conversion failed or the value is unchanged, so the property is
  // sent again.
  v.dirty = 1;
}

Variant TagRecord::get(std::size_t field) const { return element(field, 0); }

void TagRecord::put(std::size_t field, const Variant& value) { storeElement(field, 0, value); }

Variant TagRecord::getAt(std::size_t field, std::int64_t index) const {
  const TagField& f = table_->fields[field];
  // Negative indexes are caught because the index is signed. Out of range, the answer is -1 in the
  // property's type, or an empty string for VT_BSTR.
  if (index < 0 || static_cast<std::size_t>(index) >= f.count) {
    if (f.type == com::VT_I2) return Variant::i2(-1);
    if (f.type == com::VT_R4) return Variant::r4(-1.0f);
    if (f.type == com::VT_BSTR) return Variant(std::u16string());
    return Variant(std::int32_t{-1});
  }
  return element(field, static_cast<std::size_t>(index));
}

void TagRecord::putAt(std::size_t field, std::int64_t index, const Variant& value) {
  const TagField& f = table_->fields[field];
  // Ignored entirely, and the dirty flag is not set.
  if (index < 0 || static_cast<std::size_t>(index) >= f.count) return;
  storeElement(field, static_cast<std::size_t>(index), value);
}

std::int64_t TagRecord::number(std::size_t field, std::size_t index) const {
  const Value& v = values_[field];
  // 0 for an index past the list, which covers reals and strings, whose number list is empty.
  return index < v.numbers.size() ? v.numbers[index] : 0;
}

float TagRecord::real(std::size_t field, std::size_t index) const {
  const Value& v = values_[field];
  return index < v.reals.size() ? v.reals[index] : 0.0f;
}

const std::string& TagRecord::string(std::size_t field, std::size_t index) const {
  // Static, so a reference can be returned for an index out of range.
  static const std::string kEmpty;
  const Value& v = values_[field];
  return index < v.strings.size() ? v.strings[index] : kEmpty;
}

}  // namespace qor::bridge
