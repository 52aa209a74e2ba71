// WHERE conditions of a statement against a table: the check of every condition against the
// table's field list (with its value put into the form the comparison needs), and the test of
// one record's values, which sets each condition's result flag and evaluates the formula.
#pragma once

#include <string>
#include <vector>

#include "link/messages.h"
#include "platform/automation/hresult.h"
#include "sql/condition_eval.h"
#include "sql/statement.h"

namespace qor::sql {

// A condition as the tests of records use it.
struct PreparedCondition {
  int field = -1;       // position in the field list, -1 when the table lacks the column
  int typeCode = -1;    // the field's type code (link::typeCodeOf)
  std::string value;    // the condition value without its quotes
};

struct PreparedConditions {
  std::vector<PreparedCondition> conditions;  // one per statement condition, in order
  CompiledFormula formula;  // the statement's formula, compiled once for testRecord
};

// Checks every condition of `statement` against `fields`:
// - text fields (C, Y, P) need a double-quoted value, whose quotes are removed;
// - other fields take "=", ">=", "<=", ">", "<", "<>" only (LIKE fails); a quoted value loses
//   its quotes, an unquoted one may not end with a double quote; a B value starts with "0x";
// - an operator other than those and LIKE fails, and so does a column the table lacks.
// A failure gives DB_E_BADCOLUMNID, except in an inner join, where conditions on the other
// table are expected and the check gives S_OK. A B value that is not "0x" followed by pairs
// of hexadecimal digits gives DB_E_ERRORSINCOMMAND, in a join too. A row change (kind 7) is
// not checked. The statement itself is left as it is; the prepared values go to `prepared`,
// and the reason of a failure, in words, to `why` when given.
HRESULT checkConditions(const ParsedStatement& statement,
                        const std::vector<link::FieldDescriptor>& fields,
                        PreparedConditions* prepared, std::string* why = nullptr);

// Tests one record: `values` holds each field's text form (link::storedToText) in field-list
// order. Sets every condition's result flag (1 true, 0 false) and returns the formula's
// outcome; true when the statement has no conditions.
bool testRecord(ParsedStatement& statement, const PreparedConditions& prepared,
                const std::vector<std::string>& values);

// The formula on the current result flags (for producers that set the flags themselves).
bool evaluateStatementFormula(const ParsedStatement& statement);

}  // namespace qor::sql
