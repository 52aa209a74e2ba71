#include "clinical_tables/index_choice.h"

#include <algorithm>
#include <utility>

#include "link/messages.h"
#include "link/table_ops.h"
#include "platform/text/text.h"

namespace qor::tables {
namespace {

using sql::Condition;
using sql::Connector;
using sql::FromEntry;
using sql::ParsedStatement;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The upper-cased key fields of an index.
std::vector<std::string> upperKey(const ConfiguredIndex& index) {
  std::vector<std::string> out;
  out.reserve(index.keyFields.size());
  for (const std::string& f : index.keyFields) out.push_back(text::toUpperSjis(f));
  return out;
}

// True when the index has a key and every key field is in `fields` (upper-cased).
bool keyCoveredBy(const ConfiguredIndex& index, const std::vector<std::string>& fields) {
  const std::vector<std::string> key = upperKey(index);
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(),
                     [&](const std::string& f) { return contains(fields, f); });
}

// Positions of the entry's conditions in statement order.
std::vector<std::size_t> entryConditions(const ParsedStatement& st, std::size_t entry) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    if (conditionNamesEntry(st.conditions[i], st.from[entry])) out.push_back(i);
  }
  return out;
}

// One condition while the WHERE clause is multiplied out.
struct Term {
  std::size_t condition;
  Connector connector;
  int level;
};

// Brings the run [s, e) of level `level` one level down, multiplying it out where the rules
// allow; returns the position after what replaced the run.
std::size_t lowerRun(std::vector<Term>& terms, std::size_t s, std::size_t e, int level) {
  const int up = level - 1;
  bool orInside = false;
  for (std::size_t k = s + 1; k < e; ++k) orInside = orInside || terms[k].connector == Connector::Or;
  // The first term of the list counts as joined by AND whatever it carries.
  const bool joinedByOr = s > 0 && terms[s].connector == Connector::Or;
  for (std::size_t k = s; k < e; ++k) terms[k].level = up;
  if (!orInside || joinedByOr) return e;

  if (s > 0 && terms[s - 1].level == up) {
    // P AND (a OR b) -> P AND a OR P AND b. The first copy of P keeps P's own connector, so
    // that whatever joined P to the terms before it still joins them ("x OR p AND (a OR b)"
    // stays three alternatives instead of gluing x to the first one).
    const Term p = terms[s - 1];
    std::vector<Term> out;
    out.reserve(2 * (e - s));
    for (std::size_t k = s; k < e; ++k) {
      Term copy = p;
      copy.connector = k == s ? p.connector : terms[k].connector;
      Term member = terms[k];
      member.connector = Connector::And;
      out.push_back(copy);
      out.push_back(member);
    }
    terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(s - 1),
                terms.begin() + static_cast<std::ptrdiff_t>(e));
    terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(s - 1), out.begin(), out.end());
    return s - 1 + out.size();
  }

  // (a OR b) AND F -> a AND F OR b AND F, only when F is joined by AND: "(a OR b) OR f" is
  // already three alternatives and multiplying f in would make f look required.
  if (s == 0 && e < terms.size() && terms[e].connector == Connector::And) {
    const Term f = terms[e];
    std::vector<Term> out;
    out.reserve(2 * (e - s));
    for (std::size_t k = s; k < e; ++k) {
      out.push_back(terms[k]);
      out.push_back(f);  // joined by AND, the last copy being F itself
    }
    terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(s),
                terms.begin() + static_cast<std::ptrdiff_t>(e + 1));
    terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(s), out.begin(), out.end());
    return s + out.size();
  }
  return e;
}

void storeKey(FromEntry& entry, const ConfiguredIndex& index) {
  entry.indexName = sql::cutText(index.fileName, sql::kChosenIndexNameMax);
  for (std::size_t k = 0; k < sql::kKeyFieldSlots; ++k) {
    entry.keyFields[k] = k < index.keyFields.size()
                             ? sql::cutText(index.keyFields[k], sql::kMaxKeyFieldName)
                             : std::string();
  }
}

