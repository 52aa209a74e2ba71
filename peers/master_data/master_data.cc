/*
 * Serves medicine master data as a chain of automation objects. MasterData opens the one known
 * data source, MedicineSource opens a table by name, and a MedicineTableObject, when prepared or
 * asked to Seek, opens that table over a link to the table server and positions on one medicine;
 * GetRecord then returns that row as a MedicineRecord. All table objects share one process link
 * through LinkUse, which the first of them opens and the last one closes. Placeholder members fill
 * the gaps so that each named member keeps a fixed position in its table. Each object holds a
 * module reference for as long as it lives.
 */
#include "peers/master_data/master_data.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "peers/master_data/medicine_table.h"
#include "platform/text/text.h"

namespace qor::master {
namespace {

using namespace qor::com;
using Args = std::span<Variant>;

// Counts every Seek call of every table in the process, failed ones included; SeekCount reports
// this total.
std::atomic<std::int32_t> g_seeks{0};

// The process's link to the table server, opened by the first table that needs it and
// closed when the last one goes.
class LinkUse {
 public:
  LinkUse() = default;
  // Not copyable, since a copy would release the shared count a second time.
  LinkUse(const LinkUse&) = delete;
  LinkUse& operator=(const LinkUse&) = delete;
  // Only a holder that acquired the link decrements the count, and the last one to go closes the
  // link.
  ~LinkUse() {
    if (held_ && --users() == 0) link::closeLink();
  }
  // False when the table server cannot be reached.
  bool acquire() {
    if (held_) return true;
    // Only the first holder opens the link. If that open fails, nothing is counted and held_ stays
    // false, so a later call tries again.
    if (users() == 0 && !link::openLink(kMasterDataLinkClass)) return false;
    ++users();
    held_ = true;
    return true;
  }
  link::HWND window() const { return link::providerWindow(); }

 private:
  // The process-wide number of holders, kept in a function-local static.
  static int& users() {
    static int count = 0;
    return count;
  }
  bool held_ = false;
};

// Placeholder members for the positions [from, to] of a table.
template <class T>
void addPlaceholders(std::vector<Member<T>>& members, int from, int to) {
  // Each placeholder is named Reserved<id>, takes no arguments, answers S_OK and returns nothing;
  // it only holds its position.
  for (int id = from; id <= to; ++id) {
    members.push_back(Member<T>::method("Reserved" + std::to_string(id), {}, VT_EMPTY,
                                        [](T&, Args, Variant&) { return S_OK; }));
  }
}

template <class T>
Variant dispatchOf(T* object) {
  Variant v(static_cast<IDispatch*>(object));
  object->Release();  // the variant holds the only reference now
  return v;
}

// Caller texts arrive as UTF-16 and are used and compared as Shift-JIS.
std::string textArg(const Variant& arg) { return text::utf16ToSjis(arg.string()); }

class MedicineRecord final : public DispatchClass<MedicineRecord> {
 public:
  // Keeps its own copy of the row, so a later Seek on the table leaves a record already handed out
  // unchanged.
  explicit MedicineRecord(const MedicineRow& row) : row_(row) {}

  const MemberTable<MedicineRecord>& members() const override {
    static const MemberTable<MedicineRecord> table(kMasterDataIndependentProgId, [] {
      using M = Member<MedicineRecord>;
      std::vector<M> m;
      // Eight placeholders put Factor at position 9, and two more put Flags at 12.
      addPlaceholders(m, 1, 8);
      m.push_back(M::propertyGet("Factor", VT_R8, [](MedicineRecord& self, Args, Variant& r) {
        r = self.row_.factor;
        return S_OK;
      }));
      addPlaceholders(m, 10, 11);
      m.push_back(M::propertyGet("Flags", VT_I4, [](MedicineRecord& self, Args, Variant& r) {
        r = static_cast<std::int32_t>(self.row_.flags);
        return S_OK;
      }));
      return m;
    }());
    return table;
  }

 private:
  MedicineRow row_;
  ModuleReference reference_{masterDataModule()};
};

class MedicineTableObject final : public DispatchClass<MedicineTableObject> {
 public:
  explicit MedicineTableObject(std::string name) : name_(std::move(name)) {}
  // Closes through the link window while the link is still held. Members are destroyed after this
  // body, and link_, declared before table_, is destroyed after it.
  ~MedicineTableObject() override {
    if (table_.isOpen()) table_.close(link_.window());
  }

