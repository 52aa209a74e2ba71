// Connection: the connection text, the provider's data source and its session.
#include <cstdlib>
#include <string>

#include "platform/ado/ado.h"
#include "platform/ado/ado_internal.h"
#include "platform/automation/runtime.h"
#include "platform/oledb/properties.h"
#include "platform/text/text.h"

namespace qor::ado {
namespace {

// Parses connection texts into ordered key/value items and opens a provider from them.
// Connection::open clears the shared State's errors, parses the text and creates the class named
// by the Provider item. It then turns the recognised initialisation keywords into one optional
// DBPROPSET_DBINIT property set, initialises the data source and creates a session. The data
// source and session are stored in State only after every step has succeeded, so isOpen turns true
// only after a complete open. Each failure goes through State::fail, which appends one Error.
// close releases the session before it uninitialises the data source.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only the four blank characters are stripped, from both ends; the result is a view into the
// caller's storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; any other byte, including UTF-8 bytes, must match exactly.
bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The initialisation properties a connection text may name, with the type each takes.
enum class ValueKind { kText, kInt32, kInt16, kBool };
struct InitKeyword {
  std::string_view key;
  oledb::DBPROPID id;
  ValueKind kind;
};
// open looks up every row in table order, and a later row whose property is already present is
// skipped. With "User ID=a;UID=b", "User ID" comes first and "a" wins; "PWD" likewise yields to
// "Password". Provider is not in this table because open handles it separately.
const InitKeyword kInitKeywords[] = {
    {"Data Source", oledb::DBPROP_INIT_DATASOURCE, ValueKind::kText},
    {"User ID", oledb::DBPROP_AUTH_USERID, ValueKind::kText},
    {"UID", oledb::DBPROP_AUTH_USERID, ValueKind::kText},
    {"Password", oledb::DBPROP_AUTH_PASSWORD, ValueKind::kText},
    {"PWD", oledb::DBPROP_AUTH_PASSWORD, ValueKind::kText},
    {"Location", oledb::DBPROP_INIT_LOCATION, ValueKind::kText},
    {"Extended Properties", oledb::DBPROP_INIT_PROVIDERSTRING, ValueKind::kText},
    {"Connect Timeout", oledb::DBPROP_INIT_TIMEOUT, ValueKind::kInt32},
    {"Locale Identifier", oledb::DBPROP_INIT_LCID, ValueKind::kInt32},
    {"Persist Security Info", oledb::DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, ValueKind::kBool},
    {"Prompt", oledb::DBPROP_INIT_PROMPT, ValueKind::kInt16},
};

// The property value of a keyword's text; false when the text does not read as its type.
bool propertyValue(ValueKind kind, const std::string& text, Variant& out) {
  // Text values are converted from UTF-8 to UTF-16 with no further checks.
  if (kind == ValueKind::kText) {
    out = Variant(text::utf8ToUtf16(text));
    return true;
  }
  if (kind == ValueKind::kBool) {
    // Booleans accept only these words, in any case, and the digits 1 and 0; "2" or "on" make the
    // value bad.
    if (equalsAsciiNoCase(text, "true") || equalsAsciiNoCase(text, "yes") || text == "1") {
      out = Variant(true);
      return true;
    }
    if (equalsAsciiNoCase(text, "false") || equalsAsciiNoCase(text, "no") || text == "0") {
      out = Variant(false);
      return true;
    }
    return false;
  }
  // strtoll would read an empty text as 0 with end at the NUL, so an empty number is rejected
  // here.
  if (text.empty()) return false;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // Trailing characters reject the value: "30s" stops at 's'. strtoll itself skips leading
  // whitespace, accepts a sign, and clamps on overflow, and the range checks below then refuse a
  // clamped value.
  if (*end != '\0') return false;
  if (kind == ValueKind::kInt16) {
    // For example, "Prompt=40000" is out of range and rejected rather than wrapped.
    if (number < INT16_MIN || number > INT16_MAX) return false;
    out = Variant::i2(static_cast<std::int16_t>(number));
    return true;
  }
  if (number < INT32_MIN || number > INT32_MAX) return false;
  out = Variant(static_cast<std::int32_t>(number));
  return true;
}

}  // namespace

// items is cleared first. On a false return, error holds the reason and items holds only the items
// parsed before the fault.
bool parseConnectionText(std::string_view text, std::vector<ConnectionItem>& items,
                         std::string& error) {
  items.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    // The key runs to '='; an item with no '=' before its ';' is malformed.
    const std::size_t equals = text.find_first_of("=;", i);
    if (equals == std::string_view::npos || text[equals] == ';') {
      const std::string_view rest =
          trim(text.substr(i, equals == std::string_view::npos ? std::string_view::npos : equals - i));
      if (!rest.empty()) {
        error = "connection text item without '=': " + std::string(rest);
        return false;
      }
      // A blank or empty tail after the last ';' ends the text without error.
      if (equals == std::string_view::npos) break;
      i = equals + 1;
      continue;
    }
    // The key is trimmed, so "=value" and " =value" both give an empty key.
    const std::string_view key = trim(text.substr(i, equals - i));
    if (key.empty()) {
      error = "connection text item without a key";
      return false;
    }
    i = equals + 1;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::string value;
    // A value is quoted only when its first non-blank character is a quote; a quote later in an
    // unquoted value is kept literally.
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == quote) {
          // A doubled quote stands for one quote character: "say ""hi""" reads as say "hi". The
          // other quote character needs no doubling, as "it's" shows.
          if (i + 1 < text.size() && text[i + 1] == quote) {
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) {
        error = "unterminated quote in the value of " + std::string(key);
        return false;
      }
      // Only blanks may follow the closing quote before the next item.
      while (i < text.size() && isBlank(text[i])) ++i;
      // Only a ';' or the end of the text may follow the blanks after the closing quote.
      if (i < text.size() && text[i] != ';') {
        error = "text after the quoted value of " + std::string(key);
        return false;
      }
    } else {
      // An unquoted value runs to the next ';' and may contain '=': "Data Source=a=b" gives "a=b".
      const std::size_t end = text.find(';', i);
      value = std::string(trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? text.size() : end;
    }
    if (i < text.size()) ++i;  // the ';'
    bool replaced = false;
    // A repeated key, matched without regard to ASCII case, overwrites the value in place, so the
    // item keeps its first position and first spelling.
    for (ConnectionItem& item : items) {
      if (equalsAsciiNoCase(item.key, key)) {
        item.value = value;
        replaced = true;
      }
    }
    if (!replaced) items.push_back({std::string(key), std::move(value)});
  }
  return true;
}

