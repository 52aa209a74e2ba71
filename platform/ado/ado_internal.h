// What a connection shares with the recordsets opened on it.
#pragma once

#include <string>
#include <vector>

#include "platform/ado/ado.h"

namespace qor::ado {

struct Connection::State {
  com::ComPtr<oledb::IDBInitialize> dataSource;
  com::ComPtr<com::IUnknown> session;
  std::vector<Error> errors;

  // Starts a call: forgets the errors of the last one and any error object left behind.
  void begin() {
    errors.clear();
    com::clearErrorInfo();
  }
  // Records a failure of `code`, with the description the failing object left on this
  // thread when there is one; returns `code`.
  HRESULT fail(HRESULT code);
  // Records a failure of the consumer itself with its own text.
  HRESULT fail(HRESULT code, std::u16string description);
};

// The standard description of a code: its name, or the hexadecimal form when it has none.
std::u16string standardDescription(HRESULT code);

}  // namespace qor::ado
