// Reading: the rowset's table objects, the one read behind every read member, the TagMaster
// load, the pool directory and tag resolution, and the record cache.
#include <algorithm>
#include <cstdio>

#include "link/conversation.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "record_object/deal_document.h"
#include "record_object/do_expansion.h"

namespace qor::record {

void showMessage(const std::string& utf8Text, const char* utf8Title) {
  // Both texts are converted to Shift-JIS, and the box has only an OK button.
  shell::messageBox(text::utf8ToSjis(utf8Text), text::utf8ToSjis(utf8Title), shell::MB_OK);
}

namespace {

// A table that cannot be set up. When the link to the table server could not be made, the
// text says why, and its box is shown once for that failed link: every later member that
// needs a table fails for the same reason and only sets the error.
void failInitialisation(DealDocument& d, int rc) {
  // Shared by every document: it holds the failed-connect count at the last box shown, so a box
  // appears again only after the link fails once more.
  static unsigned toldFailures = 0;
  std::string text = "CDealDBFの初期化に失敗しました";
  const std::string& why = link::connectProblem();
  if (why.empty()) {
    d.fail(text, rc);
    return;
  }
  text += "\n" + why;
  if (toldFailures == link::failedConnects()) {
    d.setError(text, rc);
    return;
  }
  toldFailures = link::failedConnects();
  d.fail(text, rc);
}

}  // namespace

// ---- record cache -------------------------------------------------------------------------

std::shared_ptr<CDealDBF> DealCache::find(const std::string& key) {
  // Keys over 100 bytes are never cached; a hit is spliced to the front without copying, so the
  // front is always the most recently used entry.
  if (!enabled() || key.size() > kMaxKey) return nullptr;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  return nullptr;
}

void DealCache::insert(const std::string& key, std::shared_ptr<CDealDBF> table) {
  if (!enabled() || key.size() > kMaxKey) return;
  // An entry with the same key is removed first, so a key never takes two slots; with 2 slots
  // holding [A, B], inserting C drops B and gives [C, A].
  entries_.remove_if([&](const auto& e) { return e.first == key; });
  if (entries_.size() >= slots_) entries_.pop_back();
  entries_.emplace_front(key, std::move(table));
}

bool DealCache::holds(const CDealDBF* table) const {
  // Compares by object identity, not by contents.
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.second.get() == table; });
}

// ---- the document -------------------------------------------------------------------------

DealDocument::DealDocument() = default;

DealDocument::~DealDocument() {
  releaseRowset();
  closeDbf();
}

link::HWND DealDocument::window() { return link::providerWindow(); }

void DealDocument::setError(const std::string& utf8, int number) {
  errorText = utf8;
  errorNumber = number;
}

void DealDocument::fail(const std::string& utf8, int number, const char* title) {
  setError(utf8, number);
  showMessage(utf8, title);
}

void DealDocument::setTagMasterCacheMode(int mode) {
  // Values other than 0 and 1 become 0; a change of mode drops the saved TagMaster and the mark
  // that it was found empty.
  if (mode != 0 && mode != 1) mode = 0;
  if (mode != tagMasterCacheMode_) {
    savedTagMaster_.reset();
    tagMasterFoundEmpty_ = false;
  }
  tagMasterCacheMode_ = mode;
}

void DealDocument::setDealCacheSize(int size) {
  // A negative size is ignored; any other size starts an empty cache, and 0 turns caching off.
  if (size < 0) return;
  dealCacheSize_ = size;
  cache_ = DealCache(static_cast<std::size_t>(size));
}

int DealDocument::tableKind() const {
  return rowset_ ? rowset_->kind() : record::tableKind(dbfName).kind;
}

VisitKey DealDocument::tagMasterKey() const {
  // Visit length 3 is used while there is no rowset.
  return record::tagMasterKey(rowset_ ? rowset_->layout().dvisitLength : 3);
}

