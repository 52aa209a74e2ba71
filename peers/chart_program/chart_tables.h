// The chart program stand-in as data: the record groups it keeps per window (the tags of
// each record, where a freshly loaded patient's values come from) and, per chart class, the
// table of its automation members (name, kind, argument types, result type, and where the
// answer comes from). The objects of chart_objects.h serve these tables; nothing here is
// written per member.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/automation/member_table.h"
#include "platform/automation/variant.h"

namespace qor::chart {

// A patient value a tag takes when a patient is loaded.
enum class Field : std::uint8_t {
  none,        // the tag's fallback text, else zeros (numbers) or the empty string
  number,      // the patient number
  numberText,  // the patient number as a quoted string
  name,
  kana,
  initials,
  sex,
  birth,  // year month day, Western year
  postal,
  address,
  telephone,
  memo,
  position,     // the record's position in its list
  visitNumber,  // a visit number made from the patient number and the position
};

struct TagDef {
  const char* tag;
  int count = 1;                    // values of a number list; 0 for one quoted string
  Field field = Field::none;
  const char* fallback = nullptr;   // value text used when `field` is none
  const char* otherName = nullptr;  // a second name setters may send the tag under
};

struct TagGroup {
  const char* name;
  int initialRecords;  // records of a freshly loaded patient (per scope for scoped lists)
  std::vector<TagDef> tags;
};

const std::vector<TagGroup>& tagGroups();
const TagGroup* findGroup(std::string_view name);
// The definition of `tag` in `group` (under its name or its other name); nullptr if none.
const TagDef* findTag(const TagGroup& group, std::string_view tag);

// Where a member's answer comes from.
enum class Source : std::uint8_t {
  constant,   // `value` converted to the result type (nothing for a member without result)
  state,      // a property read or written: the window's stored value `key` (default `value`)
  stateSet,   // stores the last argument as the window's value `key`; answers 1
  stateGet,   // the window's stored value `key` (default `value`)
              // (for both, arguments before the value are added to the key: "key/arg")
  pidnum,     // the loaded patient's number; a put loads that patient
  child,      // a new object of class `key`; its context is the window's value `value`,
              // "@" for the caller's own context, empty for 0
  tagGet,     // the tag text of a record of group `key`
  tagSet,     // the last argument (a tag text) merged into a record; non-zero on success
  tagInsert,  // a new record made from the last argument, inserted at the position
  tagAppend,  // a new record made from the last argument, appended; answers its position
  tagDelete,  // removes the record at the position
  tagCount,   // the number of records in the list
  tagValue,   // the first number of tag `value` of the record at the position (a put
              // stores the new value there)
  tagValueSet,  // stores the last argument as tag `value` of the record at the position
  link,       // the link handshake: `key` is begin, beginReadOnly, release or releaseReadOnly
  windowHandle,  // the handle of the chart window's window
};

// How a record member finds its list and the position in it.
enum class Scope : std::uint8_t {
  window,           // the window's list `key`; position = first argument (0 without one)
  contextPosition,  // the window's list `key`; position = the object's context
  context,          // the list `key` of the object's context; position = first argument
  cursor,           // the list `key` of the window's value `scopeKey`; position = first argument
  firstArgument,    // the list `key` of the first argument; position = second argument
};

struct ChartMember {
  const char* name;
  com::MemberKind kind = com::MemberKind::method;
  std::vector<com::VARTYPE> args;
  com::VARTYPE result = com::VT_EMPTY;
  Source source = Source::constant;
  const char* key = "";
  const char* value = "";
  Scope scope = Scope::window;
  const char* scopeKey = "";
};

struct ChartClass {
  const char* name;
  std::vector<ChartMember> members;
};

const std::vector<ChartClass>& chartClasses();
const ChartClass* findClass(std::string_view name);

}  // namespace qor::chart
