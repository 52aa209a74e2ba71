/*
 * Implements the automation objects of a chart program and the per-window state they act on.
 * `members()` builds one member table per `ChartClass`, and every handler in it routes to
 * `serve()`. `serve()` logs the call into the window's `lastCall` and applies the operator
 * requests (`raiseNext`, `answerNext`). It then answers by the member's `Source`: constants,
 * stored window values, the loaded patient number, new child objects, link counters, or record
 * lists. Record lists are made lazily by `ChartWindow::records` through `makeRecord`, and are read
 * and changed as tag texts through `parseTagText` and `tagText`. Each object joins a mutex-guarded
 * live set, which feeds the live object and reference reports.
 */
#include "peers/chart_program/chart_objects.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/text/text.h"

namespace qor::chart {
namespace {

using com::Variant;

// Only the space character is trimmed; tabs and other blanks stay in the text.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Upper-cases ASCII letters only, byte by byte, so other bytes pass unchanged; `serve` uses it to
// match member names against the `raiseNext` and `answerNext` keys.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads the leading decimal integer after a '+' sign is skipped: " +42 7" trims to "+42 7" and
// gives 42, and a birth text "1970 5 3" gives 1970; with no digits `from_chars` leaves n at 0, and
// the result is cut to 32 bits.
std::int32_t firstNumber(std::string_view value) {
  value = trimBlanks(value);
  std::int64_t n = 0;
  const char* begin = value.data();
  if (!value.empty() && value.front() == '+') ++begin;
  std::from_chars(begin, value.data() + value.size(), n);
  return static_cast<std::int32_t>(n);
}

// The objects alive now, for the reference report.
std::mutex gObjectsMutex;
// A function-local static, so the set exists before the first object registers; every caller holds
// `gObjectsMutex` while using it.
std::set<ChartObject*>& liveSet() {
  static std::set<ChartObject*> objects;
  return objects;
}

// Makes the short text shown in `lastCall`: strings in quotes, objects as <object> or <null>,
// reals with %g, and other types through `toString`, or "<?>" when that fails; `deref` follows a
// by-reference variant first.
std::string describeValue(const Variant& v) {
  const Variant& value = v.deref();
  switch (value.type()) {
    case com::VT_EMPTY:
      return "<empty>";
    case com::VT_BSTR:
      return "\"" + text::utf16ToUtf8(value.string()) + "\"";
    case com::VT_DISPATCH:
      return value.dispatch() != nullptr ? "<object>" : "<null>";
    case com::VT_BOOL:
      return value.boolean() ? "true" : "false";
    case com::VT_R4:
    case com::VT_R8: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g", value.real());
      return buffer;
    }
    default: {
      std::u16string text;
      return value.toString(text) ? text::utf16ToUtf8(text) : "<?>";
    }
  }
}

}  // namespace

// ---- tag texts ---------------------------------------------------------------------------

bool parseTagText(std::string_view text, std::vector<std::pair<std::string, std::string>>& entries,
                  std::string& error) {
  // Splits at commas outside double quotes; each quote flips `outside`, so a doubled quote flips
  // it twice and leaves it as it was. For example, A=1,B="x,y" gives the pieces A=1 and B="x,y".
  entries.clear();
  std::vector<std::string_view> pieces;
  bool outside = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') outside = !outside;
    if (text[i] == ',' && outside) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added only when something follows the last comma; blank pieces are skipped
  // below, so "A=1,,B=2" gives two entries.
  if (start < text.size()) pieces.push_back(text.substr(start));
  for (std::string_view piece : pieces) {
    if (trimBlanks(piece).empty()) continue;
    std::size_t equals = piece.find('=');
    // A piece without '=' gets an empty name, so it fails exactly like "=value".
    std::string_view name = equals == std::string_view::npos ? std::string_view{}
                                                              : trimBlanks(piece.substr(0, equals));
    if (name.empty()) {
      error = "the entry '" + text::sjisToUtf8(piece) + "' has no tag name";
      return false;
    }
    // The value is kept as raw text, with its quotes, so a value set by a client is read back
    // exactly as sent.
    entries.emplace_back(std::string(name), std::string(trimBlanks(piece.substr(equals + 1))));
  }
  return true;
}

