// Member-table rows of the tag-addressed members, made from a class's tag table: the
// property accessors, the indexed Get/Set pairs, and the read, write, clear and flag-clear
// members. A class T using them provides `IDispatch* chartObject() const` and
// `TagRecord& tagRecord()`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chart_bridge/forward_member.h"
#include "chart_bridge/tag_record.h"
#include "platform/automation/member_table.h"
#include "platform/text/text.h"

namespace qor::bridge {

// A read or write member that clears only its own group.
constexpr int kOwnGroup = -2;

namespace tag_detail {

inline std::int64_t indexArg(const com::Variant& arg) {
  std::int32_t n = -1;
  return arg.deref().toInt32(n) ? n : -1;
}

// Calls the chart member of a read or write member with the member's own arguments (and the
// text last, for a write); the chart's answer in `returned`.
inline HRESULT callTagMember(com::IDispatch* chart, const char* chartMember,
                             std::span<com::Variant> args, const std::string* sjisText,
                             com::Variant& returned) {
  std::vector<com::Variant> chartArgs;
  for (const com::Variant& a : args) {
    const com::Variant& value = a.deref();
    chartArgs.push_back(value.type() == com::VT_BSTR ? toChartType(value, com::VT_BSTR) : value);
  }
  if (sjisText != nullptr) chartArgs.emplace_back(text::sjisToUtf16(*sjisText));
  ChartFailure failure;
  if (!callChart(chart, text::utf8ToUtf16(chartMember), com::DISPATCH_METHOD, chartArgs, returned,
                 failure)) {
    return failure.raise();
  }
  return S_OK;
}

}  // namespace tag_detail

// The property named `property` in `table`: a scalar reads and writes the stored value; an
// indexed one takes the element's index as its argument.
// `longIndex`: the index is declared long and its low 16 bits are used.
template <class T>
com::Member<T> tagProperty(const TagTable& table, const char* property, bool longIndex = false) {
  const std::size_t field = table.indexOf(property);
  const TagField& f = table.fields.at(field);
  if (f.count > 1) {
    auto index = [longIndex](const com::Variant& arg) -> std::int64_t {
      const std::int64_t n = tag_detail::indexArg(arg);
      return longIndex ? static_cast<std::int16_t>(n) : n;
    };
    return com::Member<T>::property(
        f.property, f.type,
        [field, index](T& self, std::span<com::Variant> a, com::Variant& r) {
          r = self.tagRecord().getAt(field, index(a[0]));
          return S_OK;
        },
        [field, index](T& self, std::span<com::Variant> a, com::Variant&) {
          self.tagRecord().putAt(field, index(a[0]), a.back());
          return S_OK;
        },
        {longIndex ? com::VT_I4 : com::VT_I2});
  }
  return com::Member<T>::property(
      f.property, f.type,
      [field](T& self, std::span<com::Variant>, com::Variant& r) {
        r = self.tagRecord().get(field);
        return S_OK;
      },
      [field](T& self, std::span<com::Variant> a, com::Variant&) {
        self.tagRecord().put(field, a.back());
        return S_OK;
      });
}

// A property loaded only by read members: a put is accepted and changes nothing.
template <class T>
com::Member<T> tagLoadedProperty(const TagTable& table, const char* property) {
  const std::size_t field = table.indexOf(property);
  const TagField& f = table.fields.at(field);
  if (f.count > 1) {
    return com::Member<T>::property(
        f.property, f.type,
        [field](T& self, std::span<com::Variant> a, com::Variant& r) {
          r = self.tagRecord().getAt(field, tag_detail::indexArg(a[0]));
          return S_OK;
        },
        [](T&, std::span<com::Variant>, com::Variant&) { return S_OK; }, {com::VT_I2});
  }
  return com::Member<T>::property(
      f.property, f.type,
      [field](T& self, std::span<com::Variant>, com::Variant& r) {
        r = self.tagRecord().get(field);
        return S_OK;
      },
      [](T&, std::span<com::Variant>, com::Variant&) { return S_OK; });
}

// GetX(nIndex): the indexed property's element, under a second name.
template <class T>
com::Member<T> tagGetMethod(const char* name, const TagTable& table, const char* property) {
  const std::size_t field = table.indexOf(property);
  return com::Member<T>::method(name, {com::VT_I2}, table.fields.at(field).type,
                                [field](T& self, std::span<com::Variant> a, com::Variant& r) {
                                  r = self.tagRecord().getAt(field, tag_detail::indexArg(a[0]));
                                  return S_OK;
                                });
}

// SetX(nIndex, value): stores the element, under a second name.
template <class T>
com::Member<T> tagSetMethod(const char* name, const TagTable& table, const char* property) {
  const std::size_t field = table.indexOf(property);
  return com::Member<T>::method(
      name, {com::VT_I2, table.fields.at(field).type}, com::VT_EMPTY,
      [field](T& self, std::span<com::Variant> a, com::Variant&) {
        self.tagRecord().putAt(field, tag_detail::indexArg(a[0]), a[1]);
        return S_OK;
      });
}

// A read member: asks the chart member for the group's text (empty without a counterpart or
// when the chart member is unknown) and loads it; 1, or -1 when a required tag is absent.
// `shared`: the groups whose values are cleared before the read and whose dirty flags are
// cleared after a successful one, when a class clears more than the group it reads.
template <class T>
com::Member<T> tagReadMember(const char* name, std::initializer_list<com::Param> params,
                             const char* chartMember, int group, int shared = kOwnGroup) {
  return com::Member<T>::method(
      name, params, com::VT_I2,
      [chartMember, group, shared](T& self, std::span<com::Variant> a, com::Variant& r) {
        if (shared != kOwnGroup) self.tagRecord().clearValues(shared);
        com::Variant returned;
        if (HRESULT hr = tag_detail::callTagMember(self.chartObject(), chartMember, a, nullptr,
                                                   returned);
            failed(hr)) {
          self.tagRecord().clearValues(group);
          return hr;
        }
        std::u16string wide;
        if (!returned.deref().isEmpty()) returned.deref().toString(wide);
        const int loaded = self.tagRecord().load(group, text::utf16ToSjis(wide));
        if (loaded == 1 && shared != kOwnGroup) self.tagRecord().clearFlags(shared);
        r = com::Variant::i2(static_cast<std::int16_t>(loaded));
        return S_OK;
      });
}

// A write member: sends the group's changed properties after the member's own arguments.
// The chart's answer `failureValue` (0 for most members) means failure: -1, flags kept. An
// empty answer counts as 0.
// `shared`: the groups whose dirty flags a successful write clears, when more than its own.
template <class T>
com::Member<T> tagWriteMember(const char* name, std::initializer_list<com::Param> params,
                              const char* chartMember, int group, std::int32_t failureValue = 0,
                              int shared = kOwnGroup) {
  return com::Member<T>::method(
      name, params, com::VT_I2,
      [chartMember, group, failureValue, shared](T& self, std::span<com::Variant> a,
                                                 com::Variant& r) {
        const std::string text = self.tagRecord().compose(group);
        com::Variant returned;
        if (HRESULT hr =
                tag_detail::callTagMember(self.chartObject(), chartMember, a, &text, returned);
            failed(hr)) {
          return hr;
        }
        std::int32_t answer = 0;
        if (!returned.deref().toInt32(answer)) answer = 0;
        if (answer == failureValue) {
          r = com::Variant::i2(-1);
          return S_OK;
        }
        self.tagRecord().clearFlags(shared != kOwnGroup ? shared : group);
        r = com::Variant::i2(1);
        return S_OK;
      });
}

// TagClear and the group clears: values emptied, flags untouched; 1.
template <class T>
com::Member<T> tagClearMember(const char* name, int group) {
  return com::Member<T>::method(name, {}, com::VT_I2,
                                [group](T& self, std::span<com::Variant>, com::Variant& r) {
                                  self.tagRecord().clearValues(group);
                                  r = com::Variant::i2(1);
                                  return S_OK;
                                });
}

// FlagClear and the group flag clears: flags cleared, values untouched; 1.
template <class T>
com::Member<T> tagFlagClearMember(const char* name, int group) {
  return com::Member<T>::method(name, {}, com::VT_I2,
                                [group](T& self, std::span<com::Variant>, com::Variant& r) {
                                  self.tagRecord().clearFlags(group);
                                  r = com::Variant::i2(1);
                                  return S_OK;
                                });
}

}  // namespace qor::bridge
