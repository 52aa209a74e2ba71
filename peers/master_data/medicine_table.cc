/*
 * Creates, fills and reads the medicine table through the link calls of the table server.
 * createMedicineTable creates the table and its three-field index, then hands the rows to
 * appendMedicines, which opens the table, writes each row as one little-endian image in
 * medicineFields order and closes it again. MedicineTable keeps one open handle with its index
 * number and the table's own field list; open must succeed before find, and close needs the same
 * window. find builds the index key from kind, code and sequence, reads at most one record and
 * decodes its fields by name.
 */
#include "peers/master_data/medicine_table.h"

#include <cstdio>
#include <cstring>

#include "link/field_codec.h"
#include "platform/text/text.h"

namespace qor::master {
namespace {

constexpr const char* kKind = "ID3";
constexpr const char* kCode = "NCODE";
constexpr const char* kSequence = "SEQ";
constexpr const char* kFlags = "FLAGS";
constexpr const char* kFactor = "KEISU";

// kLinkNoReply gets its own wording; any other code is shown in hex, e.g. rc 0x1f gives "table
// server code 0x1f".
std::string describe(std::uint16_t rc) {
  if (rc == link::kLinkNoReply) return "the table server did not answer";
  char text[48];
  std::snprintf(text, sizeof text, "table server code 0x%02x", static_cast<unsigned>(rc));
  return text;
}

// Names are compared without regard to case. The pointer points into `fields`, so it stays valid
// only while that vector is left unchanged.
const link::FieldDescriptor* fieldNamed(const std::vector<link::FieldDescriptor>& fields,
                                        const char* name) {
  for (const auto& f : fields) {
    if (text::equalsNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

// Copies the double's bit pattern into an integer and emits it as 8 little-endian bytes, the
// layout of the F 8 factor field; memcpy avoids reading one type through a pointer to another.
std::string doubleBytes(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return link::littleEndian(static_cast<std::int64_t>(bits), 8);
}

// The inverse of doubleBytes: the bytes are read unsigned so the top bit of the pattern is not
// sign-extended before the copy back into a double.
double doubleOf(std::string_view bytes) {
  const auto bits = static_cast<std::uint64_t>(link::fromLittleEndian(bytes, false));
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A field's value as a number: I little-endian signed, F a 4-byte float or 8-byte double.
double numberOf(const link::FieldDescriptor& f, std::string_view bytes) {
  // An F field of 8 bytes is a double and one of 4 bytes a float widened to double; every other
  // field, including F of any other length, is decoded as a signed integer, so the 2 bytes FF FF
  // give -1.
  if ((f.type == 'F' || f.type == 'f') && bytes.size() == 8) return doubleOf(bytes);
  if ((f.type == 'F' || f.type == 'f') && bytes.size() == 4) {
    const auto bits = static_cast<std::uint32_t>(link::fromLittleEndian(bytes, false));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  return static_cast<double>(link::fromLittleEndian(bytes, true));
}

}  // namespace

// The order and the lengths here fix the 20-byte image that appendMedicines builds (2+4+2+4+8),
// and the first three entries are the index key.
std::vector<link::FieldDescriptor> medicineFields() {
  return {link::FieldDescriptor::of(kKind, 'I', 2), link::FieldDescriptor::of(kCode, 'I', 4),
          link::FieldDescriptor::of(kSequence, 'I', 2), link::FieldDescriptor::of(kFlags, 'I', 4),
          link::FieldDescriptor::of(kFactor, 'F', 8)};
}

bool createMedicineTable(link::HWND window, const std::vector<MedicineRow>& rows,
                         std::string* error) {
  const std::vector<link::FieldDescriptor> fields = medicineFields();
  std::uint16_t rc = link::createTable(window, kMedicineTable, fields);
  if (rc != link::kLinkOk) {
    *error = std::string(kMedicineTable) + ": cannot create the table (" + describe(rc) + ")";
    return false;
  }
  // The index covers fields[0..2], that is ID3, NCODE and SEQ, the key that find later searches
  // on.
  rc = link::createIndex(window, kMedicineTable, kMedicineIndex, {fields[0], fields[1], fields[2]});
  if (rc != link::kLinkOk) {
    *error = std::string(kMedicineIndex) + ": cannot create the index (" + describe(rc) + ")";
    return false;
  }
  return appendMedicines(window, rows, error);
}

bool appendMedicines(link::HWND window, const std::vector<MedicineRow>& rows, std::string* error) {
  const std::vector<link::FieldDescriptor> fields = medicineFields();
  link::TableHandle handle;
  std::vector<std::uint16_t> numbers;
  std::uint16_t rc = link::openTable(window, kMedicineTable, {kMedicineIndex}, &handle, &numbers);
  if (rc != link::kLinkOk) {
    *error = std::string(kMedicineTable) + ": cannot open the table (" + describe(rc) + ")";
    return false;
  }
  // When openTable reports no index numbers, index 1 is used.
  const std::uint16_t index = numbers.empty() ? 1 : numbers[0];
  for (const MedicineRow& row : rows) {
    // Concatenated in the same order as medicineFields; changing one without the other shifts
    // every later field.
    const std::string image = link::littleEndian(row.kind, 2) + link::littleEndian(row.code, 4) +
                              link::littleEndian(row.sequence, 2) +
                              link::littleEndian(row.flags, 4) + doubleBytes(row.factor);
    rc = link::writeRecord(window, handle, index, 0, link::kWriteAppend, fields, image, nullptr);
    if (rc != link::kLinkOk) {
      char key[64];
      std::snprintf(key, sizeof key, "ID3=%d,NCODE=%d,SEQ=%d", row.kind, row.code, row.sequence);
      *error = std::string(kMedicineTable) + ": cannot append the medicine " + key + " (" +
               describe(rc) + ")";
      // Releases the handle on the error path. Its result is ignored so that the message keeps the
      // append failure.
      link::closeTable(window, &handle);
      return false;
    }
  }
  rc = link::closeTable(window, &handle);
  if (rc != link::kLinkOk) {
    *error = std::string(kMedicineTable) + ": cannot close the table (" + describe(rc) + ")";
    return false;
  }
  return true;
}

// Only the last extension is replaced and the base keeps its case: "kusuri.dbf" gives
// "kusuri.NDX", "a.b.dbf" gives "a.b.NDX", and "KUSURI" gives "KUSURI.NDX".
std::string indexNameOf(const std::string& tableName) {
  const std::size_t dot = tableName.rfind('.');
  return (dot == std::string::npos ? tableName : tableName.substr(0, dot)) + ".NDX";
}

bool MedicineTable::open(link::HWND window, const std::string& tableName, std::string* error) {
  // Reopening first releases the previous handle, so one object never holds two.
  if (open_) close(window);
  std::vector<std::uint16_t> numbers;
  const std::string index = indexNameOf(tableName);
  std::uint16_t rc = link::openTable(window, tableName, {index}, &handle_, &numbers);
  if (rc != link::kLinkOk) {
    *error = tableName + ": cannot open the table with " + index + " (" + describe(rc) + ")";
    return false;
  }
  // Set before fieldList so that the close() calls on the failure paths below really close the
  // handle.
  open_ = true;
  name_ = tableName;
  indexNumber_ = numbers.empty() ? 1 : numbers[0];
  fields_.clear();
  rc = link::fieldList(window, handle_, &fields_);
  if (rc != link::kLinkOk) {
    *error = tableName + ": cannot read the field list (" + describe(rc) + ")";
    close(window);
    return false;
  }
  // Once all five names are confirmed, find can dereference fieldNamed without a null check.
  for (const char* name : {kKind, kCode, kSequence, kFlags, kFactor}) {
    if (fieldNamed(fields_, name) == nullptr) {
      *error = tableName + ": the table has no field " + name;
      close(window);
      return false;
    }
  }
  return true;
}

void MedicineTable::close(link::HWND window) {
  if (!open_) return;
  link::closeTable(window, &handle_);
  open_ = false;
}

std::optional<MedicineRow> MedicineTable::find(link::HWND window, std::int32_t kind,
                                               std::int32_t code, std::int32_t sequence,
                                               std::string* error) {
  if (!open_) {
    *error = "the medicine table is not open";
    return std::nullopt;
  }
  link::ReadRecordsRequest request;
  request.index = indexNumber_;
  const std::pair<const char*, std::int32_t> keyParts[] = {
      {kKind, kind}, {kCode, code}, {kSequence, sequence}};
  for (const auto& [name, value] : keyParts) {
    // Each key part takes the table's own length for that field, e.g. kind 3 in a 2-byte field
    // becomes 00 03.
    request.keyArea += link::bigEndian(value, fieldNamed(fields_, name)->length);
  }
  // matchLength counts only the real key bytes; the zero padding up to kKeyAreaSize is not
  // compared.
  request.matchLength = static_cast<std::uint16_t>(request.keyArea.size());
  request.keyArea.resize(link::kKeyAreaSize, '\0');
  request.maxRecords = 1;
  request.fields = fields_;
  link::ReadRecordsReply reply;
  const std::uint16_t rc = link::readRecords(window, handle_, request, &reply);
  if (rc != link::kLinkOk) {
    *error = name_ + ": cannot read (" + describe(rc) + ")";
    return std::nullopt;
  }
  if (reply.records.empty()) return std::nullopt;
  // When reply.flag is set the reply carries its own field list and the record follows that
  // layout; otherwise the field list cached by open applies.
  const std::vector<link::FieldDescriptor>& returned = reply.flag ? reply.fields : fields_;
  const std::string& data = reply.records[0].data;
  MedicineRow row;
  std::size_t at = 0;
  for (const auto& f : returned) {
    // Decoding stops at the first field that would run past the record data. Fields not reached
    // keep their defaults (0, and factor 1.0).
    if (at + f.length > data.size()) break;
    const std::string_view bytes(data.data() + at, f.length);
    at += f.length;
    const double value = numberOf(f, bytes);
    // FLAGS is decoded unsigned, straight from the bytes rather than through the double, so all 32
    // bits are kept. The other integer fields come from numberOf as signed values.
    if (text::equalsNoCase(f.name, kKind)) row.kind = static_cast<std::int32_t>(value);
    else if (text::equalsNoCase(f.name, kCode)) row.code = static_cast<std::int32_t>(value);
    else if (text::equalsNoCase(f.name, kSequence)) row.sequence = static_cast<std::int32_t>(value);
    else if (text::equalsNoCase(f.name, kFlags))
      row.flags = static_cast<std::uint32_t>(link::fromLittleEndian(bytes, false));
    else if (text::equalsNoCase(f.name, kFactor)) row.factor = value;
  }
  // The index matched the key bytes; a record whose fields say otherwise is not this one.
  if (row.kind != kind || row.code != code || row.sequence != sequence) return std::nullopt;
  return row;
}

}  // namespace qor::master