std::shared_ptr<CDealDBF> DealDocument::newTable(int* rc) {
  auto table = std::make_shared<CDealDBF>();
  // With a table kept open by OpenDbf, the new object only views it and rc is 0 without a call to
  // the link.
  if (held_) {
    table->viewOf(*held_);
    *rc = 0;
  } else {
    *rc = table->open(window(), dbfName, ndxName);
  }
  return table;
}

int DealDocument::createRowset(const std::string& index) {
  // The index name is cut to 27 bytes; the table is opened only to check that it can be and to
  // take its layout, then closed.
  ndxName = index.substr(0, std::min<std::size_t>(index.size(), 27));
  cursor_ = Cursor{};
  setError("No Error", 0);
  int rc = 0;
  auto table = newTable(&rc);
  if (rc != 0) {
    failInitialisation(*this, rc);
    return -1;
  }
  table->close(window());
  rowset_ = std::move(table);
  created_ = true;
  excVol.clear();
  return 0;
}

int DealDocument::openDbf() {
  auto table = std::make_unique<CDealDBF>();
  const std::uint16_t rc = table->open(window(), dbfName, ndxName);
  // On failure the table held before stays open and held; on success the new table is opened
  // before the old one is closed.
  if (rc != 0) {
    fail("Openに失敗しました", rc);
    return 0;
  }
  if (held_) held_->close(window());
  held_ = std::move(table);
  return 1;
}

void DealDocument::closeDbf() {
  if (held_) held_->close(window());
  held_.reset();
  excVol.clear();
}

void DealDocument::flush() {
  if (rowset_) {
    rowset_->visits.clear();
    rowset_->appended.clear();
  }
  cursor_ = Cursor{};
}

void DealDocument::releaseRowset() {
  rowset_.reset();
  doTable_.reset();
  // The cache is rebuilt at the same size, dropping every cached table.
  cache_ = DealCache(static_cast<std::size_t>(dealCacheSize_));
  cursor_ = Cursor{};
  export_.clear();
  created_ = false;
}

void DealDocument::placeAtStart() {
  cursor_ = Cursor{};
  export_.clear();
}

// The TagMaster of `table`'s own file: patient 3 at the sixteen highest visit codes, read in
// one range; the lowest code present is the TagMaster. The visits read are not kept.
bool DealDocument::readTagMasterFrom(CDealDBF& table, std::optional<COneVisit>* into) {
  // Reads codes top-15 to top (from 0 when top is below 15); the table's own visits are moved
  // aside and put back, so they stay untouched.
  const std::uint32_t top = allOnesVisit(table.layout().dvisitLength);
  std::vector<COneVisit> keep = std::move(table.visits);
  table.visits.clear();
  const KeyRange range{VisitKey{kTagMasterPatient, top >= 15 ? top - 15 : 0},
                       VisitKey{kTagMasterPatient, top}};
  const int n = table.read(window(), {range});
  std::optional<COneVisit> found;
  for (auto& v : table.visits) {
    if (!found || v.visit < found->visit) found = std::move(v);
  }
  table.visits = std::move(keep);
  *into = std::move(found);
  // False only when the read failed; `into` is then empty.
  return n >= 0;
}

void DealDocument::loadTagMaster(CDealDBF& table) {
  const int kind = table.kind();
  // Kinds 2 to 4 take the TagMaster from DEAL.DBF through DNUM.NDX, other kinds from the table
  // itself.
  const bool inDeal = kind >= 2 && kind <= 4;
  table.tagMasterInDeal = inDeal;
  table.tagMasterLoaded = true;
  bool loaded = false;
  if (tagMasterCacheMode_ == 1) {
    // In cache mode 1 a saved TagMaster is reused only when it came from the same place; a
    // TagMaster found empty before skips the read altogether.
    if (savedTagMaster_ && savedTagMasterInDeal_ == inDeal) {
      table.tagMaster = savedTagMaster_;
      loaded = true;
    } else if (tagMasterFoundEmpty_) {
      loaded = true;
    }
  }
  if (!loaded) {
    if (inDeal) {
      CDealDBF deal;
      if (deal.open(window(), 1, "DNUM.NDX") != 0) {
        showMessage("DEAL.DBFを開けませんでした\nTagMasterが読まれませんでした");
      } else {
        readTagMasterFrom(deal, &table.tagMaster);
        deal.close(window());
      }
    } else {
      readTagMasterFrom(table, &table.tagMaster);
    }
    if (tagMasterCacheMode_ == 1) {
      tagMasterFoundEmpty_ = !table.tagMaster || table.tagMaster->pool.count() == 0;
    }
  }
  if (table.tagMaster) {
    // Added under kind 1, whatever the table's kind.
    table.pools.add(1, table.tagMaster->key(), table.tagMaster->pool, true);
  }
}

