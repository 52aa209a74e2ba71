#include "clinical_tables/clinical_writes.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "clinical_tables/clinical_columns.h"
#include "clinical_tables/clinical_rows.h"
#include "clinical_tables/record_object_client.h"
#include "platform/automation/variant.h"
#include "platform/text/text.h"
#include "sql/condition_eval.h"
#include "sql/conditions.h"

namespace qor::tables {

namespace {

// Step labels. Every step of a write sets its own before it starts, so a failure names the
// step that failed, never one left over from the read that produced a rowset. The opening
// steps and the element walk are the ones the row producers name; the checks of the
// assignments and the WHERE clause are the field check; the steps only writes take are
// named after their record-object calls.
constexpr const char* kStepCheck = "CheckDealField";
constexpr const char* kStepCreate = "GETVISTOREOBJECT";
constexpr const char* kStepTable = "SETDEALDBFNAME";
constexpr const char* kStepRowset = "CREATEDEALROWSET";
constexpr const char* kStepRead = "READDEALDB";
constexpr const char* kStepTop = "MOVEDEALTOP";
constexpr const char* kStepValues = "GETDEALPROPERTIES";
constexpr const char* kStepAppend = "APPENDDEALBLANK";
constexpr const char* kStepPut = "SETDEALPROPERTIES";
constexpr const char* kStepStore = "STOREDEALDB";
constexpr const char* kStepRelease = "RELEASEDEALROWSET";

constexpr int kExaminationFamily = 5;
// Change flags of a prescription that is history, not in force: the version a stored change
// replaced, and a prescription deleted as a whole.
constexpr std::int32_t kChangeSuperseded = 1;
constexpr std::int32_t kChangeDeleted = 3;
constexpr std::size_t kItemTextBytes = 15;

const char* familyName(int family) {
  switch (family) {
    case 1: return "DEAL.DBF";
    case 2: return "SETMENU.DBF";
    case 3: return "TAGDIC.DBF";
    case 4: return "HDEAL.DBF";
    case 5: return "MKENSA.DBF";
    default: return "an unknown table";
  }
}


// Families 1 to 3 are written with the deal columns (a tag dictionary element is an
// element like any other), the examination table with its own.
ColumnSet writeColumnSet(int family) {
  return family == kExaminationFamily ? ColumnSet::kExamination : ColumnSet::kDeal;
}

bool named(std::string_view column, std::string_view name) {
  return text::equalsNoCase(column, name);
}

// Columns whose values the record object computes or only reports: a put would either
// fail (no such property) or be ignored, so an assignment to them is refused up front.
bool isComputedColumn(std::string_view column) {
  for (const char* name :
       {"dvisityear", "dvisitmonth", "dvisitDay", "dvisitTimes", "didnumLength", "dvisitLength",
        "byoukiHandleCount", "byoukiHandle1", "byoukiHandle2", "byoukiHandle3", "byoukiHandle4",
        "byoukiHandle5", "byoukiHandle6", "nomistring", "ad", "mk_flag", "kdata_tag",
        "kdata_val"}) {
    if (named(column, name)) return true;
  }
  return false;
}

// A value text without the double quotes a statement writes around a literal.
std::string_view unquoted(std::string_view value, ValueForm form) {
  if (form == ValueForm::kStatement && value.size() >= 2 && value.front() == '"' &&
      value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// A double cell as the row producers write it: the 4-byte value the object holds, with
// "%f", magnitudes of 9999999 and more shown as 999.9.
std::string doubleCell(float value) {
  double shown = value;
  if (shown >= 9999999.0) shown = 999.9;
  if (shown <= -9999999.0) shown = -999.9;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", shown);
  return buffer;
}

// One assignment ready to be put: the property name and the converted value.
struct PreparedPut {
  std::string column;
  const ColumnDefinition* definition = nullptr;
  com::Variant value;
  std::string text;  // the value as the statement or row gave it, for messages
};

// The value of `text` for a column of `definition`'s type. False, with `why`, when the text
// holds no number where one is needed or the number does not fit.
bool convertValue(const ColumnDefinition& definition, std::string_view text, ValueForm form,
                  com::Variant* out, std::string* why) {
  const std::string value(unquoted(text, form));
  const std::string column(definition.name);
  switch (definition.type) {
    case ColumnType::kShort:
    case ColumnType::kLong: {
      errno = 0;
      char* end = nullptr;
      const long long number = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str()) {
        *why = "the value " + value + " for " + column + " is not a whole number";
        return false;
      }
      const bool shortColumn = definition.type == ColumnType::kShort;
      const long long low = shortColumn ? std::numeric_limits<std::int16_t>::min()
                                        : std::numeric_limits<std::int32_t>::min();
      const long long high = shortColumn ? std::numeric_limits<std::int16_t>::max()
                                         : std::numeric_limits<std::int32_t>::max();
      if (errno == ERANGE || number < low || number > high) {
        *why = "the value " + value + " for " + column + " does not fit a " +
               (shortColumn ? "16" : "32") + "-bit integer";
        return false;
      }
      *out = shortColumn ? com::Variant::i2(static_cast<std::int16_t>(number))
                         : com::Variant(static_cast<std::int32_t>(number));
      return true;
    }
    case ColumnType::kDouble: {
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || !std::isfinite(number)) {
        *why = "the value " + value + " for " + column + " is not a number";
        return false;
      }
      *out = com::Variant(number);
      return true;
    }
    case ColumnType::kLongText:
      // An examination item holds 15 bytes of text; the object would cut a longer one.
      if (named(definition.name, "kdata") && value.size() > kItemTextBytes) {
        *why = "the value " + value + " for kdata is longer than an item's " +
               std::to_string(kItemTextBytes) + " bytes";
        return false;
      }
      *out = com::Variant(text::sjisToUtf16(value));
      return true;
    default:
      return true;
  }
}

// The assignment checks and conversions of one write; the puts to make, in list order.
// Text columns are left out (they are not written).
HRESULT prepareAssignments(ColumnSet set, int family, const std::vector<sql::Assignment>& list,
                           bool insert, ValueForm form, std::vector<PreparedPut>* puts,
                           std::string* why) {
  const std::string table = familyName(family);
  if (insert) {
    auto names = [&](std::string_view column) {
      for (const sql::Assignment& a : list) {
        if (named(a.column, column)) return true;
      }
      return false;
    };
    if (!names("didnum") || !names("dvisit")) {
      *why = "a new row of " + table + " must give didnum and dvisit (its patient and visit)";
      return DB_E_NOINDEX;
    }
    if (set == ColumnSet::kExamination && !names("id3") && !names("id")) {
      *why = "a new row of " + table + " must give id3 or id (the item kind)";
      return DB_E_NOINDEX;
    }
  } else {
    for (const sql::Assignment& a : list) {
      if (named(a.column, "didnum") || named(a.column, "dvisit")) {
        *why = a.column + " of " + table +
               " cannot be changed: it is the visit an element belongs to";
        return E_FAIL;
      }
    }
  }
  for (const sql::Assignment& a : list) {
    if (findColumn(set, a.column) == nullptr) {
      *why = "column " + a.column + " not found in " + table;
      return DB_E_NOTFOUND;
    }
  }
  puts->clear();
  for (const sql::Assignment& a : list) {
    const ColumnDefinition* definition = findColumn(set, a.column);
    if (isComputedColumn(definition->name)) {
      *why = "column " + a.column + " of " + table +
             " cannot be written: its value is derived from the element";
      return E_FAIL;
    }
    if (definition->type == ColumnType::kText) continue;
    PreparedPut put;
    put.column = std::string(definition->name);
    put.definition = definition;
    if (!convertValue(*definition, a.value, form, &put.value, why)) {
      *why += " (" + table + ")";
      return E_FAIL;
    }
    put.text = std::string(unquoted(a.value, form));
    puts->push_back(std::move(put));
  }
  return S_OK;
}

// The largest number a key field of `bytes` bytes holds (fields longer than 4 bytes are
// held in 4).
std::uint32_t allOnes(std::int32_t bytes) {
  if (bytes <= 0) return 0;
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

// The key list of one visit.
std::string visitKeyList(std::uint32_t patient, std::uint32_t visit) {
  char key[64];
  std::snprintf(key, sizeof key, "0x%08x%06x-0x%08x%06x", static_cast<unsigned>(patient),
                static_cast<unsigned>(visit), static_cast<unsigned>(patient),
                static_cast<unsigned>(visit));
  return key;
}

// A property value as a client reads it back, compared the way its column converts values:
// integers as 32-bit numbers, doubles as the 4-byte float the object keeps, long text
// without the blanks an item pads it with.
bool sameValue(const ColumnDefinition& definition, const com::Variant& a, const com::Variant& b) {
  switch (definition.type) {
    case ColumnType::kShort:
    case ColumnType::kLong: {
      std::int32_t x = 0;
      std::int32_t y = 0;
      return a.toInt32(x) && b.toInt32(y) && x == y;
    }
    case ColumnType::kDouble: {
      double x = 0;
      double y = 0;
      if (!a.toDouble(x) || !b.toDouble(y)) return false;
      // Bytes that are no number (a header read as a quantity) stay what they were.
      return static_cast<float>(x) == static_cast<float>(y) || (std::isnan(x) && std::isnan(y));
    }
    default: {
      std::u16string x;
      std::u16string y;
      if (!a.toString(x) || !b.toString(y)) return false;
      while (!x.empty() && x.back() == u' ') x.pop_back();
      while (!y.empty() && y.back() == u' ') y.pop_back();
      return x == y;
    }
  }
}

// A value read back as words.
std::string shownValue(const ColumnDefinition& definition, const com::Variant& value) {
  switch (definition.type) {
    case ColumnType::kShort:
    case ColumnType::kLong: {
      std::int32_t n = 0;
      value.toInt32(n);
      return std::to_string(n);
    }
    case ColumnType::kDouble: {
      double n = 0;
      value.toDouble(n);
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g", n);
      return buffer;
    }
    default: {
      std::u16string wide;
      value.toString(wide);
      return text::utf16ToSjis(wide);
    }
  }
}

// What the puts on one element did, read back after all of them: each value either taken,
// refused (the property still holds what it held) or changed into another value (cut to
// the width the element keeps it in).
struct PutOutcome {
  std::vector<bool> taken;  // one per put
  std::size_t takenCount = 0;
  std::string altered;      // words for a value changed into another one, else empty
};

// The record object of one write, opened on a family: creation, table kind, rowset and the
// read. Each step's failure leaves its words in `context.failure`.
class WriteSession {
 public:
  WriteSession(sql::ExecutionContext& context, int family)
      : context_(context), family_(family), object_(&context.stepLabel) {}
  ~WriteSession() { object_.release(); }

  RecordObjectClient& object() { return object_; }

  // Creates the object and reads the visits of `keyList`; the number read goes to `visits`
  // (0 when none: there is no element to walk).
  HRESULT open(const std::string& keyList, int* visits) {
    if (failed(begin())) return E_FAIL;
    return read(keyList, visits);
  }

  // Creates the object and opens its rowset on the family's table, reading nothing yet; the
  // table's key field widths become known.
  HRESULT begin() {
    context_.stepLabel = kStepCreate;
    if (failed(object_.create())) return fail();
    if (failed(object_.put("dbfName", com::Variant(static_cast<std::int32_t>(family_)), {},
                           kStepTable))) {
      return fail();
    }
    const std::string index =
        context_.currentIndex.empty() ? defaultIndexOf(family_) : context_.currentIndex;
    com::Variant result;
    if (failed(object_.call("CreateRowset", {com::Variant(text::sjisToUtf16(index))}, &result,
                            kStepRowset))) {
      return fail();
    }
    if (std::int32_t code = -1; !result.toInt32(code) || code != 0) {
      return failWith("the record object could not open " + std::string(familyName(family_)) +
                      " with the index " + index);
    }
    com::Variant length;
    if (failed(object_.get("didnumLength", &length, {}, kStepRowset))) return fail();
    if (std::int32_t n = 0; length.toInt32(n) && n > 0) patientBytes_ = n;
    if (failed(object_.get("dvisitLength", &length, {}, kStepRowset))) return fail();
    if (std::int32_t n = 0; length.toInt32(n) && n > 0) visitBytes_ = n;
    return S_OK;
  }

  // Reads the visits of `keyList` into the rowset begin() opened and moves to the first
  // element; the number read goes to `visits`.
  HRESULT read(const std::string& keyList, int* visits) {
    com::Variant result;
    if (failed(object_.call("ReadFromDB", {com::Variant(text::sjisToUtf16(keyList))}, &result,
                            kStepRead))) {
      return fail();
    }
    // The number of visits read (held at 32,767 for more), or -1 when the read failed.
    std::int32_t read = -1;
    if (!result.toInt32(read) || read == -1) {
      return failWith("the record object could not read the visits " + keyList + " of " +
                      familyName(family_));
    }
    *visits = read;
    if (failed(object_.call("MoveTop", {}, nullptr, kStepTop))) return fail();
    return S_OK;
  }

  // The TagMaster's key in this table: patient 3 and the all-ones visit code. Its visit
  // holds the tag pool every visit shares; an element written there would be stored over it.
  bool isTagMaster(std::int64_t patient, std::int64_t visit) const {
    return patient == 3 && visit == static_cast<std::int64_t>(allOnes(visitBytes_));
  }
  std::string tagMasterWords() const {
    return "patient 3, visit " + std::to_string(allOnes(visitBytes_)) +
           " is the TagMaster's key, which holds the tag pool every visit shares: no element "
           "of " + std::string(familyName(family_)) + " is written there";
  }
  // The single-visit range of the TagMaster's key, as key lists write it.
  std::string tagMasterRange() const { return visitKeyList(3, allOnes(visitBytes_)); }

  // Why the visit key (patient, visit) cannot take an element: outside what the table's key
  // fields hold, or the TagMaster's. Empty when it can.
  std::string keyRefusal(std::int64_t patient, std::int64_t visit) const {
    const std::uint32_t patients = allOnes(patientBytes_);
    const std::uint32_t visits = allOnes(visitBytes_);
    const std::string table = familyName(family_);
    if (patient < 0 || patient > static_cast<std::int64_t>(patients)) {
      return "the patient number " + std::to_string(patient) + " for didnum does not fit the " +
             std::to_string(patientBytes_) + "-byte patient field of " + table + " (0 to " +
             std::to_string(patients) + ")";
    }
    if (visit < 0 || visit > static_cast<std::int64_t>(visits)) {
      return "the visit code " + std::to_string(visit) + " for dvisit does not fit the " +
             std::to_string(visitBytes_) + "-byte visit field of " + table + " (0 to " +
             std::to_string(visits) + ")";
    }
    if (isTagMaster(patient, visit)) return tagMasterWords();
    return {};
  }

  // The visit key of the current element. False when it cannot be read.
  bool currentKey(std::int64_t* patient, std::int64_t* visit) {
    com::Variant p;
    com::Variant v;
    if (failed(object_.get("didnum", &p, {}, kStepValues)) ||
        failed(object_.get("dvisit", &v, {}, kStepValues))) {
      fail();
      return false;
    }
    std::int32_t pn = 0;
    std::int32_t vn = 0;
    p.toInt32(pn);
    v.toInt32(vn);
    // The object reports both as 32-bit numbers of unsigned fields.
    *patient = static_cast<std::uint32_t>(pn);
    *visit = static_cast<std::uint32_t>(vn);
    return true;
  }

  // Puts the prepared values on the current element and reads them back: the object
  // accepts every put, but an element may keep a value as it was (a stored element's
  // prescription number, a quantity on a header) or hold it only cut to its own width.
  HRESULT putChecked(const std::vector<PreparedPut>& puts, PutOutcome* outcome) {
    std::vector<com::Variant> before(puts.size());
    for (std::size_t i = 0; i < puts.size(); ++i) {
      if (failed(object_.get(puts[i].column, &before[i], {}, kStepPut))) return fail();
    }
    if (failed(putAll(puts))) return E_FAIL;
    *outcome = PutOutcome{};
    for (std::size_t i = 0; i < puts.size(); ++i) {
      com::Variant after;
      if (failed(object_.get(puts[i].column, &after, {}, kStepPut))) return fail();
      const ColumnDefinition& definition = *puts[i].definition;
      const bool taken = sameValue(definition, after, puts[i].value);
      outcome->taken.push_back(taken);
      if (taken) {
        ++outcome->takenCount;
      } else if (!sameValue(definition, after, before[i]) && outcome->altered.empty()) {
        outcome->altered = "the value " + puts[i].text + " for " + puts[i].column +
                           " would be stored as " + shownValue(definition, after) +
                           ": the element cannot hold it";
      }
    }
    return S_OK;
  }

  // Releases the rowset unstored and fails with `words` as the reason, under `step`.
  HRESULT refuse(const char* step, std::string words) {
    finish();
    context_.stepLabel = step;
    context_.failure = std::move(words);
    return E_FAIL;
  }

  // Appends a blank element and makes it the current one.
  HRESULT appendBlank() {
    com::Variant appended;
    if (failed(object_.call("AppendBlank", {}, &appended, kStepAppend))) return fail();
    return S_OK;
  }

  // Puts the prepared values on the current element.
  HRESULT putAll(const std::vector<PreparedPut>& puts) {
    for (const PreparedPut& put : puts) {
      if (failed(object_.put(put.column, put.value, {}, kStepPut))) return fail();
    }
    return S_OK;
  }

  // Stores every visit of the rowset (the same table, the same index).
  HRESULT store() {
    com::Variant result;
    if (failed(object_.call("StoreToDB", {com::Variant(u""), com::Variant(u"")}, &result,
                            kStepStore))) {
      return fail();
    }
    if (std::int32_t code = -1; !result.toInt32(code) || code < 0) {
      return failWith("the record object could not store the visits of " +
                      std::string(familyName(family_)));
    }
    return S_OK;
  }

  // Moves to the next element; false at the end (or when the call fails: `failedMove`).
  bool next(bool* failedMove) {
    com::Variant result;
    *failedMove = false;
    if (failed(object_.call("movenext", {}, &result, kStepValues))) {
      *failedMove = true;
      fail();
      return false;
    }
    std::int32_t moved = 0;
    return result.toInt32(moved) && moved > 0;
  }

  // Releases the rowset and the object. The step label changes only when the release
  // fails: a refusal decided before it keeps the label of the step that refused.
  HRESULT finish() {
    com::Variant result;
    const HRESULT hr = object_.call("ReleaseRowset", {}, &result);
    if (failed(hr)) {
      context_.stepLabel = kStepRelease;
      fail();
    }
    object_.release();
    return failed(hr) ? E_FAIL : S_OK;
  }

  HRESULT fail() {
    context_.failure = text::utf8ToSjis(object_.lastError());
    object_.release();
    return E_FAIL;
  }

  HRESULT failWith(std::string words) {
    // The object's own last error says why, when it has one.
    com::Variant description;
    if (succeeded(object_.call("GetDescription", {}, &description)) &&
        description.type() == com::VT_BSTR) {
      const std::string said = text::utf16ToUtf8(description.string());
      if (!said.empty() && said != "No Error") words += ": " + text::utf8ToSjis(said);
    }
    context_.failure = std::move(words);
    object_.release();
    return E_FAIL;
  }

 private:
  sql::ExecutionContext& context_;
  int family_;
  RecordObjectClient object_;
  // The widths of the table's patient and visit key fields (as the record object's rowset
  // reports them; these until it does).
  std::int32_t patientBytes_ = 4;
  std::int32_t visitBytes_ = 3;
};

// Appends one element: the insert of families 1, 2, 3 and 5.
HRESULT insertElement(sql::ExecutionContext& context, int family,
                      const std::vector<sql::Assignment>& assignments, ValueForm form) {
  const ColumnSet set = writeColumnSet(family);
  std::vector<PreparedPut> puts;
  std::string why;
  context.stepLabel = kStepCheck;
  if (const HRESULT hr = prepareAssignments(set, family, assignments, true, form, &puts, &why);
      failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }
  // The object adds the element to its visit when it read that visit, else it makes a new
  // visit. Only that visit is read, and so only it is stored: the other visits a statement's
  // or rowset's key list reaches are not written back (over another writer's changes, or
  // failing on a visit that cannot be stored again).
  std::int32_t patient = 0;
  std::int32_t visit = 0;
  for (const PreparedPut& put : puts) {
    if (named(put.column, "didnum")) put.value.toInt32(patient);
    if (named(put.column, "dvisit")) put.value.toInt32(visit);
  }

  WriteSession session(context, family);
  if (failed(session.begin())) return E_FAIL;
  if (std::string refusal = session.keyRefusal(patient, visit); !refusal.empty()) {
    return session.refuse(kStepCheck, std::move(refusal));
  }
  int visits = 0;
  if (failed(session.read(visitKeyList(static_cast<std::uint32_t>(patient),
                                       static_cast<std::uint32_t>(visit)),
                          &visits))) {
    return E_FAIL;
  }
  if (failed(session.appendBlank()) || failed(session.putAll(puts)) || failed(session.store())) {
    return E_FAIL;
  }
  return session.finish();
}

}  // namespace

HRESULT insertThroughRecordObject(sql::ExecutionContext& context, int family,
                                  const std::vector<sql::Assignment>& assignments,
                                  ValueForm form) {
  return insertElement(context, family, assignments, form);
}

HRESULT insertExamination(sql::ExecutionContext& context,
                          const std::vector<sql::Assignment>& assignments, ValueForm form) {
  return insertElement(context, kExaminationFamily, assignments, form);
}

namespace {

// What the row producers show of one element: its values as cell texts, fetched column by
// column through the object as a row of the family would be (the visit date parts through
// their methods, the disease handles by number, the dosage text through the nomikata
// cache). Per element the handle count, the packet kind and `ncode` are read once.
class ElementValues {
 public:
  ElementValues(RecordObjectClient& object, sql::ExecutionContext& context, int family)
      : object_(object), context_(context), examination_(family == kExaminationFamily) {}