// Example: the text a"b becomes "a""b", with the outer quotes added.
std::string quoteValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Joins the entries as tag=value separated by commas and adds no quoting; string values already
// carry the quotes `makeRecord` or the client gave them.
std::string tagText(const Record& record) {
  std::string out;
  for (const auto& [tag, value] : record) {
    if (!out.empty()) out += ',';
    out += tag;
    out += '=';
    out += value;
  }
  return out;
}

// Builds one entry per tag of the group, in the group's order. A tag with count 0 gets its text
// quoted; others stay bare. A tag with no field takes its fallback through `utf8ToSjis`, or else
// `count` zeros, so count 3 gives "0 0 0".
Record makeRecord(const TagGroup& group, const Patient& patient, int position) {
  Record record;
  for (const TagDef& def : group.tags) {
    std::string value;
    std::string text;
    bool fromField = true;
    switch (def.field) {
      case Field::none: fromField = false; break;
      case Field::number: text = std::to_string(patient.number); break;
      case Field::numberText: text = std::to_string(patient.number); break;
      case Field::name: text = patient.name; break;
      case Field::kana: text = patient.kana; break;
      case Field::initials: text = patient.initials; break;
      case Field::sex: text = std::to_string(patient.sex); break;
      case Field::birth:
        text = std::to_string(patient.birthYear) + " " + std::to_string(patient.birthMonth) + " " +
               std::to_string(patient.birthDay);
        break;
      case Field::postal: text = patient.postalCode; break;
      case Field::address: text = patient.address; break;
      case Field::telephone: text = patient.telephone; break;
      case Field::memo: text = patient.memo; break;
      case Field::position: text = std::to_string(position); break;
      // Worked example: patient 1234567 at position 2 gives 34567 * 100 + 2 + 1 = 3456703.
      case Field::visitNumber:
        text = std::to_string((patient.number % 100000) * 100 + position + 1);
        break;
    }
    if (!fromField) {
      if (def.fallback != nullptr) {
        text = text::utf8ToSjis(def.fallback);
      } else if (def.count > 0) {
        for (int i = 0; i < def.count; ++i) text += i == 0 ? "0" : " 0";
      }
    }
    value = def.count == 0 ? quoteValue(text) : text;
    record.emplace_back(def.tag, std::move(value));
  }
  return record;
}

// ---- windows -----------------------------------------------------------------------------

ChartWindow::ChartWindow(int line, int number, const PatientBook* book)
    : line_(line), number_(number), book_(book) {
  char name[32];
  std::snprintf(name, sizeof name, "KW%d32_VX_%d", line, number);
  displayName_ = name;
}

// A zero or negative number unloads the window. Without a book, the patient is made up from the
// number. The lists are cleared so they are rebuilt for the new patient, while `values_` is kept
// across loads.
void ChartWindow::load(std::int32_t pidnum) {
  if (pidnum <= 0) {
    unload();
    return;
  }
  patient_ = book_ != nullptr ? book_->find(pidnum) : PatientBook::madeUp(pidnum);
  pidnum_ = pidnum;
  lists_.clear();
}

void ChartWindow::unload() {
  pidnum_ = 0;
  patient_ = Patient{};
  lists_.clear();
}

// Lists are keyed by the group name alone for the window's own list, or by group/scope such as
// "group/3". Each is built on first use with `initialRecords` records and then kept until the next
// load or unload clears `lists_`. The returned pointer stays valid across later insertions into
// the map.
std::vector<Record>* ChartWindow::records(const std::string& group, const std::string& scope) {
  if (!loaded()) return nullptr;
  const TagGroup* def = findGroup(group);
  if (def == nullptr) return nullptr;
  const std::string key = scope.empty() ? group : group + "/" + scope;
  auto it = lists_.find(key);
  if (it == lists_.end()) {
    std::vector<Record> list;
    for (int i = 0; i < def->initialRecords; ++i) list.push_back(makeRecord(*def, patient_, i));
    it = lists_.emplace(key, std::move(list)).first;
  }
  return &it->second;
}

// ---- objects -----------------------------------------------------------------------------

ChartObject::ChartObject(std::shared_ptr<ChartWindow> window, const ChartClass& chartClass,
                         int context)
    : window_(std::move(window)), class_(chartClass), context_(context) {
  // Registers the object for `liveObjects` and `liveReferences`; the destructor removes it under
  // the same mutex.
  std::lock_guard lock(gObjectsMutex);
  liveSet().insert(this);
}

ChartObject::~ChartObject() {
  std::lock_guard lock(gObjectsMutex);
  liveSet().erase(this);
}

