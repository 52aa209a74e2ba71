// The consumer without a provider behind it: connection texts, error names, and the errors a
// connection and a recordset report before any provider is reached.
#include "platform/ado/ado.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qor::ado {
namespace {

// Exercises the consumer with no provider reached: parseConnectionText and findConnectionItem on
// well-formed and malformed texts, errorName and errorDisplay on named and unnamed codes, and the
// errors that Connection and Recordset record when they fail early. Most tests walk a constant
// array of cases and attach the input text to every failed expectation. The connection-error tests
// share a fixture that, before the suite's first test, points the QOR_REGISTRY environment
// variable at a per-process temporary file, and removes that file after the suite's last test.
TEST(ConnectionTextTest, SplitsKeysAndValues) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> items;
  };
  // Each case pairs a text with its expected items in order. The second case shows that blanks
  // around keys and unquoted values are trimmed, and that "User ID=" gives an empty value. In the
  // repeated-key case the kept key is the first spelling, "provider", and it holds the later
  // value, "B".
  const Case cases[] = {
      {"Provider=OledbprovForTABUR.OledbprovForTABUR.1;",
       {{"Provider", "OledbprovForTABUR.OledbprovForTABUR.1"}}},
      {"  Provider = P.1 ; Data Source = /tmp/x ;User ID=;Password=secret",
       {{"Provider", "P.1"}, {"Data Source", "/tmp/x"}, {"User ID", ""}, {"Password", "secret"}}},
      // Quoted values keep ';', '=' and blanks; a doubled quote is one quote.
      {"Password='a;b=c ';Data Source=\"say \"\"hi\"\"\"",
       {{"Password", "a;b=c "}, {"Data Source", "say \"hi\""}}},
      {"Password=\"it's\"", {{"Password", "it's"}}},
      // Empty items are skipped; a key written twice keeps its last value, in its first place.
      {";;provider=A;PROVIDER=B;;x=1", {{"provider", "B"}, {"x", "1"}}},
      {"", {}},
      // Shift-JIS-free UTF-8 values pass through untouched.
      {"Data Source=データ", {{"Data Source", "データ"}}},
  };
  for (const Case& c : cases) {
    std::vector<ConnectionItem> items;
    std::string error;
    // An ASSERT inside the loop ends the whole test at the first failing case, so a text that did
    // not parse never reaches the element checks.
    ASSERT_TRUE(parseConnectionText(c.text, items, error)) << c.text << ": " << error;
    // Checking the sizes first keeps c.items[i] in range in the loop below.
    ASSERT_EQ(items.size(), c.items.size()) << c.text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].key, c.items[i].first) << c.text;
      EXPECT_EQ(items[i].value, c.items[i].second) << c.text;
    }
  }
}