  // Forgets the current element's values (the cursor moved).
  void next() {
    known_ = false;
  }

  // Whether the current element belongs to a prescription in force. A superseded version
  // of a changed prescription and a deleted prescription are the visit's history: they
  // show in a read as they are, but a write that changed them would store them again as a
  // replacement and bring them back into force. The examination table keeps no history.
  // False in `ok` when the flag cannot be read.
  bool inForce(bool* ok) {
    *ok = true;
    if (examination_) return true;
    com::Variant flag;
    if (failed(object_.get("changeFlag", &flag, {}, kStepValues))) {
      *ok = false;
      return false;
    }
    std::int32_t value = 0;
    flag.toInt32(value);
    return value != kChangeSuperseded && value != kChangeDeleted;
  }

  // The cell text of `definition` for the current element. False when a call fails.
  bool value(const ColumnDefinition& definition, std::string* cell) {
    const std::string_view name = definition.name;
    if (!known_ && !readElement()) return false;
    com::Variant result;
    HRESULT hr = S_OK;
    if (const char* method = datePartMethod(name)) {
      hr = object_.call(method, {}, &result, kStepValues);
    } else if (named(name, "byoukiHandleCount")) {
      *cell = std::to_string(handleCount_);
      return true;
    } else if (named(name, "id3")) {
      *cell = std::to_string(kind_);
      return true;
    } else if (const int n = handleNumber(name); n >= 1 && n <= 5) {
      if (handleCount_ < n) {
        *cell = "0";
        return true;
      }
      hr = object_.read("byoukiHandle", {com::Variant::i2(static_cast<std::int16_t>(n))}, &result,
                        kStepValues);
    } else if (n == 6) {
      return handleList(cell);
    } else if (named(name, "nomistring")) {
      return dosageText(cell);
    } else {
      hr = object_.get(name, &result, {}, kStepValues);
    }
    if (failed(hr)) return false;
    *cell = cellText(definition, result);
    return true;
  }

