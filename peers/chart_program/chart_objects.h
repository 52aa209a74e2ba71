// The chart program stand-in's automation objects and the state of its chart windows.
//
// Each chart window keeps the loaded patient's records (per group of chart_tables.h, kept as
// the raw value text of every tag, so a value set by a client is read back as it was sent),
// the stored values of its properties, and the requests of its operator (refused links,
// members that fail on their next call, fixed answers). Every chart object is one
// `ChartObject` serving the member table of its class against its window; getters hand out
// new objects, so the number of live objects shows the references that clients still hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/chart_program/chart_tables.h"
#include "peers/chart_program/patient_book.h"
#include "platform/automation/member_table.h"

namespace qor::chart {

// ---- tag texts ---------------------------------------------------------------------------

// One record: each tag of its group with its value text, in the group's order.
using Record = std::vector<std::pair<std::string, std::string>>;

// The entries of a tag text ("NAME=value,NAME=value"; commas inside double quotes belong to
// the value). False with `error` for an entry without a name.
bool parseTagText(std::string_view text, std::vector<std::pair<std::string, std::string>>& entries,
                  std::string& error);
// A string value: in double quotes, each double quote inside doubled.
std::string quoteValue(std::string_view text);
// The text of a record.
std::string tagText(const Record& record);

// The record of a freshly loaded patient at `position` of a list of `group`.
Record makeRecord(const TagGroup& group, const Patient& patient, int position);

// ---- windows -----------------------------------------------------------------------------

class ChartWindow {
 public:
  ChartWindow(int line, int number, const PatientBook* book);

  int line() const { return line_; }
  int number() const { return number_; }
  // The display name of the window's root object, "KW832_VX_1".
  const std::string& displayName() const { return displayName_; }

  void load(std::int32_t pidnum);
  void unload();
  bool loaded() const { return pidnum_ != 0; }
  std::int32_t pidnum() const { return pidnum_; }
  const Patient& patient() const { return patient_; }

  // The list of `group` in `scope` ("" for the window's own list), made from the patient on
  // first use; nullptr when no patient is loaded or the group is unknown.
  std::vector<Record>* records(const std::string& group, const std::string& scope);

  // Values kept by the window (properties and Set/Get pairs), by key.
  std::map<std::string, com::Variant>& values() { return values_; }

  // Operator requests.
  bool refuseLink = false;
  int links = 0;
  int readOnlyLinks = 0;
  std::uint64_t windowHandle = 0;
  // Member names (upper-cased) whose next call fails.
  std::set<std::string> raiseNext;
  // Member names (upper-cased) whose next call answers the given value and does nothing.
  std::map<std::string, com::Variant> answerNext;
  // The last member called on any object of the window, with its arguments.
  std::string lastCall;

 private:
  int line_;
  int number_;
  std::string displayName_;
  const PatientBook* book_;
  std::int32_t pidnum_ = 0;
  Patient patient_;
  std::map<std::string, std::vector<Record>> lists_;
  std::map<std::string, com::Variant> values_;
};

// ---- objects -----------------------------------------------------------------------------

class ChartObject final : public com::DispatchClass<ChartObject> {
 public:
  ChartObject(std::shared_ptr<ChartWindow> window, const ChartClass& chartClass, int context);

  const com::MemberTable<ChartObject>& members() const override;
  const ChartClass& chartClass() const { return class_; }
  int context() const { return context_; }

  // Serves one member of the class table (`put`: the property write).
  HRESULT serve(const ChartMember& member, bool put, std::span<com::Variant> args,
                com::Variant& result);

  // Objects alive now, and the references held on them in all.
  static std::size_t liveObjects();
  static std::size_t liveReferences();

 private:
  ~ChartObject() override;

  std::shared_ptr<ChartWindow> window_;
  const ChartClass& class_;
  int context_;
};

// A new root object of the window (one reference, owned by the caller).
com::ComPtr<com::IDispatch> makeRoot(const std::shared_ptr<ChartWindow>& window);

// The source named in failures the chart program reports.
inline constexpr char16_t kChartSource[] = u"ChartProgram";
// The code of a failure raised on request.
inline constexpr HRESULT kRequestedFailure = static_cast<HRESULT>(0x80040301u);

}  // namespace qor::chart