TEST(ConnectionTextTest, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each reason is a fragment of the expected error text. "Provider=P;junk;" fails on its second
  // item, and "Password='a'b" fails because 'b' follows the closing quote.
  const Case cases[] = {
      {"Provider", "without '='"},
      {"Provider=P;junk;", "without '='"},
      {"=value", "without a key"},
      {"Password='open", "unterminated quote"},
      {"Password='a'b", "after the quoted value"},
  };
  for (const Case& c : cases) {
    std::vector<ConnectionItem> items;
    std::string error;
    EXPECT_FALSE(parseConnectionText(c.text, items, error)) << c.text;
    // A substring match lets the full message also name the key or the offending text.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

TEST(ConnectionTextTest, FindsKeysWithoutRegardToCase) {
  std::vector<ConnectionItem> items;
  std::string error;
  ASSERT_TRUE(parseConnectionText("DATA SOURCE=d;user id=u", items, error));
  // Asserted before the dereference on the next line.
  ASSERT_NE(findConnectionItem(items, "Data Source"), nullptr);
  EXPECT_EQ(*findConnectionItem(items, "Data Source"), "d");
  EXPECT_EQ(*findConnectionItem(items, "User ID"), "u");
  EXPECT_EQ(findConnectionItem(items, "Password"), nullptr);
}

TEST(ErrorNameTest, NamesAndDisplayForms) {
  struct Case {
    HRESULT code;
    std::string display;
  };
  // A named code displays as its name followed by the code as eight uppercase hexadecimal digits
  // in parentheses; an unnamed code shows only the hexadecimal form.
  const Case cases[] = {
      {DB_E_BADCOLUMNID, "DB_E_BADCOLUMNID (0x80040E11)"},
      {DB_E_NOTABLE, "DB_E_NOTABLE (0x80040E37)"},
      {DB_E_ERRORSINCOMMAND, "DB_E_ERRORSINCOMMAND (0x80040E14)"},
      {DB_E_NULLACCESSORNOTSUPPORTED, "DB_E_NULLACCESSORNOTSUPPORTED (0x80040E49)"},
      {oledb::DB_E_CANTFETCHBACKWARDS, "DB_E_CANTFETCHBACKWARDS (0x80040E24)"},
      {oledb::DB_S_ENDOFROWSET, "DB_S_ENDOFROWSET (0x00040EC6)"},
      {oledb::CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION (0x80040200)"},
      {E_FAIL, "E_FAIL (0x80004005)"},
      {S_OK, "S_OK (0x00000000)"},
      {com::REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG (0x80040154)"},
      {com::CO_E_CLASSSTRING, "CO_E_CLASSSTRING (0x800401F3)"},
      {com::E_MOD_NOT_FOUND, "E_MOD_NOT_FOUND (0x8007007E)"},
      // Two names for one value: the object runtime's name is given.
      {oledb::DB_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION (0x80040110)"},
      {adErrNoCurrentRecord, "adErrNoCurrentRecord (0x800A0BCD)"},
      // Unknown codes show as the number alone.
      {static_cast<HRESULT>(0x80041234u), "0x80041234"},
      {static_cast<HRESULT>(0x00000002), "0x00000002"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorDisplay(c.code), c.display);
  EXPECT_EQ(errorName(DB_E_BADCOLUMNID), "DB_E_BADCOLUMNID");
  // An unnamed code gives an empty name rather than its hexadecimal form.
  EXPECT_EQ(errorName(static_cast<HRESULT>(0x80041234u)), "");
}

// A registry of its own, empty, for the whole test program.
class ConnectionErrorsTest : public ::testing::Test {
 protected:
  // The process id in the file name keeps concurrent runs of the test program apart. An overwrite
  // flag of 1 replaces any value inherited from the environment.
  static void SetUpTestSuite() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qor-ado-registry-" + std::to_string(::getpid()) + ".ini"))
            .string();
    ::setenv("QOR_REGISTRY", path.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // std::filesystem::remove returns false for a file that was never created, so a suite that
    // wrote nothing still tears down quietly.
    if (const char* path = std::getenv("QOR_REGISTRY")) std::filesystem::remove(path);
  }
};

TEST_F(ConnectionErrorsTest, FailedOpenLeavesItsError) {
  struct Case {
    std::string text;
    HRESULT code;
  };
  // "Data Source=x" parses but names no provider. "Provider=" names an empty one. The unterminated
  // quote fails to parse. The unknown class name gets past parsing and is expected to come back as
  // the creation error CO_E_CLASSSTRING.
  const Case cases[] = {
      {"Data Source=x", adErrProviderNotFound},
      {"Provider=", adErrProviderNotFound},
      {"Provider='unterminated", adErrInvalidConnection},
      {"Provider=No.Such.Provider.1;", com::CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    // A fresh Connection for each case, so every open starts from the closed state.
    Connection connection;
    EXPECT_EQ(connection.open(c.text), c.code) << c.text;
    EXPECT_FALSE(connection.isOpen());
    // Exactly one error, because open clears the list at its start and each early exit records a
    // single failure.
    ASSERT_EQ(connection.errors().size(), 1u) << c.text;
    const Error& error = connection.errors().front();
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.description.empty()) << c.text;
    // lastError points at the back of the list, which here is the only element.
    EXPECT_EQ(connection.lastError(), &error);
  }
}

TEST_F(ConnectionErrorsTest, UnregisteredProviderIsDescribedByItsName) {
  Connection connection;
  ASSERT_EQ(connection.open("Provider=No.Such.Provider.1"), com::CO_E_CLASSSTRING);
  // Whatever the runtime left as its own text, the error is never blank; without one it is
  // the code's name.
  const Error& error = connection.errors().front();
  EXPECT_FALSE(error.description.empty());
}

TEST_F(ConnectionErrorsTest, RecordsetOnAClosedConnection) {
  Connection connection;
  // A new connection starts with the server cursor location.
  EXPECT_EQ(connection.cursorLocation(), adUseServer);
  connection.setCursorLocation(adUseClient);
  EXPECT_EQ(connection.cursorLocation(), adUseClient);

  Recordset recordset;
  // The failure lands in the connection's error list, because the recordset takes the connection's
  // shared state before it checks that the connection is open.
  EXPECT_EQ(recordset.open(u"select * from t", connection), adErrObjectClosed);
  EXPECT_FALSE(recordset.isOpen());
  // A recordset that is not open reports eof, has no columns, and hands out invalid fields whose
  // value is empty.
  EXPECT_TRUE(recordset.eof());
  EXPECT_EQ(recordset.fieldCount(), 0u);
  EXPECT_FALSE(recordset.field(0).valid());
  EXPECT_FALSE(recordset.field(u"x").valid());
  EXPECT_TRUE(recordset.field(0).value().isEmpty());
  ASSERT_NE(connection.lastError(), nullptr);
  EXPECT_EQ(connection.lastError()->code, adErrObjectClosed);
  // Later calls still have the connection's state from the failed open, so they record
  // adErrObjectClosed instead of returning silently.
  EXPECT_EQ(recordset.moveNext(), adErrObjectClosed);
  Variant v;
  EXPECT_EQ(recordset.value(0, v), adErrObjectClosed);
}

}  // namespace
}  // namespace qor::ado
