// The medicine table of the master-data server: one record per medicine (kind, code,
// sequence) with its conversion flags and factor, kept as a dBASE table of the table server
// and read through the link.
//
//   KUSURI.DBF   ID3 (I 2) kind, NCODE (I 4) code, SEQ (I 2) sequence, FLAGS (I 4) flag
//                bits, KEISU (F 8) conversion factor
//   KUSURI.NDX   on ID3, NCODE, SEQ
//
// Flag bit 16 asks for the converted quantity to be rounded up to a whole number, bit 15 for
// the plain product; a medicine with neither keeps its quantity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/messages.h"
#include "link/table_ops.h"

namespace qor::master {

inline constexpr const char* kMedicineTable = "KUSURI.DBF";
inline constexpr const char* kMedicineIndex = "KUSURI.NDX";
inline constexpr std::uint32_t kFlagRoundUp = 1u << 16;
inline constexpr std::uint32_t kFlagPlain = 1u << 15;

struct MedicineRow {
  std::int32_t kind = 0;
  std::int32_t code = 0;
  std::int32_t sequence = 0;
  std::uint32_t flags = 0;
  double factor = 1.0;
  bool operator==(const MedicineRow&) const = default;
};

// The fields of the medicine table, in record order.
std::vector<link::FieldDescriptor> medicineFields();

// Creates the table and its index (neither may exist) and appends `rows`. False with a
// message naming the table and the step on the first failure.
bool createMedicineTable(link::HWND window, const std::vector<MedicineRow>& rows,
                         std::string* error);

// Appends `rows` to the existing table, keeping its index current. False with a message
// naming the table and the medicine on the first failure.
bool appendMedicines(link::HWND window, const std::vector<MedicineRow>& rows, std::string* error);

// The index file that goes with a table file: the same name with the extension ".NDX".
std::string indexNameOf(const std::string& tableName);

// One open medicine table: looks medicines up by their key through its index.
class MedicineTable {
 public:
  MedicineTable() = default;
  MedicineTable(const MedicineTable&) = delete;
  MedicineTable& operator=(const MedicineTable&) = delete;
  ~MedicineTable() = default;  // close() explicitly: closing needs the window

  // Opens `tableName` with its index (indexNameOf) and reads its field list. False with a
  // message when the table or index cannot be opened or lacks one of the fields.
  bool open(link::HWND window, const std::string& tableName, std::string* error);
  bool isOpen() const { return open_; }
  void close(link::HWND window);

  // The record of (kind, code, sequence); nullopt when there is none. `error` is set when
  // the read itself failed (and not when the medicine is simply missing).
  std::optional<MedicineRow> find(link::HWND window, std::int32_t kind, std::int32_t code,
                                  std::int32_t sequence, std::string* error);

 private:
  link::TableHandle handle_;
  std::uint16_t indexNumber_ = 1;
  std::vector<link::FieldDescriptor> fields_;
  std::string name_;
  bool open_ = false;
};

}  // namespace qor::master