// The returned pointer points into items and is valid only until that vector changes.
const std::string* findConnectionItem(const std::vector<ConnectionItem>& items,
                                      std::string_view key) {
  for (const ConnectionItem& item : items) {
    if (equalsAsciiNoCase(item.key, key)) return &item.value;
  }
  return nullptr;
}

// An unnamed code gets its hexadecimal display, so the result is never empty.
std::u16string standardDescription(HRESULT code) {
  const std::string_view name = errorName(code);
  return text::utf8ToUtf16(name.empty() ? errorDisplay(code) : std::string(name));
}

HRESULT Connection::State::fail(HRESULT code) {
  Error error;
  error.code = code;
  com::ErrorInfo info;
  if (com::takeErrorInfo(info)) {
    error.description = std::move(info.description);
    error.source = std::move(info.source);
  }
  // Any blank description is replaced, so every recorded Error has text. E_FAIL with no error
  // object becomes u"E_FAIL".
  if (error.description.empty()) error.description = standardDescription(code);
  errors.push_back(std::move(error));
  return code;
}

HRESULT Connection::State::fail(HRESULT code, std::u16string description) {
  // Consumer failures carry no source.
  errors.push_back(Error{code, std::move(description), {}});
  return code;
}

// Recordsets opened on this connection copy this shared pointer, so their errors go to the same
// list and the State lives as long as any of its holders.
Connection::Connection() : state_(std::make_shared<State>()) {}

Connection::~Connection() { close(); }

// Open means a session is held; open stores the session only once the whole open has succeeded.
bool Connection::isOpen() const { return static_cast<bool>(state_->session); }

const std::vector<Error>& Connection::errors() const { return state_->errors; }

// The pointer is valid until the next call that clears or appends to the error list.
const Error* Connection::lastError() const {
  return state_->errors.empty() ? nullptr : &state_->errors.back();
}

com::IUnknown* Connection::session() const { return state_->session.get(); }

