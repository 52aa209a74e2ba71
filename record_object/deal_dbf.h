// One clinical table opened through the link (`CDealDBF`), with the visits read through it:
// reading visits by key ranges (decode) and writing visits back (encode), and making a new
// table with its visit index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/table_ops.h"
#include "record_object/pool_directory.h"
#include "record_object/record_format.h"
#include "record_object/visit_codec.h"
#include "record_object/visit_model.h"

namespace qor::record {

// The words of a store refused because another client changed the visit since it was read.
inline constexpr const char* kVisitChangedText =
    "来院は読み込んだ後に他のクライアントが変更しました。読み直してから保存し直してください。";

// The server's code for a table or index name it refuses; also given, before anything is
// made, for a name longer than the link carries (it would be cut to another name).
inline constexpr std::uint16_t kNameRefused = 0x13;

class CDealDBF {
 public:
  // Called for every visit a read decodes, after its groups and tag pool are built: the
  // place where tags are resolved and DO packets expanded. Empty: nothing more is done.
  using VisitHook = std::function<void(CDealDBF&, COneVisit&)>;

  CDealDBF() = default;
  CDealDBF(const CDealDBF&) = delete;
  CDealDBF& operator=(const CDealDBF&) = delete;

  // Opens the table of `kind` with `indexName` (the kind's default index when empty) and
  // reads its field list. Returns the link's result (0 success).
  std::uint16_t open(link::HWND window, int kind, const std::string& indexName = "");
  // Closes the table; the visits stay. A view of another object's table closes nothing.
  std::uint16_t close(link::HWND window);
  // Makes this object a second view of `open`'s table (kept open by its owner): reads and
  // writes go through its handle, and close() leaves it open.
  void viewOf(const CDealDBF& open);
  bool isView() const { return view_; }
  bool isOpen() const { return open_; }

  int kind() const { return layout_.kind; }
  const RecordLayout& layout() const { return layout_; }
  const std::string& indexName() const { return indexName_; }

  // Reads every record whose key lies in one of `ranges` through the index, in batches of at
  // most 40 records, groups them into visits (in the order their keys are first seen) and
  // decodes each visit; the visits are appended to `visits`. With `visitLimit` not 0, records
  // of visits beyond the limit are dropped. Returns the number of visits read, or -1 when a
  // read failed (`lastResult()` holds the link's result).
  int read(link::HWND window, const std::vector<KeyRange>& ranges, std::size_t visitLimit = 0);

  // Re-packs `visit` and writes it as one group the server applies all or nothing: records
  // with a record number are overwritten (mode 4), the others appended (mode 2); history
  // records are marked deleted (mode 3), and so are the records the visit occupied beyond
  // its new record count. The group carries the record numbers and images the visit was
  // read with, and the server refuses it (lastResult() kGroupChanged, nothing written) when
  // the visit's records are no longer those. In an output table every record is appended
  // one by one. On success the visit's records, record numbers and images are those written
  // (not for an output table: they stay those of the table the visit was read from).
  // Returns 0, or -1 when the visit cannot be written in this table's format, was refused or
  // a write failed (the trace hook says so).
  int writeVisit(link::HWND window, COneVisit* visit);

  // Makes a new table named `table` with `fields` and the index `index` on its patient and
  // visit fields (by kind), then opens it as an output table: every later write appends.
  std::uint16_t createOutput(link::HWND window, int kind, const std::string& table,
                             const std::string& index,
                             const std::vector<link::FieldDescriptor>& fields);

  std::uint16_t lastResult() const { return lastResult_; }

  std::vector<COneVisit> visits;
  VisitHook visitHook;
  bool outputFile = false;

  // The TagMaster visit (patient 3, all-ones visit code): read from the table itself for
  // kinds 1 and 5, from DEAL.DBF for kinds 2-4 (`tagMasterInDeal`), where it is also stored.
  std::optional<COneVisit> tagMaster;
  bool tagMasterLoaded = false;
  bool tagMasterInDeal = false;
  bool tagMasterChanged = false;
  // Elements appended (AppendBlank) and not stored yet.
  std::vector<CDealElement> appended;
  // The tag pools loaded with this table's visits.
  PoolDirectory pools;

 private:
  std::uint16_t openNamed(link::HWND window, int kind, const std::string& table,
                          const std::string& index);

  RecordLayout layout_;
  link::TableHandle handle_;
  std::uint16_t indexNumber_ = 0;
  std::string indexName_;
  bool open_ = false;
  bool view_ = false;
  std::uint16_t lastResult_ = 0;
};

// Creates a table and an index on its visit key (patient and visit fields of `kind`).
std::uint16_t createVisitTable(link::HWND window, int kind, const std::string& table,
                               const std::string& index,
                               const std::vector<link::FieldDescriptor>& fields);

}  // namespace qor::record
