/*
 * Plans how the records of one FROM entry are read through its index, based on a parsed WHERE
 * clause. contextOf gathers the leading key fields, K1 and K2 with their field info, and whether
 * any OR appears. classify turns these into AccessInputs flags, and decide maps the flags to a
 * strategy letter. planAccess then sends that letter to a plan* builder, which fills KeyRead
 * entries: a key area, a match length, range bytes and a stop rule. When no keyed read fits, widen
 * falls back to one whole-index read and records the reason. simulateReads replays a plan over
 * rows held in memory and returns the record numbers read, in order.
 */
#include "sql/access_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "link/field_codec.h"
#include "link/messages.h"
#include "platform/text/text.h"
#include "sql/condition_eval.h"

namespace qor::sql {
namespace {

// Size of a KeyRead key area: prefixRead pads or cuts to it, and appendKey stops a prefix that
// would grow past it.
constexpr std::size_t kKeyArea = 64;
// At most this many leading key fields enter Context::keys, and only the non-empty ones among
// them.
constexpr std::size_t kLeadingKeyFields = 5;

// ASCII only, so type letters such as 'c' and 'C' select the same case below.
char upperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Strips one enclosing pair of double quotes: "\"ab\"" gives "ab", "\"\"" gives an empty string,
// and a lone quote character stays as it is.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// An empty key never matches, so when K1 or K2 is absent, no condition counts as naming it.
bool names(const Condition& c, std::string_view key) {
  return !key.empty() && text::equalsNoCase(c.column, key);
}

// Case-insensitive linear search where the first match wins; an empty name yields null without
// searching.
const FieldInfo* findField(const std::vector<FieldInfo>& fields, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& f : fields) {
    if (text::equalsNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

// The type code that compareByType and StopRule take for this field's type and length.
int typeCode(const FieldInfo& f) { return static_cast<int>(link::typeCodeOf(f.type, f.length)); }

// "=", "<>" and LIKE are not bounds; callers test them separately.
bool isBoundOp(std::string_view op) { return op == ">" || op == ">=" || op == "<" || op == "<="; }
bool isLowerOp(std::string_view op) { return op == ">" || op == ">="; }
bool isUpperOp(std::string_view op) { return op == "<" || op == "<="; }

// How a field's index keys order against the comparison of its values.
enum class KeyOrder {
  None,      // not usable for key reads (Y, P, F and unknown letters)
  Unsigned,  // byte order of the keys is the value order (C, B, I of 1 or 3 bytes)
  Signed,    // two's complement keys: non-negative values first, then the negative ones
};

KeyOrder keyOrderOf(const FieldInfo& f) {
  switch (upperLetter(f.type)) {
    case 'C':
    case 'B': return KeyOrder::Unsigned;
    case 'I':
      if (f.length == 1 || f.length == 3) return KeyOrder::Unsigned;
      if (f.length == 2 || f.length == 4) return KeyOrder::Signed;
      return KeyOrder::None;
    case 'N': return f.length >= 1 && f.length <= 8 ? KeyOrder::Signed : KeyOrder::None;
    default: return KeyOrder::None;
  }
}

// An integer condition value as the comparison reads it: 16-bit for I fields below 3 bytes,
// else 32-bit.
std::int64_t integerValue(const FieldInfo& f, const std::string& v) {
  // Text that does not parse reads as 0. The casts wrap rather than clamp: "70000" on a 2-byte
  // field becomes 70000 - 65536 = 4464. Fields of 1 byte also go through the 16-bit cast.
  const long long x = std::strtoll(v.c_str(), nullptr, 10);
  if (f.length <= 2) return static_cast<std::int16_t>(x);
  return static_cast<std::int32_t>(x);
}

// True when a bound on an integer or numeric field is negative as the comparison reads it.
bool negativeValue(const FieldInfo& f, const std::string& v) {
  switch (upperLetter(f.type)) {
    case 'I': return integerValue(f, v) < 0;
    // Any fraction counts, so "-0.5" is negative here even though valueKey truncates it to 0.
    case 'N': return std::strtod(v.c_str(), nullptr) < 0;
    default: return false;
  }
}

// A character that is not a hex digit reads as 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The search key of a value, or the bytes it must begin with: `exact` is false when a
// record matching the value may key beyond these bytes in any way (a C value shorter than
// the field: a stored text ends at its first NUL, where the search key would have blanks).
struct ValueKey {
  std::string bytes;
  bool exact = true;
};

// Builds the key of a condition value (quotes already removed) the way the comparison reads
// the value; nullopt when no key of the field orders like that value.
std::optional<ValueKey> valueKey(const FieldInfo& f, const std::string& v) {
  // A field of zero length has no key.
  const std::size_t n = f.length;
  if (n == 0) return std::nullopt;
  switch (upperLetter(f.type)) {
    case 'C': {
      // A value at least as long as the field gets a full search key. A shorter value keys only as
      // its own raw bytes and is marked inexact, which ends any prefix that is built after it.
      if (v.size() >= n) {
        auto k = link::searchKey('C', v, n);
        if (!k) return std::nullopt;
        return ValueKey{*k, true};
      }
      return ValueKey{v, false};
    }
    case 'B': {
      // The comparison takes the digits two at a time (an odd last digit alone) and aligns
      // the shorter byte string to the right with zero bytes.
      if (v.size() < 2 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::nullopt;
      const std::string_view digits = std::string_view(v).substr(2);
      std::string bytes;
      for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigit(digits[i]);
        bytes.push_back(static_cast<char>(i + 1 < digits.size() ? (hi << 4) | hexDigit(digits[i + 1]) : hi));
      }
      while (bytes.size() > n && bytes.front() == '\0') bytes.erase(0, 1);
      if (bytes.size() > n) return std::nullopt;
      bytes.insert(0, n - bytes.size(), '\0');
      // Re-encodes the aligned bytes as lowercase "0x" text of exactly 2n digits before asking
      // link for the search key.
      static const char kHex[] = "0123456789abcdef";
      std::string text = "0x";
      for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        text.push_back(kHex[u >> 4]);
        text.push_back(kHex[u & 0xF]);
      }
      auto k = link::searchKey('B', text, n);
      if (!k) return std::nullopt;
      return ValueKey{*k, true};
    }
    case 'I': {
      // Integer fields over 4 bytes cannot be keyed.
      if (n > 4) return std::nullopt;
      const std::int64_t x = integerValue(f, v);
      // Stored fields below 2 and at 3 bytes read as unsigned numbers.
      if (n == 1 && (x < 0 || x > 0xFF)) return std::nullopt;
      if (n == 3 && (x < 0 || x > 0xFFFFFF)) return std::nullopt;
      // Keys the value as the comparison reads it, so a wrapped value such as 4464 is what gets
      // keyed.
      auto k = link::searchKey('I', std::to_string(x), n);
      if (!k) return std::nullopt;
      return ValueKey{*k, true};
    }
    case 'N': {
      const double d = std::strtod(v.c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
      // Truncation goes toward zero, so "-3.7" keys as -3. The clamp to ±9e18 keeps the cast
      // within long long.
      const double t = std::trunc(d);
      const double limit = 9.0e18;
      const auto whole = static_cast<long long>(std::clamp(t, -limit, limit));
      auto k = link::searchKey('N', std::to_string(whole), n);
      if (!k) return std::nullopt;
      return ValueKey{*k, true};
    }
    default: return std::nullopt;
  }
}

// The leading bytes of an index key, built field by field from "=" values; once a field
// cannot be keyed exactly, nothing more is appended.
struct Prefix {
  std::string bytes;
  bool exact = true;
};

// Appends one field's key to the prefix. Once the prefix is inexact, nothing more is added. A
// missing field or value, a value without a key, or overflow past kKeyArea marks it inexact
// without adding bytes. An inexact key is added, and then it closes the prefix.
void appendKey(Prefix& p, const FieldInfo* f, const std::string* rawValue) {
  if (!p.exact) return;
  if (f == nullptr || rawValue == nullptr) {
    p.exact = false;
    return;
  }
  auto k = valueKey(*f, unquote(*rawValue));
  if (!k || p.bytes.size() + k->bytes.size() > kKeyArea) {
    p.exact = false;
    return;
  }
  p.bytes += k->bytes;
  p.exact = k->exact;
}

// The key area is the prefix padded with NULs to kKeyArea bytes, and the match length is the
// prefix length, capped at kKeyArea. Example: a 3-byte prefix gives match length 3.
KeyRead prefixRead(const std::string& bytes) {
  KeyRead r;
  r.keyArea = bytes.substr(0, kKeyArea);
  r.keyArea.resize(kKeyArea, '\0');
  r.matchLength = static_cast<std::uint16_t>(std::min(bytes.size(), kKeyArea));
  return r;
}

// The facts about the statement the decision and the reads are built from.
struct Context {
  const ParsedStatement* st = nullptr;
  const std::vector<FieldInfo>* fields = nullptr;
  std::vector<std::string> keys;  // the first k key fields
  // kf[0] and kf[1] as they are, even when empty. keys skips empty names, so keys[0] is not always
  // k1.
  std::string k1, k2;
  const FieldInfo* f1 = nullptr;
  const FieldInfo* f2 = nullptr;
  // Set when the formula contains '+' or any condition is joined by Or.
  bool anyOr = false;
};

// When fromEntry is past the FROM list, keys stays empty, k1 and k2 stay empty, and f1 and f2 are
// null.
Context contextOf(const ParsedStatement& st, std::size_t fromEntry, const std::vector<FieldInfo>& fields) {
  Context c;
  c.st = &st;
  c.fields = &fields;
  if (fromEntry < st.from.size()) {
    const auto& kf = st.from[fromEntry].keyFields;
    for (std::size_t i = 0; i < kLeadingKeyFields && i < kf.size(); ++i) {
      if (!kf[i].empty()) c.keys.push_back(kf[i]);
    }
    c.k1 = kf[0];
    c.k2 = kf[1];
  }
  c.f1 = findField(fields, c.k1);
  c.f2 = findField(fields, c.k2);
  c.anyOr = st.formula.find('+') != std::string::npos;
  for (const auto& cond : st.conditions) {
    if (cond.connector == Connector::Or) c.anyOr = true;
  }
  return c;
}

// k counts the non-empty leading keys, s sums the lengths of those found among the fields, and l1
// is K1's length only when some condition names K1. Each block below sets one flag.
AccessInputs classify(const Context& c, std::size_t fromEntry) {
  const auto& conds = c.st->conditions;
  AccessInputs in;
  in.k = static_cast<int>(c.keys.size());
  in.n = fromEntry < c.st->from.size() ? c.st->from[fromEntry].conditionCount : 0;
  for (const auto& key : c.keys) {
    if (const FieldInfo* f = findField(*c.fields, key)) in.s += f->length;
  }
  bool k1Named = false;
  for (const auto& cond : conds) k1Named = k1Named || names(cond, c.k1);
  if (k1Named && c.f1 != nullptr) in.l1 = static_cast<int>(c.f1->length);

  // K1-range.
  {
    // True only for exactly two K1 conditions, one ">=" and one "<=", both joined by And.
    int count = 0;
    bool ge = false, le = false, allAnd = true;
    for (const auto& cond : conds) {
      if (!names(cond, c.k1)) continue;
      ++count;
      ge = ge || cond.op == ">=";
      le = le || cond.op == "<=";
      allAnd = allAnd && cond.connector == Connector::And;
    }
    in.k1Range = count == 2 && ge && le && allAnd;
  }
  // K2-equal.
  {
    // Every K2 condition must be "=", and at least two key fields must exist.
    bool named = false, allEq = true;
    for (const auto& cond : conds) {
      if (!names(cond, c.k2)) continue;
      named = true;
      allEq = allEq && cond.op == "=";
    }
    in.k2Equal = in.k > 1 && named && allEq;
  }
  // wide.
  {
    // True when there are more than three conditions, at least two key fields, and some condition
    // that names neither K1 nor K2.
    bool other = false;
    for (const auto& cond : conds) other = other || (!names(cond, c.k1) && !names(cond, c.k2));
    in.wide = in.n > 3 && in.k > 1 && other;
  }
  // K1-equal-groups.
  {
    // Every K1 condition must be "=". The first K1 condition of each group must be joined by And,
    // and no other condition may be joined by Or. With no K1 conditions at all, only the Or rule
    // applies.
    bool ok = true;
    std::vector<int> seenGroups;
    for (const auto& cond : conds) {
      if (names(cond, c.k1)) {
        ok = ok && cond.op == "=";
        if (std::find(seenGroups.begin(), seenGroups.end(), cond.group) == seenGroups.end()) {
          seenGroups.push_back(cond.group);
          ok = ok && cond.connector == Connector::And;
        }
      } else {
        ok = ok && cond.connector != Connector::Or;
      }
    }
    in.k1EqualGroups = ok;
  }
  // K1-K2-range.
  {
    // True for exactly three conditions, all joined by And: one K1 "=", plus a ">=" and a "<=" on
    // K2.
    int k1Eq = 0;
    bool allAnd = true, ge = false, le = false;
    for (const auto& cond : conds) {
      if (names(cond, c.k1) && cond.op == "=") ++k1Eq;
      allAnd = allAnd && cond.connector == Connector::And;
      if (names(cond, c.k2)) {
        ge = ge || cond.op == ">=";
        le = le || cond.op == "<=";
      }
    }
    in.k1K2Range = in.n == 3 && conds.size() == 3 && k1Eq == 1 && allAnd && ge && le;
  }
  // only-K1: every condition names K1, and the first condition's value is not "0x00" quoted.
  {
    // front() is reached only when all is true, which needs at least one condition.
    bool all = !conds.empty();
    for (const auto& cond : conds) all = all && names(cond, c.k1);
    in.onlyK1 = all && conds.front().value != "\"0x00\"";
  }
  // all-key-equal.
  {
    // Every condition must be an "=" on one of the leading key fields.
    bool all = !conds.empty();
    for (const auto& cond : conds) {
      bool onKey = false;
      for (const auto& key : c.keys) onKey = onKey || names(cond, key);
      all = all && cond.op == "=" && onKey;
    }
    in.allKeyEqual = all;
  }
  // K1-equal.
  {
    // The l1 >= 2 test makes this false for a one-byte K1 and whenever no condition names K1.
    bool any = false, allEq = true;
    for (const auto& cond : conds) {
      if (!names(cond, c.k1)) continue;
      any = true;
      allEq = allEq && cond.op == "=";
    }
    in.k1Equal = any && allEq && in.l1 >= 2;
  }
  // OR-or-K1-range.
  {
    // Any Or connector, or any K1 condition that is a bound, "<>" or LIKE.
    bool hit = false;
    for (const auto& cond : conds) {
      hit = hit || cond.connector == Connector::Or;
      if (names(cond, c.k1) && (isBoundOp(cond.op) || cond.op == "<>" || cond.op == "LIKE")) hit = true;
    }
    in.orOrK1Range = hit;
  }
  return in;
}

// Order matters because the first matching test wins. fOrG picks F when the total key length fits
// in 64/k, using integer division. Example: k = 2 and s = 30 gives 30 <= 32, so F; k = 3 and s =
// 30 gives 30 > 21, so G; k = 0 always gives G.
char decide(const AccessInputs& in, const ParsedStatement& st, const Context& c, bool hasIndex) {
  const auto& conds = st.conditions;
  if (conds.empty()) return hasIndex ? 'A' : 'B';
  const auto fOrG = [&] { return in.k > 0 && in.s <= static_cast<std::size_t>(64 / in.k) ? 'F' : 'G'; };
  // Branch for a one-byte K1. Its range and group shapes are tried before the bound and "<>"
  // checks.
  if (in.l1 == 1) {
    if (in.k1Range) return in.k2Equal ? 'C' : 'D';
    if (in.k1EqualGroups && !in.k1K2Range) {
      if (in.onlyK1 || !in.allKeyEqual) return 'E';
      return fOrG();
    }
    if (in.k1K2Range) return 'H';
    for (const auto& cond : conds) {
      if (names(cond, c.k1) && (isBoundOp(cond.op) || cond.op == "<>" || cond.op == "LIKE")) return 'I';
    }
    return 'G';
  }
  // Reached when K1 is at least two bytes or unnamed. Without a K1 "=" shape, only Or or K1 bounds
  // lead to a ranged read.
  if (!in.k1Equal) {
    if (in.orOrK1Range) return 'J';
    return hasIndex ? 'I' : 'B';
  }
  if (in.allKeyEqual) return fOrG();
  if (in.k1K2Range) return 'H';
  return in.orOrK1Range ? 'I' : 'G';
}

// Replaces any reads already built with one default KeyRead, marks the plan as a whole-index read,
// and records the reason.
void widen(AccessPlan& plan, std::string reason) {
  plan.reads.assign(1, KeyRead{});
  plan.wholeIndex = true;
  plan.widenedBecause = std::move(reason);
}

// Returns the first condition on key; an empty op accepts any operator.
const Condition* firstOn(const ParsedStatement& st, std::string_view key, std::string_view op = {}) {
  for (const auto& cond : st.conditions) {
    if (names(cond, key) && (op.empty() || cond.op == op)) return &cond;
  }
  return nullptr;
}

// The range byte of a bound on a one-byte K1; nullopt when it cannot be given.
std::optional<std::uint8_t> rangeByte(const FieldInfo& f, const std::string& v) {
  if (upperLetter(f.type) == 'C') return static_cast<std::uint8_t>(v.empty() ? 0 : v[0]);
  if (upperLetter(f.type) == 'I') {
    const std::int64_t x = integerValue(f, v);
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(x, 0, 0xFF));
  }
  auto k = valueKey(f, v);
  if (!k || k->bytes.empty()) return std::nullopt;
  return static_cast<std::uint8_t>(k->bytes[0]);
}

// C and D: the one-byte K1 between its ">=" and "<=" values in the range bytes.
void planRange(AccessPlan& plan, const Context& c, bool withK2) {
  const ParsedStatement& st = *c.st;
  // Reads through the C and D strategies. Any OR forces a whole-index read, because the range
  // bytes alone would skip matches.
  if (c.anyOr) return widen(plan, "OR in the WHERE clause: a match need not lie in the K1 range");
  const Condition* lo = firstOn(st, c.k1, ">=");
  const Condition* hi = firstOn(st, c.k1, "<=");
  if (c.f1 == nullptr || lo == nullptr || hi == nullptr || keyOrderOf(*c.f1) == KeyOrder::None) {
    return widen(plan, "K1's keys do not order like its values");
  }
  const std::string loV = unquote(lo->value), hiV = unquote(hi->value);
  if (negativeValue(*c.f1, loV) || negativeValue(*c.f1, hiV)) {
    return widen(plan, "negative bound: two's complement keys put negative values last");
  }
  const auto low = rangeByte(*c.f1, loV), high = rangeByte(*c.f1, hiV);
  if (!low || !high) return widen(plan, "a K1 bound has no key");
  // The key area starts with the low byte, followed by K2's "=" key for C. In simulateReads, byte
  // 0 is checked against the range and the remaining matched bytes must equal the area.
  Prefix p;
  p.bytes.push_back(static_cast<char>(*low));
  if (withK2) {
    const Condition* k2 = firstOn(st, c.k2, "=");
    appendKey(p, c.f2, k2 != nullptr ? &k2->value : nullptr);
  }
  KeyRead r = prefixRead(p.bytes);
  r.rangeLow = *low;
  r.rangeHigh = *high;
  plan.reads.push_back(std::move(r));
}

// E: range bytes 0 and 255 with the "=" keys in the key area, match length 1.
void planE(AccessPlan& plan, const Context& c, bool onlyK1) {
  const ParsedStatement& st = *c.st;
  std::string bytes;
  // Only K1 when onlyK1, otherwise every leading key. A key with no "=" condition or no field adds
  // no bytes, and the next key's bytes follow directly.
  const std::size_t fieldsUsed = onlyK1 ? 1 : c.keys.size();
  for (std::size_t i = 0; i < fieldsUsed; ++i) {
    const Condition* eq = firstOn(st, c.keys[i], "=");
    const FieldInfo* f = findField(*c.fields, c.keys[i]);
    if (eq == nullptr || f == nullptr) continue;
    auto k = valueKey(*f, unquote(eq->value));
    if (k && bytes.size() + k->bytes.size() <= kKeyArea) bytes += k->bytes;
  }
  KeyRead r;
  std::copy(bytes.begin(), bytes.end(), r.keyArea.begin());
  // With range 0..255, every entry passes the first-byte test. A match length of 1 compares no
  // further bytes, so the key area only carries the values.
  r.matchLength = 1;
  r.rangeLow = 0;
  r.rangeHigh = 0xFF;
  plan.reads.push_back(std::move(r));
}

// F: one request per AND-term of the formula, keyed on the leading key fields it fixes.
void planF(AccessPlan& plan, const Context& c) {
  const ParsedStatement& st = *c.st;
  // An empty formula yields one empty term, which fixes no key field, so F then widens.
  const auto terms = formulaTerms(st.formula);
  if (!terms) return widen(plan, "the WHERE formula cannot be split into AND-terms");
  std::vector<std::string> prefixes;
  for (const auto& term : *terms) {
    Prefix p;
    // Builds the prefix in key order and stops at the first key that this term does not fix by
    // "=", or that keys inexactly. Example: a term fixing only the second key gets an empty prefix
    // and widens.
    for (const auto& key : c.keys) {
      const std::string* value = nullptr;
      for (int q : term) {
        const auto& cond = st.conditions[static_cast<std::size_t>(q)];
        if (names(cond, key) && cond.op == "=") {
          value = &cond.value;
          break;
        }
      }
      appendKey(p, findField(*c.fields, key), value);
      if (!p.exact) break;
    }
    if (p.bytes.empty()) return widen(plan, "an AND-term of the WHERE clause fixes no leading key field");
    prefixes.push_back(std::move(p.bytes));
  }
  // Drop a prefix that a shorter one already covers, so no record is fetched twice.
  std::vector<std::string> kept;
  // Prefix a covers b when b begins with a. Between equal prefixes, the earlier one is kept: "A",
  // "AB", "A" keeps only the first "A".
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < prefixes.size() && !covered; ++j) {
      if (i == j) continue;
      const auto& a = prefixes[j];
      const auto& b = prefixes[i];
      if (b.compare(0, a.size(), a) == 0 && (a.size() < b.size() || j < i)) covered = true;
    }
    if (!covered) kept.push_back(prefixes[i]);
  }
  for (const auto& k : kept) plan.reads.push_back(prefixRead(k));
  // Records the note whenever several terms or reads remain; the reads stay keyed and wholeIndex
  // stays unset.
  if (kept.size() != 1 || terms->size() != 1) {
    plan.widenedBecause = "one key per AND-term of the WHERE clause";
  }
}

// G: the key of the first condition on K1, match length |K1|.
void planG(AccessPlan& plan, const Context& c) {
  if (c.anyOr) return widen(plan, "OR in the WHERE clause: a match need not carry K1's value");
  // The first K1 condition of any operator supplies the key; a short C value gives an inexact
  // prefix of its own bytes.
  const Condition* first = firstOn(*c.st, c.k1);
  Prefix p;
  appendKey(p, c.f1, first != nullptr ? &first->value : nullptr);
  if (p.bytes.empty()) return widen(plan, "K1's value has no key");
  plan.reads.push_back(prefixRead(p.bytes));
}

// A stop rule at `bound` on key field `index` of field `f`; nullopt when none can be kept.
std::optional<StopRule> stopAt(const FieldInfo& f, std::size_t index, const std::string& bound) {
  // N bounds are compared as key bytes through boundKey. Other types compare the stored text with
  // compareByType on bound. Only an N bound without a key yields nullopt.
  StopRule rule;
  rule.keyField = index;
  rule.bound = bound;
  rule.typeCode = typeCode(f);
  if (upperLetter(f.type) == 'N') {
    auto k = valueKey(f, bound);
    if (!k) return std::nullopt;
    rule.byKey = true;
    rule.boundKey = k->bytes;
  }
  return rule;
}

// H: K1's value, then K2 from its ">=" value up to its "<=" value.
void planH(AccessPlan& plan, const Context& c) {
  const ParsedStatement& st = *c.st;
  const Condition* eq = firstOn(st, c.k1, "=");
  const Condition* lo = firstOn(st, c.k2, ">=");
  const Condition* hi = firstOn(st, c.k2, "<=");
  Prefix p;
  // The read starts at K1's key followed by K2's low key, but the match length covers only K1's
  // bytes. The read therefore runs across K2 values until the stop rule on key field 1 ends it.
  appendKey(p, c.f1, eq != nullptr ? &eq->value : nullptr);
  if (p.bytes.empty()) return widen(plan, "K1's value has no key");
  const std::size_t k1Bytes = p.bytes.size();
  // Without an exact K1 key or both K2 bounds, every record of K1's value is read, and the note
  // says so.
  if (!p.exact || c.f2 == nullptr || lo == nullptr || hi == nullptr) {
    plan.reads.push_back(prefixRead(p.bytes));
    plan.widenedBecause = "K2's range cannot follow K1's key: every record of K1's value is read";
    return;
  }
  const std::string loV = unquote(lo->value), hiV = unquote(hi->value);
  const auto loKey = valueKey(*c.f2, loV);
  const auto stop = stopAt(*c.f2, 1, hiV);
  if (keyOrderOf(*c.f2) == KeyOrder::None || negativeValue(*c.f2, loV) || negativeValue(*c.f2, hiV) ||
      !loKey || !stop || k1Bytes + loKey->bytes.size() > kKeyArea) {
    plan.reads.push_back(prefixRead(p.bytes));
    plan.widenedBecause = "K2's bounds do not order like its keys: every record of K1's value is read";
    return;
  }
  KeyRead r = prefixRead(p.bytes + loKey->bytes);
  r.matchLength = static_cast<std::uint16_t>(k1Bytes);
  r.stop = *stop;
  plan.reads.push_back(std::move(r));
}

// J: K1 from its smallest lower bound to its largest upper bound.
void planJ(AccessPlan& plan, const Context& c) {
  const ParsedStatement& st = *c.st;
  if (c.anyOr) return widen(plan, "OR in the WHERE clause: a match need not lie within K1's bounds");
  const Condition* lo = nullptr;
  const Condition* hi = nullptr;
  // Keeps the smallest lower bound and the largest upper bound. When compareByType gives no
  // result, the value counts as equal, so the earlier condition stays.
  if (c.f1 != nullptr) {
    const int code = typeCode(*c.f1);
    for (const auto& cond : st.conditions) {
      if (!names(cond, c.k1)) continue;
      const std::string v = unquote(cond.value);
      if (isLowerOp(cond.op)) {
        if (lo == nullptr || compareByType(code, v, unquote(lo->value)).value_or(0) < 0) lo = &cond;
      } else if (isUpperOp(cond.op)) {
        if (hi == nullptr || compareByType(code, v, unquote(hi->value)).value_or(0) > 0) hi = &cond;
      }
    }
  }
  KeyRead r;
  // Covers K1 conditions that hold no bounds, and also a K1 with no field, so keyOrderOf below
  // never gets a null.
  if (lo == nullptr && hi == nullptr) {
    plan.reads.push_back(r);
    return;
  }
  const KeyOrder order = keyOrderOf(*c.f1);
  if (order == KeyOrder::None) return widen(plan, "K1's keys do not order like its values");
  const std::string loV = lo != nullptr ? unquote(lo->value) : std::string();
  const std::string hiV = hi != nullptr ? unquote(hi->value) : std::string();
  if ((lo != nullptr && negativeValue(*c.f1, loV)) || (hi != nullptr && negativeValue(*c.f1, hiV))) {
    return widen(plan, "negative bound: two's complement keys put negative values last");
  }
  std::optional<ValueKey> loKey;
  if (lo != nullptr) loKey = valueKey(*c.f1, loV);
  // An unsigned key may start at the beginning of the index, but on a signed key, negatives after
  // the positives would wrongly pass an upper bound alone.
  if (order == KeyOrder::Signed && !loKey) {
    return widen(plan, "upper bound without a lower bound on a signed key: negative values sort last");
  }
  if (loKey) {
    std::copy(loKey->bytes.begin(), loKey->bytes.end(), r.keyArea.begin());
  }
  // The upper bound becomes a stop rule on key field 0; when stopAt gives nullopt, the read runs
  // to the end.
  if (hi != nullptr) r.stop = stopAt(*c.f1, 0, hiV);
  plan.reads.push_back(std::move(r));
}

// DNF of a formula over terms, "*", "+" and parentheses.
class TermParser {
 public:
  explicit TermParser(std::string_view f) : f_(f) {}
  // Fails unless the whole formula is consumed, so trailing text such as ")" makes formulaTerms
  // return nullopt.
  std::optional<std::vector<std::vector<int>>> parse() {
    auto r = expr();
    if (!r || pos_ != f_.size()) return std::nullopt;
    return r;
  }

