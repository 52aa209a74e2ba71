// The symbolic names of the result codes that cross the provider and automation boundaries.
#include <cstdio>

#include "platform/ado/ado.h"
#include "platform/automation/dispatch.h"

namespace qor::ado {
namespace {

// Maps result codes to their symbolic names through one constant table, and builds the display
// form used in messages. errorName searches the table from front to back and returns the first
// matching name, or an empty view. errorDisplay formats the code as "0x" followed by eight
// uppercase hexadecimal digits and, when the code has a name, puts that form in parentheses after
// the name. standardDescription and the tests build on these two functions.
struct NamedCode {
  HRESULT code;
  std::string_view name;
};

// Stringizing keeps each entry's text identical to the identifier whose value it pairs with, so a
// name can never drift from its constant.
#define QOR_NAMED(ns, name) NamedCode{ns::name, #name}

// Where two names share a value (DB_E_NOAGGREGATION is CLASS_E_NOAGGREGATION), the first
// entry names it.
constexpr NamedCode kNames[] = {
    // Success codes.
    QOR_NAMED(qor, S_OK),
    QOR_NAMED(qor, S_FALSE),
    QOR_NAMED(oledb, DB_S_ENDOFROWSET),
    QOR_NAMED(oledb, DB_S_ERRORSOCCURRED),
    QOR_NAMED(oledb, DB_S_BOOKMARKSKIPPED),
    // General failures.
    QOR_NAMED(qor, E_FAIL),
    QOR_NAMED(qor, E_INVALIDARG),
    QOR_NAMED(qor, E_OUTOFMEMORY),
    QOR_NAMED(com, E_NOTIMPL),
    QOR_NAMED(com, E_NOINTERFACE),
    QOR_NAMED(com, E_POINTER),
    QOR_NAMED(com, E_UNEXPECTED),
    // Object creation and the class registry.
    QOR_NAMED(com, CLASS_E_NOAGGREGATION),
    QOR_NAMED(com, CLASS_E_CLASSNOTAVAILABLE),
    QOR_NAMED(com, REGDB_E_CLASSNOTREG),
    QOR_NAMED(com, REGDB_E_WRITEREGDB),
    QOR_NAMED(com, CO_E_CLASSSTRING),
    QOR_NAMED(com, E_MOD_NOT_FOUND),
    QOR_NAMED(com, E_PROC_NOT_FOUND),
    // Automation.
    QOR_NAMED(com, DISP_E_UNKNOWNINTERFACE),
    QOR_NAMED(com, DISP_E_MEMBERNOTFOUND),
    QOR_NAMED(com, DISP_E_PARAMNOTFOUND),
    QOR_NAMED(com, DISP_E_TYPEMISMATCH),
    QOR_NAMED(com, DISP_E_UNKNOWNNAME),
    QOR_NAMED(com, DISP_E_BADVARTYPE),
    QOR_NAMED(com, DISP_E_EXCEPTION),
    QOR_NAMED(com, DISP_E_OVERFLOW),
    QOR_NAMED(com, DISP_E_BADPARAMCOUNT),
    // The provider.
    QOR_NAMED(qor, DB_E_SCHEMAVIOLATION),
    QOR_NAMED(qor, DB_E_NOCOMMAND),
    QOR_NAMED(qor, DB_E_BADCOLUMNID),
    QOR_NAMED(qor, DB_E_ERRORSINCOMMAND),
    QOR_NAMED(qor, DB_E_CANNOTRESTART),
    QOR_NAMED(qor, DB_E_NOTFOUND),
    QOR_NAMED(qor, DB_E_NOINDEX),
    QOR_NAMED(qor, DB_E_NOTABLE),
    QOR_NAMED(qor, DB_E_NULLACCESSORNOTSUPPORTED),
    QOR_NAMED(qor, DB_E_NOTSUPPORTED),
    QOR_NAMED(oledb, DB_E_BADACCESSORHANDLE),
    QOR_NAMED(oledb, DB_E_ROWLIMITEXCEEDED),
    QOR_NAMED(oledb, DB_E_READONLYACCESSOR),
    QOR_NAMED(oledb, DB_E_BADROWHANDLE),
    QOR_NAMED(oledb, DB_E_OBJECTOPEN),
    QOR_NAMED(oledb, DB_E_BADCHAPTER),
    QOR_NAMED(oledb, DB_E_CANTCONVERTVALUE),
    QOR_NAMED(oledb, DB_E_BADBINDINFO),
    QOR_NAMED(oledb, DB_E_NOTAREFERENCECOLUMN),
    QOR_NAMED(oledb, DB_E_BADBOOKMARK),
    QOR_NAMED(oledb, DB_E_BADRATIO),
    QOR_NAMED(oledb, DB_E_ERRORSOCCURRED),
    QOR_NAMED(oledb, DB_E_BADACCESSORFLAGS),
    QOR_NAMED(oledb, DB_E_BADORDINAL),
    QOR_NAMED(oledb, DB_E_UNSUPPORTEDCONVERSION),
    QOR_NAMED(oledb, DB_E_BADSTARTPOSITION),
    QOR_NAMED(oledb, DB_E_DELETEDROW),
    QOR_NAMED(oledb, DB_E_CANTFETCHBACKWARDS),
    QOR_NAMED(oledb, DB_E_CANTSCROLLBACKWARDS),
    QOR_NAMED(oledb, DB_E_NOTREENTRANT),
    QOR_NAMED(oledb, DB_E_BADCOMPAREOP),
    QOR_NAMED(oledb, DB_E_BADTYPE),
    QOR_NAMED(oledb, DB_E_BADCONVERTFLAG),
    QOR_NAMED(oledb, DB_E_ALREADYINITIALIZED),
    QOR_NAMED(oledb, DB_E_NOTPREPARED),
    QOR_NAMED(oledb, DB_E_CANCELED),
    QOR_NAMED(oledb, DB_E_PENDINGCHANGES),
    QOR_NAMED(oledb, CONNECT_E_NOCONNECTION),
    QOR_NAMED(oledb, CONNECT_E_ADVISELIMIT),
    QOR_NAMED(oledb, CONNECT_E_CANNOTCONNECT),
    // The consumer.
    QOR_NAMED(ado, adErrItemNotFound),
    QOR_NAMED(ado, adErrNoCurrentRecord),
    QOR_NAMED(ado, adErrObjectClosed),
    QOR_NAMED(ado, adErrObjectOpen),
    QOR_NAMED(ado, adErrProviderNotFound),
    QOR_NAMED(ado, adErrInvalidConnection),
};

#undef QOR_NAMED

}  // namespace

// A linear search in table order. DB_E_NOAGGREGATION has no entry of its own, but its value
// matches the earlier CLASS_E_NOAGGREGATION entry, which supplies the name.
std::string_view errorName(HRESULT code) {
  for (const NamedCode& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  // An empty view marks a code the table does not name.
  return {};
}

std::string errorDisplay(HRESULT code) {
  char hex[16];
  // The unsigned cast prints failure codes as 0x80004005 rather than as a negative number. The
  // buffer holds the eleven characters written, NUL included.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const std::string_view name = errorName(code);
  // Unnamed codes show only their number, as in "0x80041234".
  if (name.empty()) return hex;
  std::string text(name);
  text += " (";
  text += hex;
  text += ")";
  return text;
}

}  // namespace qor::ado
