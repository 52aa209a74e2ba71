// The consumer over the real provider and table server: fields without the bookmark column,
// Japanese text unchanged, walking, restarting, and the errors the provider reports.
#include <gtest/gtest.h>

#include <string>

#include "platform/ado/ado.h"
#include "platform/text/text.h"
#include "tools/rowgate/e2e_fixture.h"

namespace qor::ado {
namespace {

// Connection text naming only the provider; tests that need initialisation keywords append them to
// it.
constexpr const char* kProvider = "Provider=OledbprovForTABUR.OledbprovForTABUR.1;";

class RecordsetTest : public ::testing::Test {
 protected:
  // Every test starts with connection_ open on a server-side cursor location, which must be set
  // before open; a failed open stops the test here.
  void SetUp() override {
    connection_.setCursorLocation(adUseServer);
    ASSERT_EQ(connection_.open(kProvider), S_OK) << describe();
    ASSERT_TRUE(connection_.isOpen());
  }

  // Message attached to assertions: the fixture connection's last error as its display name and
  // description, or "no error" when there is none.
  std::string describe() const {
    const Error* e = connection_.lastError();
    return e ? errorDisplay(e->code) + " " + text::utf16ToUtf8(e->description) : "no error";
  }

  // Every row's fields as text (integers in decimal), one "a|b" string per row.
  std::vector<std::string> readAll(Recordset& rs) {
    // Reads from the current row to the end, so rs is left at eof; each field goes through
    // toString and the fields are joined with "|", e.g. 12 and インフルエンザ give "12|インフルエンザ".
    std::vector<std::string> rows;
    while (!rs.eof()) {
      std::string row;
      for (std::size_t i = 0; i < rs.fieldCount(); ++i) {
        std::u16string text;
        EXPECT_TRUE(rs.field(i).value().toString(text));
        row += (i ? "|" : "") + text::utf16ToUtf8(text);
      }
      rows.push_back(row);
      // Every move must succeed; the loop ends once moveNext reaches eof.
      EXPECT_EQ(rs.moveNext(), S_OK) << describe();
    }
    return rows;
  }

