// The SQL statement parser: one command text in, one ParsedStatement out.
//
// The language: SELECT over one table or one INNER JOIN of two (WHERE with AND, OR and
// parentheses, ORDER BY, LIMIT), INSERT, UPDATE, DESC and a bare table name. DELETE is
// recognised and refused. The text is handled as Shift-JIS bytes: double-byte characters are
// never split or case-folded, and the contents of double-quoted literals pass through intact.
//
// Parsing runs in stages, each of which can end it with an HRESULT:
//   1. normalizeCommand: blanks around operators, literals moved to a table   (DB_E_NOTABLE)
//   2. checkTokenOrder: a cheap check of the order of token classes           (E_FAIL)
//   3. the statement form from the first word: bare name, SELECT, INSERT, UPDATE, DESC,
//      DELETE                                        (DB_E_ERRORSINCOMMAND, DB_E_NOTSUPPORTED)
//   4. the grammar of that form                       (DB_E_ERRORSINCOMMAND; INSERT: E_FAIL)
//   5. literal restoration and resolution of names     (DB_E_NOTABLE; with a join: E_FAIL)
//
// The parser keeps no state between calls and shares nothing: any number of threads may parse
// at once. The grammar is iterative (parentheses are counted, not recursed into), so no
// input can exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/hresult.h"
#include "sql/statement.h"

namespace qor::sql {

// Parses `text` (the client's command in the ANSI code page) into `statement`.
// The statement is reset first; it holds the new statement only when S_OK is returned.
// When `why` is given it receives, on failure, what failed in words: the stage and the word
// near which it failed, the name or value refused (Shift-JIS, like the text).
//   S_OK
//   DB_E_NOTABLE          the text begins with ; = < > ( ) or , ; a name does not resolve
//                         (unknown qualifier, leading "_", too-long extension, an old-style
//                         table file exists) in a SELECT without join or a DESC
//   E_FAIL                empty text; token order wrong; INSERT not matching its grammar;
//                         a name does not resolve in a SELECT with INNER JOIN
//   DB_E_ERRORSINCOMMAND  SELECT, UPDATE or DESC not matching its grammar; a bare table name
//                         with a blank in it; a name or value longer than its field; a LIMIT
//                         number not written in digits; a text holding a NUL character
//   DB_E_NOTSUPPORTED     a DELETE statement
HRESULT parseStatement(std::string_view text, ParsedStatement& statement,
                       std::string* why = nullptr);

// The message box shown when an old-style table file exists for a FROM entry.
inline constexpr const char* kOldVersionText =
    "Your Program is using old version, please change the version(From 2003/11/17)";
inline constexpr const char* kOldVersionCaption = "Different Version";

// Folder of the old-style table files: $QOR_OLD_DBF_DIR when set and not empty, else
// "/qor/dbf". A FROM entry named NAME (without "__") is refused when NAME.dbf exists there
// (the file name compared without regard to case, as on the original file system).
std::string oldDbfDirectory();

// --- The first two stages, for tests -------------------------------------------------------

struct NormalizedCommand {
  // Tokens separated by blanks; every double-quoted literal reduced to its two quotes.
  std::string text;
  // The literals in order of appearance, each with its quotes (an unclosed one without the
  // closing quote).
  std::vector<std::string> literals;
  // The first literal as written that holds a blank, tab, line break or one of
  // ; = < > ( ) , (those characters do not stay in a literal, so the statement cannot
  // match); empty when there is none.
  std::string refusedLiteral;
};

// Stage 1 (a NUL ends the text here). S_OK, or DB_E_NOTABLE when the text begins with
// ; = < > ( ) or ,.
HRESULT normalizeCommand(std::string_view text, NormalizedCommand& out);

// Stage 2 on a normalized text. S_OK or E_FAIL.
HRESULT checkTokenOrder(std::string_view normalized);

}  // namespace qor::sql