 private:
  static const char* datePartMethod(std::string_view name) {
    if (named(name, "dvisityear")) return "GetdvisitYear";
    if (named(name, "dvisitmonth")) return "GetdvisitMonth";
    if (named(name, "dvisitDay")) return "GetdvisitDay";
    if (named(name, "dvisitTimes")) return "GetdvisitTimes";
    return nullptr;
  }

  static int handleNumber(std::string_view name) {
    constexpr std::string_view prefix = "byoukiHandle";
    if (name.size() != prefix.size() + 1 || !named(name.substr(0, prefix.size()), prefix)) {
      return 0;
    }
    const char digit = name.back();
    return digit >= '1' && digit <= '6' ? digit - '0' : 0;
  }

  static std::string cellText(const ColumnDefinition& definition, const com::Variant& value) {
    switch (definition.type) {
      case ColumnType::kShort:
      case ColumnType::kLong: {
        std::int32_t number = 0;
        value.toInt32(number);
        return std::to_string(number);
      }
      case ColumnType::kDouble: {
        double number = 0;
        value.toDouble(number);
        return doubleCell(static_cast<float>(number));
      }
      default: {
        std::u16string wide;
        value.toString(wide);
        std::string sjis = text::utf16ToSjis(wide);
        if (sjis.size() > 254) sjis.resize(254);
        return sjis;
      }
    }
  }

