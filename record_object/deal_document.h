// The state and operations behind the record object: the rowset of visits read from one
// clinical table, the cursor over visits, prescription groups and elements, the change
// tracking of property puts, deletion and appending, the store with its history, and the
// export buffer. The automation class (`CDealTest2Doc`) maps its members onto these.
//
// The work is split by concern:
//   deal_document_read.cc    reading, the TagMaster, the pool directory, the record cache
//   do_expansion.cc          copies of the prescriptions that DO packets repeat
//   deal_document_cursor.cc  the cursor and every navigation
//   deal_document_write.cc   changes, deletion, appending, preparation and the stores
//   deal_document_export.cc  the export buffer, date texts, pool enumeration
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/conversation.h"
#include "record_object/ExcVol/exc_vol.h"
#include "record_object/deal_dbf.h"

namespace qor::record {

// Message box titles: the object's own, and the default title (no caption of its own).
inline constexpr const char* kObjectTitle = "QorDealObject";
inline constexpr const char* kDefaultTitle = "";

// Shows a message box (UTF-8 text and title, shown in Shift-JIS).
void showMessage(const std::string& utf8Text, const char* utf8Title = kObjectTitle);

// The record cache: a fixed number of slots, each a key (at most 100 bytes) and the table
// object read under it; a hit moves to the front, an insertion goes to the front and pushes
// the last entry out when every slot is used.
class DealCache {
 public:
  static constexpr std::size_t kMaxKey = 100;
  explicit DealCache(std::size_t slots = 0) : slots_(slots) {}
  bool enabled() const { return slots_ > 0; }
  std::shared_ptr<CDealDBF> find(const std::string& key);
  void insert(const std::string& key, std::shared_ptr<CDealDBF> table);
  bool holds(const CDealDBF* table) const;

 private:
  std::size_t slots_;
  std::list<std::pair<std::string, std::shared_ptr<CDealDBF>>> entries_;
};

// Which part of the rowset a deletion covers.
enum class DeleteScope { element, group, visit };

// The four input fields that a deletion by 199 records.
struct InputFields {
  std::uint16_t person = 0;
  std::uint16_t terminal = 0;
  std::uint16_t yearMonth = 0;
  std::uint16_t dayHourMinute = 0;
};

class DealDocument {
 public:
  DealDocument();
  ~DealDocument();
  DealDocument(const DealDocument&) = delete;
  DealDocument& operator=(const DealDocument&) = delete;

  // The link window every table operation goes through (0 without a link).
  static link::HWND window();

  // ---- properties kept by the object -------------------------------------------------------
  int dbfName = 1;
  std::string ndxName;
  int recnum = 0;
  int doLookupMode = 0;
  int tagMasterCacheMode() const { return tagMasterCacheMode_; }
  void setTagMasterCacheMode(int mode);
  int dealCacheSize() const { return dealCacheSize_; }
  void setDealCacheSize(int size);
  bool created() const { return created_; }

  // The last-error pair.
  std::string errorText = "No Error";  // UTF-8
  int errorNumber = 0;
  void setError(const std::string& utf8, int number);
  // Shows `utf8` and makes it the last error.
  void fail(const std::string& utf8, int number, const char* title = kObjectTitle);

  CExcVol excVol;

  // ---- rowset ------------------------------------------------------------------------------
  // Opens table kind `dbfName` with `index` and closes its file handle. 0 or -1.
  int createRowset(const std::string& index);
  // The table kept open for later reads: 1 or 0.
  int openDbf();
  void closeDbf();
  bool isOpenDbf() const { return held_ != nullptr; }
  void flush();
  void releaseRowset();
  // The one read behind every read member: the visits of a request text, with a visit limit
  // (0: none). The number of visits, or -1.
  int read(const std::string& request, std::size_t limit);
  CDealDBF* rowset() { return rowset_.get(); }
  const CDealDBF* rowset() const { return rowset_.get(); }
  int tableKind() const;
  VisitKey tagMasterKey() const;