std::vector<std::string> splitAtBlanks(std::string_view textIn) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < textIn.size()) {
    const std::size_t end = std::min(textIn.find(' ', pos), textIn.size());
    if (end > pos) out.emplace_back(textIn.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string routingName(const FromEntry& entry) {
  if (entry.extension.empty()) return entry.name;
  return entry.name + "." + entry.extension;
}

bool conditionNamesEntry(const Condition& condition, const FromEntry& entry) {
  return text::equalsNoCase(condition.table, entry.name) &&
         text::equalsNoCase(condition.extension, entry.extension);
}

std::vector<std::vector<std::size_t>> conditionGroups(const ParsedStatement& st,
                                                      std::size_t entry) {
  std::vector<Term> terms;
  int deepest = 0;
  for (std::size_t i : entryConditions(st, entry)) {
    const Condition& c = st.conditions[i];
    const int level = std::max(c.depth, 0);
    terms.push_back({i, terms.empty() ? Connector::And : c.connector, level});
    deepest = std::max(deepest, level);
  }
  for (int level = deepest; level >= 1; --level) {
    std::size_t s = 0;
    while (s < terms.size()) {
      if (terms[s].level != level) {
        ++s;
        continue;
      }
      std::size_t e = s;
      while (e < terms.size() && terms[e].level == level) ++e;
      s = lowerRun(terms, s, e, level);
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (k == 0 || terms[k].connector == Connector::Or) groups.emplace_back();
    groups.back().push_back(terms[k].condition);
  }
  return groups;
}

std::vector<std::string> indexableFields(const ParsedStatement& st, std::size_t entry) {
  std::vector<std::string> out;
  auto add = [&](const std::string& field) {
    if (out.size() < kMaxIndexableFields && !contains(out, field)) out.push_back(field);
  };
  if (st.kind == sql::StatementKind::Join) {
    for (std::size_t i : entryConditions(st, entry)) add(text::toUpperSjis(st.conditions[i].column));
    return out;
  }
  const auto groups = conditionGroups(st, entry);
  if (groups.empty()) return out;
  std::vector<std::vector<std::string>> groupFields;
  for (const auto& g : groups) {
    std::vector<std::string> fields;
    for (std::size_t i : g) fields.push_back(text::toUpperSjis(st.conditions[i].column));
    groupFields.push_back(std::move(fields));
  }
  for (const std::string& field : groupFields.front()) {
    const bool everywhere = std::all_of(groupFields.begin(), groupFields.end(),
                                        [&](const auto& g) { return contains(g, field); });
    if (everywhere) add(field);
  }
  return out;
}

IndexDecision decideIndex(const ParsedStatement& st, std::size_t entry,
                          const std::vector<ConfiguredIndex>& indexes) {
  IndexDecision d;
  if (indexes.empty() || entry >= st.from.size()) return d;
  const int n = static_cast<int>(indexes.size());

  if (st.from[entry].conditionCount == 0) {
    std::vector<std::string> orderFields;
    for (const sql::ColumnRef& r : st.orderBy) orderFields.push_back(text::toUpperSjis(r.column));
    for (int i = 1; i <= n; ++i) {
      if (keyCoveredBy(indexes[static_cast<std::size_t>(i - 1)], orderFields)) d.chosen = i;
    }
    if (d.chosen == 0) {
      d.chosen = n;
      d.setScanFlag = true;
    }
    return d;
  }

  // Exact match.
  const std::vector<std::size_t> own = entryConditions(st, entry);
  std::vector<std::string> ownFields;
  for (std::size_t i : own) ownFields.push_back(text::toUpperSjis(st.conditions[i].column));
  bool equalAndOnly = true;
  for (std::size_t i = 0; i < st.conditions.size(); ++i) {
    const Condition& c = st.conditions[i];
    if (c.op != "=" || (i > 0 && c.connector != Connector::And)) equalAndOnly = false;
  }
  std::vector<std::size_t> order(st.conditions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int i = 1; i <= n; ++i) {
    const ConfiguredIndex& index = indexes[static_cast<std::size_t>(i - 1)];
    if (!keyCoveredBy(index, ownFields)) continue;
    if (!equalAndOnly) {
      d.setScanFlag = true;
      continue;
    }
    d.chosen = i;
    // The entry's conditions on the key fields first, in key order; the rest after them in
    // their present order.
    std::vector<std::size_t> moved;
    std::vector<bool> placed(order.size(), false);
    for (const std::string& keyField : upperKey(index)) {
      for (std::size_t p = 0; p < order.size(); ++p) {
        const Condition& c = st.conditions[order[p]];
        if (!placed[p] && conditionNamesEntry(c, st.from[entry]) &&
            text::toUpperSjis(c.column) == keyField) {
          placed[p] = true;
          moved.push_back(order[p]);
        }
      }
    }
    for (std::size_t p = 0; p < order.size(); ++p) {
      if (!placed[p]) moved.push_back(order[p]);
    }
    order = std::move(moved);
  }
  if (d.chosen != 0) {
    bool changed = false;
    for (std::size_t i = 0; i < order.size(); ++i) changed = changed || order[i] != i;
    if (changed) d.conditionOrder = std::move(order);
    return d;
  }

  // Fallback: the longest run of leading key fields that are indexable; later wins ties.
  const std::vector<std::string> indexable = indexableFields(st, entry);
  int best = -1;
  for (int i = 1; i <= n; ++i) {
    int score = 0;
    for (const std::string& f : upperKey(indexes[static_cast<std::size_t>(i - 1)])) {
      if (!contains(indexable, f)) break;
      ++score;
    }
    if (score >= best) {
      best = score;
      d.chosen = i;
    }
  }
  return d;
}

void applyIndexDecision(ParsedStatement& st, std::size_t entry,
                        const std::vector<ConfiguredIndex>& indexes, const IndexDecision& d) {
  if (d.chosen < 1 || static_cast<std::size_t>(d.chosen) > indexes.size() ||
      entry >= st.from.size()) {
    return;
  }
  storeKey(st.from[entry], indexes[static_cast<std::size_t>(d.chosen - 1)]);
  if (d.setScanFlag) st.scanFlag = true;
  if (!d.conditionOrder.empty() && d.conditionOrder.size() == st.conditions.size()) {
    std::vector<Condition> reordered;
    reordered.reserve(st.conditions.size());
    for (std::size_t i : d.conditionOrder) reordered.push_back(st.conditions[i]);
    st.conditions = std::move(reordered);
  }
}

IndexDecision chooseIndexFromList(ParsedStatement& st, std::size_t entry,
                                  const std::vector<ConfiguredIndex>& indexes) {
  IndexDecision d = decideIndex(st, entry, indexes);
  applyIndexDecision(st, entry, indexes, d);
  return d;
}

HRESULT readIndexKeys(link::HWND window, std::string_view table,
                      const std::vector<std::string>& files, std::vector<ConfiguredIndex>* indexes) {
  std::vector<ConfiguredIndex> out;
  // One open takes at most link::kMaxIndexes files; a longer list is read in slices.
  for (std::size_t first = 0; first < files.size(); first += link::kMaxIndexes) {
    const std::size_t count = std::min(link::kMaxIndexes, files.size() - first);
    const std::vector<std::string> slice(files.begin() + static_cast<std::ptrdiff_t>(first),
                                         files.begin() + static_cast<std::ptrdiff_t>(first + count));
    link::TableHandle handle;
    std::vector<std::uint16_t> numbers;
    if (link::openTable(window, table, slice, &handle, &numbers) != link::kLinkOk) return E_FAIL;
    bool ok = numbers.size() == count;
    for (std::size_t k = 0; ok && k < count; ++k) {
      std::uint16_t keyLength = 0;
      std::string expression;
      ok = link::indexKey(window, handle, numbers[k], &keyLength, &expression) == link::kLinkOk;
      if (ok) out.push_back({slice[k], splitAtBlanks(expression)});
    }
    link::closeTable(window, &handle);
    if (!ok) return E_FAIL;
  }
  *indexes = std::move(out);
  return S_OK;
}

HRESULT chooseIndex(const sql::Configuration& config, link::HWND window, ParsedStatement& st,
                    std::size_t entry, std::string_view table) {
  if (entry >= st.from.size()) return E_INVALIDARG;
  const std::vector<std::string> files = sql::readIndexList(config, st.from[entry].name);
  if (files.empty()) return S_OK;
  std::vector<ConfiguredIndex> indexes;
  if (failed(readIndexKeys(window, table, files, &indexes))) return E_FAIL;
  chooseIndexFromList(st, entry, indexes);
  return S_OK;
}

}  // namespace qor::tables