std::size_t ChartObject::liveObjects() {
  std::lock_guard lock(gObjectsMutex);
  return liveSet().size();
}

// Probes each count with an AddRef/Release pair. AddRef returns the raised count, so n - 1 is the
// count before the probe: two client references give 3 - 1 = 2. The mutex is held so the set
// cannot change during the sum.
std::size_t ChartObject::liveReferences() {
  std::lock_guard lock(gObjectsMutex);
  std::size_t total = 0;
  for (ChartObject* object : liveSet()) {
    com::ULONG n = object->AddRef();
    object->Release();
    total += n - 1;
  }
  return total;
}

// Tables are cached by the address of the `ChartClass`, built on first use under a static mutex
// and kept for the process. Each handler captures a pointer to its `ChartMember` row, so the rows
// of `class_.members` must stay where they are.
const com::MemberTable<ChartObject>& ChartObject::members() const {
  static std::mutex mutex;
  static std::map<const ChartClass*, std::unique_ptr<com::MemberTable<ChartObject>>> tables;
  std::lock_guard lock(mutex);
  auto& table = tables[&class_];
  if (!table) {
    using M = com::Member<ChartObject>;
    std::vector<M> rows;
    for (const ChartMember& row : class_.members) {
      const ChartMember* member = &row;
      com::MemberHandler<ChartObject> get = [member](ChartObject& o, std::span<Variant> a,
                                                      Variant& r) {
        return o.serve(*member, false, a, r);
      };
      com::MemberHandler<ChartObject> put = [member](ChartObject& o, std::span<Variant> a,
                                                      Variant& r) {
        return o.serve(*member, true, a, r);
      };
      M m;
      switch (row.kind) {
        case com::MemberKind::method: m = M::method(row.name, {}, row.result, get); break;
        case com::MemberKind::propertyGet: m = M::propertyGet(row.name, row.result, get); break;
        case com::MemberKind::propertyPut: m = M::propertyPut(row.name, row.result, put); break;
        case com::MemberKind::property: m = M::property(row.name, row.result, get, put); break;
      }
      // The declared argument types of the row become the member's parameter list.
      m.info.params.assign(row.args.begin(), row.args.end());
      rows.push_back(std::move(m));
    }
    table = std::make_unique<com::MemberTable<ChartObject>>(
        std::string("ChartProgram.") + class_.name, std::move(rows));
  }
  return *table;
}

