/*
 * Describes the chart program's objects as two tables built once. Tag groups list, for each record
 * kind, its starting record count and its tags, with element counts, defaults and the patient
 * field that fills them. Chart classes list each class's members with argument and result types
 * and where each answer comes from. Small builders fill TagDef and ChartMember values so each
 * table row stays short. tagGroups and chartClasses keep the tables in function-local statics.
 * Members refer to classes and groups only by name, resolved by exact-case linear searches, so a
 * misspelt name shows up as a null lookup.
 */
#include "peers/chart_program/chart_tables.h"

#include <string>

namespace qor::chart {
namespace {

using com::MemberKind;
using com::VARTYPE;
// S is VT_I2, a 16-bit integer: arguments typed S hold -32768 to 32767, so 70000 sent to
// Master.IsKusuri is refused instead of being cut.
constexpr VARTYPE S = com::VT_I2;
// L is VT_I4, a 32-bit integer, used here for visit numbers, handles, amounts and link answers.
constexpr VARTYPE L = com::VT_I4;
// T is VT_BSTR; same() gives a member with a T result an empty-string answer instead of "1".
constexpr VARTYPE T = com::VT_BSTR;
// D is VT_DISPATCH; every child member answers it, and the table test requires that.
constexpr VARTYPE D = com::VT_DISPATCH;
// F is VT_BOOL, the result type of SetTabCurCel, SetVXCallBack, ReleaseVXCallBack and the flag
// argument of SetKarteObject.
constexpr VARTYPE F = com::VT_BOOL;
// N is VT_EMPTY, the result type of members that answer nothing, such as ActivateWindow and the
// Display members.
constexpr VARTYPE N = com::VT_EMPTY;

// ---- record groups -----------------------------------------------------------------------

TagDef num(const char* tag, int count = 1, const char* fallback = nullptr) {
  // A numeric tag of count elements, written space-separated in tag text and filled from no
  // patient field; with no fallback each element starts at zero, so num("TG_A_FIDNUM", 10) reads
  // "0 0 0 0 0 0 0 0 0 0".
  return TagDef{tag, count, Field::none, fallback, nullptr};
}
TagDef str(const char* tag, const char* fallback = nullptr) {
  // A text tag: count 0 marks a quoted string value, as TG_P_PUSERNO is written quoted while the
  // count-1 TG_P_PRECNO is written bare.
  return TagDef{tag, 0, Field::none, fallback, nullptr};
}
TagDef from(const char* tag, int count, Field field) {
  // A tag filled from a patient field, or from the record's position for Field::position, with no
  // fallback; a count of 0 makes it text, as with str().
  return TagDef{tag, count, field, nullptr, nullptr};
}
// Adds a second name that findTag also accepts; a value sent under it is stored and read back
// under the first name, so TG_B_BYNEWCODE=1 0 5 6 reads back as TG_B_NEW_BYCODE=1 0 5 6.
TagDef renamed(TagDef def, const char* otherName) {
  def.otherName = otherName;
  return def;
}

// Each group is its name, the number of records it starts with, and its tags in the order tag text
// writes them. The tests rely on these counts: Hoken and Keika hold two records, so index 2 is
// past the end; Comeh holds three; Element holds two, so an appended element gets position 2. The
// last tag of a group is written without a trailing comma, which is why TG_P_MEMO ends the Person
// text.
std::vector<TagGroup> makeGroups() {
  std::vector<TagGroup> g;
  // Person is one record built from the loaded or made-up patient: kana, name, initials, birth as
  // "year month day", sex, the number as text and as a number, telephone and memo.
  g.push_back({"Person", 1,
               {from("TG_P_PKANA", 0, Field::kana), from("TG_P_PNAME", 0, Field::name),
                from("TG_P_PINI", 0, Field::initials), from("TG_P_PBIRTH", 3, Field::birth),
                num("TG_P_PRELATION", 1, "1"), from("TG_P_PSEX", 1, Field::sex),
                from("TG_P_PUSERNO", 0, Field::numberText),
                from("TG_P_PRENRAKUSAKI", 0, Field::telephone),
                num("TG_P_PSHOKAI", 3, "2020 4 1"), num("TG_P_PBUNRUI"), num("TG_P_PMODE"),
                from("TG_P_PRECNO", 1, Field::number), from("TG_P_MEMO", 0, Field::memo)}});
  // Address takes address, postal code and telephone from the patient; its 10- and 64-element list
  // tags start as zeros.
  g.push_back({"Address", 1,
               {from("TG_A_AJUSHO_MOJI", 0, Field::address), from("TG_A_ANUM", 0, Field::postal),
                from("TG_A_ATEL", 0, Field::telephone), num("TG_A_FIDNUM", 10),
                num("TG_A_FRELATION", 10), num("TG_A_PACODE", 64), num("TG_A_PTOA"),
                num("TG_A_AMODE"), from("TG_A_ARECNO", 1, Field::number)}});
  // Hoken defaults describe one insurance record; TG_H_HO_SEQ and TG_H_HO_RECNO both carry the
  // record position, and TG_H_HO_HIHONAME repeats the patient name in each of the two records.
  g.push_back({"Hoken", 2,
               {num("TG_H_HO_SHURUI", 1, "1"), str("TG_H_HO_NO", "06130012"),
                str("TG_H_HO_HIHONO", "記号１２・３４５"), num("TG_H_HO_KAISHI", 3, "2020 4 1"),
                num("TG_H_HO_SHUURYOU", 3), num("TG_H_HO_JIKORITU", 1, "30"),
                num("TG_H_HO_GENMEN"), num("TG_H_HO_GENRITU"), str("TG_H_HO_GENNO"),
                num("TG_H_HO_JIKOGEN"), num("TG_H_HO_GENGAKU"), num("TG_H_HO_KANSAN", 1, "1"),
                str("TG_H_HO_NAME", "社保"), num("TG_H_HO_KIND", 1, "1"), num("TG_H_HO_CHECK", 3),
                str("TG_H_HO_HONAME", "全国健康保険協会"), str("TG_H_HO_ADDRESS"),
                from("TG_H_HO_SEQ", 1, Field::position), from("TG_H_HO_HIHONAME", 0, Field::name),
                num("TG_H_HO_MODE"), from("TG_H_HO_RECNO", 1, Field::position),
                num("TG_H_HO_RESERVE", 8), num("TG_H_HO_LOGIC", 10), num("TG_H_HO_SEIKYU", 7),
                str("TG_H_HO_JIGYOSHOMEI"), str("TG_H_HO_JIGYOSHOJUSHO"), num("TG_H_HO_PRIORITY"),
                str("TG_H_HO_JSNAME"), str("TG_H_HO_JSADD")}});
  // Keika starts with two records; TG_B_NEW_BYCODE holds 48 elements and also answers to
  // TG_B_BYNEWCODE.
  g.push_back({"Keika", 2,
               {num("TG_B_SINKI"), num("TG_B_TENKI"), num("TG_B_KAISHI", 3, "2024 1 15"),
                num("TG_B_SHURYO", 3), num("TG_B_SHOKUMU"), str("TG_B_BYNAME", "高血圧症"),
                num("TG_B_BYOSHU1"), num("TG_B_BYOSHU2"), num("TG_B_BYID"), num("TG_B_JIYUU"),
                from("TG_B_BYSEQ", 1, Field::position), num("TG_B_KEPOS"), num("TG_B_KEPOINT"),
                from("TG_B_BYRECNO", 1, Field::position), num("TG_B_BYMODE"),
                num("TG_B_BYCODE", 7), num("TG_B_SIYOHOKEN", 5, "1 0 0 0 0"),
                num("TG_B_OPTION", 4), num("TG_B_SHINRYO", 5),
                renamed(num("TG_B_NEW_BYCODE", 48), "TG_B_BYNEWCODE")}});
  // KaikeiT is the single record GetKaikei reads; its amounts are fixed defaults and are not
  // computed from one another.
  g.push_back({"KaikeiT", 1,
               {num("TG_T_SOTENSUU", 1, "1250"), num("TG_T_MISHU"), num("TG_T_AZUKARI"),
                num("TG_T_KOUHI"), num("TG_T_KINGAKU", 1, "12500"), num("TG_T_FUTAN", 1, "3750"),
                num("TG_T_JIHI"), num("TG_T_KONKAI_SEIKYU", 1, "3750"),
                num("TG_T_ZENKAI_SOTENSUU"), num("TG_T_ZENKAISEIKYU"), num("TG_T_ZENKAI_RYOSHU"),
                num("TG_T_SEIKYUSABUN"), num("TG_T_SOSEIKYU", 1, "3750"), num("TG_T_SHOHIZEI"),
                num("TG_T_KONKAI_YAKUZAI"), num("TG_T_ZENKAI_YAKUZAI"), num("TG_T_YUTAIKIN"),
                num("TG_T_TUKINAI_TEN", 1, "1250"), num("TG_T_TUKINAI_FUTANKIN", 1, "3750")}});
  // KaikeiO is the single record GetHokenStruct indexes and CountHokenStruct counts.
  g.push_back({"KaikeiO", 1,
               {num("TG_O_ID1", 1, "1"), num("TG_O_EHOSP", 1, "1"), num("TG_O_SHINRYOKA", 1, "1"),
                num("TG_O_DOCTOR", 1, "1"), num("TG_O_TEN", 1, "1250"), num("TG_O_ID3"),
                num("TG_O_ID3_5"), num("TG_O_ID9"), num("TG_O_ID6"), num("TG_O_ID4")}});
  // Suitou's TG_U_CVISIT comes from the visit number field; the other amounts are fixed defaults.
  g.push_back({"Suitou", 1,
               {from("TG_U_CVISIT", 1, Field::visitNumber), num("TG_U_VX_TIME", 1, "930"),
                num("TG_U_SHONAISEIKYU", 1, "3750"), num("TG_U_SHOGAISEIKYU"),
                num("TG_U_SHOJIHI"), num("TG_U_SHOSHOUHI"), num("TG_U_SHOYUTAI"),
                num("TG_U_SHOSEIKYU", 1, "3750"), num("TG_U_SHONYUKIN", 1, "3750"),
                num("TG_U_MISHU")}});
  // Comeh holds three visit headers; TG_C_CVISIT is filled from the visit number and is the tag
  // the Raiin Cvisit property reads and writes, and TG_C_DBHNDL carries the record position.
  g.push_back({"Comeh", 3,
               {num("TG_C_JIKANKUBUN"), num("TG_C_CFIRST"), num("TG_C_CHOSP", 1, "1"),
                str("TG_C_CHOSP_MOJI", "本院"), num("TG_C_KIND", 5), num("TG_C_NYUIN", 3),
                num("TG_C_SAINYUIN", 3), from("TG_C_CVISIT", 1, Field::visitNumber),
                num("TG_C_CSHINRYO", 1, "1"), num("TG_C_JIKOKU", 2, "9 30"),
                str("TG_C_CSHINRYO_MOJI", "内科"), from("TG_C_DBHNDL", 1, Field::position)}});
  // TG_S_SHOHOU_TEN also answers to TG_S_SHOHOU; TG_S_PBYOUKI's 255 elements with an empty default
  // write nothing after '=', and TG_S_SHOHOU_NO carries the position, 1 for the second of the two
  // headers.
  g.push_back({"ShohouHeader", 2,
               {num("TG_S_DOCTOR", 1, "1"), str("TG_S_DOCTOR_MOJI", "山田"),
                num("TG_S_SHINRYOUKA", 1, "1"), str("TG_S_SHINRYOUKA_MOJI", "内科"),
                num("TG_S_ID1", 1, "21"), num("TG_S_DO_VISIT"), num("TG_S_DO_SHOHOU_NO"),
                num("TG_S_DO_DAYS"), renamed(num("TG_S_SHOHOU_TEN", 1, "68"), "TG_S_SHOHOU"),
                num("TG_S_SH_TEN", 4), num("TG_S_PBYOUKI", 255, ""), num("TG_S_SVISIT"),
                num("TG_S_BYOUIN_NO", 1, "1"), from("TG_S_SHOHOU_NO", 1, Field::position),
                num("TG_S_HOKEN", 3, "1"), num("TG_S_DO_DAYS2")}});
  // ShohouOrder holds one record, reached through Shohou members that work in their object's
  // context.
  g.push_back({"ShohouOrder", 1,
               {num("TG_O_KIND", 1, "1"), num("TG_O_SHOHOU_NO"), num("TG_O_ORG_SHOHOU_NO"),
                num("TG_O_OPERATOR_NO", 1, "1"), num("TG_O_TERMINAL_NO", 1, "1"),
                num("TG_O_LDATE", 1, "20260101"), num("TG_O_RESERVE", 3)}});
  // Element starts with two records; TG_K_STATUS has two elements, so AddElement with
  // "TG_K_STATUS=0 -2" fills both.
  g.push_back({"Element", 2,
               {str("TG_K_NAME", "アムロジピン錠５ｍｇ"), num("TG_K_KUVOL", 1, "1"),
                num("TG_K_KUTIMES", 1, "1"), num("TG_K_KUTANNI", 1, "1"),
                num("TG_K_KUDAYS", 1, "14"), num("TG_K_KUINDENT"), num("TG_K_KUID", 1, "21"),
                num("TG_K_KUNCODE", 1, "1234"), from("TG_K_KUSEQ", 1, Field::position),
                num("TG_K_TEN", 1, "10.1"), num("TG_K_GENKA"), num("TG_K_KIGEN"),
                num("TG_K_KUFLAG"), num("TG_K_KUSTATUS"), num("TG_K_MAYAKU"),
                num("TG_K_STATUS", 2), num("TG_K_STATUS2", 4), num("TG_K_INNAIGAI"),
                num("TG_K_SANTEI_TEN"), num("TG_K_KIKAN", 6), num("TG_K_HIDUKE", 3),
                str("TG_K_YOHOVALUE", "１日１回朝食後"), num("TG_K_KUZORO"), num("TG_K_KUDAYS2"),
                num("TG_K_DIRTY_FLAG"), str("TG_K_KCODE"), num("TG_K_HOKEN", 3, "1")}});
  // Kensa is shared by KensaCollection, Kensa and KensaTimeSeries members, which all count and
  // read the same two records.
  g.push_back({"Kensa", 2,
               {num("TG_M_ID3", 1, "60"), num("TG_M_NCODE", 1, "101"), num("TG_M_LOGIC"),
                str("TG_M_NAME", "ＨｂＡ１ｃ"), str("TG_M_KEKKA", "5.8"),
                num("TG_M_JISSHI", 1, "20260105"), num("TG_M_TOUROKU", 1, "20260106")}});
  // CalendarMonth is one record, read and written whole by GetMonthInfo and SetMonthInfo.
  g.push_back({"CalendarMonth", 1,
               {num("TG_L_YEAR", 1, "38"), num("TG_L_MONTH", 1, "1"), num("TG_L_MAXSHOHOU", 1, "2"),
                num("TG_L_MAXELEMENT", 1, "4"), num("TG_L_MAXDATE", 1, "31"),
                num("TG_L_TOTALWIDTH", 1, "620"), num("TG_L_HGMEM"),
                num("TG_L_CELLS_PER_HPAGE", 1, "31"), num("TG_L_CELLS_PER_VPAGE", 1, "40"),
                num("TG_L_NEWCELL", 2), num("TG_L_CURRCELL", 2), num("TG_L_DOWNCELL", 2),
                num("TG_L_MATRIX", 4), num("TG_L_CLIP", 4), num("TG_L_INVERTRECT", 4)}});
  // CalendarDate starts with 31 records, one for each date index GetDateInfo takes. TG_L_SAVEMODE,
  // TG_L_SHINRYO and TG_L_DOCTOR also appear in CalendarCell; tags are looked up within one group
  // and checked for uniqueness per group, so that is allowed.
  g.push_back({"CalendarDate", 31,
               {num("TG_L_RAIIN"), num("TG_L_CVISIT"), num("TG_L_CKIND", 5), num("TG_L_RAIINMODE"),
                num("TG_L_KAISHIBI", 3), num("TG_L_TAIINBI", 3), num("TG_L_MAXSHOHOUNO"),
                num("TG_L_SHOHOUNUM"), num("TG_L_JIKAN", 2), num("TG_L_SAVEMODE"),
                num("TG_L_DATE_WIDTH", 1, "20"), num("TG_L_HRECNO_BOX"), num("TG_L_RECNO"),
                num("TG_L_TAGPOOLID"), num("TG_L_HOSP", 1, "1"), num("TG_L_SHINRYO", 1, "1"),
                num("TG_L_DOCTOR", 1, "1"), num("TG_L_YAKUZAI"), num("TG_L_SELECTED"),
                num("TG_L_DATE", 3), num("TG_L_CR")}});
  // CalendarShohou holds two records, read and written by GetShohouInfo and SetShohouInfo.
  g.push_back({"CalendarShohou", 2,
               {num("TG_L_SHOHOU_ELEMENT_NUM", 1, "2"), num("TG_L_SHOHOUDATA_SHOHOU_POS"),
                num("TG_L_ORG_POS")}});
  // TG_L_KAISUU has no default, so a cell never written reads 0, as GetCellKaisuu(2, 0) does after
  // SetCellKaisuu wrote cell (2, 1).
  g.push_back({"CalendarCell", 2,
               {str("TG_L_HOKEN_TENSUU"), num("TG_L_HOKEN", 1, "1"), num("TG_L_KAISUU"),
                num("TG_L_CELLDATA_SHOHOU_POS"), num("TG_L_SHOHOU_NO"), num("TG_L_CELL_FLAG"),
                num("TG_L_SAVEMODE"), num("TG_L_SHINRYO", 1, "1"), num("TG_L_DOCTOR", 1, "1"),
                num("TG_L_KAISUU2")}});
  return g;
}

// ---- member tables -----------------------------------------------------------------------

// A member that answers a fixed value (`value`; by default 1, the empty string, false for
// VT_BOOL... see constantDefault).
ChartMember same(const char* name, std::vector<VARTYPE> args, VARTYPE result,
                 const char* value = nullptr) {
  // When value is null the answer is "" for a T result and "1" for any other, so members answering
  // a count or index pass "0", "2" or "-1" themselves. Kind and source keep the ChartMember
  // defaults; getter(), setValue(), getValue() and link() start from here and then change them.
  ChartMember m;
  m.name = name;
  m.args = std::move(args);
  m.result = result;
  m.value = value != nullptr ? value : (result == T ? "" : "1");
  return m;
}
// A property kept by the window (read and written).
ChartMember prop(const char* name, VARTYPE type, const char* key, const char* initial) {
  // Reads and writes go through property get and put, with value as the text before any write.
  // Raiin and Kensa use their own keys (RaiinXmlFileName, KensaCvisit) so their values stay apart
  // from Root's entries of the same member name.
  ChartMember m;
  m.name = name;
  m.kind = MemberKind::property;
  m.result = type;
  m.source = Source::state;
  m.key = key;
  m.value = initial;
  return m;
}
// A read-only property with a fixed answer (members called as a property get).
ChartMember getter(const char* name, std::vector<VARTYPE> indexes, VARTYPE type,
                   const char* value) {
  // The args become the indexes a property get passes; the answer stays the fixed value.
  ChartMember m = same(name, std::move(indexes), type, value);
  m.kind = MemberKind::propertyGet;
  return m;
}
ChartMember child(const char* name, const char* className, const char* context = "") {
  // Context is "" for none, a state key whose value the new object keeps as its position (such as
  // "CurrentRaiin" or "ShohouCursor"), or "@", used where a visit passes on its own position, as
  // GetComeh answers the header of the visit it was called on.
  ChartMember m;
  m.name = name;
  m.result = D;
  m.source = Source::child;
  m.key = className;
  m.value = context;
  return m;
}
ChartMember record(const char* name, Source source, std::vector<VARTYPE> args, VARTYPE result,
                   const char* group, Scope scope = Scope::window, const char* scopeKey = "",
                   const char* tag = "") {
  // Source picks the record operation; scope and scopeKey choose the records it works on, so
  // Scope::cursor with "ShohouCursor" makes AddElement append under the prescription that cursor
  // selects. Tag is the single tag that tagValue and tagValueSet read or write, such as
  // TG_C_CVISIT for Raiin.Cvisit.
  ChartMember m;
  m.name = name;
  m.args = std::move(args);
  m.result = result;
  m.source = source;
  m.key = group;
  m.scope = scope;
  m.scopeKey = scopeKey;
  m.value = tag;
  return m;
}
ChartMember setValue(const char* name, std::vector<VARTYPE> args, VARTYPE result,
                     const char* key) {
  // Stores its argument in window state under key; setters and getters pair by key, so SetMemoText
  // and GetMemoText both use "MemoText". The answer stays same()'s "1".
  ChartMember m = same(name, std::move(args), result);
  m.source = Source::stateSet;
  m.key = key;
  return m;
}
ChartMember getValue(const char* name, std::vector<VARTYPE> args, VARTYPE result,
                     const char* key, const char* initial) {
  // Reads window state under key; initial replaces same()'s default as the answer before any set.
  ChartMember m = same(name, std::move(args), result);
  m.source = Source::stateGet;
  m.key = key;
  m.value = initial;
  return m;
}
ChartMember link(const char* name, const char* which) {
  // Key names which of the four link requests this is; the tests see begin requests answer 1, or
  // -1 while refuseLink is set, and release requests answer 0.
  ChartMember m = same(name, {}, L);
  m.source = Source::link;
  m.key = which;
  return m;
}

std::vector<ChartClass> makeClasses() {
  // Each class is its name and members. GetIDsOfNames matches names without regard to case, as
  // "pidnum" finds Pidnum, so names within a class must differ beyond case.
  std::vector<ChartClass> c;
  // Built as a state property, then given Source::pidnum, so a property put loads that patient
  // into the window and a get answers the loaded number, 0 before any load.
  ChartMember pidnum = prop("Pidnum", L, "Pidnum", "0");
  pidnum.source = Source::pidnum;
  // GetHwnd's answer comes from the window handle rather than the fixed "1".
  ChartMember hwnd = same("GetHwnd", {S}, L);
  hwnd.source = Source::windowHandle;
  // Root is the top of the tree; its child getters are the ones the table test requires, and most
  // other members answer fixed values.
  c.push_back({"Root",
               {prop("JidoKeisan", S, "JidoKeisan", "1"),
                prop("JidouKarteCheck", S, "JidouKarteCheck", "0"),
                prop("JidouShokika", S, "JidouShokika", "0"),
                prop("NoMessageBox", S, "NoMessageBox", "0"),
                prop("ReferenceOnly", S, "ReferenceOnly", "0"), pidnum,
                prop("Cvisit", L, "Cvisit", "0"), prop("Working", S, "Working", "0"),
                prop("ConvertMode", S, "ConvertMode", "0"),
                prop("OleServerMode", L, "OleServerMode", "1"),
                prop("ServerTestMode", L, "ServerTestMode", "0"),
                prop("XmlFileName", T, "XmlFileName", ""), prop("XmlDirName", T, "XmlDirName", ""),
                prop("HttpDirName", T, "HttpDirName", ""), prop("NoDoWindow", S, "NoDoWindow", "0"),
                prop("Shohoubi", L, "Shohoubi", "0"),
                child("GetPerson", "Person"), child("GetAddress", "Address"),
                child("GetHoken", "Hoken"), child("GetKeika", "Keika"),
                child("GetKaikei", "Kaikei"), child("GetErrorNo", "ErrorNo"),
                child("GetCheckResult", "CheckResult"),
                child("GetRaiinCollection", "RaiinCollection"),
                child("GetKensaCollection", "KensaCollection"), child("GetMaster", "Master"),
                child("GetCalendar", "Calendar"), child("GetSuitou", "Suitou"),
                child("GetEtc", "Etc"),
                same("CalculateHokenTensuu", {}, L, "1250"), same("RegisterShinkan", {L}, L),
                same("LoadPartialSairai", {S}, S), same("IsWindow", {S}, L),
                same("SendMessage", {S, L, L, L}, L, "0"),
                same("SendDlgItemMessage", {S, L, L, L, L}, L, "0"), same("ShowWindow", {S, L}, L),
                same("SetActiveWindow", {S}, L), same("SetFocus", {S, L}, L),
                same("SelectMenu", {S, L}, L), same("ClickButton", {S, L}, L),
                same("SaveToDB", {}, S), same("Clear", {}, S), same("CheckByRuleFile", {}, S),
                same("LoadSairaiFromDB", {}, S), same("StopVX", {S}, S),
                same("CheckConsistency", {L, L}, S), same("CallMorviInsatu", {T}, S),
                same("CheckHeap", {}, L), same("CountKarteSheet", {}, S, "2"),
                same("GetBrowserXml", {S}, T, "<karte/>"), link("BeginLink", "begin"),
                link("ReleaseLink", "release"), same("ActivateWindow", {}, N),
                same("KWVersion", {}, S, "8"), link("BeginReadOnlyLink", "beginReadOnly"),
                link("ReleaseReadOnlyLink", "releaseReadOnly"),
                getValue("GetMemoText", {}, T, "MemoText", ""), same("ReleaseCvxMoniker", {}, L),
                same("GetKensaJissiComeHCollection", {}, T),
                same("GetKensaJissiComeHCollection2", {S}, T),
                same("GetKensaKekkaByComeH", {L, S, L}, T),
                same("GetKensaKekkaByNCodeComeHRange", {L, S, L, L}, T),
                same("CalculateHokenTensuu2", {}, L, "1250"), same("ReloadLCNomikata", {}, S),
                same("RemoveLCAllKusuri", {}, S), same("ReadMore", {S}, S),
                setValue("SetMemoText", {T}, S, "MemoText"),
                same("SetNyuinMode", {S, S, S, S, S, S, S}, S),
                same("AddKarteSheet", {S, T, T}, S), same("GetKarteSheetName", {S}, T),
                getter("StartTanoYakuzai", {}, S, "1"), same("FinishTanoYakuzai", {S}, S),
                same("LockCurrentKarteSheet", {S}, S), same("AddEventSuffix", {}, S),
                same("RemoveEventSuffix", {S}, S), same("GetEventSuffixName", {S}, T),
                same("AddWaitEvent", {}, S), same("RemoveWaitEvent", {S}, S),
                same("GetWaitEventName", {S}, T),
                getValue("GetCurrentKarteSheetNo", {}, S, "KarteSheetNo", "0"),
                setValue("SetCurrentKarteSheetNo", {S}, S, "KarteSheetNo"),
                getValue("GetTabCurCel", {}, S, "TabCurCel", "0"),
                setValue("SetTabCurCel", {S}, F, "TabCurCel"), same("SetVXCallBack", {D}, F),
                same("ReleaseVXCallBack", {}, F), same("GetKarteSheetCount", {}, S, "2"),
                same("GetKarteSheetType", {S}, S, "0"),
                getValue("GetJidouShuseiMode", {}, S, "JidouShuseiMode", "0"),
                setValue("SetJidouShuseiMode", {S}, S, "JidouShuseiMode"),
                same("IsDouitsuseibunDlg", {}, S, "0"), hwnd, same("GetKarteSheetID", {S}, L),
                same("GetKarteSheetNo", {L}, S, "0"),
                getValue("GetDairiStatus", {}, S, "DairiStatus", "0"),
                setValue("SetDairiStatus", {S}, S, "DairiStatus")}});
  // Person and Address GetInfo and SetInfo take no index because their groups hold one record;
  // SetInfo answers 1 when stored and 0 when refused.
  c.push_back({"Person",
               {record("GetInfo", Source::tagGet, {}, T, "Person"),
                record("SetInfo", Source::tagSet, {T}, S, "Person"),
                same("LoadPersonFromDB", {}, S), same("CheckConsistency", {}, S),
                child("GetErrorNo", "ErrorNo")}});
  c.push_back({"Address",
               {record("GetInfo", Source::tagGet, {}, T, "Address"),
                record("SetInfo", Source::tagSet, {T}, S, "Address"),
                same("LoadAddressFromDB", {}, S), same("CheckConsistency", {}, S),
                child("GetErrorNo", "ErrorNo")}});
  // Hoken members take the record index as a short; InsertHoken takes the position and then the
  // text, and a position past the end is refused.
  c.push_back({"Hoken",
               {record("GetInfo", Source::tagGet, {S}, T, "Hoken"),
                record("SetInfo", Source::tagSet, {S, T}, S, "Hoken"),
                record("CountHoken", Source::tagCount, {}, S, "Hoken"),
                record("DeleteHoken", Source::tagDelete, {S}, S, "Hoken"),
                same("GetIndexFromKind", {S}, S, "0"), same("LoadHokenFromDB", {}, S),
                child("GetErrorNo", "ErrorNo"), same("CheckConsistency", {L, L}, S),
                same("IsHokenUsed", {D, S}, S, "0"),
                record("InsertHoken", Source::tagInsert, {S, T}, S, "Hoken"),
                same("SynchronizeMenu", {}, S), same("SaveHoken", {S}, S),
                same("SelectHokenGroup", {S}, S), same("IsHokenGroup", {S}, S, "0"),
                same("AppendModifyInfo", {S, S, L, L}, S), same("ClearModifyInfo", {}, N),
                same("ExecuteModifyInfo", {}, S)}});
  // Keika follows Hoken; SetMemo and GetMemo share "KeikaMemo", kept apart from Root's "MemoText".
  c.push_back({"Keika",
               {record("GetInfo", Source::tagGet, {S}, T, "Keika"),
                record("SetInfo", Source::tagSet, {S, T}, S, "Keika"),
                record("CountKeika", Source::tagCount, {}, S, "Keika"),
                same("LoadKeikaFromDB", {}, S),
                record("DeleteKeika", Source::tagDelete, {S}, S, "Keika"),
                child("GetErrorNo", "ErrorNo"), same("CheckConsistency", {L, L}, S),
                record("InsertKeika", Source::tagInsert, {S, T}, S, "Keika"),
                same("RedrawKeika", {}, S), same("GetMenuRedrawKeika", {}, S),
                getValue("GetMemo", {}, T, "KeikaMemo", ""), setValue("SetMemo", {T}, S, "KeikaMemo"),
                same("SelectKikan", {L, L}, S), same("GetNextIndex", {S}, S, "-1"),
                same("AppendByoumei", {S, L, T}, S)}});
  // Kaikei reads two groups: GetKaikei the one KaikeiT record and GetHokenStruct an index into
  // KaikeiO; Nyukin is a plain window property.
  c.push_back({"Kaikei",
               {prop("Nyukin", L, "Nyukin", "0"),
                record("GetKaikei", Source::tagGet, {}, T, "KaikeiT"),
                record("GetHokenStruct", Source::tagGet, {S}, T, "KaikeiO"),
                same("SaveToDB", {}, S),
                record("CountHokenStruct", Source::tagCount, {}, S, "KaikeiO"),
                child("GetErrorNo", "ErrorNo"), same("InsatuRyoshusho", {}, S)}});
  // Suitou gives indexed get, set, count, insert and delete over its group, like Hoken.
  c.push_back({"Suitou",
               {record("GetInfo", Source::tagGet, {S}, T, "Suitou"),
                record("CountSuitou", Source::tagCount, {}, S, "Suitou"),
                record("SetInfo", Source::tagSet, {S, T}, S, "Suitou"),
                record("DeleteSuitou", Source::tagDelete, {S}, S, "Suitou"),
                child("GetErrorNo", "ErrorNo"), same("LoadSuitouFromDB", {}, S),
                same("SaveToDB", {}, S),
                record("InsertSuitou", Source::tagInsert, {S, T}, S, "Suitou"),
                same("ShowRyoushu", {L}, S), same("NyuShutsu_Set", {T, L, L, L}, L)}});
  // ErrorNo answers an empty message and zero for the error number and the count.
  c.push_back({"ErrorNo",
               {same("GetErrorMessage", {S}, T), same("GetErrorNo", {S}, S, "0"),
                same("CountError", {}, S, "0")}});
  c.push_back({"CheckResult",
               {same("CountCheckResult", {}, S, "0"), same("GetCheckResult", {S}, T),
                child("GetErrorNo", "ErrorNo"), same("GetKuCount", {}, S, "0"),
                same("GetID3andNCODE", {S}, T)}});
  // Shoken texts are kept in state under "Shoken" and, as the tests show, per tag given as first
  // argument; a tag never set reads as empty, and SetShokenText answers nothing.
  c.push_back({"Etc",
               {record("GetShokenText", Source::stateGet, {T}, T, "Shoken"),
                record("SetShokenText", Source::stateSet, {T, T}, N, "Shoken"),
                same("CheckConsistency", {}, S), child("GetErrorNo", "ErrorNo")}});
  // Master answers fixed values only, but arguments are still checked against their types, so
  // IsKusuri's three shorts refuse 70000; ReloadIshi and ReloadEhosp are property reads.
  c.push_back({"Master",
               {same("CopyFromKuMaste", {S, L, S, S}, S), same("CopyFromByMaste", {S, L, T}, S),
                same("TourokuMemoDic", {T, T}, S), same("GetCommentMaster", {T, S}, T),
                same("GetShidobunMaster", {T, S}, T), same("IsKusuri", {S, S, S}, S),
                same("IsByouki", {S, L, T}, S), getter("ReloadIshi", {}, L, "1"),
                getter("ReloadEhosp", {}, L, "1")}});
  // SetCursorPosition stores "RaiinCursor", which GetRaiin binds to, and SetCurrentRaiinData
  // stores "CurrentRaiin", which GetCurrentRaiin binds to; visits are Comeh records, three to
  // start.
  c.push_back({"RaiinCollection",
               {record("GetInfo", Source::tagGet, {S}, T, "Comeh"),
                same("LoadComehFromDB", {S}, S),
                record("CountRaiin", Source::tagCount, {}, S, "Comeh"),
                setValue("SetCursorPosition", {S}, S, "RaiinCursor"),
                setValue("SetCurrentRaiinData", {S}, S, "CurrentRaiin"),
                child("GetCurrentRaiin", "Raiin", "CurrentRaiin"),
                record("InsertRaiin", Source::tagInsert, {S}, S, "Comeh"),
                record("DeleteRaiin", Source::tagDelete, {S}, S, "Comeh"),
                same("CheckConsistency", {L, L}, S), child("GetErrorNo", "ErrorNo"),
                same("Clear", {}, S), child("GetRaiin", "Raiin", "RaiinCursor"),
                same("Display", {D, D, L, L}, N)}});
  // Cvisit must stay first, since the line after the push patches members[0] into a property; it
  // reads and writes TG_C_CVISIT of the Comeh record at the visit's own position, and
  // GetKarteParts and GetComeh pass that position on through "@".
  c.push_back({"Raiin",
               {record("Cvisit", Source::tagValue, {}, L, "Comeh", Scope::contextPosition, "",
                       "TG_C_CVISIT"),
                prop("XmlFileName", T, "RaiinXmlFileName", ""),
                prop("XmlDirName", T, "RaiinXmlDirName", ""),
                prop("HttpDirName", T, "RaiinHttpDirName", ""), same("CountParts", {}, S, "1"),
                setValue("SetCursorPosition", {S}, S, "PartsCursor"),
                same("GetKindOfParts", {}, S, "1"), child("GetKarteParts", "Parts", "@"),
                child("GetComeh", "Comeh", "@"), setValue("SetKarteData", {T}, S, "KarteData"),
                same("SetKarteObject", {L, L, S, T, F}, S),
                getValue("GetKarteData", {}, T, "KarteData", ""),
                same("GetKarteSheet", {S, S, S, S, S}, T), same("GetKarteSheetCount", {}, S, "2"),
                same("CheckConsistency", {}, S), child("GetErrorNo", "ErrorNo"),
                same("MoveParts", {S, S}, S), same("LoadDealFromDB", {}, S),
                same("SetJikankubun", {S, S, S}, S), same("SaveToDB", {}, S),
                same("InsertParts", {S, S}, S), same("DeleteParts", {S}, S),
                same("Display", {D, D}, N), same("SaveShuseiToDB", {}, S),
                same("GetBrowserXml", {}, T, "<karte/>"), same("SetKarteSheet", {S, T}, S),
                same("GetKarteSheetWithCondition", {S, S, S, S, S}, T),
                same("SetCondition", {T}, S)}});
  // The visit's Cvisit is a property: the visit number of the visit's record.
  c.back().members[0].kind = MemberKind::property;
  // A Comeh object gets and sets the single Comeh record at its own position.
  c.push_back({"Comeh",
               {record("GetInfo", Source::tagGet, {}, T, "Comeh", Scope::contextPosition),
                record("SetInfo", Source::tagSet, {T}, S, "Comeh", Scope::contextPosition),
                same("CheckConsistency", {}, S), child("GetErrorNo", "ErrorNo")}});
  // CountElement and AddElement work on the Element records under the prescription that
  // "ShohouCursor" selects, and GetShohou binds a Shohou to it; InsertOyaElement appends under the
  // prescription given as its first argument.
  c.push_back({"Parts",
               {prop("DefHokenKind", S, "DefHokenKind", "1"), prop("DefByoto", S, "DefByoto", "0"),
                prop("DefByouin", S, "DefByouin", "1"), prop("DefIshio", S, "DefIshio", "1"),
                prop("DefShinryoka", S, "DefShinryoka", "1"),
                prop("DefOperatorNo", S, "DefOperatorNo", "1"),
                prop("DefHokenGroup", S, "DefHokenGroup", "0"),
                record("CountShohou", Source::tagCount, {}, S, "ShohouHeader"),
                record("CountElement", Source::tagCount, {}, S, "Element", Scope::cursor,
                       "ShohouCursor"),
                setValue("SetCursorPosition", {S}, S, "ShohouCursor"),
                child("GetShohou", "Shohou", "ShohouCursor"),
                record("InsertShohou", Source::tagInsert, {S}, S, "ShohouHeader"),
                same("DeleteAll", {}, N), same("SortShohou", {}, N),
                same("CheckConsistency", {}, S), child("GetErrorNo", "ErrorNo"),
                same("MoveShohou", {S, S}, S), same("MoveElement", {S, S, S, S}, S),
                record("InsertOyaElement", Source::tagAppend, {S, T}, S, "Element",
                       Scope::firstArgument),
                same("Display", {D, D}, N), same("UpdateAll", {}, N),
                record("DeleteShohou", Source::tagDelete, {S}, S, "ShohouHeader"),
                record("AddElement", Source::tagAppend, {T}, S, "Element", Scope::cursor,
                       "ShohouCursor")}});
  // DeleteShohou is called as a property get with its index.
  for (ChartMember& m : c.back().members) {
    // Found by name, so DeleteShohou can move within the list without breaking this patch.
    if (std::string(m.name) == "DeleteShohou") m.kind = MemberKind::propertyGet;
  }
  // Header access uses the Shohou's own position, while element and order members use its context,
  // the prescription it was made for.
  c.push_back({"Shohou",
               {record("GetInfo", Source::tagGet, {}, T, "ShohouHeader", Scope::contextPosition),
                record("CountElement", Source::tagCount, {}, S, "Element", Scope::context),
                record("DeleteElement", Source::tagDelete, {S}, S, "Element", Scope::context),
                record("CountOrderInfo", Source::tagCount, {}, S, "ShohouOrder", Scope::context),
                record("GetOrderInfo", Source::tagGet, {S}, T, "ShohouOrder", Scope::context),
                child("GetErrorNo", "ErrorNo"),
                record("SetInfo", Source::tagSet, {T}, S, "ShohouHeader", Scope::contextPosition),
                record("InsertElement", Source::tagInsert, {S, T}, S, "Element", Scope::context),
                record("SetElement", Source::tagSet, {S, T}, S, "Element", Scope::context),
                record("SetOrderInfo", Source::tagSet, {S, T}, S, "ShohouOrder", Scope::context),
                record("GetElement", Source::tagGet, {S}, T, "Element", Scope::context),
                same("Display", {D, D}, N), same("KaijoDo", {S, S}, S),
                same("GetShohouString", {}, T), same("GetElementString", {S}, T),
                same("IsDoMoto", {}, S, "0")}});
  // GetKensa and GetKensaTimeSeries bind no context; CountKensa counts the Kensa group.
  c.push_back({"KensaCollection",
               {child("GetKensa", "Kensa"), child("GetKensaTimeSeries", "KensaTimeSeries"),
                same("LoadKensaFromDB", {S}, S), same("Clear", {}, S),
                record("CountKensa", Source::tagCount, {}, S, "Kensa"),
                setValue("SetCursorPosition", {S}, S, "KensaCursor"),
                same("SelectPeriod", {L, L}, S), same("SelectKensa", {S, L}, S),
                same("GetCvisit", {S}, L, "0")}});
  // Cvisit here is kept under "KensaCvisit", separate from Root's Cvisit.
  c.push_back({"Kensa",
               {prop("Cvisit", L, "KensaCvisit", "0"),
                record("CountElement", Source::tagCount, {}, S, "Kensa"),
                record("GetElement", Source::tagGet, {S}, T, "Kensa"),
                record("SetElement", Source::tagSet, {S, T}, S, "Kensa")}});
  c.push_back({"KensaTimeSeries",
               {record("CountSeries", Source::tagCount, {}, S, "Kensa"),
                record("GetSeries", Source::tagGet, {S}, T, "Kensa")}});
  // Date and prescription info are indexed lists; cell members take the date first and the
  // prescription second, GetCellKaisuu and SetCellKaisuu reach TG_L_KAISUU alone, and the setter's
  // third argument is the value.
  c.push_back({"Calendar",
               {same("OpenCalendar", {S}, S), same("SaveCalendar", {S}, S),
                record("GetDateInfo", Source::tagGet, {S}, T, "CalendarDate"),
                record("SetDateInfo", Source::tagSet, {S, T}, S, "CalendarDate"),
                record("GetShohouInfo", Source::tagGet, {S}, T, "CalendarShohou"),
                record("SetShohouInfo", Source::tagSet, {S, T}, S, "CalendarShohou"),
                record("GetCellInfo", Source::tagGet, {S, S}, T, "CalendarCell",
                       Scope::firstArgument),
                record("GetCellKaisuu", Source::tagValue, {S, S}, S, "CalendarCell",
                       Scope::firstArgument, "", "TG_L_KAISUU"),
                record("SetCellKaisuu", Source::tagValueSet, {S, S, S}, S, "CalendarCell",
                       Scope::firstArgument, "", "TG_L_KAISUU"),
                same("GetCellTensuu", {S, S}, L, "0"),
                record("SetCellInfo", Source::tagSet, {S, S, T}, S, "CalendarCell",
                       Scope::firstArgument),
                same("SelectDate", {S, S}, S), same("SelectCalculateDate", {S, S}, L, "0"),
                same("CreateNewRaiin", {S}, S), same("Calculate", {S}, S),
                record("GetMonthInfo", Source::tagGet, {}, T, "CalendarMonth"),
                record("SetMonthInfo", Source::tagSet, {T}, S, "CalendarMonth"),
                same("EnableRedraw", {S}, S), same("Redraw", {}, S)}});
  return c;
}

}  // namespace

const std::vector<TagGroup>& tagGroups() {
  // Built by the function-local static on the first call and kept for the program's life, so
  // references and pointers into it stay valid; C++11 makes that first initialization thread-safe.
  static const std::vector<TagGroup> groups = makeGroups();
  return groups;
}

const TagGroup* findGroup(std::string_view name) {
  // Linear, exact-case search; nullptr when no group has the name.
  for (const TagGroup& g : tagGroups()) {
    if (name == g.name) return &g;
  }
  return nullptr;
}

const TagDef* findTag(const TagGroup& group, std::string_view tag) {
  for (const TagDef& d : group.tags) {
    // Matches the main name or the second name set by renamed; the first match in table order
    // wins, and nullptr means the group has no such tag.
    if (tag == d.tag || (d.otherName != nullptr && tag == d.otherName)) return &d;
  }
  return nullptr;
}

const std::vector<ChartClass>& chartClasses() {
  // Built once on first call, in the same way as tagGroups.
  static const std::vector<ChartClass> classes = makeClasses();
  return classes;
}

const ChartClass* findClass(std::string_view name) {
  // Exact-case linear search; nullptr for an unknown class, which the table test checks no child
  // key produces.
  for (const ChartClass& c : chartClasses()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace qor::chart