void DealDocument::finishRead(CDealDBF& table) {
  // Kind 5 counts as kind 1 for pools and tag resolution. Every visit's pool is added before any
  // tag is resolved, and DO expansion runs only after resolution.
  const int kind = table.kind() == 5 ? 1 : table.kind();
  for (const auto& v : table.visits) table.pools.add(kind, v.key(), v.pool);
  const VisitKey master = tagMasterKey();
  for (auto& v : table.visits) {
    for (auto& g : v.groups) {
      for (auto& e : g.elements) {
        if (e.size == kPacketSize && packetClass(e.kind()) == kClassTag) {
          resolveTag(table.pools, kind, master, &e);
        }
      }
    }
  }
  DoExpander expander(*this, table);
  for (auto& v : table.visits) expander.expandVisit(v);
}

int DealDocument::read(const std::string& request, std::size_t limit) {
  cursor_.appending = false;
  std::string cacheKey = request;
  // The limit's digits are appended to the key: request "ABC" with limit 40 is cached as "ABC40".
  if (limit != 0) cacheKey += std::to_string(limit);
  if (cache_.enabled()) {
    // A hit replaces the rowset with the cached object without touching the link, and the cursor
    // and export buffer start over.
    if (auto hit = cache_.find(cacheKey)) {
      rowset_ = std::move(hit);
      placeAtStart();
      return static_cast<int>(rowset_->visits.size());
    }
  }
  // The outgoing rowset's TagMaster is saved only when its pool is not empty.
  if (tagMasterCacheMode_ == 1 && rowset_ && rowset_->tagMaster &&
      rowset_->tagMaster->pool.count() > 0) {
    savedTagMaster_ = rowset_->tagMaster;
    savedTagMasterInDeal_ = rowset_->tagMasterInDeal;
  }
  rowset_.reset();
  cursor_ = Cursor{};
  int rc = 0;
  auto table = newTable(&rc);
  if (rc != 0) {
    failInitialisation(*this, rc);
    return -1;
  }
  // Loaded before the request is parsed, so even a refused request leaves a rowset holding its
  // TagMaster.
  loadTagMaster(*table);

  KeyRequestError error = KeyRequestError::kNone;
  const std::vector<KeyRange> ranges = parseKeyRequest(request, &error);
  // An empty range list is treated as a bad request; the error is set without a box.
  if (error != KeyRequestError::kNone || ranges.empty()) {
    table->close(window());
    rowset_ = std::move(table);
    setError(error == KeyRequestError::kTooManyKeys
                 ? "KeyValue が長すぎます"
                 : "KeyValue が正しくない: " + text::sjisToUtf8(request),
             -1);
    return -1;
  }
  const int n = table->read(window(), ranges, limit);
  // A failed read still replaces the rowset with the closed table, and the error text carries the
  // link's result.
  if (n < 0) {
    const int code = table->lastResult();
    table->close(window());
    rowset_ = std::move(table);
    char message[96];
    std::snprintf(message, sizeof message, "DBFの読み込みに失敗しました (code %d)", code);
    setError(message, code);
    return -1;
  }
  finishRead(*table);
  table->close(window());
  rowset_ = table;
  // The cache shares the rowset object, so later changes to its visits are seen by a later hit on
  // the same key.
  if (cache_.enabled()) cache_.insert(cacheKey, table);
  placeAtStart();
  return n;
}

}  // namespace qor::record
