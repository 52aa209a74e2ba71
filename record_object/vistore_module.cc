// The library Vistore: the record object `CDealTest2Doc` (ProgID "QorDealObjectDll.Document"),
// its 150 members in their fixed order (the position is the dispatch id), the link that all
// objects of the process share, and the library's four registration entry points.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "platform/automation/member_table.h"
#include "platform/text/text.h"
#include "record_object/deal_document.h"
#include "record_object/dosage_text.h"

namespace qor::record {
namespace {

using namespace qor::com;

// The same name is the ProgID in the class entry below and the name handed to the member table, so
// both see one name.
inline constexpr const char* kProgId = "QorDealObjectDll.Document";
// {D5CC57FD-9DB9-4C78-AE99-CAA25602ACAE}
inline constexpr CLSID kClsid{0xd5cc57fd, 0x9db9, 0x4c78,
                              {0xae, 0x99, 0xca, 0xa2, 0x56, 0x02, 0xac, 0xae}};

// Declared ahead because each object's reference_ member calls module() before module() is
// defined, near the end of the file.
com::Module& module();

// ---- the shared link ----------------------------------------------------------------------

// Objects alive in this process; the link is made with the first and ended with the last.
int g_objects = 0;

// The count is tested before it goes up, so only the move from 0 to 1 opens the link. A second
// object (count 1 to 2) reuses it.
void attachLink() {
  if (g_objects++ == 0) link::openLinkForRecordObject(link::kDefaultClassName);
}

// The count is lowered before the test, so only the last object (1 to 0) closes the link. Each
// call must pair with exactly one attachLink.
void detachLink() {
  if (--g_objects == 0) link::closeLink();
}

// ---- argument and result helpers ----------------------------------------------------------

using Args = std::span<Variant>;

// Turns any argument into a whole number. A by-reference argument is followed first. Empty gives
// 0. A float is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. A string is parsed as a
// 32-bit integer and gives 0 when parsing fails. Every other type goes through integer().
std::int64_t num(const Variant& arg) {
  const Variant& v = arg.deref();
  if (v.isEmpty()) return 0;
  if (v.type() == VT_R4 || v.type() == VT_R8) return static_cast<std::int64_t>(v.real());
  if (v.type() == VT_BSTR) {
    std::int32_t out = 0;
    return v.toInt32(out) ? out : 0;
  }
  return v.integer();
}

double real(const Variant& arg) {
  const Variant& v = arg.deref();
  if (v.type() == VT_R4 || v.type() == VT_R8) return v.real();
  double out = 0;
  return v.toDouble(out) ? out : 0.0;
}

// Every text argument ends up as Shift-JIS. A non-string is first turned into UTF-16 by
// toString(), and one that cannot be turned yields an empty string rather than an error.
std::string sjisArg(const Variant& arg) {
  const Variant& v = arg.deref();
  if (v.type() != VT_BSTR) {
    std::u16string s;
    return v.toString(s) ? text::utf16ToSjis(s) : std::string();
  }
  return text::utf16ToSjis(v.string());
}

// Results go the other way: Shift-JIS held by the object becomes the UTF-16 string a caller
// receives.
Variant wide(const std::string& sjis) { return Variant(text::sjisToUtf16(sjis)); }

// Narrows the 64-bit value to the member's declared type. VT_I2 keeps 16 bits, so 40000 comes back
// as -25536. VT_BOOL is true for any nonzero value. Every other type, VT_I4 included, keeps 32
// bits.
Variant valueOf(VARTYPE type, std::int64_t v) {
  switch (type) {
    case VT_I2:
      return Variant::i2(static_cast<std::int16_t>(v));
    case VT_BOOL:
      return Variant(v != 0);
    case VT_R4:
      return Variant::r4(static_cast<float>(v));
    default:
      return Variant(static_cast<std::int32_t>(v));
  }
}

// Copies n bytes into a byte-array variant, so the caller's result does not point into the
// element.
Variant bytesOf(const std::uint8_t* p, std::size_t n) {
  return Variant(std::vector<std::uint8_t>(p, p + n));
}

// The element classes whose day, indent, subject and sequence bytes (8, 9, 10, 12) the properties
// below expose.
bool classOneOrTwo(const CDealElement& e) {
  const PacketClass c = packetClass(e.kind());
  return c == kClassOrdinary || c == kClassDo;
}
// The size test keeps examination items out: an item whose first byte happens to classify as a tag
// still is not one.
bool isTag(const CDealElement& e) {
  return e.size == kPacketSize && packetClass(e.kind()) == kClassTag;
}
// The new-format examination item, whose text, sequence and time bytes the properties near the end
// of the list accept.
bool newItem(const CDealElement& e) { return e.size == kNewItemSize; }

// A day count as the element shows it: the low 7 bits of a merged total (+128 with the high
// bit), else byte 8.
std::int64_t dayOf(const CDealElement& e) {
  // A merged or over-long count shows only its low 7 bits plus 128 for the high bit. A total of
  // 300 without the high bit shows 300 & 0x7F = 44. Other elements show byte 8 unchanged.
  if (e.mergedPackets > 0 || e.dayTotal > kContinuedDays) {
    return (e.dayTotal & 0x7F) + (e.highDayBit ? 128 : 0);
  }
  return e.bytes[8];
}

// Only spaces and tabs are trimmed, at both ends. A string of nothing but blanks becomes empty,
// and "  ab \t" becomes "ab".
std::string trimBlanks(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Reads the 15 bytes from offset 6 (bytes 6 to 20) and cuts at the first NUL. With no NUL, all 15
// bytes are kept, including any trailing spaces.
std::string kdataOf(const CDealElement& e) {
  std::string s(reinterpret_cast<const char*>(&e.bytes[6]), 15);
  return s.substr(0, s.find('\0'));
}

// The tag and value of an item text "&tag=value".
bool splitKdata(const CDealElement& e, std::string* tag, std::string* value) {
  // Trimming happens after the split, so "&dose= 2 " gives tag "dose" and value "2". The search
  // for '=' starts at 1, so "&=x" gives an empty tag. On failure, tag and value are left as they
  // were.
  const std::string s = kdataOf(e);
  if (s.empty() || s[0] != '&') return false;
  const auto eq = s.find('=', 1);
  if (eq == std::string::npos) return false;
  *tag = trimBlanks(s.substr(1, eq - 1));
  *value = trimBlanks(s.substr(eq + 1));
  // Both outputs are set only on this path, so a caller that tests the result sees nothing
  // half-written.
  return true;
}

}  // namespace

// ---- the object ---------------------------------------------------------------------------

class CDealTest2Doc final : public DispatchClass<CDealTest2Doc>, public DealDocument {
 public:
  // Every object joins the shared link as it is made, so the link opens with the first object of
  // the process.
  CDealTest2Doc() { attachLink(); }
  // Detaching comes last, so the link is still open while the rowset is released and the table
  // closed.
  ~CDealTest2Doc() override {
    releaseRowset();
    closeDbf();
    detachLink();
  }

  // Every object answers with the one static table, so dispatch ids are the same across objects.
  const MemberTable<CDealTest2Doc>& members() const override { return table(); }
  static const MemberTable<CDealTest2Doc>& table();