  Connection connection_;
};

// The fields of a recordset, by name.
std::vector<std::u16string> fieldNames(const Recordset& rs) {
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < rs.fieldCount(); ++i) names.push_back(rs.field(i).name());
  return names;
}

// The CSV holds the by_id 0x12 rows as 345, 12 and 900; the order by returns them as 12, 345, 900.
TEST_F(RecordsetTest, FieldsAreNumberedWithoutTheBookmark) {
  const std::u16string command =
      u"select by_ncode, by_name from byoumei__dbf where by_id=0x12 order by by_ncode";
  // With a select list the provider returns the listed columns only, so field 0 is the first
  // of them (the lookup of a disease name reads field 0).
  const std::vector<std::u16string> names = {u"BY_NCODE", u"BY_NAME"};
  Recordset rs;
  ASSERT_EQ(rs.open(command, connection_), S_OK) << describe();
  ASSERT_TRUE(rs.isOpen());
  EXPECT_EQ(fieldNames(rs), names);
  // Lookup by name ignores case and gives back the column's upper-case name.
  EXPECT_EQ(rs.field(u"by_ncode").name(), u"BY_NCODE");
  EXPECT_EQ(rs.field(u"By_Name").name(), u"BY_NAME");
  // Index 2 and an unlisted column give an invalid field rather than an error.
  EXPECT_FALSE(rs.field(2).valid());
  EXPECT_FALSE(rs.field(u"by_kana").valid());
  EXPECT_EQ(rs.field(0).type(), oledb::DBTYPE_I4);
  EXPECT_EQ(rs.field(1).type(), oledb::DBTYPE_STR);
  EXPECT_GE(rs.field(1).definedSize(), 40u);  // the field width, with room for a terminator

  EXPECT_FALSE(rs.bof());
  ASSERT_FALSE(rs.eof());
  EXPECT_EQ(rs.field(0).value().type(), com::VT_I4);
  EXPECT_EQ(rs.field(0).value().integer(), 12);
  EXPECT_EQ(rs.field(1).value().type(), com::VT_BSTR);
  EXPECT_EQ(rs.field(1).value().string(), u"インフルエンザ");
  EXPECT_EQ(rs.field(u"BY_NAME").value().string(), u"インフルエンザ");
  // The comma in 肺炎, 詳細不明 was quoted in the CSV, so it comes back inside one field.
  EXPECT_EQ(readAll(rs), (std::vector<std::string>{"12|インフルエンザ", "345|急性気管支炎",
                                                   "900|肺炎, 詳細不明"}));
  EXPECT_TRUE(rs.eof());
  // At eof a field's value is empty; it does not keep the last row's value.
  EXPECT_TRUE(rs.field(0).value().isEmpty());
  EXPECT_EQ(rs.recordCount(), -1);  // forward-only: not known

  // Moving past eof fails with adErrNoCurrentRecord, and the same code is recorded as the
  // connection's last error.
  EXPECT_EQ(rs.moveNext(), adErrNoCurrentRecord);
  ASSERT_NE(connection_.lastError(), nullptr);
  EXPECT_EQ(connection_.lastError()->code, adErrNoCurrentRecord);

  // Back to the start through the provider's RestartPosition.
  ASSERT_EQ(rs.moveFirst(), S_OK) << describe();
  ASSERT_FALSE(rs.eof());
  EXPECT_EQ(rs.field(0).value().integer(), 12);
  rs.close();
  EXPECT_FALSE(rs.isOpen());
  // After close the recordset reports eof, and the same object is opened again below.
  EXPECT_TRUE(rs.eof());

  // A static cursor asks for bookmarks; the bookmark column is no field, so the numbering
  // is the same.
  ASSERT_EQ(rs.open(command, connection_, adOpenStatic), S_OK) << describe();
  EXPECT_EQ(fieldNames(rs), names);
  EXPECT_EQ(rs.field(0).value().integer(), 12);
}

// Each case reads one known row: plain kanji, vendor characters of the code page, and halfwidth
// katakana. Each must pass through the provider unchanged.
TEST_F(RecordsetTest, JapaneseTextComesBackUnchanged) {
  struct Case {
    std::u16string command;
    std::u16string name;
  };
  const Case cases[] = {
      {u"select by_name from byoumei__dbf where by_id=0x12 and by_ncode=345", u"急性気管支炎"},
      {u"select by_name from byoumei__dbf where by_id=0x05 and by_ncode=1", u"①髙～テスト"},
      {u"select by_kana from byoumei__dbf where by_id=0x03 and by_ncode=7", u"ｺｳｹﾂｱﾂｼｮｳ"},
  };
  for (const Case& c : cases) {
    // A fresh recordset for each case, closed when it goes out of scope.
    Recordset rs;
    ASSERT_EQ(rs.open(c.command, connection_), S_OK) << describe();
    ASSERT_FALSE(rs.eof()) << text::utf16ToUtf8(c.command);
    ASSERT_EQ(rs.fieldCount(), 1u);
    EXPECT_EQ(rs.field(0).value().string(), c.name);
  }
}

TEST_F(RecordsetTest, ShiftJisCommandAndTheLookupShape) {
  // The lookup of a disease name: server-side cursor, forward-only, lock type 2, the text
  // formed in Shift-JIS.
  Connection connection;
  connection.setCursorLocation(adUseServer);
  // A second connection with an empty user and password, open alongside connection_.
  ASSERT_EQ(connection.open(kProvider, "", ""), S_OK) << describe();
  Recordset rs;
  const std::string sjis = "select by_name from byoumei__dbf where by_id=0x12 and by_ncode=345";
  // The command is given as a narrow string_view, the Shift-JIS form of the call; its text is
  // plain ASCII. The pessimistic lock asked for must be reported back.
  ASSERT_EQ(rs.open(std::string_view(sjis), connection, adOpenForwardOnly, adLockPessimistic), S_OK);
  EXPECT_EQ(rs.lockType(), adLockPessimistic);
  ASSERT_FALSE(rs.eof());
  // Compared as Shift-JIS bytes, the form in which the lookup uses the name.
  EXPECT_EQ(text::utf16ToSjis(rs.field(u"by_name").value().string()), text::utf8ToSjis("急性気管支炎"));
  rs.close();
  connection.close();
  EXPECT_FALSE(connection.isOpen());
}

TEST_F(RecordsetTest, StaticAndClientCursorsKnowTheirCount) {
  const std::u16string command = u"select by_ncode from byoumei__dbf where by_id=0x12 order by by_ncode";
  Recordset rs;
  // A static cursor knows the count of 3 before any row is read.
  ASSERT_EQ(rs.open(command, connection_, adOpenStatic), S_OK) << describe();
  EXPECT_EQ(rs.recordCount(), 3);
  EXPECT_EQ(readAll(rs), (std::vector<std::string>{"12", "345", "900"}));
  // The static cursor returns to the first row after readAll has left it at eof.
  ASSERT_EQ(rs.moveFirst(), S_OK);
  EXPECT_EQ(rs.field(0).value().integer(), 12);
  rs.close();

  // A client cursor location on its own connection, with the default cursor type, also gives the
  // count.
  Connection client;
  client.setCursorLocation(adUseClient);
  ASSERT_EQ(client.open(kProvider), S_OK);
  ASSERT_EQ(rs.open(command, client), S_OK);
  EXPECT_EQ(rs.recordCount(), 3);
}

TEST_F(RecordsetTest, EmptyResultIsAtBothEnds) {
  Recordset rs;
  // by_id 0x7f matches no row of the CSV, so the recordset opens with no current row.
  ASSERT_EQ(rs.open(u"select by_name from byoumei__dbf where by_id=0x7f", connection_), S_OK)
      << describe();
  EXPECT_TRUE(rs.isOpen());
  EXPECT_TRUE(rs.eof());
  EXPECT_TRUE(rs.bof());
  com::Variant v;
  EXPECT_EQ(rs.value(0, v), adErrNoCurrentRecord);
  // moveFirst on an empty result succeeds and stays at eof.
  EXPECT_EQ(rs.moveFirst(), S_OK);
  EXPECT_TRUE(rs.eof());
}

TEST_F(RecordsetTest, FailuresCarryCodeAndDescription) {
  // An unknown table, and a command with FROM left out.
  const std::u16string commands[] = {
      u"select by_name from nosuch__dbf",
      u"select by_name byoumei__dbf where",
  };
  for (const std::u16string& command : commands) {
    Recordset rs;
    const HRESULT hr = rs.open(command, connection_);
    EXPECT_TRUE(failed(hr)) << text::utf16ToUtf8(command);
    EXPECT_FALSE(rs.isOpen());
    // Each failed open leaves exactly one error, whose code is the HRESULT that open returned.
    ASSERT_EQ(connection_.errors().size(), 1u);
    EXPECT_EQ(connection_.errors()[0].code, hr);
    EXPECT_FALSE(connection_.errors()[0].description.empty());
  }
  // The connection is still good for the next command, which starts with no errors.
  Recordset rs;
  ASSERT_EQ(rs.open(u"select by_name from byoumei__dbf where by_id=0x03", connection_), S_OK);
  // A successful open starts the error list afresh.
  EXPECT_TRUE(connection_.errors().empty());
  com::Variant v;
  // An unknown field name fails without closing the recordset; the known name still reads 高血圧症
  // from the 0x03 row.
  EXPECT_EQ(rs.value(u"nosuch", v), adErrItemNotFound);
  EXPECT_EQ(connection_.lastError()->code, adErrItemNotFound);
  EXPECT_EQ(rs.value(u"BY_NAME", v), S_OK);
  EXPECT_EQ(v.string(), u"高血圧症");
}

// The consumer's error carries the provider's description of what failed.
TEST_F(RecordsetTest, ErrorsDescribeWhatFailed) {
  struct Case {
    std::u16string command;
    HRESULT code;
    std::u16string description;
  };
  // 0x1 has an odd number of hex digits. The NUL follows the 39 characters of the update text, so
  // it is character 40 counting from 1. It is built as a std::u16string so the NUL and what
  // follows stay in the command.
  const std::vector<Case> cases = {
      {u"select NOPE from byoumei__dbf", DB_E_BADCOLUMNID, u"no column NOPE in BYOUMEI.DBF"},
      {u"select by_name from byoumei__dbf where by_id = 0x1", DB_E_ERRORSINCOMMAND,
       u"the value 0x1 for the binary field BY_ID is not 0x and pairs of hexadecimal digits"},
      {u"select by_name from byoumei__dbf where by_id = 0x03 by_ncode", DB_E_ERRORSINCOMMAND,
       u"syntax error in SELECT near \"by_ncode\""},
      // Whatever follows a NUL would be lost: the command is not run at all.
      {std::u16string(u"update byoumei.dbf set BY_NAME = \"gone\"") + u'\0' +
           u" where BY_NCODE = 7",
       DB_E_ERRORSINCOMMAND, u"the command holds a NUL character (at character 40); it was not run"},
  };
  for (const Case& c : cases) {
    Recordset rs;
    EXPECT_EQ(rs.open(c.command, connection_), c.code) << text::utf16ToUtf8(c.command);
    ASSERT_EQ(connection_.errors().size(), 1u);
    EXPECT_EQ(connection_.errors()[0].description, c.description)
        << text::utf16ToUtf8(connection_.errors()[0].description);
  }
  Recordset rs;
  // Row 7 still holds 高血圧症, so the update cut at the NUL was not run.
  ASSERT_EQ(rs.open(u"select by_name from byoumei__dbf where by_ncode = 7", connection_), S_OK);
  EXPECT_EQ(readAll(rs), (std::vector<std::string>{"高血圧症"}));
}

TEST_F(RecordsetTest, ConnectionTextWithInitialisationKeywordsOpens) {
  Connection connection;
  // Initialisation keywords after the provider name, including an empty quoted password, still let
  // the connection open.
  ASSERT_EQ(connection.open(std::string(kProvider) + "User ID=;Password='';Data Source=clinic"),
            S_OK)
      << (connection.lastError() ? errorDisplay(connection.lastError()->code) : "");
  Recordset rs;
  EXPECT_EQ(rs.open(u"select by_name from byoumei__dbf where by_id=0x03", connection), S_OK);
  EXPECT_FALSE(rs.eof());
}

}  // namespace
}  // namespace qor::ado