 private:
  // Larger expansions fail the parse instead of growing the term lists further.
  static constexpr std::size_t kMaxTerms = 256;
  // '+' joins the AND-term lists of both sides, as an OR.
  std::optional<std::vector<std::vector<int>>> expr() {
    auto left = term();
    while (left && peek() == '+') {
      ++pos_;
      auto right = term();
      if (!right) return std::nullopt;
      left->insert(left->end(), right->begin(), right->end());
      if (left->size() > kMaxTerms) return std::nullopt;
    }
    return left;
  }
  // '*' takes the cross product: (Q1+Q2)*Q3 gives {1,3} and {2,3}. The size check runs before the
  // product is built.
  std::optional<std::vector<std::vector<int>>> term() {
    auto left = factor();
    while (left && peek() == '*') {
      ++pos_;
      auto right = factor();
      if (!right || left->size() * right->size() > kMaxTerms) return std::nullopt;
      std::vector<std::vector<int>> out;
      for (const auto& a : *left) {
        for (const auto& b : *right) {
          auto ab = a;
          ab.insert(ab.end(), b.begin(), b.end());
          out.push_back(std::move(ab));
        }
      }
      left = std::move(out);
    }
    return left;
  }
  // A term is Q or q followed by one to six digits, and the number is a condition index, so "Q12"
  // gives 12. A seventh digit is left unread and fails the parse.
  std::optional<std::vector<std::vector<int>>> factor() {
    const char c = peek();
    if (c == '(') {
      ++pos_;
      auto inner = expr();
      if (!inner || peek() != ')') return std::nullopt;
      ++pos_;
      return inner;
    }
    if (c != 'Q' && c != 'q') return std::nullopt;
    ++pos_;
    const std::size_t start = pos_;
    long long n = 0;
    while (pos_ < f_.size() && f_[pos_] >= '0' && f_[pos_] <= '9' && pos_ - start < 6) {
      n = n * 10 + (f_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return std::vector<std::vector<int>>{{static_cast<int>(n)}};
  }
  // Skips spaces only, and returns '\0' at the end of input.
  char peek() {
    while (pos_ < f_.size() && f_[pos_] == ' ') ++pos_;
    return pos_ < f_.size() ? f_[pos_] : '\0';
  }
  std::string_view f_;
  std::size_t pos_ = 0;
};

}  // namespace

// An empty formula means one AND-term over no conditions.
std::optional<std::vector<std::vector<int>>> formulaTerms(std::string_view formula) {
  if (formula.empty()) return std::vector<std::vector<int>>{{}};
  return TermParser(formula).parse();
}

AccessInputs classifyAccess(const ParsedStatement& statement, std::size_t fromEntry,
                            const std::vector<FieldInfo>& fields) {
  return classify(contextOf(statement, fromEntry, fields), fromEntry);
}

AccessPlan planAccess(const ParsedStatement& statement, std::size_t fromEntry,
                      const std::vector<FieldInfo>& fields, bool hasIndex) {
  const Context c = contextOf(statement, fromEntry, fields);
  const AccessInputs in = classify(c, fromEntry);
  AccessPlan plan;
  // The strategy is decided before the index check, so it is recorded even when records are read
  // by record number.
  plan.strategy = decide(in, statement, c, hasIndex);
  if (!hasIndex) {
    plan.byRecordNumbers = true;
    return plan;
  }
  // A formula term that names no condition would make any key read unsafe.
  if (const auto terms = formulaTerms(statement.formula)) {
    for (const auto& term : *terms) {
      for (int q : term) {
        if (q < 0 || static_cast<std::size_t>(q) >= statement.conditions.size()) {
          widen(plan, "the WHERE formula names a missing condition");
          return plan;
        }
      }
    }
  }
  switch (plan.strategy) {
    case 'C': planRange(plan, c, true); break;
    case 'D': planRange(plan, c, false); break;
    case 'E': planE(plan, c, in.onlyK1); break;
    case 'F': planF(plan, c); break;
    case 'G': planG(plan, c); break;
    case 'H': planH(plan, c); break;
    case 'J': planJ(plan, c); break;
    default: plan.reads.assign(1, KeyRead{}); break;  // A, I: the whole index
  }
  return plan;
}

// A key-based rule compares raw key bytes. A text rule whose comparison yields no result never
// stops the read.
bool beyondStop(const StopRule& rule, std::string_view text, std::string_view key) {
  if (rule.byKey) return key.compare(rule.boundKey) > 0;
  const auto c = compareByType(rule.typeCode, text, rule.bound);
  return c.has_value() && *c > 0;
}

std::vector<std::uint32_t> simulateReads(const std::vector<FieldInfo>& fields,
                                         const std::vector<std::vector<std::string>>& rows,
                                         const std::vector<std::string>& keyFields,
                                         const AccessPlan& plan) {
  std::vector<std::uint32_t> out;
  // Without an index, records are listed in row order, 1 through the row count.
  if (plan.byRecordNumbers) {
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(static_cast<std::uint32_t>(i + 1));
    return out;
  }
  std::vector<std::size_t> keyColumns;
  // Key fields not found among the fields are skipped, so keyColumns can be shorter than
  // keyFields.
  for (const auto& name : keyFields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!name.empty() && text::equalsNoCase(fields[i].name, name)) {
        keyColumns.push_back(i);
        break;
      }
    }
  }
  struct Entry {
    std::string key;
    std::uint32_t recno;
    std::vector<std::string> parts;  // index key of each key field
  };
  std::vector<Entry> index;
  std::size_t keyLength = 0;
  // keyLength caps the match length and the slice of the key area used as the start key.
  for (std::size_t col : keyColumns) keyLength += fields[col].length;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Entry e{{}, static_cast<std::uint32_t>(r + 1), {}};
    for (std::size_t col : keyColumns) {
      e.parts.push_back(link::indexKeyOfStored(fields[col].type, rows[r][col]));
      e.key += e.parts.back();
    }
    index.push_back(std::move(e));
  }
  // Ties on equal keys keep record-number order, so each read lists duplicates in ascending order.
  std::sort(index.begin(), index.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.recno < b.recno;
  });
  for (const KeyRead& read : plan.reads) {
    // Clears the link::kMatchContinued bit and keeps the low eight bits before capping at
    // keyLength.
    const std::size_t match =
        std::min<std::size_t>(read.matchLength & ~link::kMatchContinued & 0xFFu, keyLength);
    // Any nonzero range byte makes a read ranged, including E's 0..255.
    const bool ranged = read.rangeLow != 0 || read.rangeHigh != 0;
    const std::string start =
        ranged ? std::string(1, static_cast<char>(read.rangeLow)) : read.keyArea.substr(0, keyLength);
    auto it = std::lower_bound(index.begin(), index.end(), start,
                               [](const Entry& e, const std::string& k) { return e.key < k; });
    for (; it != index.end(); ++it) {
      const std::string_view key(it->key);
      const std::string_view area(read.keyArea);
      // A ranged read stops past rangeHigh, but it only skips entries whose later matched bytes
      // differ. An unranged read ends at its first prefix mismatch, because entries sharing a
      // prefix are adjacent. A match length of 0 never ends a read by prefix.
      if (ranged) {
        const auto first = static_cast<unsigned char>(key.empty() ? 0 : key[0]);
        if (first > read.rangeHigh) break;
        if (first < read.rangeLow) continue;
        if (match > 1 && key.substr(1, match - 1) != area.substr(1, match - 1)) continue;
      } else if (match > 0 && key.substr(0, match) != area.substr(0, match)) {
        break;
      }
      // The stop rule tests the stored value's text or that field's key part, and ends the read at
      // the first entry beyond the bound. A rule on a missing key column is ignored.
      if (read.stop && read.stop->keyField < keyColumns.size()) {
        const std::size_t col = keyColumns[read.stop->keyField];
        const std::string text = link::storedToText(fields[col].type, rows[it->recno - 1][col]);
        if (beyondStop(*read.stop, text, it->parts[read.stop->keyField])) break;
      }
      // Reads are not merged, so a record found by several reads appears once per read.
      out.push_back(it->recno);
    }
  }
  return out;
}

}  // namespace qor::sql