 private:
  // Initialised from module(), which builds the module on first use, before any member of this
  // object runs.
  ModuleReference reference_{module()};
};

namespace {

using Doc = CDealTest2Doc;
using M = Member<Doc>;
using Get = std::function<std::int64_t(Doc&, const CDealElement&)>;
using Put = std::function<void(CDealElement&, std::int64_t)>;

// Chooses whether a put goes through changeElement (this element only) or changePrescription (the
// prescription-level fields).
enum class Level { element, prescription };

// A numeric property of the current element: 0 without one; a put without one does nothing.
M elementProp(const char* name, VARTYPE type, Get get, Put put, Level level = Level::element) {
  // The getter answers 0, narrowed to the member's type, when no element is current.
  auto getter = [type, get](Doc& d, Args, Variant& r) {
    const CDealElement* e = d.current();
    r = valueOf(type, e != nullptr ? get(d, *e) : 0);
    return S_OK;
  };
  // The value put is always the last argument, which leaves the earlier arguments free for an
  // index. With no current element the put is dropped but still reports success.
  MemberHandler<Doc> putter = [put, level](Doc& d, Args a, Variant&) {
    if (d.current() == nullptr) return S_OK;
    const std::int64_t v = num(a.back());
    auto edit = [&](CDealElement& e) { put(e, v); };
    if (level == Level::element) {
      d.changeElement(edit);
    } else {
      d.changePrescription(edit);
    }
    return S_OK;
  };
  return M::property(name, type, getter, putter);
}

// A read-only property: puts are accepted and change nothing.
M readOnly(const char* name, VARTYPE type, MemberHandler<Doc> get,
           std::initializer_list<Param> indexes = {}) {
  // A put on a read-only member still answers S_OK, so a caller that writes sees success and the
  // element is untouched.
  return M::property(name, type, std::move(get), [](Doc&, Args, Variant&) { return S_OK; },
                     indexes);
}

// The getter reads the current element, or answers 0 when there is none.
M readOnlyElement(const char* name, VARTYPE type, Get get) {
  return readOnly(name, type, [type, get](Doc& d, Args, Variant& r) {
    const CDealElement* e = d.current();
    r = valueOf(type, e != nullptr ? get(d, *e) : 0);
    return S_OK;
  });
}

// A prescription-level field.
template <typename Field>
M prescriptionProp(const char* name, VARTYPE type, Field PrescriptionFields::*field) {
  // Works through a pointer to a member of PrescriptionFields. A bool field stores v != 0, so 2
  // becomes true. Other fields are cast to their own width. The edit runs at the prescription
  // level.
  return elementProp(
      name, type,
      [field](Doc&, const CDealElement& e) { return static_cast<std::int64_t>(e.prescription.*field); },
      [field](CDealElement& e, std::int64_t v) {
        if constexpr (std::is_same_v<Field, bool>) {
          e.prescription.*field = v != 0;
        } else {
          e.prescription.*field = static_cast<Field>(v);
        }
      },
      Level::prescription);
}

// A byte of the packet, for the elements `applies` accepts.
M byteProp(const char* name, std::size_t index, bool (*applies)(const CDealElement&)) {
  // An element that applies rejects reads as 0 and ignores a put. The value is cut to 8 bits, so
  // 300 is stored as 44.
  return elementProp(
      name, VT_I2,
      [index, applies](Doc&, const CDealElement& e) -> std::int64_t {
        // Index is a byte offset into the 30-byte array, so it is in range whatever the element's
        // size.
        return applies(e) ? e.bytes[index] : 0;
      },
      [index, applies](CDealElement& e, std::int64_t v) {
        if (applies(e)) e.bytes[index] = static_cast<std::uint8_t>(v);
      });
}

// A put refused while reading (patient number, visit code, prescription number).
M keyProp(const char* name, VARTYPE type, const char* refusal, Get get, Put put) {
  // The key fields can be set only while appending. Otherwise the refusal text is shown and the
  // put still answers S_OK.
  return M::property(
      name, type,
      [type, get](Doc& d, Args, Variant& r) {
        const CDealElement* e = d.current();
        r = valueOf(type, e != nullptr ? get(d, *e) : 0);
        return S_OK;
      },
      [refusal, put](Doc& d, Args a, Variant&) {
        if (d.current() == nullptr) return S_OK;
        if (!d.appending()) {
          showMessage(refusal);
          return S_OK;
        }
        const std::int64_t v = num(a.back());
        d.changeElement([&](CDealElement& e) { put(e, v); });
        return S_OK;
      });
}

// Decodes the tag's owner, swaps in the patient or the visit, and encodes it back. The other field
// and the layout stay as they were. A packet whose owner does not decode reads 0 and ignores puts.
M tagOwnerProp(const char* name, bool patient) {
  return elementProp(
      name, VT_I4,
      [patient](Doc&, const CDealElement& e) -> std::int64_t {
        if (!isTag(e)) return 0;
        const auto owner = decodeTagOwner(e.packet());
        return owner ? (patient ? owner->patient : owner->visit) : 0;
      },
      [patient](CDealElement& e, std::int64_t v) {
        if (!isTag(e)) return;
        Packet p = e.packet();
        auto owner = decodeTagOwner(p);
        if (!owner) return;
        (patient ? owner->patient : owner->visit) = static_cast<std::uint32_t>(v);
        encodeTagOwner(*owner, &p);
        // setPacket also resets the size to a packet's, which matches the isTag test above.
        e.setPacket(p);
      });
}

// Bytes 3 to 7 of a date-time packet, exposed only for that kind.
M shushoku(const char* name, std::size_t index) {
  return byteProp(name, index, [](const CDealElement& e) { return e.kind() == kKindDateTime; });
}

M method(const char* name, std::initializer_list<Param> params, VARTYPE result,
         MemberHandler<Doc> handler) {
  return M::method(name, params, result, std::move(handler));
}

// A no-argument method answering a number.
M numberMethod(const char* name, VARTYPE type, std::function<std::int64_t(Doc&)> f) {
  // Serves no-argument methods whose answer is a number, narrowed to the declared type by valueOf.
  return M::method(name, {}, type, [type, f](Doc& d, Args, Variant& r) {
    r = valueOf(type, f(d));
    return S_OK;
  });
}

// A no-argument method answering a number about the current element (0 without one).
M elementTest(const char* name, VARTYPE type, std::function<bool(Doc&, const CDealElement&)> f) {
  // Answers 1 or 0, and 0 whenever no element is current, so f is called only with a real element.
  return numberMethod(name, type, [f](Doc& d) -> std::int64_t {
    const CDealElement* e = d.current();
    return e != nullptr && f(d, *e) ? 1 : 0;
  });
}

// The four short arguments fill, in order, the person, terminal, year-month and day-hour-minute
// fields of the input stamp, each cut to 16 bits.
M deleteBy199(const char* name, DeleteScope scope) {
  return method(name, {VT_I2, VT_I2, VT_I2, VT_I2}, VT_EMPTY, [scope](Doc& d, Args a, Variant&) {
    InputFields in;
    in.person = static_cast<std::uint16_t>(num(a[0]));
    in.terminal = static_cast<std::uint16_t>(num(a[1]));
    in.yearMonth = static_cast<std::uint16_t>(num(a[2]));
    in.dayHourMinute = static_cast<std::uint16_t>(num(a[3]));
    d.deleteBy199(scope, in);
    return S_OK;
  });
}

// The same three scopes as the 199 deletions, without an input stamp.
M deleteByApi(const char* name, DeleteScope scope) {
  return method(name, {}, VT_EMPTY, [scope](Doc& d, Args, Variant&) {
    d.deleteByApi(scope);
    return S_OK;
  });
}

// Decodes the current element's visit code and picks one part of it, or answers 0 without an
// element.
M visitDatePart(const char* name, int VisitDate::*part) {
  return numberMethod(name, VT_I2, [part](Doc& d) -> std::int64_t {
    const CDealElement* e = d.current();
    return e != nullptr ? decodeVisitCode(e->visit).*part : 0;
  });
}

// The pool record [i] of every loaded pool, by one of its fields.
M poolField(const char* name, std::function<std::int64_t(const TagRecord&)> f) {
  // The index runs over poolRecords(). One out of range answers 0 rather than an error, and the
  // field is narrowed to 32 bits.
  return method(name, {VT_I2}, VT_I4, [f](Doc& d, Args a, Variant& r) {
    const auto records = d.poolRecords();
    const std::int64_t i = num(a[0]);
    r = Variant(static_cast<std::int32_t>(
        i >= 0 && static_cast<std::size_t>(i) < records.size() ? f(*records[i]) : 0));
    return S_OK;
  });
}

// The record [i] of the current visit's pool and its bytes.
std::optional<std::string> poolRecordBytes(Doc& d, std::int64_t i) {
  // Bounds-checks the index against the current visit's pool. A missing visit, a negative or
  // too-large index, or a record that does not decode gives no bytes.
  COneVisit* v = d.currentVisit();
  if (v == nullptr || i < 0 || static_cast<std::size_t>(i) >= v->pool.count()) return std::nullopt;
  const auto r = v->pool.record(static_cast<std::size_t>(i));
  if (!r) return std::nullopt;
  const std::size_t start = v->pool.starts[static_cast<std::size_t>(i)];
  // The slice is capped at the end of the stream: with a 100-byte stream, start 90 and length 23,
  // it returns 10 bytes.
  return v->pool.stream.substr(start, std::min<std::size_t>(r->length, v->pool.stream.size() - start));
}

// The result of a read member whose result is a short: the number of visits read, held at
// 32,767 for a larger rowset (every visit is still read and walked), or -1 for a failed read.
Variant visitCount(int n) {
  // Any negative count is reported as -1, not the number the read answered.
  if (n < 0) return Variant::i2(-1);
  // The result is clamped to 32767, so a read of 40000 visits reports 32767.
  return Variant::i2(static_cast<std::int16_t>(std::min(n, 32767)));
}

// ReadFromDB4 and SelectOrg: the range (a, c) to (b, d).
int readNumbers(Doc& d, Args a) {
  // The arguments are ordered patient low, patient high, visit low, visit high, so a[0] pairs with
  // a[2] and a[1] with a[3].
  const VisitKey low{static_cast<std::uint32_t>(num(a[0])), static_cast<std::uint32_t>(num(a[2]))};
  const VisitKey high{static_cast<std::uint32_t>(num(a[1])), static_cast<std::uint32_t>(num(a[3]))};
  return d.read(rangeString(low, high), 0);
}

std::uint32_t visitCodeOf(Args a, std::size_t from) {
  // Reads four consecutive arguments from `from`, in VisitDate's member order, and encodes them as
  // one visit code.
  std::uint32_t code = 0;
  VisitDate date{static_cast<int>(num(a[from])), static_cast<int>(num(a[from + 1])),
                 static_cast<int>(num(a[from + 2])), static_cast<int>(num(a[from + 3]))};
  encodeVisitCode(date, &code);
  return code;
}

// The by-reference long type of GetNextRows's count parameters.
constexpr VARTYPE kLongRef = VT_BYREF | VT_I4;

void storeCount(Variant& arg, int count) {
  // Writes the count back only when the argument arrived as a by-reference variant. Any other
  // argument is left as it was.
  if (arg.type() == (VT_BYREF | VT_VARIANT)) arg.deref() = Variant(static_cast<std::int32_t>(count));
}

// Dispatch ids come from the position in this list, so a member can be added without moving later
// ids only at the end. The groups-of-ten comments track that numbering.
std::vector<M> memberList() {
  std::vector<M> m;
  m.reserve(150);
  // 1-10
  m.push_back(keyProp("didnum", VT_I4, "患者番号を変更することができない",
                      [](Doc&, const CDealElement& e) { return std::int64_t{e.patient}; },
                      [](CDealElement& e, std::int64_t v) { e.patient = static_cast<std::uint32_t>(v); }));
  // Like didnum: a visit code can be put only while appending.
  m.push_back(keyProp("dvisit", VT_I4, "来院番号を変更することができない",
                      [](Doc&, const CDealElement& e) { return std::int64_t{e.visit}; },
                      [](CDealElement& e, std::int64_t v) { e.visit = static_cast<std::uint32_t>(v); }));
  // Volume applies only to packets: an examination item reads 0.
  m.push_back(M::property(
      "vol", VT_R4,
      [](Doc& d, Args, Variant& r) {
        const CDealElement* e = d.current();
        r = Variant::r4(e != nullptr && e->size == kPacketSize ? elementVolume(e->packet()) : 0.0f);
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        if (e == nullptr || e->size != kPacketSize) return S_OK;
        const std::uint8_t k = e->kind();
        // A tag parent, a date-time packet or any kind at or above kKindTag keeps its volume
        // bytes; such a put is dropped.
        if (k == kKindTagParent || k == kKindDateTime || k >= kKindTag) return S_OK;
        const auto v = static_cast<float>(real(a.back()));
        d.changeElement([v](CDealElement& x) {
          Packet p = x.packet();
          setElementVolume(p, v);
          x.setPacket(p);
        });
        return S_OK;
      }));
  // Byte 7 is the times count only for packets below the tag kinds, and not for a tag parent.
  m.push_back(byteProp("times", 7, [](const CDealElement& e) {
    return e.size == kPacketSize && e.kind() != kKindTagParent && e.kind() < kKindTag;
  }));
  // Unlike day2, a put here writes byte 8 alone, cut to 8 bits, and leaves dayTotal and
  // mergedPackets as they were.
  m.push_back(elementProp(
      "day", VT_I2,
      [](Doc&, const CDealElement& e) -> std::int64_t { return classOneOrTwo(e) ? dayOf(e) : 0; },
      [](CDealElement& e, std::int64_t v) {
        if (classOneOrTwo(e)) e.bytes[8] = static_cast<std::uint8_t>(v);
      }));
  m.push_back(byteProp("indent", 9, classOneOrTwo));
  m.push_back(byteProp("kamokuID", 10, classOneOrTwo));
  // Bytes 5 and 6 carry the former subject and prescription only in a DO packet.
  m.push_back(byteProp("formerKamokuID", 5, [](const CDealElement& e) { return e.kind() == kKindDo; }));
  m.push_back(byteProp("formerShono", 6, [](const CDealElement& e) { return e.kind() == kKindDo; }));
  // Only a header packet has a format; byte 1 holds it.
  m.push_back(readOnlyElement("format", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t {
    return e.kind() == kKindHeader ? e.bytes[1] : 0;
  }));
  // 11-20
  m.push_back(prescriptionProp("shinryoukaNo", VT_I2, &PrescriptionFields::department));
  m.push_back(prescriptionProp("ishiNo", VT_I2, &PrescriptionFields::doctor));
  m.push_back(elementProp(
      "hokenHandle", VT_I4,
      [](Doc&, const CDealElement& e) { return std::int64_t{e.prescription.insurance}; },
      [](CDealElement& e, std::int64_t v) {
        // Keeps the low 24 bits: 0x01234567 is stored as 0x234567.
        e.prescription.insurance = static_cast<std::uint32_t>(v) & 0xFFFFFF;
      },
      Level::prescription));
  m.push_back(prescriptionProp("shohoYY", VT_I2, &PrescriptionFields::year));
  m.push_back(prescriptionProp("shohoMM", VT_I2, &PrescriptionFields::month));
  m.push_back(prescriptionProp("shohoDD", VT_I2, &PrescriptionFields::day));
  // Read-only: 1 for a tag parent, 0 for any other kind.
  m.push_back(readOnlyElement("isParent", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t {
    return e.kind() == kKindTagParent ? 1 : 0;
  }));
  // The current visit's pool by tag index, with or without a current element (the
  // TagMaster's visit holds no element); no visit while appending.
  m.push_back(readOnly("tagData", VT_BSTR, [](Doc& d, Args, Variant& r) {
    std::string text;
    COneVisit* v = d.currentVisit();
    if (v != nullptr) {
      if (auto rec = v->pool.record(d.cursor().tag)) text = rec->text;
    }
    r = wide(text);
    return S_OK;
  }));
  // Tag fields read 0 for non-tags, and a put on a non-tag is dropped.
  m.push_back(elementProp(
      "tagDataType", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t { return isTag(e) ? e.tagDataType : 0; },
      [](CDealElement& e, std::int64_t v) {
        if (isTag(e)) e.tagDataType = static_cast<std::uint16_t>(v);
      }));
  m.push_back(elementProp(
      "tagNo", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t { return isTag(e) ? e.tagNo : 0; },
      [](CDealElement& e, std::int64_t v) {
        if (isTag(e)) e.tagNo = static_cast<std::uint16_t>(v);
      }));
  // 21-30
  m.push_back(readOnlyElement("tagDataLen", VT_I4, [](Doc&, const CDealElement& e) -> std::int64_t {
    return isTag(e) ? e.tagDataLen : 0;
  }));
  m.push_back(elementProp(
      "tagShozokuShurui", VT_I2,
      [](Doc&, const CDealElement& e) -> std::int64_t { return isTag(e) ? e.tagOwnerKind : 0; },
      [](CDealElement& e, std::int64_t v) {
        if (isTag(e)) e.tagOwnerKind = static_cast<std::uint16_t>(v);
      }));
  m.push_back(elementProp(
      "tagSanshouCt", VT_I2,
      [](Doc&, const CDealElement& e) -> std::int64_t { return isTag(e) ? e.tagRefCount : 0; },
      [](CDealElement& e, std::int64_t v) {
        if (isTag(e)) e.tagRefCount = static_cast<std::uint8_t>(v);
      }));
  // The length of the key bytes, which may be NUL.
  m.push_back(readOnlyElement("tagKeyLen", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t {
    return isTag(e) ? static_cast<std::int64_t>(e.tagKey.size()) : 0;
  }));
  // Packs a key of up to 4 bytes little-endian: keys 01 02 give 0x0201 = 513. An empty key gives 0
  // and a longer key gives -1.
  m.push_back(readOnlyElement("tagShozokuKeyValue", VT_I4, [](Doc&, const CDealElement& e) -> std::int64_t {
    if (!isTag(e)) return 0;
    if (e.tagKey.size() > 4) return -1;
    std::uint32_t v = 0;
    for (std::size_t i = e.tagKey.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(e.tagKey[i]);
    return static_cast<std::int32_t>(v);
  }));
  // The record's four X bytes, read little-endian as a signed 32-bit value.
  m.push_back(readOnlyElement("dx", VT_I4, [](Doc&, const CDealElement& e) -> std::int64_t {
    return static_cast<std::int32_t>(getLE(e.x.data(), 4));
  }));
  // The getter decodes the DO packet. The put splits the code: its low 16 bits go big-endian into
  // bytes 3 and 4 and bits 16 to 23 into byte 7. So 0x123456 writes 34 56 and 12.
  m.push_back(elementProp(
      "formerCvisit", VT_I4,
      [](Doc&, const CDealElement& e) -> std::int64_t {
        return e.kind() == kKindDo ? decodeDo(e.packet()).formerVisit : 0;
      },
      [](CDealElement& e, std::int64_t v) {
        if (e.kind() != kKindDo) return;
        const auto code = static_cast<std::uint32_t>(v);
        putBE(&e.bytes[3], 2, code & 0xFFFF);
        e.bytes[7] = static_cast<std::uint8_t>(code >> 16);
      }));
  m.push_back(prescriptionProp("jikan", VT_I4, &PrescriptionFields::time));
  // The table number can be set only before CreateRowset. Afterwards the put shows a message and
  // keeps the old value.
  m.push_back(M::property(
      "dbfName", VT_I2,
      [](Doc& d, Args, Variant& r) {
        r = Variant::i2(static_cast<std::int16_t>(d.dbfName));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        if (d.created()) {
          showMessage("DealObjectが既にCreateRowsetしたため、DBF名を変えることはできない");
          return S_OK;
        }
        d.dbfName = static_cast<int>(num(a.back()));
        return S_OK;
      }));
  m.push_back(M::property(
      "ndxName", VT_BSTR,
      [](Doc& d, Args, Variant& r) {
        r = wide(d.ndxName);
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        if (d.created()) {
          showMessage("DealObjectが既にCreateRowsetしたため、Ndx名を変えることはできない");
          return S_OK;
        }
        const std::string name = sjisArg(a.back());
        // The index name is kept to its first 27 Shift-JIS bytes.
        d.ndxName = name.substr(0, std::min<std::size_t>(name.size(), 27));
        return S_OK;
      }));
  // 31-40
  m.push_back(M::property(
      "tagString", VT_BSTR,
      [](Doc& d, Args, Variant& r) {
        // Non-tags read as an empty string.
        const CDealElement* e = d.current();
        r = wide(e != nullptr && isTag(*e) ? e->tagText.str() : std::string());
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        if (e == nullptr || !isTag(*e)) return S_OK;
        const std::string text = sjisArg(a.back());
        // An empty text empties the tag text, the same as a fresh element has.
        d.changeElement([&](CDealElement& x) { x.tagText = text; });
        return S_OK;
      }));
  // Shows the tag's owner as key text, or an empty string when the owner does not decode.
  m.push_back(M::property(
      "tagRefKey", VT_BSTR,
      [](Doc& d, Args, Variant& r) {
        const CDealElement* e = d.current();
        std::string text;
        if (e != nullptr && isTag(*e)) {
          if (auto owner = decodeTagOwner(e->packet())) text = ownerKeyText(*owner);
        }
        r = wide(text);
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        if (e == nullptr || !isTag(*e)) return S_OK;
        const char* title = "CDealTest2Doc::SetTagRefKey";
        const std::string text = sjisArg(a.back());
        // Text with no 'x' anywhere is refused with a message before anything is parsed.
        if (text.find('x') == std::string::npos) {
          showMessage("Keyは16進の文字列ではない\n設定しない", title);
          return S_OK;
        }
        Packet p = e->packet();
        TagOwner owner;
        // The kind and layout come from packet bytes 5, 6 and 7, the bytes tagRefDBF, tagRefNdx
        // and tagRefKeyLen expose. Only the key values come from the text.
        owner.tableKind = p[5];
        owner.indexKind = p[6];
        owner.layout = p[7];
        std::size_t pb = 0, vb = 0;
        // An unknown layout byte is refused before parsing, since the widths it gives are what the
        // text must fill.
        if (!ownerLayoutWidths(owner.layout, &pb, &vb)) {
          showMessage("keylenを正しく設定して下さい", title);
          return S_OK;
        }
        if (!parseOwnerKeyText(text, &owner)) {
          showMessage("TagRefKeyが短すぎる", title);
          return S_OK;
        }
        d.changeElement([&](CDealElement& x) {
          Packet q = x.packet();
          encodeTagOwner(owner, &q);
          x.setPacket(q);
        });
        return S_OK;
      }));
  // Passes through to the document's DO expansion setting; both directions take and give a short.
  m.push_back(M::property(
      "expandDO", VT_I2,
      [](Doc& d, Args, Variant& r) {
        r = Variant::i2(static_cast<std::int16_t>(d.expandDO()));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        d.setExpandDO(static_cast<int>(num(a.back())));
        return S_OK;
      }));
  // The three cursor positions, read even when no element is current.
  m.push_back(readOnly("iVisit", VT_I4, [](Doc& d, Args, Variant& r) {
    r = Variant(static_cast<std::int32_t>(d.cursor().visit));
    return S_OK;
  }));
  m.push_back(readOnly("iShoho", VT_I4, [](Doc& d, Args, Variant& r) {
    r = Variant(static_cast<std::int32_t>(d.cursor().group));
    return S_OK;
  }));
  m.push_back(readOnly("iVX", VT_I4, [](Doc& d, Args, Variant& r) {
    // While appending, the index among appended elements is reported instead of the index among
    // the read ones.
    r = Variant(static_cast<std::int32_t>(d.appending() ? d.cursor().appended : d.cursor().element));
    return S_OK;
  }));
  m.push_back(readOnly("nMaxTag", VT_I4, [](Doc& d, Args, Variant& r) {
    COneVisit* v = d.currentVisit();
    r = Variant(static_cast<std::int32_t>(v != nullptr ? v->pool.count() : 0));
    return S_OK;
  }));
  // Like the other key members, settable only while appending. The put writes the byte
  // prescriptionByte picks for this packet and mirrors the value into the prescription fields, so
  // both views agree.
  m.push_back(keyProp(
      "shohouNo", VT_I2, "処方番号を変更することができない",
      [](Doc&, const CDealElement& e) -> std::int64_t {
        return e.size == kPacketSize ? prescriptionNumber(e.packet(), false) : 0;
      },
      [](CDealElement& e, std::int64_t v) {
        if (e.size != kPacketSize) return;
        e.bytes[prescriptionByte(e.packet())] = static_cast<std::uint8_t>(v);
        e.prescription.prescriptionNo = static_cast<std::uint8_t>(v);
      }));
  m.push_back(tagOwnerProp("tagRefCvisit", false));
  m.push_back(tagOwnerProp("tagRefPidnum", true));
  // 41-50
  m.push_back(readOnly("didnumLength", VT_I2, [](Doc& d, Args, Variant& r) {
    // The three layout widths read 0 until a rowset exists.
    r = Variant::i2(static_cast<std::int16_t>(d.rowset() ? d.rowset()->layout().didnumLength : 0));
    return S_OK;
  }));
  m.push_back(readOnly("dvisitLength", VT_I2, [](Doc& d, Args, Variant& r) {
    r = Variant::i2(static_cast<std::int16_t>(d.rowset() ? d.rowset()->layout().dvisitLength : 0));
    return S_OK;
  }));
  m.push_back(readOnly("dcontsNum", VT_I2, [](Doc& d, Args, Variant& r) {
    r = Variant::i2(static_cast<std::int16_t>(d.rowset() ? d.rowset()->layout().dcontsNum : 0));
    return S_OK;
  }));
  m.push_back(prescriptionProp("changeFlag", VT_I2, &PrescriptionFields::changeFlag));
  // The H byte of the record the element came from, read-only.
  m.push_back(readOnlyElement("dhoken", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t { return e.h; }));
  m.push_back(prescriptionProp("executed", VT_I2, &PrescriptionFields::executed));
  // Writes the kind byte itself. Every kind-based test in this list (isTag, classOneOrTwo, kind())
  // reads it, so after a put the element is treated as its new kind.
  m.push_back(elementProp(
      "id", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t { return e.bytes[0]; },
      [](CDealElement& e, std::int64_t v) { e.bytes[0] = static_cast<std::uint8_t>(v); }));
  m.push_back(prescriptionProp("motoShohou", VT_I2, &PrescriptionFields::sourcePrescription));
  m.push_back(prescriptionProp("nyuryokushaNo", VT_I2, &PrescriptionFields::inputPerson));
  m.push_back(prescriptionProp("order", VT_I2, &PrescriptionFields::order));
  // 51-60
  m.push_back(readOnlyElement("vxKind", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t {
    // The class of the current kind, as packetClass gives it.
    return packetClass(e.kind());
  }));
  // Raw bytes 5, 6 and 7 of a tag, which tagRefKey's put reads as table kind, index kind and
  // layout.
  m.push_back(byteProp("tagRefDBF", 5, isTag));
  m.push_back(byteProp("tagRefKeyLen", 7, isTag));
  m.push_back(byteProp("tagRefNdx", 6, isTag));
  m.push_back(prescriptionProp("tammatsuNo", VT_I2, &PrescriptionFields::terminal));
  m.push_back(M::property(
      "dealPacket", VT_VARIANT,
      [](Doc& d, Args, Variant& r) {
        const CDealElement* e = d.current();
        if (e == nullptr) {
          r = Variant();
        } else {
          // Always the first 15 bytes, even for a 21- or 30-byte examination item. With no element
          // the result is an empty variant.
          r = bytesOf(e->bytes.data(), kPacketSize);
        }
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const Variant& v = a.back().deref();
        // Only a byte array is taken. A shorter array overwrites just a prefix, a longer one only
        // its first 15 bytes, and the element's size is not changed.
        if (d.current() == nullptr || v.type() != (VT_ARRAY | VT_UI1)) return S_OK;
        const auto& bytes = v.bytes();
        d.changeElement([&](CDealElement& e) {
          std::memcpy(e.bytes.data(), bytes.data(), std::min(bytes.size(), kPacketSize));
        });
        return S_OK;
      }));
  // The number of disease handles; byoukiHandle indexes them from 1 to this count.
  m.push_back(readOnlyElement("byoukiHandleCount", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t {
    return static_cast<std::int64_t>(e.prescription.diseases.size());
  }));
  // Tag master when the owner matches the document's tag-master key.
  m.push_back(elementProp(
      "isTagMaster", VT_I2,
      [](Doc& d, const CDealElement& e) -> std::int64_t {
        if (!isTag(e)) return 0;
        const auto owner = decodeTagOwner(e.packet());
        return owner && ownerIs(*owner, d.tagMasterKey()) ? 1 : 0;
      },
      [](CDealElement& e, std::int64_t v) {
        // Only 1 has effect: the owner patient becomes kTagMasterPatient and the visit all ones at
        // the layout's visit width. 0 or any other value leaves the tag as it is.
        if (!isTag(e) || v != 1) return;
        Packet p = e.packet();
        auto owner = decodeTagOwner(p);
        std::size_t pb = 0, vb = 0;
        if (!owner || !ownerLayoutWidths(owner->layout, &pb, &vb)) return;
        owner->patient = kTagMasterPatient;
        owner->visit = allOnesVisit(vb);
        encodeTagOwner(*owner, &p);
        e.setPacket(p);
      }));
  // ReadFromDB's limit, stored as a short, so 40000 wraps to a negative value and then reads with
  // 0.
  m.push_back(M::property(
      "recnum", VT_I2,
      [](Doc& d, Args, Variant& r) {
        r = Variant::i2(static_cast<std::int16_t>(d.recnum));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        d.recnum = static_cast<std::int16_t>(num(a.back()));
        return S_OK;
      }));
  // The code is big-endian in bytes 1 and 2. A header-class packet reads 0 and ignores puts.
  m.push_back(elementProp(
      "ncode", VT_I4,
      [](Doc&, const CDealElement& e) -> std::int64_t {
        return packetClass(e.kind()) == kClassHeader ? 0 : getBE(&e.bytes[1], 2);
      },
      [](CDealElement& e, std::int64_t v) {
        if (packetClass(e.kind()) == kClassHeader) return;
        putBE(&e.bytes[1], 2, static_cast<std::uint32_t>(v) & 0xFFFF);
        // For a tag, the key is rebuilt from the same 16 bits, so key and packet bytes stay in
        // step.
        if (isTag(e)) e.tagKey = TagRecord::keyBytes(static_cast<std::uint64_t>(v) & 0xFFFF);
      }));
  // 61-70
  m.push_back(prescriptionProp("nyuryokuNengetsu", VT_I4, &PrescriptionFields::inputYearMonth));
  m.push_back(prescriptionProp("nyuryokuHijifun", VT_I4, &PrescriptionFields::inputDayHourMinute));
  // Byte 12, for the same ordinary and DO classes as day and indent.
  m.push_back(byteProp("idSeq", 12, classOneOrTwo));
  m.push_back(shushoku("shushokuYear", 3));
  m.push_back(shushoku("shushokuMonth", 4));
  m.push_back(shushoku("shushokuDay", 5));
  m.push_back(shushoku("shushokuHour", 6));
  m.push_back(shushoku("shushokuMin", 7));
  // Passes straight to the document's flush and answers nothing.
  m.push_back(method("Flush", {}, VT_EMPTY, [](Doc& d, Args, Variant&) {
    d.flush();
    return S_OK;
  }));
  m.push_back(numberMethod("WriteTheVisit", VT_I2, [](Doc& d) { return d.writeTheVisit(); }));
  // 71-80
  m.push_back(method("DumpTheVisit", {VT_BSTR}, VT_I2, [](Doc& d, Args a, Variant& r) {
    // Passes the Shift-JIS text of the argument to dumpTheVisit and answers its status as a short.
    r = Variant::i2(static_cast<std::int16_t>(d.dumpTheVisit(sjisArg(a[0]))));
    return S_OK;
  }));
  m.push_back(method("AppendTagData", {VT_I2, VT_I2, VT_I2, VT_BSTR, VT_BSTR}, VT_I2,
                     [](Doc&, Args, Variant& r) {
                       r = Variant::i2(-1);
                       return S_OK;
                     }));
  // ReleaseRowset and RestartPosition always answer 0, whatever the document does.
  m.push_back(numberMethod("ReleaseRowset", VT_I2, [](Doc& d) {
    d.releaseRowset();
    return 0;
  }));
  m.push_back(numberMethod("RestartPosition", VT_I2, [](Doc& d) {
    d.restartPosition();
    return 0;
  }));
  m.push_back(method("SelectOrg", {VT_I4, VT_I4, VT_I4, VT_I4, VT_I2, VT_I2}, VT_I4,
                     [](Doc& d, Args a, Variant& r) {
                       // Without a rowset the answer is -1 and nothing is read. Otherwise the
                       // count comes back as a 32-bit value, not clamped like ReadFromDB4's.
                       r = Variant(static_cast<std::int32_t>(d.rowset() ? readNumbers(d, a) : -1));
                       return S_OK;
                     }));
  m.push_back(method("GetNextRows", {VT_I4, VT_I4, kLongRef, kLongRef, VT_I2, VT_I2, VT_I2}, VT_I2,
                     [](Doc& d, Args a, Variant& r) {
                       // Arguments 4 to 6 pass through as numbers, and `true` selects the full row
                       // export. The count is written to argument 2 and returned as a short.
                       const int rows = d.exportRows(true, static_cast<int>(num(a[4])),
                                                     static_cast<int>(num(a[5])),
                                                     static_cast<int>(num(a[6])));
                       storeCount(a[2], rows);
                       r = Variant::i2(static_cast<std::int16_t>(rows));
                       return S_OK;
                     }));
  m.push_back(method("GetNextDcontRows", {VT_I4, VT_I4, kLongRef, VT_I2, VT_I2}, VT_I2,
                     [](Doc& d, Args a, Variant& r) {
                       // Same flow, with `false` and -1 for the missing third number; argument 2
                       // receives the count.
                       const int rows = d.exportRows(false, static_cast<int>(num(a[3])),
                                                     static_cast<int>(num(a[4])), -1);
                       storeCount(a[2], rows);
                       r = Variant::i2(static_cast<std::int16_t>(rows));
                       return S_OK;
                     }));
  m.push_back(method("ReadFromDB2", {VT_BSTR, VT_I2}, VT_I2, [](Doc& d, Args a, Variant& r) {
    const std::int64_t limit = num(a[1]);
    // A limit of zero or below is passed as 0, the same value ReadFromDB passes when recnum is not
    // positive.
    r = visitCount(d.read(sjisArg(a[0]), limit > 0 ? static_cast<std::size_t>(limit) : 0));
    return S_OK;
  }));
  m.push_back(method("ReadFromDB", {VT_BSTR}, VT_I2, [](Doc& d, Args a, Variant& r) {
    r = visitCount(d.read(sjisArg(a[0]), d.recnum > 0 ? static_cast<std::size_t>(d.recnum) : 0));
    return S_OK;
  }));
  m.push_back(method("GetDcontData", {}, VT_VARIANT, [](Doc& d, Args, Variant& r) {
    // The document's export buffer, handed out as one variant.
    r = Variant(d.exportBuffer());
    return S_OK;
  }));
  // 81-90
  m.push_back(method("GetData", {VT_I4, VT_I4}, VT_VARIANT, [](Doc& d, Args a, Variant& r) {
    // Only a second argument of 0 reads the export buffer; any other value shows a message and
    // answers an empty variant.
    if (num(a[1]) != 0) {
      showMessage("Accessorの機能はまだ実装されていません", kDefaultTitle);
      r = Variant();
      return S_OK;
    }
    r = Variant(d.exportBuffer());
    return S_OK;
  }));
  m.push_back(method("GetDescription", {}, VT_BSTR, [](Doc& d, Args, Variant& r) {
    // The error text is held as UTF-8 and converted for the caller.
    r = Variant(text::utf8ToUtf16(d.errorText));
    return S_OK;
  }));
  m.push_back(numberMethod("GetNumber", VT_I2, [](Doc& d) { return d.errorNumber; }));
  // Only a 15-byte packet is tested; an item answers 0.
  m.push_back(elementTest("IsDoPAcketType1", VT_I2, [](Doc&, const CDealElement& e) {
    return e.size == kPacketSize && isDoPacketType1(e.packet());
  }));
  m.push_back(elementTest("IsOne99Packet", VT_I2,
                          [](Doc&, const CDealElement& e) { return e.kind() == kKindHeader; }));
  // True when the current visit's pool has any record, false without a visit.
  m.push_back(numberMethod("IsTagHontaiAry", VT_BOOL, [](Doc& d) -> std::int64_t {
    COneVisit* v = d.currentVisit();
    return v != nullptr && v->pool.count() > 0 ? 1 : 0;
  }));
  // The cursor moves answer whatever the document's move returns, as a long.
  m.push_back(numberMethod("NextCltVX", VT_I4, [](Doc& d) { return d.nextCltVX(); }));
  m.push_back(numberMethod("NextCltShoho", VT_I4, [](Doc& d) { return d.nextCltShoho(); }));
  m.push_back(numberMethod("NextCltVisit", VT_I4, [](Doc& d) { return d.nextCltVisit(); }));
  m.push_back(numberMethod("PrevCltVX", VT_I4, [](Doc& d) { return d.prevCltVX(); }));
  // 91-100
  m.push_back(numberMethod("PrevCltShoho", VT_I4, [](Doc& d) { return d.prevCltShoho(); }));
  m.push_back(numberMethod("PrevCltVisit", VT_I4, [](Doc& d) { return d.prevCltVisit(); }));
  // Answers what appendBlank returns, as a long.
  m.push_back(numberMethod("AppendBlank", VT_I4, [](Doc& d) { return d.appendBlank(); }));
  m.push_back(visitDatePart("GetDvisitYear", &VisitDate::year));
  m.push_back(visitDatePart("GetDvisitMonth", &VisitDate::month));
  m.push_back(visitDatePart("GetDvisitDay", &VisitDate::day));
  m.push_back(visitDatePart("GetDvisitTimes", &VisitDate::times));
  // Answers -1 without an element, and -1 with a message when not appending. Otherwise it answers
  // encodeVisitCode's status, and the element's visit changes only when that status is
  // kVisitCodeOk.
  m.push_back(method("SetDvisit2", {VT_I2, VT_I2, VT_I2, VT_I2}, VT_I2, [](Doc& d, Args a, Variant& r) {
    if (d.current() == nullptr) {
      r = Variant::i2(-1);
      return S_OK;
    }
    if (!d.appending()) {
      showMessage("来院番号を変更することができない");
      r = Variant::i2(-1);
      return S_OK;
    }
    std::uint32_t code = 0;
    const VisitDate date{static_cast<int>(num(a[0])), static_cast<int>(num(a[1])),
                         static_cast<int>(num(a[2])), static_cast<int>(num(a[3]))};
    const int result = encodeVisitCode(date, &code);
    if (result == kVisitCodeOk) d.changeElement([code](CDealElement& e) { e.visit = code; });
    r = Variant::i2(static_cast<std::int16_t>(result));
    return S_OK;
  }));
  m.push_back(method("CreateRowset", {VT_BSTR}, VT_I2, [](Doc& d, Args a, Variant& r) {
    // The Shift-JIS text of the argument goes to createRowset. After this, dbfName and ndxName
    // refuse changes.
    r = Variant::i2(static_cast<std::int16_t>(d.createRowset(sjisArg(a[0]))));
    return S_OK;
  }));
  // MoveNext and MovePrev answer the document's status as a short; MoveTop answers nothing.
  m.push_back(numberMethod("MoveNext", VT_I2, [](Doc& d) { return d.moveNext(); }));
  // 101-110
  m.push_back(numberMethod("MovePrev", VT_I2, [](Doc& d) { return d.movePrev(); }));
  m.push_back(method("MoveTop", {}, VT_EMPTY, [](Doc& d, Args, Variant&) {
    d.moveTop();
    return S_OK;
  }));
  m.push_back(elementTest("IsNomikata", VT_I2,
                          [](Doc&, const CDealElement& e) { return e.kind() == kKindDosage; }));
  // Both read tagNo, so they answer 0 for any non-tag.
  m.push_back(elementTest("IsCommentBun", VT_I2,
                          [](Doc&, const CDealElement& e) { return isTag(e) && e.tagNo == 196; }));
  m.push_back(elementTest("IsSidouBun", VT_I2,
                          [](Doc&, const CDealElement& e) { return isTag(e) && e.tagNo == 197; }));
  m.push_back(elementTest("IsDO", VT_I2, [](Doc&, const CDealElement& e) { return e.kind() == kKindDo; }));
  // Always 0 while appending, whatever the element's expanded flag holds.
  m.push_back(elementTest("IsTenkaiMoto", VT_I2,
                          [](Doc& d, const CDealElement& e) { return !d.appending() && e.expanded; }));
  m.push_back(method("ReadFromDB3", {VT_I4, VT_I2, VT_I2, VT_I2, VT_I2, VT_I4, VT_I2, VT_I2, VT_I2, VT_I2},
                     VT_I2, [](Doc& d, Args a, Variant& r) {
                       // Argument 0 is the low patient and 1 to 4 the low date. Argument 5 is the
                       // high patient and 6 to 9 the high date.
                       const VisitKey low{static_cast<std::uint32_t>(num(a[0])), visitCodeOf(a, 1)};
                       const VisitKey high{static_cast<std::uint32_t>(num(a[5])), visitCodeOf(a, 6)};
                       r = visitCount(d.read(rangeString(low, high), 0));
                       return S_OK;
                     }));
  // The three 199 deletions differ only in scope: element, group or whole visit.
  m.push_back(deleteBy199("DeleteVXBy199", DeleteScope::element));
  m.push_back(deleteBy199("DeleteShohouBy199", DeleteScope::group));
  // 111-120
  m.push_back(deleteBy199("DeleteVisitBy199", DeleteScope::visit));
  // The same range as SelectOrg, but reported through visitCount, so it is clamped and -1 on
  // failure.
  m.push_back(method("ReadFromDB4", {VT_I4, VT_I4, VT_I4, VT_I4}, VT_I2, [](Doc& d, Args a, Variant& r) {
    r = visitCount(readNumbers(d, a));
    return S_OK;
  }));
  // The same scopes as the 199 deletions, with no input stamp.
  m.push_back(deleteByApi("DeleteVXByAPI", DeleteScope::element));
  m.push_back(deleteByApi("DeleteShohouByAPI", DeleteScope::group));
  m.push_back(deleteByApi("DeleteVisitByAPI", DeleteScope::visit));
  m.push_back(numberMethod("GetTagHeaderDataLen", VT_I4, [](Doc& d) -> std::int64_t {
    // The pool record picked by the cursor's tag index: its length, or 0 when there is none.
    const auto bytes = poolRecordBytes(d, static_cast<std::int64_t>(d.cursor().tag));
    return bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
  }));
  m.push_back(method("GetTagHeaderData", {}, VT_VARIANT, [](Doc& d, Args, Variant& r) {
    const auto bytes = poolRecordBytes(d, static_cast<std::int64_t>(d.cursor().tag));
    // The same record's bytes as a byte array, or an empty variant when there is none.
    r = bytes ? bytesOf(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()) : Variant();
    return S_OK;
  }));
  // Tag cursor moves, answering the document's result as a long.
  m.push_back(numberMethod("PrevTag", VT_I4, [](Doc& d) { return d.prevTag(); }));
  m.push_back(numberMethod("NextTag", VT_I4, [](Doc& d) { return d.nextTag(); }));
  m.push_back(method("StoreToDB", {VT_BSTR, VT_BSTR}, VT_I2, [](Doc& d, Args a, Variant& r) {
    // Both arguments go through as Shift-JIS, and the store's status is answered as a short.
    r = Variant::i2(static_cast<std::int16_t>(d.storeToDB(sjisArg(a[0]), sjisArg(a[1]))));
    return S_OK;
  }));
  // 121-130
  m.push_back(M::property(
      "byoukiHandle", VT_I2,
      [](Doc& d, Args a, Variant& r) {
        const CDealElement* e = d.current();
        const std::int64_t i = num(a[0]);
        std::int64_t v = 0;
        if (e != nullptr && i >= 1 && static_cast<std::size_t>(i) <= e->prescription.diseases.size()) {
          v = e->prescription.diseases[static_cast<std::size_t>(i - 1)];
        }
        r = Variant::i2(static_cast<std::int16_t>(v));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        const std::int64_t i = num(a[0]);
        const auto v = static_cast<std::uint16_t>(num(a.back()));
        // A put needs an element and an index from 1 to 65535.
        if (e == nullptr || i < 1 || i > 0xFFFF) return S_OK;
        const auto index = static_cast<std::size_t>(i - 1);
        // Past the end, a put is taken only while appending and only for a nonzero value.
        // Otherwise it is dropped.
        if (index >= e->prescription.diseases.size() && (!d.appending() || v == 0)) return S_OK;
        d.changePrescription([&](CDealElement& x) {
          auto& list = x.prescription.diseases;
          // The list grows with zeros up to the index: a 2-entry list given index 5 and value 9
          // becomes {a, b, 0, 0, 9}.
          if (index >= list.size()) list.resize(index + 1, 0);
          list[index] = v;
        });
        return S_OK;
      },
      {VT_I2}));
  m.push_back(M::property(
      "nomiString", VT_BSTR,
      [](Doc& d, Args a, Variant& r) {
        const CDealElement* e = d.current();
        std::string text;
        if (e != nullptr && e->kind() == kKindDosage && e->size == kPacketSize) {
          // The indexed argument a[0] goes to the formatter together with the packet; only 15-byte
          // dosage packets give text.
          text = formatDosageText(e->packet(), sjisArg(a[0]));
        }
        r = wide(text);
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        if (e == nullptr || e->kind() != kKindDosage || e->size != kPacketSize) return S_OK;
        Packet p = e->packet();
        // The edit works on a copy, so when setDosageText refuses, no change is recorded and the
        // element is untouched.
        if (!setDosageText(sjisArg(a.back()), sjisArg(a[0]), &p)) return S_OK;
        d.changeElement([&](CDealElement& x) { x.setPacket(p); });
        return S_OK;
      },
      {VT_BSTR}));
  m.push_back(readOnly("tagDCONT", VT_VARIANT,
                       [](Doc& d, Args a, Variant& r) {
                         // The index here is an argument, not the cursor's tag, and a missing
                         // record gives an empty variant.
                         auto bytes = poolRecordBytes(d, num(a[0]));
                         if (!bytes) {
                           r = Variant();
                           return S_OK;
                         }
                         // Always 23 bytes: a 10-byte record gains 13 zero bytes and a longer one
                         // is cut.
                         bytes->resize(23, '\0');
                         r = bytesOf(reinterpret_cast<const std::uint8_t*>(bytes->data()), 23);
                         return S_OK;
                       },
                       {VT_I2}));
  m.push_back(M::property(
      "dcontByte", VT_I2,
      [](Doc& d, Args a, Variant& r) {
        const CDealElement* e = d.current();
        const std::int64_t i = num(a[0]);
        std::int64_t v = 0;
        // An index outside 0 to 14 reads -1, while no element reads 0, so the two cases can be
        // told apart.
        if (e != nullptr) v = i >= 0 && i < static_cast<std::int64_t>(kPacketSize) ? e->bytes[i] : -1;
        r = Variant::i2(static_cast<std::int16_t>(v));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const std::int64_t i = num(a[0]);
        // A put on an index outside 0 to 14, or with no element, is dropped.
        if (d.current() == nullptr || i < 0 || i >= static_cast<std::int64_t>(kPacketSize)) return S_OK;
        const auto v = static_cast<std::uint8_t>(num(a.back()));
        d.changeElement([&](CDealElement& e) { e.bytes[static_cast<std::size_t>(i)] = v; });
        return S_OK;
      },
      {VT_I2}));
  m.push_back(method("GetDCONTInfoEx", {VT_I2}, VT_BSTR, [](Doc& d, Args a, Variant& r) {
    // Narrows the argument to an int and answers dcontInfo's Shift-JIS text as UTF-16.
    r = wide(d.dcontInfo(static_cast<int>(num(a[0]))));
    return S_OK;
  }));
  // OpenDbf answers openDbf's status; CloseDbf always answers 0.
  m.push_back(numberMethod("OpenDbf", VT_I2, [](Doc& d) { return d.openDbf(); }));
  m.push_back(numberMethod("CloseDbf", VT_I2, [](Doc& d) {
    d.closeDbf();
    return 0;
  }));
  m.push_back(numberMethod("IsOpenDbf", VT_I2, [](Doc& d) { return d.isOpenDbf() ? 1 : 0; }));
  m.push_back(method("GetVolTanniHosei", {}, VT_R4, [](Doc& d, Args, Variant& r) {
    const CDealElement* e = d.current();
    // The unit correction is asked of the document's excVol, and only for a 15-byte packet.
    r = Variant::r4(e != nullptr && e->size == kPacketSize ? d.excVol.GetVolTanniHosei(e->packet()) : 0.0f);
    return S_OK;
  }));
  m.push_back(numberMethod("GetTagCountFromPool", VT_I2, [](Doc& d) {
    // Counts records over every loaded pool, the same list the GetTagData_*_FromPool members
    // index.
    return static_cast<std::int64_t>(d.poolRecords().size());
  }));
  // 131-140
  m.push_back(method("GetTagStrFromPool", {VT_I2}, VT_BSTR, [](Doc& d, Args a, Variant& r) {
    const auto records = d.poolRecords();
    const std::int64_t i = num(a[0]);
    // An out-of-range index answers an empty string.
    r = wide(i >= 0 && static_cast<std::size_t>(i) < records.size() ? records[i]->text : std::string());
    return S_OK;
  }));
  m.push_back(poolField("GetTagData_data_len_FromPool", [](const TagRecord& t) -> std::int64_t {
    // A stored length of 0 is replaced by the computed size: a 2-byte key and 5-byte text give
    // kTagHeaderSize + 2 + 5 + 1.
    return t.length != 0 ? t.length : kTagHeaderSize + t.key.size() + t.text.size() + 1;
  }));
  m.push_back(poolField("GetTagData_datatype_FromPool", [](const TagRecord& t) -> std::int64_t { return t.dataType; }));
  m.push_back(poolField("GetTagData_tagno_FromPool", [](const TagRecord& t) -> std::int64_t { return t.tagNo; }));
  m.push_back(poolField("GetTagData_key_len_FromPool", [](const TagRecord& t) -> std::int64_t {
    return static_cast<std::int64_t>(t.key.size());
  }));
  m.push_back(method("GetTagData_shozoku_key_FromPool", {VT_I2}, VT_VARIANT, [](Doc& d, Args a, Variant& r) {
    const auto records = d.poolRecords();
    const std::int64_t i = num(a[0]);
    if (i < 0 || static_cast<std::size_t>(i) >= records.size()) {
      r = Variant();
      return S_OK;
    }
    // The key is padded with zeros to kMaxTagKeyLength, so every answer has the same length.
    std::vector<std::uint8_t> key(records[i]->key.begin(), records[i]->key.end());
    key.resize(kMaxTagKeyLength, 0);
    r = Variant(std::move(key));
    return S_OK;
  }));
  m.push_back(elementProp(
      "day2", VT_I2,
      [](Doc&, const CDealElement& e) -> std::int64_t {
        // Merged or over-long counts read as the full total, not dayOf's 7-bit form.
        if (e.mergedPackets > 0 || e.dayTotal > kContinuedDays) return e.dayTotal;
        // Only the 150-day kind hides its high bit from the count.
        return e.kind() == kKindDays150 ? (e.bytes[8] & 0x7F) : e.bytes[8];
      },
      [](CDealElement& e, std::int64_t v) {
        if (e.size != kPacketSize) return;
        // The total is set with byte 8, so that the change tracking keeps it as put: above
        // 127 the element is stored as 127-day packets and one with the remainder.
        if (v > kContinuedDays) {
          e.dayTotal = static_cast<std::uint32_t>(v);
          // Taking kContinuedDays as the 127 of the comment above, 300 gives (300 + 126) / 127 - 1
          // = 2 merged packets: 127, 127 and the remaining 46.
          e.mergedPackets = static_cast<std::uint32_t>((v + kContinuedDays - 1) / kContinuedDays - 1);
          e.highDayBit = false;
          e.bytes[8] = kContinuedDays;
          return;
        }
        if (e.kind() == kKindDays150) {
          // The 150-day kind keeps its high bit: a byte of 0x85 given 10 becomes 0x8A.
          e.bytes[8] = static_cast<std::uint8_t>((e.bytes[8] & 0x80) | (v & 0x7F));
        } else {
          e.bytes[8] = static_cast<std::uint8_t>(v);
        }
        // The totals are rebuilt from the byte just written, so a later read agrees with it.
        e.dayTotal = static_cast<std::uint32_t>(e.bytes[8] & 0x7F);
        e.mergedPackets = 0;
        e.highDayBit = (e.bytes[8] & 0x80) != 0;
      }));
  m.push_back(M::property(
      "DoLookupMode", VT_I2,
      [](Doc& d, Args, Variant& r) {
        r = Variant::i2(static_cast<std::int16_t>(d.doLookupMode));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const std::int64_t v = num(a.back());
        // Any value other than 1 sets the mode to 0.
        d.doLookupMode = v == 1 ? 1 : 0;
        return S_OK;
      }));
  m.push_back(M::property(
      "TagMasterCacheMode", VT_I2,
      [](Doc& d, Args, Variant& r) {
        // TagMasterCacheMode and DealCacheSize pass straight to the document's setters, which
        // decide what they accept.
        r = Variant::i2(static_cast<std::int16_t>(d.tagMasterCacheMode()));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        d.setTagMasterCacheMode(static_cast<int>(num(a.back())));
        return S_OK;
      }));
  m.push_back(M::property(
      "DealCacheSize", VT_I2,
      [](Doc& d, Args, Variant& r) {
        r = Variant::i2(static_cast<std::int16_t>(d.dealCacheSize()));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        d.setDealCacheSize(static_cast<int>(num(a.back())));
        return S_OK;
      }));
  // 141-150
  m.push_back(readOnlyElement("mk_flag", VT_I2, [](Doc& d, const CDealElement& e) -> std::int64_t {
    // Only an examination table has a format flag; any other table reads 0.
    if (!d.rowset() || !d.rowset()->layout().examination) return 0;
    return newItem(e) ? 1 : 0;
  }));
  m.push_back(M::property(
      "kdata", VT_BSTR,
      [](Doc& d, Args, Variant& r) {
        const CDealElement* e = d.current();
        // Outside examination tables the text reads empty, even when bytes 6 to 20 hold something.
        r = wide(e != nullptr && d.rowset() && d.rowset()->layout().examination ? kdataOf(*e) : std::string());
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        // Only new-format items take text.
        if (e == nullptr || !newItem(*e)) return S_OK;
        std::string text = sjisArg(a.back());
        if (text.size() > 15) text.resize(15);
        // The text is cut to 15 bytes, then space-padded: "abc" is stored as "abc" and 12 spaces.
        // kdata reads the spaces back, since it cuts only at NUL.
        text.resize(15, ' ');
        d.changeElement([&](CDealElement& x) { std::memcpy(&x.bytes[6], text.data(), 15); });
        return S_OK;
      }));
  // Bytes 21 to 23 are seq, hour and minute, and only new-format items expose them.
  m.push_back(byteProp("time_h", 22, newItem));
  m.push_back(byteProp("time_m", 23, newItem));
  // The parts of an "&tag=value" text, trimmed of blanks. Text not in that form reads empty.
  m.push_back(readOnly("kdata_tag", VT_BSTR, [](Doc& d, Args, Variant& r) {
    const CDealElement* e = d.current();
    std::string tag, value;
    r = wide(e != nullptr && splitKdata(*e, &tag, &value) ? tag : std::string());
    return S_OK;
  }));
  m.push_back(readOnly("kdata_val", VT_BSTR, [](Doc& d, Args, Variant& r) {
    const CDealElement* e = d.current();
    std::string tag, value;
    r = wide(e != nullptr && splitKdata(*e, &tag, &value) ? value : std::string());
    return S_OK;
  }));
  m.push_back(byteProp("seq", 21, newItem));
  // Another name for DeleteVXByAPI: the same element scope.
  m.push_back(deleteByApi("DeletePacketByAPI", DeleteScope::element));
  // Another name for id: it reads and writes the same kind byte.
  m.push_back(elementProp(
      "id3", VT_I2, [](Doc&, const CDealElement& e) -> std::int64_t { return e.bytes[0]; },
      [](CDealElement& e, std::int64_t v) { e.bytes[0] = static_cast<std::uint8_t>(v); }));
  m.push_back(M::property(
      "MkmeisaiByte", VT_I2,
      [](Doc& d, Args a, Variant& r) {
        const CDealElement* e = d.current();
        const std::int64_t i = num(a[0]);
        std::int64_t v = 0;
        if (e != nullptr) {
          // A new-format item is readable up to byte 23, any other element up to byte 20. Past
          // that it reads -1, and with no element it reads 0.
          const std::int64_t last = newItem(*e) ? 23 : 20;
          v = i >= 0 && i <= last ? e->bytes[static_cast<std::size_t>(i)] : -1;
        }
        r = Variant::i2(static_cast<std::int16_t>(v));
        return S_OK;
      },
      [](Doc& d, Args a, Variant&) {
        const CDealElement* e = d.current();
        const std::int64_t i = num(a[0]);
        // Puts are taken only on new-format items, for bytes 0 to 23.
        if (e == nullptr || !newItem(*e) || i < 0 || i > 23) return S_OK;
        const auto v = static_cast<std::uint8_t>(num(a.back()));
        d.changeElement([&](CDealElement& x) { x.bytes[static_cast<std::size_t>(i)] = v; });
        return S_OK;
      },
      {VT_I2}));
  return m;
}

}  // namespace

const MemberTable<CDealTest2Doc>& CDealTest2Doc::table() {
  // Built once, on the first call, so memberList runs a single time for the whole process.
  static const MemberTable<CDealTest2Doc> members(kProgId, memberList());
  return members;
}

namespace {

com::Module& module() {
  // One class entry, whose objects are made by createObject for CDealTest2Doc.
  static com::Module instance({
      {kClsid, kProgId, kProgId, "QorDealObject Document", &createObject<CDealTest2Doc>},
  });
  return instance;
}

}  // namespace
}  // namespace qor::record

// The registration entry points work on the same module instance that each object's reference_
// holds.
QOR_MODULE_ENTRY_POINTS(qor::record::module())
