// The cursor over visits, prescription groups and elements, and every navigation.
//
// Which elements a forward or backward step may land on depends on the DO mode: mode 0 skips
// the expanded copies, mode 1 skips the DO packets that have copies after them, mode 2 stops
// on every element. MoveNext and MovePrev stop on 199 headers; MoveTop and the NextClt /
// PrevClt members skip them.
#include "record_object/deal_document.h"

namespace qor::record {

CDealElement* DealDocument::current() {
  if (!rowset_) return nullptr;
  if (cursor_.appending) {
    auto& appended = rowset_->appended;
    return cursor_.appended < appended.size() ? &appended[cursor_.appended] : nullptr;
  }
  COneShoho* g = currentGroup();
  if (g == nullptr || cursor_.element >= g->elements.size()) return nullptr;
  return &g->elements[cursor_.element];
}

COneVisit* DealDocument::currentVisit() {
  if (!rowset_ || cursor_.appending || cursor_.visit >= rowset_->visits.size()) return nullptr;
  return &rowset_->visits[cursor_.visit];
}

COneShoho* DealDocument::currentGroup() {
  COneVisit* v = currentVisit();
  if (v == nullptr || cursor_.group >= v->groups.size()) return nullptr;
  return &v->groups[cursor_.group];
}

bool DealDocument::visible(const COneShoho& g, std::size_t i) const {
  const CDealElement& e = g.elements[i];
  switch (expandDO_) {
    case 0:
      return !e.expanded;
    case 1:
      return !(e.kind() == kKindDo && !e.expanded && i + 1 < g.elements.size() &&
               g.elements[i + 1].expanded);
    default:
      return true;
  }
}

namespace {
bool isHeader(const CDealElement& e) { return e.kind() == kKindHeader; }
}  // namespace

// Places the cursor on the first element at or after (v, g, e), in reading order, that the
// DO mode lets it land on (and that is no header, with `skipHeaders`). False, cursor
// unchanged, when there is none.
bool DealDocument::forwardFrom(std::size_t v, std::size_t g, std::size_t e, bool skipHeaders) {
  if (!rowset_) return false;
  auto& visits = rowset_->visits;
  for (; v < visits.size(); ++v, g = 0, e = 0) {
    for (; g < visits[v].groups.size(); ++g, e = 0) {
      const COneShoho& group = visits[v].groups[g];
      for (; e < group.elements.size(); ++e) {
        if (!visible(group, e) || (skipHeaders && isHeader(group.elements[e]))) continue;
        if (v != cursor_.visit) cursor_.tag = 0;
        cursor_.visit = v;
        cursor_.group = g;
        cursor_.element = e;
        return true;
      }
    }
  }
  return false;
}

void DealDocument::setExpandDO(int mode) {
  expandDO_ = mode;
  moveTop();
}

void DealDocument::moveTop() {
  cursor_.appending = false;
  cursor_.visit = cursor_.group = cursor_.element = cursor_.tag = 0;
  forwardFrom(0, 0, 0, true);
}

void DealDocument::restartPosition() {
  cursor_.appending = false;
  cursor_.visit = cursor_.group = cursor_.element = cursor_.tag = 0;
  export_.clear();
}

int DealDocument::moveNext() {
  if (current() == nullptr || cursor_.appending) return 0;
  return forwardFrom(cursor_.visit, cursor_.group, cursor_.element + 1, false) ? 1 : 0;
}

int DealDocument::movePrev() {
  if (current() == nullptr || cursor_.appending) return 0;
  auto& visits = rowset_->visits;
  std::size_t v = cursor_.visit;
  std::size_t g = cursor_.group;
  std::size_t e = cursor_.element;
  // Steps back one element at a time, over groups and visits, to the first one the DO mode
  // lets the cursor land on.
  for (;;) {
    if (e > 0) {
      --e;
    } else {
      // The last element of the previous non-empty group (of this visit or an earlier one).
      bool found = false;
      while (!found) {
        if (g > 0) {
          --g;
        } else if (v > 0) {
          --v;
          if (visits[v].groups.empty()) continue;
          g = visits[v].groups.size() - 1;
        } else {
          return 0;
        }
        if (!visits[v].groups[g].elements.empty()) {
          e = visits[v].groups[g].elements.size() - 1;
          found = true;
        }
      }
    }
    if (visible(visits[v].groups[g], e)) break;
  }
  if (v != cursor_.visit) cursor_.tag = 0;
  cursor_.visit = v;
  cursor_.group = g;
  cursor_.element = e;
  return 1;
}

long DealDocument::nextCltVX() {
  COneShoho* g = currentGroup();
  if (g == nullptr) return 0;
  for (std::size_t e = cursor_.element + 1; e < g->elements.size(); ++e) {
    if (visible(*g, e) && !isHeader(g->elements[e])) {
      cursor_.element = e;
      return static_cast<long>(e);
    }
  }
  return 0;
}

namespace {

// The first element of `g` that is no header and that `visible` allows; the group's size
// when there is none.
template <typename Visible>
std::size_t firstElement(const COneShoho& g, Visible visible) {
  for (std::size_t e = 0; e < g.elements.size(); ++e) {
    if (visible(g, e) && !isHeader(g.elements[e])) return e;
  }
  return g.elements.size();
}

}  // namespace

long DealDocument::nextCltShoho() {
  COneVisit* v = currentVisit();
  if (v == nullptr || cursor_.group + 1 >= v->groups.size()) return 0;
  ++cursor_.group;
  const std::size_t e = firstElement(v->groups[cursor_.group],
                                     [this](const COneShoho& g, std::size_t i) { return visible(g, i); });
  cursor_.element = e < v->groups[cursor_.group].elements.size() ? e : 0;
  return static_cast<long>(cursor_.group);
}

long DealDocument::nextCltVisit() {
  if (currentVisit() == nullptr || cursor_.visit + 1 >= rowset_->visits.size()) return 0;
  ++cursor_.visit;
  cursor_.group = 0;
  cursor_.element = 0;
  cursor_.tag = 0;
  COneShoho* g = currentGroup();
  if (g != nullptr) {
    const std::size_t e = firstElement(*g, [this](const COneShoho& gr, std::size_t i) { return visible(gr, i); });
    cursor_.element = e < g->elements.size() ? e : 0;
  }
  return static_cast<long>(cursor_.visit);
}

long DealDocument::prevCltVX() {
  COneShoho* g = currentGroup();
  if (g == nullptr) return -1;
  std::size_t e = cursor_.element;
  while (e > 0) {
    --e;
    if (!visible(*g, e)) continue;
    if (isHeader(g->elements[e])) return -1;  // the position stays
    cursor_.element = e;
    return static_cast<long>(e);
  }
  return -1;
}

long DealDocument::prevCltShoho() {
  COneVisit* v = currentVisit();
  if (v == nullptr || cursor_.group == 0) return -1;
  --cursor_.group;
  COneShoho& g = v->groups[cursor_.group];
  const std::size_t e = firstElement(g, [this](const COneShoho& gr, std::size_t i) { return visible(gr, i); });
  cursor_.element = e < g.elements.size() ? e : 0;
  return static_cast<long>(cursor_.group);
}

long DealDocument::prevCltVisit() {
  if (currentVisit() == nullptr || cursor_.visit == 0) return -1;
  --cursor_.visit;
  cursor_.group = 0;
  cursor_.element = 0;
  cursor_.tag = 0;
  COneShoho* g = currentGroup();
  if (g != nullptr) {
    const std::size_t e = firstElement(*g, [this](const COneShoho& gr, std::size_t i) { return visible(gr, i); });
    cursor_.element = e < g->elements.size() ? e : 0;
  }
  return static_cast<long>(cursor_.visit);
}

long DealDocument::nextTag() {
  COneVisit* v = currentVisit();
  if (v == nullptr || cursor_.tag + 1 >= v->pool.count()) return 0;
  return static_cast<long>(++cursor_.tag);
}

long DealDocument::prevTag() {
  if (currentVisit() == nullptr || cursor_.tag == 0) return -1;
  return static_cast<long>(--cursor_.tag);
}

}  // namespace qor::record