  // ---- cursor ------------------------------------------------------------------------------
  struct Cursor {
    std::size_t visit = 0;
    std::size_t group = 0;
    std::size_t element = 0;
    std::size_t tag = 0;
    bool appending = false;
    std::size_t appended = 0;
  };
  const Cursor& cursor() const { return cursor_; }
  bool appending() const { return cursor_.appending; }
  // The element under the cursor (the appended element while appending), or nullptr.
  CDealElement* current();
  COneVisit* currentVisit();
  COneShoho* currentGroup();
  int expandDO() const { return expandDO_; }
  void setExpandDO(int mode);

  int moveNext();
  int movePrev();
  void moveTop();
  long nextCltVX();
  long nextCltShoho();
  long nextCltVisit();
  long prevCltVX();
  long prevCltShoho();
  long prevCltVisit();
  long nextTag();
  long prevTag();
  void restartPosition();

  // ---- changes -----------------------------------------------------------------------------
  using Edit = std::function<void(CDealElement&)>;
  // A put of an element-level field: applied to the current element, which saves a copy of
  // itself first when the value changes while reading.
  void changeElement(const Edit& edit);
  // A put of a prescription-level field: applied to every element of the current group
  // (the current element saving its copy first), and the group is marked changed.
  void changePrescription(const Edit& edit);

  void deleteBy199(DeleteScope scope, const InputFields& input);
  void deleteByApi(DeleteScope scope);
  // A blank element appended to the table; its index, or 0 without CreateRowset.
  long appendBlank();

  // ---- stores ------------------------------------------------------------------------------
  int storeToDB(const std::string& dbf, const std::string& ndx);
  int writeTheVisit();
  int dumpTheVisit(const std::string& name);

  // ---- export ------------------------------------------------------------------------------
  // Fills the export buffer; the number of rows.
  int exportRows(bool withFlags, int filter, int doType, int poolRows);
  const std::vector<std::uint8_t>& exportBuffer() const { return export_; }
  std::string dcontInfo(int type);
  // Every record with a text of every loaded pool, in directory order.
  std::vector<const TagRecord*> poolRecords() const;

 private:
  friend class DoExpander;

  std::shared_ptr<CDealDBF> newTable(int* rc);
  void loadTagMaster(CDealDBF& table);
  bool readTagMasterFrom(CDealDBF& table, std::optional<COneVisit>* into);
  void finishRead(CDealDBF& table);
  void placeAtStart();

  bool visible(const COneShoho& g, std::size_t i) const;
  bool forwardFrom(std::size_t v, std::size_t g, std::size_t e, bool skipHeaders);
  void change(const Edit& edit, bool prescriptionLevel);

  int mergeAppended(CDealDBF& table);
  int prepareVisit(CDealDBF& table, COneVisit& visit);
  int refreshTag(CDealDBF& table, COneVisit& visit, CDealElement& element);
  bool oldExamination() const;
  int writeTagMaster(CDealDBF& out, bool newFile);
  void forgetStaleReads();

  std::shared_ptr<CDealDBF> rowset_;
  std::unique_ptr<CDealDBF> held_;      // kept open by OpenDbf
  std::shared_ptr<CDealDBF> doTable_;   // the last DO source read
  DealCache cache_;
  int dealCacheSize_ = 0;
  int tagMasterCacheMode_ = 0;
  std::optional<COneVisit> savedTagMaster_;
  bool savedTagMasterInDeal_ = false;
  bool tagMasterFoundEmpty_ = false;
  bool created_ = false;
  int expandDO_ = 0;
  Cursor cursor_;
  std::vector<std::uint8_t> export_;
};

// The prescription number byte of a packet of `kind` (3 for kinds 120, 197, 198; 8 for
// subtype-1 headers, 2 for other headers; 11 for every other kind).
std::size_t prescriptionByte(const Packet& p);

}  // namespace qor::record