// The steps run in a fixed order: log the call, then the failure request, then the fixed answer,
// then the plain sources, and last the record sources.
HRESULT ChartObject::serve(const ChartMember& member, bool put, std::span<Variant> args,
                           Variant& result) {
  ChartWindow& w = *window_;
  {
    std::string call = std::string(class_.name) + "." + member.name;
    // A property write logs its last argument as the assigned value, such as "Root.X = 5"; other
    // calls log every argument inside parentheses.
    if (put) {
      call += " = " + (args.empty() ? std::string("<none>") : describeValue(args.back()));
    } else {
      call += "(";
      for (std::size_t i = 0; i < args.size(); ++i) {
        call += (i == 0 ? "" : ", ") + describeValue(args[i]);
      }
      call += ")";
    }
    w.lastCall = std::move(call);
  }
  const std::string name = upper(member.name);
  // `erase` returns how many names it removed, so one request fails exactly one call; a pending
  // failure takes precedence over a fixed answer for the same name.
  if (w.raiseNext.erase(name) != 0) {
    return com::raiseException(
        kRequestedFailure,
        text::utf8ToUtf16(std::string("The chart program failed ") + member.name +
                          " as the operator asked"),
        kChartSource);
  }
  if (auto it = w.answerNext.find(name); it != w.answerNext.end()) {
    result = it->second;
    w.answerNext.erase(it);
    return S_OK;
  }

  auto text16 = [](std::string_view sjis) { return Variant(text::sjisToUtf16(sjis)); };
  // Turns the member's default text into its result type. For example, "1" gives true for VT_BOOL
  // and 1 for an integer result; any other type is read as an integer.
  auto defaultOf = [&](const char* text) {
    if (member.result == com::VT_BSTR) return Variant(text::utf8ToUtf16(text));
    if (member.result == com::VT_BOOL) return Variant(std::atoi(text) != 0);
    return Variant(static_cast<std::int32_t>(std::atol(text)));
  };
  // Appends the text of the first `count` arguments to the member key. Set passes all but its last
  // argument (the value) and Get passes all of its arguments, so Set(3, v) and Get(3) both use
  // key/3.
  auto keyWithArguments = [&](std::size_t count) {
    std::string key = member.key;
    for (std::size_t i = 0; i < count && i < args.size(); ++i) {
      std::u16string part;
      args[i].deref().toString(part);
      key += "/" + text::utf16ToUtf8(part);
    }
    return key;
  };
  auto intArg = [&](std::size_t i) { return static_cast<std::int32_t>(args[i].deref().integer()); };

  switch (member.source) {
    case Source::constant:
      // Constants whose result type is empty or an object leave `result` untouched.
      if (member.result != com::VT_EMPTY && member.result != com::VT_DISPATCH) {
        result = defaultOf(member.value);
      }
      return S_OK;
    case Source::state: {
      if (put) {
        w.values()[member.key] = args.back().deref();
        return S_OK;
      }
      auto it = w.values().find(member.key);
      result = it != w.values().end() ? it->second : defaultOf(member.value);
      return S_OK;
    }
    case Source::stateSet:
      w.values()[keyWithArguments(args.size() - 1)] = args.back().deref();
      if (member.result != com::VT_EMPTY) result = Variant(1);
      return S_OK;
    case Source::stateGet: {
      auto it = w.values().find(keyWithArguments(args.size()));
      result = it != w.values().end() ? it->second : defaultOf(member.value);
      return S_OK;
    }
    case Source::pidnum:
      if (put) {
        w.load(intArg(args.size() - 1));
      } else {
        result = Variant(w.pidnum());
      }
      return S_OK;
    case Source::child: {
      const ChartClass* childClass = findClass(member.key);
      if (childClass == nullptr) return com::raiseException(E_FAIL, "unknown chart class");
      int context = 0;
      // The child's context comes from `member.value`. "@" inherits this object's context; any
      // other non-empty text names a stored value read as an integer (0 when absent); empty text
      // gives 0.
      if (std::string_view(member.value) == "@") {
        context = context_;
      } else if (*member.value != '\0') {
        auto it = w.values().find(member.value);
        std::int32_t n = 0;
        if (it != w.values().end()) it->second.toInt32(n);
        context = n;
      }
      // Each read makes a new object, so every call raises the live object count until the client
      // releases it.
      com::ComPtr<com::IDispatch> object =
          com::ComPtr<com::IDispatch>::attach(new ChartObject(window_, *childClass, context));
      result = Variant(object.get());
      return S_OK;
    }
    case Source::link: {
      const std::string_view which = member.key;
      std::int32_t answer = 0;
      // Begin calls return -1 without counting while links are refused, and otherwise return the
      // raised count. Release calls lower the matching counter, never below zero, and return what
      // remains.
      if (which == "begin" || which == "beginReadOnly") {
        int& count = which == "begin" ? w.links : w.readOnlyLinks;
        answer = w.refuseLink ? -1 : ++count;
      } else {
        int& count = which == "release" ? w.links : w.readOnlyLinks;
        if (count > 0) --count;
        answer = count;
      }
      result = Variant(answer);
      return S_OK;
    }
    case Source::windowHandle:
      result = Variant(static_cast<std::int32_t>(w.windowHandle));
      return S_OK;
    default:
      break;
  }

  // Record members: find the list and the position.
  const TagGroup* group = findGroup(member.key);
  // In record members the last argument is a tag text when the last declared type is a string
  // (except for `tagGet`), or a number for `tagValueSet` and property writes; all arguments before
  // it are read as integer indexes.
  const bool textLast = !member.args.empty() && member.args.back() == com::VT_BSTR &&
                        member.source != Source::tagGet;
  const bool valueLast = member.source == Source::tagValueSet || put;
  const std::size_t indexCount = args.size() - ((textLast || valueLast) ? 1 : 0);
  std::vector<std::int32_t> indexes;
  for (std::size_t i = 0; i < indexCount; ++i) indexes.push_back(intArg(i));
  std::string scope;
  // By default the first index is the position and the window's own list is used; the scope cases
  // below can change either.
  std::int32_t position = indexes.empty() ? 0 : indexes[0];
  switch (member.scope) {
    case Scope::window: break;
    case Scope::contextPosition: position = context_; break;
    case Scope::context: scope = std::to_string(context_); break;
    // The list is chosen by the integer stored under `scopeKey`, or 0 when nothing is stored, so a
    // stored cursor value redirects every later call.
    case Scope::cursor: {
      std::int32_t cursor = 0;
      if (auto it = w.values().find(member.scopeKey); it != w.values().end()) {
        it->second.toInt32(cursor);
      }
      scope = std::to_string(cursor);
      break;
    }
    // The first index names the list and the second names the position: arguments (2, 5) give
    // scope "2" and position 5.
    case Scope::firstArgument:
      scope = indexes.empty() ? "0" : std::to_string(indexes[0]);
      position = indexes.size() > 1 ? indexes[1] : 0;
      break;
  }
  std::vector<Record>* list = group != nullptr ? w.records(group->name, scope) : nullptr;
  const bool inRange = list != nullptr && position >= 0 &&
                       static_cast<std::size_t>(position) < list->size();

  // Merges a tag text into a record; false (record unchanged) for a text that is not a tag
  // text of the group.
  auto merge = [&](Record& record) {
    // Without a text argument there is nothing to merge, which counts as success. Changes are made
    // on a copy, so an unknown tag leaves the record as it was. Tags named in the text but absent
    // from the record are not added.
    if (!textLast) return true;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
    const std::string sent = text::utf16ToSjis(args.back().deref().string());
    if (!parseTagText(sent, entries, error)) return false;
    Record changed = record;
    for (const auto& [tag, value] : entries) {
      const TagDef* def = findTag(*group, tag);
      if (def == nullptr) return false;
      for (auto& [have, old] : changed) {
        if (have == def->tag) old = value;
      }
    }
    record = std::move(changed);
    return true;
  };

  switch (member.source) {
    case Source::tagGet:
      // A position outside the list reads as an empty string rather than failing.
      result = text16(inRange ? tagText((*list)[position]) : std::string());
      return S_OK;
    case Source::tagSet:
      result = Variant(static_cast<std::int32_t>(inRange && merge((*list)[position]) ? 1 : 0));
      return S_OK;
    case Source::tagInsert: {
      bool done = false;
      // Insertion accepts a position equal to the size, which appends. The new record is made for
      // that position, so position-derived fields such as the visit number follow it.
      if (list != nullptr && position >= 0 && static_cast<std::size_t>(position) <= list->size()) {
        Record record = makeRecord(*group, w.patient(), position);
        if (merge(record)) {
          list->insert(list->begin() + position, std::move(record));
          done = true;
        }
      }
      result = Variant(static_cast<std::int32_t>(done ? 1 : 0));
      return S_OK;
    }
    case Source::tagAppend: {
      // Answers the index of the appended record, or -1 when there is no list or the text does not
      // merge.
      std::int32_t answer = -1;
      if (list != nullptr) {
        Record record = makeRecord(*group, w.patient(), static_cast<int>(list->size()));
        if (merge(record)) {
          list->push_back(std::move(record));
          answer = static_cast<std::int32_t>(list->size() - 1);
        }
      }
      result = Variant(answer);
      return S_OK;
    }
    case Source::tagDelete:
      if (inRange) list->erase(list->begin() + position);
      result = Variant(static_cast<std::int32_t>(inRange ? 1 : 0));
      return S_OK;
    case Source::tagCount:
      result = Variant(static_cast<std::int32_t>(list != nullptr ? list->size() : 0));
      return S_OK;
    case Source::tagValue:
    case Source::tagValueSet: {
      std::string* value = nullptr;
      if (inRange) {
        // When a record holds the tag more than once, the last match is the one used.
        for (auto& [tag, text] : (*list)[position]) {
          if (tag == member.value) value = &text;
        }
      }
      if (member.source == Source::tagValueSet || put) {
        // A write stores the integer as decimal text, and a read parses it back with
        // `firstNumber`, so a stored "12 3" reads as 12.
        if (value != nullptr) *value = std::to_string(intArg(args.size() - 1));
        if (!put) result = Variant(static_cast<std::int32_t>(value != nullptr ? 1 : 0));
      } else {
        result = Variant(value != nullptr ? firstNumber(*value) : 0);
      }
      return S_OK;
    }
    default:
      // Any other source is answered with E_NOTIMPL.
      return com::E_NOTIMPL;
  }
}

com::ComPtr<com::IDispatch> makeRoot(const std::shared_ptr<ChartWindow>& window) {
  // Each root starts with context 0 and shares the window with every child object it hands out.
  return com::ComPtr<com::IDispatch>::attach(new ChartObject(window, *findClass("Root"), 0));
}

}  // namespace qor::chart