  bool readElement() {
    com::Variant count;
    com::Variant kind;
    com::Variant code;
    if (failed(object_.get("byoukiHandleCount", &count, {}, kStepValues)) ||
        failed(object_.get("id3", &kind, {}, kStepValues)) ||
        failed(object_.get("ncode", &code, {}, kStepValues))) {
      return false;
    }
    count.toInt32(handleCount_);
    kind.toInt32(kind_);
    code.toInt32(ncode_);
    known_ = true;
    return true;
  }

  bool handleList(std::string* cell) {
    cell->clear();
    if (handleCount_ < 6) return true;
    for (int i = 5; i <= handleCount_ - 2; ++i) {
      com::Variant result;
      if (failed(object_.read("byoukiHandle", {com::Variant::i2(static_cast<std::int16_t>(i))},
                              &result, kStepValues))) {
        return false;
      }
      std::int32_t handle = 0;
      result.toInt32(handle);
      if (!cell->empty()) *cell += ",";
      *cell += std::to_string(handle);
    }
    return true;
  }

  bool dosageText(std::string* cell) {
    cell->clear();
    if (kind_ != 198) return true;
    if (!cacheLoaded_) {
      if (failed(loadNomikataCache(context_, &cache_))) return false;
      cacheLoaded_ = true;
    }
    std::string format;
    const std::string code = std::to_string(ncode_);
    for (const NomikataEntry& entry : cache_) {
      if (entry.identifier == code) {
        format = entry.text;
        break;
      }
    }
    com::Variant result;
    if (failed(object_.read("nomistring", {com::Variant(text::sjisToUtf16(format))}, &result,
                            kStepValues))) {
      return false;
    }
    std::u16string wide;
    result.toString(wide);
    *cell = text::utf16ToSjis(wide);
    if (cell->size() > 254) cell->resize(254);
    return true;
  }

