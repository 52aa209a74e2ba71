/*
 * Turns one command string into a ParsedStatement, or into an HRESULT with a reason in words.
 * parseStatement refuses a NUL and hands the text to parseInto. normalizeCommand sets blanks
 * around separators and moves each quoted literal out of the text, leaving a `""` token.
 * tokenOrderProblem then checks the order of the token classes. A grammar chosen by the leading
 * word fills the statement through a Tokens cursor, restoreLiterals puts the literals back in
 * order, and for SELECT and DESC, resolveNames splits qualifiers and "__" extensions and matches
 * WHERE columns to FROM entries.
 */
#include "sql/parser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/shell/shell.h"
#include "platform/text/text.h"

namespace qor::sql {
namespace {

namespace fs = std::filesystem;
using std::string_view;

constexpr std::size_t npos = string_view::npos;

bool isTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// Bytes of the character that starts at s[i]: 2 for a lead byte with a well-formed trail byte,
// else 1 (a lead byte followed by anything else stands alone, as in the text conversions).
// Trail bytes are never blanks, quotes or any of ; = < > ( ) , . so the normalized text can be
// cut at those bytes without splitting a character.
std::size_t charLength(string_view s, std::size_t i) {
  if (text::isLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() &&
      isTrailByte(static_cast<unsigned char>(s[i + 1]))) {
    return 2;
  }
  return 1;
}

// First occurrence of the ASCII `pattern` that starts on a character boundary.
std::size_t findChars(string_view s, string_view pattern) {
  // Steps a whole character at a time, so a match can never begin on the second byte of a two-byte
  // character.
  for (std::size_t i = 0; i < s.size(); i += charLength(s, i)) {
    if (s.substr(i, pattern.size()) == pattern) return i;
  }
  return npos;
}

// The c != 0 test is needed because strchr also finds the terminating NUL of `set`, which would
// make a zero byte count as a member.
bool isOneOf(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// True for `lower` itself or its upper-case form, e.g. isLower('R', 'r'); only meaningful for
// ASCII letters.
bool isLower(char c, char lower) { return c == lower || c == lower - ('a' - 'A'); }

// Runs of blanks are skipped, so the double blanks normalization can leave produce no empty
// tokens; each view points into `s`, which must outlive the result.
std::vector<string_view> splitTokens(string_view s) {
  std::vector<string_view> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = s.find(' ', i);
    if (end == npos) end = s.size();
    tokens.push_back(s.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// --- Token-order check -----------------------------------------------------------------------

enum class TokenClass { None, Clause, Order, Operator, Direction, Join, On, Star, Connective, Value };

// Coarse classes for the order check only; any token not listed, including ")" and ";", falls
// through to Value.
TokenClass classify(string_view token) {
  using text::equalsNoCase;
  for (const char* word : {"select", "from", "where", "update", "insert", "into", "values", "set",
                           "limit", "by"}) {
    if (equalsNoCase(token, word)) return TokenClass::Clause;
  }
  if (equalsNoCase(token, "order")) return TokenClass::Order;
  for (const char* word : {",", "=", ">=", ">", "<", "<=", "<>", "like"}) {
    if (equalsNoCase(token, word)) return TokenClass::Operator;
  }
  if (equalsNoCase(token, "desc") || equalsNoCase(token, "asc")) return TokenClass::Direction;
  if (equalsNoCase(token, "inner") || equalsNoCase(token, "join")) return TokenClass::Join;
  if (equalsNoCase(token, "on")) return TokenClass::On;
  if (token == "*") return TokenClass::Star;
  if (equalsNoCase(token, "and") || equalsNoCase(token, "or") || token == "(") {
    return TokenClass::Connective;
  }
  return TokenClass::Value;
}

// --- Grammar ---------------------------------------------------------------------------------

// A name or an unquoted value: a token without quotes and without the characters that
// normalization sets apart. Names never hold a double quote, so every quoted literal of an
// accepted statement is a value token and the literals are restored in textual order.
bool isWord(string_view token) {
  return !token.empty() && token.find_first_of("\"(),=<>;") == npos;
}

bool isLiteral(string_view token) { return token == "\"\""; }

// Accepts any run of letters and < = >, so "LIKE" and "<>" pass here; the length limit and the
// operator's meaning are checked elsewhere.
bool isOperatorToken(string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (!(c == '<' || c == '=' || c == '>' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

// Letters and underscore are accepted so that a LIMIT word such as "5x" is taken whole and refused
// with a precise reason instead of a bare syntax error.
bool isNumberToken(string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

bool isDigits(string_view token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The leading decimal digits as an integer, 0 when there are none; saturates at INT_MAX.
int leadingNumber(string_view token) {
  long long value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// Compared against upper case because condition operators are stored upper-cased by parseWhere.
bool isScanOperator(string_view op) {
  return op == ">" || op == ">=" || op == "<" || op == "<=" || op == "<>" || op == "LIKE";
}

// A column word as written in a SELECT: "column" or "qualifier.column"; each part must fit
// its field.
bool qualifiedWordFits(string_view word) {
  // E.g. "T.col" checks 1 byte against kMaxTableName and 3 bytes against kMaxColumnName; only the
  // first "." splits here.
  std::size_t dot = findChars(word, ".");
  if (dot == npos) return word.size() <= kMaxColumnName;
  return dot <= kMaxTableName && word.size() - dot - 1 <= kMaxColumnName;
}

// A forward-only cursor over the token list; a failing match consumes nothing, so the position at
// failure names the word the error text quotes.
class Tokens {
 public:
  explicit Tokens(std::vector<string_view> tokens) : tokens_(std::move(tokens)) {}

  bool atEnd() const { return pos_ >= tokens_.size(); }
  bool peekIs(string_view keyword) const {
    return !atEnd() && text::equalsNoCase(tokens_[pos_], keyword);
  }
  bool accept(string_view keyword) {
    if (!peekIs(keyword)) return false;
    ++pos_;
    return true;
  }
  // The word where matching stands (empty at the end), for the error text.
  string_view current() const { return atEnd() ? string_view() : tokens_[pos_]; }
  // The word before it (empty at the start).
  string_view previous() const { return pos_ == 0 ? string_view() : tokens_[pos_ - 1]; }
  // A reason more precise than "near WORD", set by the checks that refuse a word they took.
  std::string problem;
  // Only the first reason is kept, and false is always returned so a check can end with `return
  // tk.refuse(...)`.
  bool refuse(std::string reason) {
    if (problem.empty()) problem = std::move(reason);
    return false;
  }

  // Consumes one token only when `test` accepts it, handing its view back through `out`.
  bool takeIf(bool (*test)(string_view), string_view& out) {
    if (atEnd() || !test(tokens_[pos_])) return false;
    out = tokens_[pos_++];
    return true;
  }
  bool word(string_view& out) { return takeIf(isWord, out); }
  // A value is either the `""` placeholder of a quoted literal or an unquoted word.
  bool value(string_view& out) {
    return takeIf([](string_view t) { return isLiteral(t) || isWord(t); }, out);
  }

 private:
  std::vector<string_view> tokens_;
  std::size_t pos_ = 0;
};

enum class ColumnRule { Qualified, Plain };

bool columnFits(string_view word, ColumnRule rule) {
  return rule == ColumnRule::Qualified ? qualifiedWordFits(word) : word.size() <= kMaxColumnName;
}

std::string quotedWord(string_view word) { return "\"" + std::string(word) + "\""; }

// Always false, after recording the reason through refuse.
bool tooLong(Tokens& tk, string_view word, std::size_t limit, const char* what) {
  return tk.refuse(std::string(what) + " " + quotedWord(word) + " is longer than " +
                   std::to_string(limit) + " bytes");
}

// Table names are stored upper-cased with toUpperSjis; WHERE and ORDER BY qualifiers are not, so
// later matching compares without regard to case.
bool parseTable(Tokens& tk, ParsedStatement& st) {
  string_view name;
  if (!tk.word(name)) return false;
  if (name.size() > kMaxTableName) return tooLong(tk, name, kMaxTableName, "the table name");
  FromEntry entry;
  entry.name = text::toUpperSjis(name);
  st.from.push_back(std::move(entry));
  return true;
}

// where-clause = "where" term { ("and" | "or") term }; term = "(" body ")" | condition.
// Matched iteratively: each condition may be preceded by opening and followed by closing
// parentheses, and the depth must come back to zero. This accepts exactly the nested form.
bool parseWhere(Tokens& tk, ParsedStatement& st, ColumnRule rule) {
  // Besides the conditions, builds st.formula, e.g. "where (a=1 and b=2) or c=3" gives
  // "(Q0*Q1)+Q2", with a and b in group 1 and c in group 2.
  if (!tk.accept("where")) return false;
  int depth = 0;
  int group = 0;
  bool opened = false;
  Connector connector = Connector::And;
  for (;;) {
    // `group` grows at the first "(" and again each time the depth returns to zero, so conditions
    // before any parenthesis stay in group 0.
    while (tk.accept("(")) {
      if (!opened) {
        opened = true;
        ++group;
      }
      ++depth;
      st.formula += '(';
    }
    string_view column, op, value;
    // SELECT allows "table.column" here (Qualified); UPDATE checks the whole word against
    // kMaxColumnName (Plain).
    if (!tk.word(column)) return false;
    if (!columnFits(column, rule)) return tooLong(tk, column, kMaxColumnName, "the column name");
    if (!tk.takeIf(isOperatorToken, op)) return false;
    if (op.size() > kMaxOperator) return tk.refuse("unknown operator " + quotedWord(op));
    if (!tk.value(value)) return false;
    Condition condition;
    condition.column = std::string(column);
    condition.op = text::toUpperSjis(op);
    condition.value = std::string(value);
    // The connector stored is the one read before this condition; the first condition keeps And.
    condition.connector = connector;
    condition.group = group;
    condition.depth = depth;
    // Reassigned for every condition, so after the loop it reflects the operator of the last
    // condition only.
    st.scanFlag = isScanOperator(condition.op);
    st.formula += 'Q';
    st.formula += std::to_string(st.conditions.size());
    st.conditions.push_back(std::move(condition));
    // Closes only while depth is positive; a surplus ")" is left unread, which makes the grammar
    // fail at the end check.
    while (depth > 0 && tk.accept(")")) {
      --depth;
      st.formula += ')';
      if (depth == 0) ++group;
    }
    if (tk.accept("and")) {
      connector = Connector::And;
      st.formula += '*';
    } else if (tk.accept("or")) {
      connector = Connector::Or;
      st.formula += '+';
    } else {
      break;
    }
  }
  return depth == 0;
}

// Splits "table.column" at the first "."; without a dot the whole word is the table.
void splitAtDot(string_view word, std::string& table, std::string& column) {
  // E.g. "A.b.c" gives table "A" and column "b.c"; resolveNames later refuses the second ".".
  std::size_t dot = findChars(word, ".");
  if (dot == npos) {
    table = std::string(word);
    column.clear();
  } else {
    table = std::string(word.substr(0, dot));
    column = std::string(word.substr(dot + 1));
  }
}

bool parseJoinPair(Tokens& tk, ParsedStatement& st) {
  string_view left, right;
  // Both sides must be words around "="; a side written without a "." gets an empty column,
  // refused later by resolveNames.
  if (!tk.word(left) || !tk.accept("=") || !tk.word(right)) return false;
  JoinPair pair;
  splitAtDot(left, pair.leftTable, pair.leftColumn);
  splitAtDot(right, pair.rightTable, pair.rightColumn);
  // The join limits kMaxJoinTable and kMaxJoinLeftColumn/kMaxJoinRightColumn are separate from the
  // limits on FROM and WHERE names.
  if (pair.leftTable.size() > kMaxJoinTable || pair.rightTable.size() > kMaxJoinTable) {
    return tk.refuse("a table name of the join (" + quotedWord(left) + " = " + quotedWord(right) +
                     ") is longer than " + std::to_string(kMaxJoinTable) + " bytes");
  }
  if (pair.leftColumn.size() > kMaxJoinLeftColumn ||
      pair.rightColumn.size() > kMaxJoinRightColumn) {
    return tk.refuse("a column name of the join (" + quotedWord(left) + " = " +
                     quotedWord(right) + ") is too long");
  }
  st.joinPairs.push_back(std::move(pair));
  return true;
}

bool parseColumnList(Tokens& tk, std::vector<ColumnRef>& list) {
  do {
    string_view word;
    if (!tk.word(word)) return false;
    // "*" is taken as a word but adds nothing, so "select *" leaves st.select empty.
    if (word == "*") continue;
    if (!qualifiedWordFits(word)) return tooLong(tk, word, kMaxColumnName, "the column name");
    ColumnRef ref;
    ref.column = std::string(word);
    list.push_back(std::move(ref));
  } while (tk.accept(","));
  return true;
}

bool parseSelect(Tokens& tk, ParsedStatement& st) {
  if (!tk.accept("select") || !parseColumnList(tk, st.select)) return false;
  if (!tk.accept("from") || !parseTable(tk, st)) return false;
  // Only the form INNER JOIN table ON pair {AND pair} is accepted; "and" inside ON always starts
  // another join pair.
  if (tk.accept("inner")) {
    if (!tk.accept("join") || !parseTable(tk, st) || !tk.accept("on")) return false;
    st.joinFlag = true;
    do {
      if (!parseJoinPair(tk, st)) return false;
    } while (tk.accept("and"));
  }
  // Checked with peekIs because parseWhere consumes "where" itself.
  if (tk.peekIs("where") && !parseWhere(tk, st, ColumnRule::Qualified)) return false;
  if (tk.accept("order")) {
    if (!tk.accept("by")) return false;
    do {
      string_view word;
      if (!tk.word(word)) return false;
      if (!qualifiedWordFits(word)) return tooLong(tk, word, kMaxColumnName, "the column name");
      ColumnRef ref;
      ref.column = std::string(word);
      st.orderBy.push_back(std::move(ref));
    } while (tk.accept(","));
    // The direction is read once, after the whole ORDER BY list, and applies to all of its
    // columns.
    if (tk.accept("desc")) {
      st.sortDirection = -1;
    } else if (tk.accept("asc")) {
      st.sortDirection = 1;
    }
  }
  if (tk.accept("limit")) {
    // LIMIT takes whole numbers written in digits: a word such as "abc" or "5x" would
    // otherwise be read as some other number, or as none.
    string_view number;
    if (!tk.takeIf(isNumberToken, number)) return false;
    if (!isDigits(number)) return tk.refuse("LIMIT takes whole numbers, not " + quotedWord(number));
    // limitSecond is set only when a comma and a second number follow.
    st.limitFirst = leadingNumber(number);
    if (tk.accept(",")) {
      if (!tk.takeIf(isNumberToken, number)) return false;
      if (!isDigits(number)) {
        return tk.refuse("LIMIT takes whole numbers, not " + quotedWord(number));
      }
      st.limitSecond = leadingNumber(number);
    }
  }
  // A trailing ";" is optional; anything else left over fails the statement.
  tk.accept(";");
  if (!tk.atEnd()) return false;
  if (st.joinFlag) {
    st.kind = StatementKind::Join;
  } else {
    // The kind is decided after the whole statement matched, so a failed parse never sets it.
    st.kind = st.conditions.empty() ? StatementKind::Select : StatementKind::SelectWhere;
  }
  return true;
}

bool parseInsert(Tokens& tk, ParsedStatement& st) {
  if (!tk.accept("insert") || !tk.accept("into") || !parseTable(tk, st)) return false;
  std::vector<string_view> columns;
  if (tk.accept("(")) {
    do {
      string_view column;
      if (!tk.word(column)) return false;
      if (column.size() > kMaxColumnName) {
        return tooLong(tk, column, kMaxColumnName, "the column name");
      }
      columns.push_back(column);
    } while (tk.accept(","));
    if (!tk.accept(")")) return false;
  }
  if (!tk.accept("values") || !tk.accept("(")) return false;
  do {
    string_view value;
    if (!tk.value(value)) return false;
    Assignment assignment;
    std::size_t i = st.assignments.size();
    // Values are paired with the listed columns by position; values past the end of the list, or
    // with no list, get no column name.
    if (i < columns.size()) assignment.column = std::string(columns[i]);
    assignment.value = std::string(value);
    st.assignments.push_back(std::move(assignment));
  } while (tk.accept(","));
  if (!tk.accept(")") || !tk.atEnd()) return false;
  st.kind = StatementKind::Insert;
  return true;
}

bool parseUpdate(Tokens& tk, ParsedStatement& st) {
  if (!tk.accept("update") || !parseTable(tk, st) || !tk.accept("set")) return false;
  do {
    string_view column, value;
    if (!tk.word(column)) return false;
    if (column.size() > kMaxColumnName) {
      return tooLong(tk, column, kMaxColumnName, "the column name");
    }
    if (!tk.accept("=") || !tk.value(value)) return false;
    Assignment assignment;
    assignment.column = std::string(column);
    assignment.value = std::string(value);
    st.assignments.push_back(std::move(assignment));
  } while (tk.accept(","));
  // WHERE columns of UPDATE are checked as Plain, so a "." is not allowed for in the length limit.
  if (tk.peekIs("where") && !parseWhere(tk, st, ColumnRule::Plain)) return false;
  if (!tk.atEnd()) return false;
  st.kind = StatementKind::Update;
  return true;
}

bool parseDesc(Tokens& tk, ParsedStatement& st) {
  // DESC names exactly one table and nothing may follow it.
  if (!tk.accept("desc") || !parseTable(tk, st) || !tk.atEnd()) return false;
  st.kind = StatementKind::Desc;
  return true;
}

// Puts the literals back in place of the two-quote tokens, in textual order (assignments come
// before the WHERE clause in every form). False when a value does not fit its field.
bool restoreLiterals(ParsedStatement& st, const std::vector<std::string>& literals,
                     std::string* why) {
  // `next` walks the literals in the order the placeholders were cut out; assignments are restored
  // before conditions because they precede WHERE in every form.
  std::size_t next = 0;
  // A restored literal keeps its double quotes, e.g. `"ab"`; the kMaxValue limit counts them too,
  // and unquoted words are checked against it as well.
  auto restore = [&](std::string& value) {
    if (isLiteral(value)) {
      // Fails when there are more placeholders than cut-out literals.
      if (next >= literals.size()) return false;
      value = literals[next++];
    }
    if (value.size() <= kMaxValue) return true;
    *why = "the value " + value.substr(0, 20) + "... is longer than " +
           std::to_string(kMaxValue) + " bytes";
    return false;
  };
  for (Assignment& a : st.assignments) {
    if (!restore(a.value)) return false;
  }
  for (Condition& c : st.conditions) {
    if (!restore(c.value)) return false;
  }
  return true;
}

// --- Resolution ------------------------------------------------------------------------------

bool isReadableFile(const fs::path& path) {
  std::error_code ec;
  // Requires a regular file that fopen can open for reading; a directory or an unreadable file
  // counts as absent.
  if (!fs::is_regular_file(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Whether NAME.dbf exists in the old table folder, the name compared without regard to case.
bool oldTableFileExists(const std::string& name) {
  // A name holding "/" could reach outside the folder, so it is treated as absent.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const fs::path dir = oldDbfDirectory();
  const std::string wanted = name + ".dbf";
  // The exact name is tried first; the case-blind scan of the folder is only the fallback, and a
  // directory that cannot be listed ends it quietly.
  if (isReadableFile(dir / wanted)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (text::equalsNoCase(it->path().filename().string(), wanted) && isReadableFile(it->path())) {
      return true;
    }
  }
  return false;
}

enum class Split { Done, NoSplit, Bad };

// The double-underscore rule: NAME__EXT becomes NAME with extension EXT. NoSplit when the
// name has no "__" followed by something; Bad when such a name begins with "_" or the
// extension is too long for its field.
Split splitExtension(std::string& name, std::string& extension) {
  // The first "__" on a character boundary splits, e.g. "T__DBF" gives "T" and "DBF", and "__DBF"
  // gives an empty name, refused later by resolveNames.
  std::size_t at = findChars(name, "__");
  // A trailing "__" with nothing after it, as in "T__", does not split and the name stays "T__".
  if (at != npos && at + 2 < name.size()) {
    extension = name.substr(at + 2);
    name.resize(at);
    return extension.size() <= kMaxExtension ? Split::Done : Split::Bad;
  }
  extension.clear();
  // The leading "_" rule applies only to unsplit names: "_A__B" splits into "_A" and "B" and is
  // accepted here.
  return !name.empty() && name[0] == '_' ? Split::Bad : Split::NoSplit;
}

// "qualifier.column" into its parts; an unqualified column takes `defaultTable`. False when
// `strict` and the column part holds another ".".
bool splitQualifier(std::string& table, std::string& column, const std::string& defaultTable,
                    bool strict) {
  // E.g. "T.a.b" gives table "T" and column "a.b", which fails only when `strict`.
  std::size_t dot = findChars(column, ".");
  if (dot == npos) {
    table = defaultTable;
    return true;
  }
  table = column.substr(0, dot);
  column.erase(0, dot + 1);
  // Only WHERE columns are strict; ORDER BY and SELECT columns keep any further "." in the column
  // part.
  return !(strict && findChars(column, ".") != npos);
}

// The order matters: WHERE tables are matched to FROM entries while both still carry any "__EXT",
// and only then are the extensions split off everywhere.
bool resolveNames(ParsedStatement& st, std::string* why) {
  auto fail = [&](std::string reason) {
    *why = std::move(reason);
    return false;
  };
  // Join pairs were cut at their first "." by the grammar; a second one is an error.
  for (const JoinPair& p : st.joinPairs) {
    if (findChars(p.leftColumn, ".") != npos || findChars(p.rightColumn, ".") != npos) {
      return fail("a join column is written with more than one \".\": " + p.leftTable + "." +
                  p.leftColumn + " = " + p.rightTable + "." + p.rightColumn);
    }
  }
  if (st.from.empty()) return fail("the statement names no table");
  const std::string firstTable = st.from[0].name;
  // An unqualified column takes the first FROM table, so with a join, WHERE columns of the second
  // table must be qualified.
  for (Condition& c : st.conditions) {
    const std::string written = c.column;
    if (!splitQualifier(c.table, c.column, firstTable, true)) {
      return fail("the WHERE column " + written + " has more than one \".\"");
    }
  }
  for (ColumnRef& r : st.orderBy) splitQualifier(r.table, r.column, firstTable, false);
  for (ColumnRef& r : st.select) splitQualifier(r.table, r.column, firstTable, false);

  for (Condition& c : st.conditions) {
    bool found = false;
    for (std::size_t i = 0; i < st.from.size() && !found; ++i) {
      // Case-blind because FROM names were upper-cased and qualifiers were not; the first matching
      // entry wins.
      if (text::equalsNoCase(c.table, st.from[i].name)) {
        c.tableIndex = static_cast<int>(i);
        found = true;
      }
    }
    if (!found) {
      return fail("the WHERE column " + c.table + "." + c.column + " names table " + c.table +
                  ", which is not a table of the statement");
    }
  }

  const auto badName = [&](const std::string& name) {
    return fail("bad table name " + name +
                ": a name may not begin with \"_\", and an extension after \"__\" has at most " +
                std::to_string(kMaxExtension) + " bytes");
  };
  for (FromEntry& entry : st.from) {
    const std::string written = entry.name;
    Split split = splitExtension(entry.name, entry.extension);
    if (split == Split::Bad) return badName(written);
    // A plain name whose NAME.dbf exists in the old folder is refused with a message box on screen
    // as well as the reason; written as NAME__DBF it passes.
    if (split == Split::NoSplit && oldTableFileExists(entry.name)) {
      shell::messageBox(kOldVersionText, kOldVersionCaption, shell::MB_OK);
      return fail("table " + entry.name + " is named the old way (" + oldDbfDirectory() + "/" +
                  entry.name + ".dbf exists); name it " + entry.name + "__DBF");
    }
  }
  for (Condition& c : st.conditions) {
    const std::string written = c.table;
    if (splitExtension(c.table, c.extension) == Split::Bad) return badName(written);
  }
  for (ColumnRef& r : st.orderBy) {
    const std::string written = r.table;
    if (splitExtension(r.table, r.extension) == Split::Bad) return badName(written);
  }
  for (ColumnRef& r : st.select) {
    const std::string written = r.table;
    if (splitExtension(r.table, r.extension) == Split::Bad) return badName(written);
  }
  for (JoinPair& p : st.joinPairs) {
    const std::string left = p.leftTable;
    const std::string right = p.rightTable;
    if (splitExtension(p.leftTable, p.leftExtension) == Split::Bad) return badName(left);
    if (splitExtension(p.rightTable, p.rightExtension) == Split::Bad) return badName(right);
  }

  // With one table every condition counts for it, whatever qualifier it was written with; with
  // two, only conditions whose table equals the entry's name after splitting are counted.
  if (st.from.size() == 1) {
    st.from[0].conditionCount = static_cast<int>(st.conditions.size());
  } else {
    for (FromEntry& entry : st.from) {
      int count = 0;
      for (const Condition& c : st.conditions) {
        if (text::equalsNoCase(c.table, entry.name)) ++count;
      }
      entry.conditionCount = count;
    }
  }

  // Completeness. A FROM entry written as "__EXT" would be left without a name.
  for (const FromEntry& entry : st.from) {
    // An entry written as "__EXT" splits into an empty name.
    if (entry.name.empty()) return fail("a table of the statement has no name before \"__\"");
  }
  for (const Condition& c : st.conditions) {
    if (c.column.empty() || c.table.empty()) {
      return fail("a WHERE column lacks its table or column name (" + c.table + "." + c.column +
                  ")");
    }
  }
  for (const ColumnRef& r : st.orderBy) {
    if (r.column.empty() || r.table.empty()) {
      return fail("an ORDER BY column lacks its table or column name (" + r.table + "." +
                  r.column + ")");
    }
  }
  for (const ColumnRef& r : st.select) {
    if (r.column.empty() || r.table.empty()) {
      return fail("a selected column lacks its table or column name (" + r.table + "." +
                  r.column + ")");
    }
  }
  for (const JoinPair& p : st.joinPairs) {
    if (p.leftTable.empty() || p.rightTable.empty() || p.leftColumn.empty() ||
        p.rightColumn.empty()) {
      return fail("a join pair needs table.column on both sides (" + p.leftTable + "." +
                  p.leftColumn + " = " + p.rightTable + "." + p.rightColumn + ")");
    }
  }
  return true;
}

bool startsWithNoCase(string_view s, string_view prefix) {
  return s.size() >= prefix.size() && text::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// Why the token order is wrong, in words; empty when it is right.
std::string tokenOrderProblem(string_view normalized) {
  // A coarse check on the classes of neighbouring tokens, run before any grammar; its reasons are
  // what the client reads.
  const std::vector<string_view> tokens = splitTokens(normalized);
  if (tokens.empty()) return "the command is empty";
  TokenClass prev = TokenClass::None;
  bool prevIsOperand = false;
  long long nesting = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const string_view token = tokens[i];
    // BY is accepted only directly after ORDER.
    if (text::equalsNoCase(token, "by") && prev != TokenClass::Order) {
      return "syntax error near \"by\": BY belongs after ORDER";
    }
    const TokenClass cls = classify(token);
    // Only the balance of parentheses is counted, tested at the end; a ")" before its "(" passes
    // here and is left to the grammar.
    if (token == "(") ++nesting;
    if (token == ")") --nesting;
    // E.g. "select a b from t" fails at b; after an operand such as the 1 in "x = 1", the next
    // value is let through.
    if (cls == TokenClass::Value && token != ")" && prev == TokenClass::Value && !prevIsOperand) {
      return "syntax error near " + quotedWord(token) + ": two names or values in a row (" +
             std::string(tokens[i - 1]) + " " + std::string(token) + ")";
    }
    prevIsOperand = cls == TokenClass::Value && prev == TokenClass::Operator;
    prev = cls;
  }
  // A ";" counts as Value, so "select * from t;" ends well, while a statement ending in "where" or
  // "=" is incomplete.
  if (prev != TokenClass::Value && prev != TokenClass::Direction) {
    return "the command is incomplete: it ends with " + quotedWord(tokens.back());
  }
  if (nesting != 0) return "the parentheses do not match";
  return {};
}

// Maps the chosen grammar back to its word for error texts by comparing function pointers; any
// other pointer reads as DESC.
const char* statementWord(bool (*grammar)(Tokens&, ParsedStatement&)) {
  if (grammar == parseSelect) return "SELECT";
  if (grammar == parseInsert) return "INSERT";
  if (grammar == parseUpdate) return "UPDATE";
  return "DESC";
}

// Each stage returns its own HRESULT: DB_E_NOTABLE for a leading separator or a bad name, E_FAIL
// for token order and for INSERT grammar, DB_E_ERRORSINCOMMAND for the other grammars.
HRESULT parseInto(string_view text, ParsedStatement& st, std::string& why) {
  NormalizedCommand normalized;
  HRESULT hr = normalizeCommand(text, normalized);
  if (hr != S_OK) {
    why = "the command begins with \"" + std::string(1, text.empty() ? ' ' : text[0]) +
          "\": it must begin with a statement word or a table name";
    return hr;
  }
  // A literal holding a blank or a separator falls apart into several tokens, and the
  // statement fails in one of the stages below; the literal is what the client must hear of.
  const std::string literalProblem =
      normalized.refusedLiteral.empty()
          ? std::string()
          : "the quoted value " + normalized.refusedLiteral +
                " holds a blank, a line break or one of ; = < > ( ) , which a quoted value may "
                "not hold";
  // The order check sees the placeholder text, so a literal's contents never affect it.
  why = tokenOrderProblem(normalized.text);
  if (!why.empty()) {
    // A refused literal explains the failure better than the token order it broke.
    if (!literalProblem.empty()) why = literalProblem;
    return E_FAIL;
  }

  const std::string& work = normalized.text;
  // Compared as a prefix of the normalized text, which has no leading blanks.
  if (startsWithNoCase(work, "DELETE")) {
    why = "DELETE is not supported";
    return DB_E_NOTSUPPORTED;
  }
  bool (*grammar)(Tokens&, ParsedStatement&) = nullptr;
  HRESULT grammarError = DB_E_ERRORSINCOMMAND;
  if (startsWithNoCase(work, "SELECT")) {
    grammar = parseSelect;
  } else if (startsWithNoCase(work, "INSERT")) {
    grammar = parseInsert;
    grammarError = E_FAIL;
  } else if (startsWithNoCase(work, "UPDATE")) {
    grammar = parseUpdate;
  } else if (startsWithNoCase(work, "DESC")) {
    grammar = parseDesc;
  } else {
    // A bare table name; a name written with "__" is not split here.
    if (work.find(' ') != std::string::npos) {
      why = "not a statement, and a table name holds no blank: " + quotedWord(work);
      return DB_E_ERRORSINCOMMAND;
    }
    if (work.size() > kMaxTableName) {
      why = "the table name " + quotedWord(work) + " is longer than " +
            std::to_string(kMaxTableName) + " bytes";
      return DB_E_ERRORSINCOMMAND;
    }
    FromEntry entry;
    entry.name = text::toUpperSjis(work);
    st.from.push_back(std::move(entry));
    st.kind = StatementKind::BareTable;
    return S_OK;
  }

  Tokens tokens(splitTokens(work));
  if (!grammar(tokens, st)) {
    // A precise reason from refuse takes priority, then a broken literal, then the position: at
    // the end it quotes the last word taken, else the word where matching stopped.
    if (!tokens.problem.empty()) {
      why = tokens.problem;
    } else if (!literalProblem.empty()) {
      why = literalProblem;
    } else if (tokens.atEnd()) {
      why = std::string("syntax error in ") + statementWord(grammar) +
            ": the statement is incomplete after " + quotedWord(tokens.previous());
    } else {
      why = std::string("syntax error in ") + statementWord(grammar) + " near " +
            quotedWord(tokens.current());
    }
    return grammarError;
  }
  if (!restoreLiterals(st, normalized.literals, &why)) return grammarError;
  // INSERT and UPDATE keep their table names as written, without qualifier, "__" or old-folder
  // checks.
  if (st.kind == StatementKind::Insert || st.kind == StatementKind::Update) return S_OK;
  // A join that fails resolution reports E_FAIL; other statements report DB_E_NOTABLE.
  if (!resolveNames(st, &why)) return st.joinFlag ? E_FAIL : DB_E_NOTABLE;
  return S_OK;
}

}  // namespace

std::string oldDbfDirectory() {
  // The old table folder can be moved with QOR_OLD_DBF_DIR; an unset or empty variable gives the
  // fixed default.
  const char* dir = std::getenv("QOR_OLD_DBF_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/qor/dbf";
}

// E.g. `a<=1 and b="x"` becomes `a <= 1 and b = ""` with literals {`"x"`}: separators are set
// apart by blanks, "<=", ">=" and "<>" stay whole, and each literal leaves only its quotes behind.
HRESULT normalizeCommand(string_view text, NormalizedCommand& out) {
  out.text.clear();
  out.literals.clear();
  out.refusedLiteral.clear();
  // Cuts at the first NUL, so callers other than parseStatement also see only the text before it.
  text = text.substr(0, text.find('\0'));
  std::string& work = out.text;
  work.reserve(text.size() * 2);
  bool inLiteral = false;
  std::size_t literalStart = 0;   // where the open literal begins in the input
  bool literalRefused = false;    // the open literal holds a character it cannot keep
  unsigned char prev = 0;  // the previous input character; 0 before the first
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = charLength(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool single = length == 1;
    // A command may not begin with a separator; this is the only refusal of normalization.
    if (i == 0 && isOneOf(c, ";=<>(),")) return DB_E_NOTABLE;
    // Blanks, line breaks and separators are marked even inside a literal, because the branches
    // below still split the text at them.
    if (inLiteral && single && isOneOf(c, " \t\r\n;=<>(),")) literalRefused = true;
    // The literal's text, quotes included, is kept only for the first refused literal, when its
    // closing quote arrives.
    if (inLiteral && single && c == '"' && literalRefused && out.refusedLiteral.empty()) {
      out.refusedLiteral = std::string(text.substr(literalStart, i + 1 - literalStart));
    }
    if (!inLiteral && single && c == '"') {
      literalStart = i;
      literalRefused = false;
    }
    // These branches come before the literal branch, so a separator or blank inside quotes is
    // written to the text and breaks the literal apart.
    if (single && isOneOf(c, ";<(),")) {
      if (prev != ' ') work += ' ';
      work += static_cast<char>(c);
    } else if (single && c == '=') {
      // "=" stays joined to a preceding "<" or ">", so "<=" and ">=" stay one token.
      if (!isOneOf(prev, "<> ")) work += ' ';
      work += '=';
    } else if (single && c == '>') {
      // ">" stays joined to a preceding "<", giving "<>".
      if (!isOneOf(prev, "< ")) work += ' ';
      work += '>';
    } else if (single && (c == ' ' || c == '\t')) {
      // Leading blanks are dropped and a blank after a blank is not repeated; a tab followed by a
      // blank still yields two, which splitTokens skips.
      if (!work.empty() && prev != ' ') work += ' ';
    } else if (single && (c == '\r' || c == '\n')) {
      // dropped
    } else if (single && c == '"') {
      // Both quotes go into the text, so each literal shows there as `""`, and the full quoted
      // text goes into literals.
      if (isOneOf(prev, "()=<>,")) work += ' ';
      if (inLiteral) {
        out.literals.back() += '"';
      } else {
        out.literals.emplace_back("\"");
      }
      inLiteral = !inLiteral;
      work += '"';
    } else if (inLiteral) {
      out.literals.back().append(text.substr(i, length));
    } else {
      if (isOneOf(prev, "()=<>,")) work += ' ';
      work.append(text.substr(i, length));
    }
    // For a two-byte character, `prev` takes its trail byte, which is never a blank or separator.
    prev = static_cast<unsigned char>(text[i + length - 1]);
    i += length;
  }
  // A literal left open at the end is reported from its opening quote to the end of the text.
  if (inLiteral && literalRefused && out.refusedLiteral.empty()) {
    out.refusedLiteral = std::string(text.substr(literalStart));
  }
  // " or " and " order " in one case each, whatever case they were written in.
  for (std::size_t p = 0; p + 4 <= work.size(); ++p) {
    // Folds " or " to lower case and " order " to upper case; literal contents are not in `work`,
    // so they are never changed.
    if (work[p] == ' ' && isLower(work[p + 1], 'o') && isLower(work[p + 2], 'r') &&
        work[p + 3] == ' ') {
      work[p + 1] = 'o';
      work[p + 2] = 'r';
    }
  }
  for (std::size_t p = 0; p + 7 <= work.size(); ++p) {
    if (work[p] == ' ' && text::equalsNoCase(string_view(work).substr(p + 1, 5), "order") &&
        work[p + 6] == ' ') {
      work.replace(p + 1, 5, "ORDER");
    }
  }
  return S_OK;
}

// A value token directly after a value token is refused, except after the operand of an
// operator (the value right after ",", "=", LIKE and the like): what follows an operand is left
// to the grammar, which reports it as an error in the command.
HRESULT checkTokenOrder(string_view normalized) {
  return tokenOrderProblem(normalized).empty() ? S_OK : E_FAIL;
}

HRESULT parseStatement(string_view text, ParsedStatement& statement, std::string* why) {
  // The output is reset first and receives the parsed statement only on success, so a failure
  // leaves it empty.
  statement = ParsedStatement{};
  std::string reason;
  HRESULT hr = S_OK;
  // Checked on the raw text because normalizeCommand would silently cut at the NUL and parse only
  // the part before it.
  if (const std::size_t nul = text.find('\0'); nul != string_view::npos) {
    // Whatever follows a NUL would be lost (an UPDATE would lose its WHERE clause).
    reason = "the command holds a NUL character (at byte " + std::to_string(nul + 1) + ")";
    hr = DB_E_ERRORSINCOMMAND;
  } else {
    ParsedStatement parsed;
    hr = parseInto(text, parsed, reason);
    if (hr == S_OK) statement = std::move(parsed);
  }
  // The reason is cleared on success, so a caller can reuse one string across calls.
  if (why != nullptr) *why = hr == S_OK ? std::string() : std::move(reason);
  return hr;
}

}  // namespace qor::sql