  const MemberTable<MedicineTableObject>& members() const override {
    static const MemberTable<MedicineTableObject> table(kMasterDataIndependentProgId, [] {
      using M = Member<MedicineTableObject>;
      std::vector<M> m;
      // With these placeholders, Prepare sits at 13, Status at 15, GetRecord at 16 and Seek at 25.
      addPlaceholders(m, 1, 12);
      m.push_back(M::method("Prepare", {}, VT_EMPTY, [](MedicineTableObject& self, Args, Variant&) {
        return self.prepare();
      }));
      addPlaceholders(m, 14, 14);
      m.push_back(M::method("Status", {}, VT_I2, [](MedicineTableObject& self, Args, Variant& r) {
        // Gives 0 while a medicine is positioned and -1 otherwise, the same codes Seek returns.
        r = Variant::i2(self.found_ ? 0 : -1);
        return S_OK;
      }));
      // The optional short argument defaults to 0 and is never read.
      m.push_back(M::method("GetRecord", {{VT_I2, Variant::i2(0)}}, VT_DISPATCH,
                            [](MedicineTableObject& self, Args, Variant& r) {
                              if (!self.found_) {
                                return raiseException(E_FAIL, "no medicine is positioned");
                              }
                              r = dispatchOf(new MedicineRecord(*self.found_));
                              return S_OK;
                            }));
      addPlaceholders(m, 17, 24);
      // Passes on kind, code and sequence; the fourth argument, which defaults to 3, is never
      // read.
      m.push_back(M::method("Seek", {VT_I2, VT_I4, VT_I2, {VT_I2, Variant::i2(3)}}, VT_I2,
                            [](MedicineTableObject& self, Args a, Variant& r) {
                              return self.seek(static_cast<std::int32_t>(a[0].integer()),
                                               static_cast<std::int32_t>(a[1].integer()),
                                               static_cast<std::int32_t>(a[2].integer()), r);
                            }));
      return m;
    }());
    return table;
  }

 private:
  // Opens the table lazily and only once. The link is acquired before the table is opened, and if
  // the open fails the link stays held until the object is destroyed.
  HRESULT prepare() {
    if (table_.isOpen()) return S_OK;
    if (!link_.acquire()) {
      return raiseException(E_FAIL, name_ + ": the table server cannot be reached");
    }
    std::string error;
    if (!table_.open(link_.window(), name_, &error)) return raiseException(E_FAIL, error);
    return S_OK;
  }

  // Positions on the medicine (every mode asks for the exact key).
  HRESULT seek(std::int32_t kind, std::int32_t code, std::int32_t sequence, Variant& r) {
    ++g_seeks;
    // Cleared first, so a failed seek leaves nothing positioned and Status reports -1.
    found_.reset();
    if (HRESULT hr = prepare(); failed(hr)) return hr;
    std::string error;
    found_ = table_.find(link_.window(), kind, code, sequence, &error);
    // An error text from the table turns into an exception; a plain miss returns -1 instead.
    if (!error.empty()) return raiseException(E_FAIL, error);
    r = Variant::i2(found_ ? 0 : -1);
    return S_OK;
  }

  std::string name_;
  // Declared before table_ so that it is destroyed after it, which keeps the link open while the
  // table closes.
  LinkUse link_;
  MedicineTable table_;
  std::optional<MedicineRow> found_;
  ModuleReference reference_{masterDataModule()};
};

class MedicineSource final : public DispatchClass<MedicineSource> {
 public:
  const MemberTable<MedicineSource>& members() const override {
    static const MemberTable<MedicineSource> table(kMasterDataIndependentProgId, [] {
      using M = Member<MedicineSource>;
      std::vector<M> m;
      addPlaceholders(m, 1, 4);
      m.push_back(M::method("OpenTable", {VT_BSTR}, VT_DISPATCH,
                            [](MedicineSource&, Args a, Variant& r) {
                              const std::string name = textArg(a[0]);
                              // Only the name is checked here. The table is first opened by
                              // Prepare or Seek, so a bad name shows up only then.
                              if (name.empty()) return raiseException(E_INVALIDARG, "no table name");
                              r = dispatchOf(new MedicineTableObject(name));
                              return S_OK;
                            }));
      return m;
    }());
    return table;
  }

 private:
  ModuleReference reference_{masterDataModule()};
};

class MasterData final : public DispatchClass<MasterData> {
 public:
  const MemberTable<MasterData>& members() const override {
    static const MemberTable<MasterData> table(kMasterDataIndependentProgId, [] {
      using M = Member<MasterData>;
      std::vector<M> m;
      m.push_back(M::method("OpenDataSource", {VT_BSTR}, VT_DISPATCH,
                            [](MasterData&, Args a, Variant& r) {
                              const std::string name = textArg(a[0]);
                              // Matched without regard to case; the error message shows the name
                              // converted back to UTF-8.
                              if (!text::equalsNoCase(name, kMedicineSourceName)) {
                                return raiseException(E_INVALIDARG,
                                                      "unknown data source \"" +
                                                          text::sjisToUtf8(name) + "\"");
                              }
                              r = dispatchOf(new MedicineSource());
                              return S_OK;
                            }));
      // A process-wide total, not this object's own count.
      m.push_back(M::propertyGet("SeekCount", VT_I4, [](MasterData&, Args, Variant& r) {
        r = g_seeks.load();
        return S_OK;
      }));
      return m;
    }());
    return table;
  }

 private:
  ModuleReference reference_{masterDataModule()};
};

}  // namespace

// Creates the top object, passing the outer object and the requested interface on to createObject.
HRESULT createMasterData(IUnknown* outer, const IID& iid, void** object) {
  return createObject<MasterData>(outer, iid, object);
}

}  // namespace qor::master