  RecordObjectClient& object_;
  sql::ExecutionContext& context_;
  bool examination_;
  bool known_ = false;
  std::int32_t handleCount_ = 0;
  std::int32_t kind_ = 0;
  std::int32_t ncode_ = 0;
  bool cacheLoaded_ = false;
  std::vector<NomikataEntry> cache_;
};

// A WHERE condition of an UPDATE, checked against the family's columns.
struct UpdateCondition {
  const ColumnDefinition* definition = nullptr;
  std::string value;  // without its quotes
};

// The conditions of an UPDATE against the deal columns: each names a column of the set; a
// text column takes a quoted value with "=" or LIKE, every other column one of the six
// comparisons. DB_E_BADCOLUMNID otherwise.
HRESULT checkUpdateConditions(const sql::ParsedStatement& st, ColumnSet set, int family,
                              std::vector<UpdateCondition>* out, std::string* why) {
  out->clear();
  for (const sql::Condition& c : st.conditions) {
    UpdateCondition prepared;
    prepared.definition = findColumn(set, c.column);
    if (prepared.definition == nullptr) {
      *why = "column " + c.column + " of the WHERE clause not found in " + familyName(family);
      return DB_E_BADCOLUMNID;
    }
    const bool quoted = c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"';
    if (prepared.definition->type == ColumnType::kText) {
      if (!quoted || (c.op != "=" && c.op != "LIKE")) {
        *why = "the condition on the text column " + c.column +
               " needs a value in double quotes and = or LIKE";
        return DB_E_BADCOLUMNID;
      }
    } else {
      bool known = false;
      for (const char* op : {"=", ">=", "<=", ">", "<", "<>"}) known = known || c.op == op;
      if (!known) {
        *why = "the condition on " + c.column + " cannot use " + c.op;
        return DB_E_BADCOLUMNID;
      }
    }
    prepared.value = quoted ? c.value.substr(1, c.value.size() - 2) : c.value;
    out->push_back(std::move(prepared));
  }
  return S_OK;
}

// Whether the current element satisfies the UPDATE's WHERE clause. False in `ok` when a
// value cannot be fetched.
bool elementMatches(sql::ParsedStatement& st, const std::vector<UpdateCondition>& conditions,
                    ElementValues& values, bool* ok) {
  *ok = true;
  if (conditions.empty()) return true;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const UpdateCondition& c = conditions[i];
    std::string cell;
    if (!values.value(*c.definition, &cell)) {
      *ok = false;
      return false;
    }
    // Long text is compared as text.
    const int type = c.definition->type == ColumnType::kLongText
                         ? static_cast<int>(ColumnType::kText)
                         : static_cast<int>(c.definition->type);
    bool result = false;
    const std::string& op = st.conditions[i].op;
    if (op == "LIKE" && c.value.find('*') != std::string::npos) {
      result = sql::likeMatches(cell, c.value);
    } else if (const auto compared = sql::compareByType(type, cell, c.value)) {
      result = sql::applyOperator(op == "LIKE" ? "=" : op, *compared);
    }
    st.conditions[i].result = result ? 1 : 0;
  }
  return sql::evaluateStatementFormula(st);
}

}  // namespace

HRESULT updateThroughRecordObject(sql::ExecutionContext& context, int family,
                                  std::size_t* written) {
  if (written != nullptr) *written = 0;
  sql::ParsedStatement& st = *context.statement;
  const std::vector<sql::Assignment> assignments = std::move(st.assignments);
  st.assignments.clear();
  const ColumnSet set = writeColumnSet(family);
  std::vector<PreparedPut> puts;
  std::string why;
  context.stepLabel = kStepCheck;
  if (const HRESULT hr = prepareAssignments(set, family, assignments, false,
                                            ValueForm::kStatement, &puts, &why);
      failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }
  std::vector<UpdateCondition> conditions;
  if (const HRESULT hr = checkUpdateConditions(st, set, family, &conditions, &why); failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }
  // The conditions of an UPDATE name no table: they all belong to the one being updated.
  sql::FromEntry& entry = st.from[context.currentEntry];
  if (const SplitName split = splitFileName(entry.name);
      entry.extension.empty() && !split.base.empty() && !split.extension.empty()) {
    entry.extension = std::string(split.extension);
    entry.name = std::string(split.base);
  }
  for (sql::Condition& condition : st.conditions) {
    condition.table = entry.name;
    condition.extension = entry.extension;
    condition.tableIndex = static_cast<int>(context.currentEntry);
  }
  entry.conditionCount = static_cast<int>(st.conditions.size());
  std::string keyList;
  context.stepLabel = kStepRead;
  if (const HRESULT hr = buildKeyList(st, context.currentEntry, &keyList, &why); failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }

  // The walk sees each visit's own elements only (DO mode 0): the copies a DO packet
  // stands for belong to another visit and are not changed through it. Every matching
  // element takes the values during the walk and the visits are stored once at its end: a
  // store turns each changed prescription into a replacement (and keeps the one read as
  // superseded), so storing in the middle of the walk would let the walk meet the
  // replacements it made, and a later store would replace the same prescription again.
  // Only elements in force are changed (and counted): the history the walk also meets stays
  // as it was stored, so an UPDATE repeated changes nothing the first did not.
  //
  // Every put is read back. An element that keeps all the values as they were (a stored
  // element's prescription number, a quantity on a prescription's header) is passed over
  // and not counted; a value an element would hold only cut, an element at the TagMaster's
  // key, or a statement whose every matching element refused, fails with words before
  // anything is stored.
  WriteSession session(context, family);
  if (failed(session.begin())) return E_FAIL;
  for (std::size_t at = 0, end = 0; at < keyList.size(); at = end + 1) {
    end = keyList.find(',', at);
    if (end == std::string::npos) end = keyList.size();
    if (text::equalsNoCase(keyList.substr(at, end - at), session.tagMasterRange())) {
      return session.refuse(kStepCheck, session.tagMasterWords());
    }
  }
  int visits = 0;
  if (failed(session.read(keyList, &visits))) return E_FAIL;
  ElementValues values(session.object(), context, family);
  std::size_t matched = 0;
  std::size_t changed = 0;
  for (bool more = visits != 0; more;) {
    bool ok = true;
    if (values.inForce(&ok) && elementMatches(st, conditions, values, &ok)) {
      std::int64_t patient = 0;
      std::int64_t visit = 0;
      if (!session.currentKey(&patient, &visit)) return E_FAIL;
      if (session.isTagMaster(patient, visit)) {
        return session.refuse(kStepCheck, session.tagMasterWords());
      }
      PutOutcome outcome;
      if (failed(session.putChecked(puts, &outcome))) return E_FAIL;
      if (!outcome.altered.empty()) {
        return session.refuse(kStepPut, outcome.altered + " (patient " + std::to_string(patient) +
                                            ", visit " + std::to_string(visit) + " of " +
                                            familyName(family) + "); nothing was changed");
      }
      // Text columns are not written: a statement of them alone changes no element and
      // is not refused for it.
      if (!puts.empty()) ++matched;
      if (outcome.takenCount > 0) ++changed;
    }
    if (!ok) return session.fail();
    bool failedMove = false;
    more = session.next(&failedMove);
    if (failedMove) return E_FAIL;
    values.next();
  }
  if (matched > 0 && changed == 0) {
    std::string columns;
    for (const PreparedPut& put : puts) columns += (columns.empty() ? "" : ", ") + put.column;
    return session.refuse(kStepPut, "UPDATE of " + std::string(familyName(family)) +
                                        " changed nothing: none of the " +
                                        std::to_string(matched) +
                                        " elements that matched takes the values of " + columns);
  }
  if (changed > 0 && failed(session.store())) return E_FAIL;
  const HRESULT hr = session.finish();
  if (succeeded(hr) && written != nullptr) *written = changed;
  return hr;
}

HRESULT writeClinical(sql::ExecutionContext& context, const std::string& routingName, int family,
                      std::size_t* written) {
  if (written != nullptr) *written = 0;
  sql::ParsedStatement& st = *context.statement;
  if (st.kind != sql::StatementKind::Insert && st.kind != sql::StatementKind::Update) {
    context.failure = "this statement cannot write " + routingName;
    return DB_E_NOTSUPPORTED;
  }
  if (family < 1 || family > 3) {
    // History and examination elements are not changed by statements (an INSERT on them
    // is a plain insert and never comes here).
    context.failure = std::string(st.kind == sql::StatementKind::Update ? "UPDATE" : "INSERT") +
                      " of " + routingName + " is not supported";
    return DB_E_NOTSUPPORTED;
  }
  if (st.kind == sql::StatementKind::Insert) {
    const std::vector<sql::Assignment> assignments = std::move(st.assignments);
    st.assignments.clear();
    const HRESULT hr =
        insertThroughRecordObject(context, family, assignments, ValueForm::kStatement);
    if (succeeded(hr) && written != nullptr) *written = 1;
    return hr;
  }
  return updateThroughRecordObject(context, family, written);
}

namespace {

// Finds the element that produced store row `storeRow`, gives it the assignments and stores.
HRESULT changeRow(sql::ExecutionContext& context, int family, std::size_t storeRow,
                  const std::vector<sql::Assignment>& assignments) {
  sql::ParsedStatement& st = *context.statement;
  const ColumnSet set = writeColumnSet(family);
  std::vector<PreparedPut> puts;
  std::string why;
  context.stepLabel = kStepCheck;
  if (const HRESULT hr =
          prepareAssignments(set, family, assignments, false, ValueForm::kRowset, &puts, &why);
      failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }
  if (storeRow == 0 || storeRow >= context.rows.rowCount()) {
    context.failure = "the changed row is not a row of the rowset";
    return E_FAIL;
  }
  // The columns compared: every result column but the long texts, the dosage text and the
  // row number, each compared the way the row showed it.
  struct Compared {
    std::size_t column;
    const ColumnDefinition* definition;
  };
  std::vector<Compared> compared;
  for (std::size_t c = 0; c < context.columnNames.size() && c < context.rows.columnCount(); ++c) {
    const ColumnDefinition* definition = findColumn(set, context.columnNames[c]);
    if (definition == nullptr || definition->type == ColumnType::kLongText ||
        named(definition->name, "nomistring") || named(definition->name, kRowNumberColumn)) {
      continue;
    }
    compared.push_back({c, definition});
  }
  std::string keyList;
  context.stepLabel = kStepRead;
  if (const HRESULT hr = buildKeyList(st, 0, &keyList, &why); failed(hr)) {
    context.failure = std::move(why);
    return hr;
  }

  const sql::StatementKind kind = st.kind;
  st.kind = sql::StatementKind::RowChange;
  struct RestoreKind {
    sql::ParsedStatement& st;
    sql::StatementKind kind;
    ~RestoreKind() { st.kind = kind; }
  } restore{st, kind};

  WriteSession session(context, family);
  int visits = 0;
  if (failed(session.open(keyList, &visits))) return E_FAIL;
  // Finding the element is a walk over the elements' values.
  context.stepLabel = kStepValues;
  ElementValues values(session.object(), context, family);
  bool found = false;
  for (bool more = visits != 0; more && !found;) {
    found = true;
    for (const Compared& c : compared) {
      std::string cell;
      if (!values.value(*c.definition, &cell)) return session.fail();
      const std::string& shown = context.rows.cell(storeRow, c.column);
      bool same = false;
      switch (c.definition->type) {
        case ColumnType::kShort:
        case ColumnType::kLong:
          same = std::strtol(cell.c_str(), nullptr, 10) == std::strtol(shown.c_str(), nullptr, 10);
          break;
        case ColumnType::kDouble:
          same = cell == shown;
          break;
        default:
          // The row kept the text cut to its column's width.
          same = text::equalsNoCase(shown, cell.substr(0, shown.size())) &&
                 (cell.size() == shown.size() || shown.size() + 2 >= context.rows.capacity(c.column));
          break;
      }
      if (!same) {
        found = false;
        break;
      }
    }
    if (found) break;
    bool failedMove = false;
    more = session.next(&failedMove);
    if (failedMove) return E_FAIL;
    values.next();
  }
  if (!found) {
    session.finish();
    context.failure = std::string("the changed row is no longer in ") + familyName(family) +
                      ": its element was changed or removed since it was read";
    return E_FAIL;
  }
  bool ok = true;
  if (!values.inForce(&ok)) {
    if (!ok) return session.fail();
    session.finish();
    context.failure = std::string("the changed row of ") + familyName(family) +
                      " is an element of a superseded or deleted prescription: the visit's "
                      "history is not changed";
    return E_FAIL;
  }
  std::int64_t patient = 0;
  std::int64_t visit = 0;
  if (!session.currentKey(&patient, &visit)) return E_FAIL;
  if (session.isTagMaster(patient, visit)) {
    return session.refuse(kStepCheck, session.tagMasterWords());
  }
  // The values are read back as for an UPDATE: a row whose element takes none of them, or
  // would hold one cut, is refused unstored.
  PutOutcome outcome;
  if (failed(session.putChecked(puts, &outcome))) return E_FAIL;
  if (!outcome.altered.empty()) {
    return session.refuse(kStepPut, outcome.altered + " (" + familyName(family) +
                                        "); nothing was changed");
  }
  if (outcome.takenCount == 0 && !puts.empty()) {
    std::string columns;
    for (const PreparedPut& put : puts) columns += (columns.empty() ? "" : ", ") + put.column;
    return session.refuse(kStepPut, std::string("the element of the changed row of ") +
                                        familyName(family) + " takes none of the values of " +
                                        columns + "; nothing was changed");
  }
  if (!puts.empty() && failed(session.store())) return E_FAIL;
  if (const HRESULT hr = session.finish(); failed(hr)) return hr;

  // The cached row shows the written values as a new read would (a value the element kept
  // as it was stays as the row showed it).
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const PreparedPut& put = puts[i];
    if (put.definition->type == ColumnType::kLongText || !outcome.taken[i]) continue;
    for (std::size_t c = 0; c < context.columnNames.size(); ++c) {
      if (!named(context.columnNames[c], put.column)) continue;
      if (put.definition->type == ColumnType::kDouble) {
        double number = 0;
        put.value.toDouble(number);
        context.rows.setCell(storeRow, c, doubleCell(static_cast<float>(number)));
      } else {
        std::int32_t number = 0;
        put.value.toInt32(number);
        context.rows.setCell(storeRow, c, std::to_string(number));
      }
      break;
    }
  }
  return S_OK;
}

// The family of an expanded name, 0 for any other name.
int familyOf(const std::string& routingName) {
  for (int family = 1; family <= 5; ++family) {
    if (text::equalsNoCase(routingName, familyName(family))) return family;
  }
  return 0;
}

}  // namespace

