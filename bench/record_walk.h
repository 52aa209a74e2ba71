// The two ways the clinical benchmarks read visits in this process: the record object walked
// by dispatch id (ReadFromDB of a key range, MoveTop, MoveNext over every element with three
// property gets a stop), and a statement through the provider's interfaces with every column
// of every row fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/oledb/oledb.h"

namespace qor::bench {

// The record object (`QorDealObjectDll.Document`), called by dispatch id as the provider
// calls it.
class RecordObjectWalk {
 public:
  // Creates the object, looks up its members and opens DEAL.DBF by DNUM.NDX in it.
  bool create();
  // Reads the visits of `range` (a key-range request such as rangeString gives) and walks
  // every element, getting id, ncode and vol at each stop. With `expandDO` not 0 it is set
  // before the walk (2 expands DO packets, as the provider walks). The visits ReadFromDB
  // answered (-1 when it failed); `stops` gets the cursor stops.
  long long walk(const std::string& range, std::size_t* stops, std::int16_t expandDO = 0);

 private:
  enum : std::size_t { kDbfName, kCreateRowset, kReadFromDB, kMoveTop, kMoveNext, kId, kNcode, kVol,
                     kExpandDO };
  com::Variant call(std::size_t member, std::vector<com::Variant> args,
                    std::uint16_t flags = com::DISPATCH_METHOD);

  com::ComPtr<com::IDispatch> object_;
  std::vector<com::DISPID> ids_;
  volatile double sink_ = 0;  // the values got, kept so the gets are not dropped
};

// A data source and session of the provider (by its ProgID).
class ProviderSession {
 public:
  // False with `error` set when the provider cannot be created, initialised or opened.
  bool open(std::string* error);
  // Runs `sql` and fetches every row through an accessor over all its columns (each in its
  // own type, with value, length and status). The rows returned, or -1 on failure.
  long long rows(const std::u16string& sql);

 private:
  com::ComPtr<oledb::IDBInitialize> source_;
  com::ComPtr<oledb::IDBCreateCommand> session_;
};

// Runs `sql` in `session` and fetches every row through an accessor over all its columns
// (each in its own type, with value, length and status). The rows returned, or -1.
long long fetchAllRows(oledb::IDBCreateCommand* session, const std::u16string& sql);

inline constexpr const char* kProviderProgId = "OledbprovForTABUR.OledbprovForTABUR.1";

}  // namespace qor::bench
