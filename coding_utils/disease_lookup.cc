#include "coding_utils/disease_lookup.h"

#include <cstdio>
#include <vector>

#include "coding_utils/decoders.h"
#include "platform/ado/ado.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::coding {
namespace {

std::string formatQuery(const char* table, std::uint8_t byId, std::int32_t byNcode) {
  // The kind as a binary literal, "0x" and two lowercase digits, kind 0 included ("0x00");
  // the provider reads a binary field's value only in that form.
  char id[8];
  std::snprintf(id, sizeof id, "0x%02x", static_cast<unsigned>(byId));
  return "select by_name from " + std::string(table) + " where by_id=" + id +
         " and by_ncode=" + std::to_string(byNcode);
}

// The text shown for a failed call: the consumer's description, else the forms used for
// codes without one.
std::string describe(const ado::Connection& connection, HRESULT code) {
  const ado::Error* error = connection.lastError();
  if (error != nullptr && !error->description.empty()) return text::utf16ToSjis(error->description);
  if (error != nullptr) code = error->code;
  const auto value = static_cast<std::uint32_t>(code);
  char buffer[64];
  if (value >= 0x80040200u && value <= 0x8004FFFFu) {
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%u", value - 0x80040200u);
  } else {
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(value));
  }
  return buffer;
}

void report(const ado::Connection& connection, HRESULT code) {
  shell::messageBox(describe(connection, code), std::string(), shell::MB_OK);
}

enum class Outcome { found, notFound, failed };

// Runs one statement and takes field 0 of its first row.
Outcome queryName(ado::Connection& connection, const std::string& statement, std::string& name) {
  ado::Recordset recordset;
  HRESULT hr = recordset.open(std::string_view(statement), connection, ado::adOpenForwardOnly,
                              ado::adLockPessimistic);
  if (failed(hr)) {
    report(connection, hr);
    return Outcome::failed;
  }
  Outcome outcome = Outcome::notFound;
  if (recordset.isOpen() && !recordset.eof()) {
    com::Variant value;
    hr = recordset.value(0, value);
    std::u16string wide;
    if (failed(hr)) {
      report(connection, hr);
      outcome = Outcome::failed;
    } else if (value.isEmpty() || value.toString(wide)) {
      name = text::utf16ToSjis(wide);
      outcome = Outcome::found;
    } else {
      report(connection, com::DISP_E_TYPEMISMATCH);
      outcome = Outcome::failed;
    }
  }
  recordset.close();
  return outcome;
}

}  // namespace

std::string clinicQuery(std::uint8_t byId, std::int32_t byNcode) {
  return formatQuery("byoumei__dbf", byId, byNcode);
}

std::string masterQuery(std::uint8_t byId, std::int32_t byNcode) {
  return formatQuery("by_maste__dbf", byId, byNcode);
}

std::string diseaseName(std::string_view value) {
  const std::vector<std::uint8_t> bytes = parseRawValue(value);
  if (bytes.empty()) return {};
  const std::uint8_t byId = bytes[0];
  const std::int32_t byNcode =
      (bytes.size() > 1 ? bytes[1] << 8 : 0) | (bytes.size() > 2 ? bytes[2] : 0);

  ado::Connection connection;
  connection.setCursorLocation(ado::adUseServer);
  if (HRESULT hr = connection.open(kLookupConnection, "", ""); failed(hr)) {
    // Without a connection neither query can run: one message, and no name.
    report(connection, hr);
    return {};
  }
  std::string name;
  if (queryName(connection, clinicQuery(byId, byNcode), name) != Outcome::found) {
    // Not in the clinic's table, or its query failed: the master decides.
    name.clear();
    if (queryName(connection, masterQuery(byId, byNcode), name) != Outcome::found) name.clear();
  }
  connection.close();
  return name;
}

}  // namespace qor::coding