HRESULT applyRowChange(sql::ExecutionContext& context, int family, std::size_t storeRow,
                       const std::vector<sql::Assignment>& assignments) {
  return changeRow(context, family, storeRow, assignments);
}

HRESULT applyExaminationRowChange(sql::ExecutionContext& context, std::size_t storeRow,
                                  const std::vector<sql::Assignment>& assignments) {
  return changeRow(context, kExaminationFamily, storeRow, assignments);
}

bool isClinicalRowsetName(const std::string& routingName) { return familyOf(routingName) != 0; }

HRESULT writeClinicalRowChange(sql::ExecutionContext& context, const std::string& routingName,
                               std::size_t storeRow,
                               const std::vector<sql::Assignment>& assignments) {
  // The label the read that produced the rowset left behind says nothing about this write.
  context.stepLabel.clear();
  context.failure.clear();
  const int family = familyOf(routingName);
  if (context.statement->kind == sql::StatementKind::Join) {
    context.failure = "a changed row of an inner join cannot be written";
    return DB_E_NOTSUPPORTED;
  }
  switch (family) {
    case 1:
    case 2:
      return applyRowChange(context, family, storeRow, assignments);
    case kExaminationFamily:
      return applyExaminationRowChange(context, storeRow, assignments);
    default:
      context.failure = "a changed row of " + routingName +
                        " cannot be written: its rows are tag records, not elements";
      return DB_E_NOTSUPPORTED;
  }
}

HRESULT writeClinicalNewRow(sql::ExecutionContext& context, const std::string& routingName,
                            const std::vector<sql::Assignment>& assignments) {
  context.stepLabel.clear();
  context.failure.clear();
  const int family = familyOf(routingName);
  if (context.statement->kind == sql::StatementKind::Join) {
    context.failure = "a new row cannot be added to an inner join";
    return DB_E_NOTSUPPORTED;
  }
  switch (family) {
    case 1:
    case 2:
    case 3:
      return insertThroughRecordObject(context, family, assignments, ValueForm::kRowset);
    case kExaminationFamily:
      return insertExamination(context, assignments, ValueForm::kRowset);
    default:
      context.failure = "a new row cannot be added to " + routingName +
                        ": its rows are tag records, not elements";
      return DB_E_NOTSUPPORTED;
  }
}

}  // namespace qor::tables