HRESULT Connection::open(std::string_view connectionText, std::string_view userId,
                         std::string_view password) {
  State& s = *state_;
  s.begin();
  // A second open fails after begin has cleared the old errors, and leaves the existing session
  // untouched.
  if (isOpen()) return s.fail(adErrObjectOpen, u"the connection is already open");

  std::vector<ConnectionItem> items;
  std::string parseError;
  if (!parseConnectionText(connectionText, items, parseError)) {
    return s.fail(adErrInvalidConnection, text::utf8ToUtf16(parseError));
  }
  const std::string* provider = findConnectionItem(items, "Provider");
  if (provider == nullptr || provider->empty()) {
    return s.fail(adErrProviderNotFound, u"the connection text names no provider");
  }

  com::ComPtr<oledb::IDBInitialize> dataSource;
  // The Provider value is passed unchanged as the class name to create.
  HRESULT hr = com::createInstance(*provider, dataSource);
  if (failed(hr)) return s.fail(hr);

  // The initialisation properties the text names. They are asked for as optional ones:
  // a provider that does not know one of them goes on without it.
  oledb::DBPROPSET set;
  set.guidPropertySet = oledb::DBPROPSET_DBINIT;
  for (const InitKeyword& keyword : kInitKeywords) {
    const std::string* value = findConnectionItem(items, keyword.key);
    std::string override;
    // A non-empty argument replaces the text's value; an empty argument leaves the text's value in
    // force.
    if (keyword.id == oledb::DBPROP_AUTH_USERID && !userId.empty()) override = userId;
    if (keyword.id == oledb::DBPROP_AUTH_PASSWORD && !password.empty()) override = password;
    // override lives in this loop body, and value is used only within the same iteration.
    if (!override.empty()) value = &override;
    if (value == nullptr) continue;
    oledb::DBPROP property;
    property.dwPropertyID = keyword.id;
    property.dwOptions = oledb::DBPROPOPTIONS_OPTIONAL;
    // A badly formed value fails the whole open even though the property is optional; "Connect
    // Timeout=abc" gives adErrInvalidConnection.
    if (!propertyValue(keyword.kind, *value, property.vValue)) {
      return s.fail(adErrInvalidConnection,
                    text::utf8ToUtf16("bad value for " + std::string(keyword.key) + ": " + *value));
    }
    // "UID" and "User ID" name one property: the later keyword in the table does not add it
    // again.
    bool seen = false;
    for (oledb::DBPROP& earlier : set.rgProperties) {
      if (earlier.dwPropertyID == keyword.id) seen = true;
    }
    if (!seen) set.rgProperties.push_back(std::move(property));
  }
  // With no recognised keywords, SetProperties is skipped, so a text naming only a provider never
  // needs IDBProperties.
  if (!set.rgProperties.empty()) {
    auto properties = dataSource.as<oledb::IDBProperties>();
    if (!properties) return s.fail(com::E_NOINTERFACE);
    std::vector<oledb::DBPROPSET> sets{std::move(set)};
    // Each provider call is preceded by clearing the thread's error object, so fail can only pick
    // up what that call left behind.
    com::clearErrorInfo();
    hr = properties->SetProperties(sets);
    if (failed(hr)) return s.fail(hr);
  }

  com::clearErrorInfo();
  hr = dataSource->Initialize();
  if (failed(hr)) return s.fail(hr);

  auto createSession = dataSource.as<oledb::IDBCreateSession>();
  if (!createSession) {
    // From here on the data source has been initialised, so each failure path uninitialises it
    // before the local pointer releases it.
    dataSource->Uninitialize();
    return s.fail(com::E_NOINTERFACE);
  }
  com::ComPtr<com::IUnknown> session;
  com::clearErrorInfo();
  hr = createSession->CreateSession(nullptr, oledb::IDBCreateCommand::kIid, session.put());
  // A success that yields no session is recorded as E_FAIL.
  if (failed(hr) || !session) {
    const HRESULT code = failed(hr) ? hr : E_FAIL;
    // The error is recorded before Uninitialize, so it takes what CreateSession left rather than
    // anything Uninitialize might leave.
    s.fail(code);
    dataSource->Uninitialize();
    return code;
  }
  s.dataSource = std::move(dataSource);
  s.session = std::move(session);
  return S_OK;
}

void Connection::close() {
  State& s = *state_;
  // The session goes first, then the data source is uninitialised and released. On a connection
  // that was never opened, both steps do nothing. The error list is kept.
  s.session.reset();
  if (s.dataSource) {
    s.dataSource->Uninitialize();
    s.dataSource.reset();
  }
}

}  // namespace qor::ado
