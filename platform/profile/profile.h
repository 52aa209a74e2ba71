// Profile (initialization) files with the Windows semantics: "[section]" lines followed by
// "key=value" lines, read and written through calls shaped after the Win32 profile API.
//
// Reading:
// - Section and key names match without regard to case, multibyte-aware (Shift-JIS double-
//   byte characters compare as their two bytes).
// - Blanks (space, tab) around section names, keys and values are ignored.
// - A line whose first non-blank character is ';' is a comment. A line in a section that has
//   no '=' is not a key. Lines before the first section belong to no section.
// - A section header runs from '[' to the last ']' on the line (a ']' that is the trail byte
//   of a double-byte character does not count); a header without ']' runs to the line end.
// - When a name occurs more than once, the first matching section and the first matching
//   key win: sections of the same name are searched in file order, and a key missing from
//   the first is looked for in the next.
// - Values are returned as the bytes of the file (Shift-JIS); a value that begins and ends
//   with a double quote has that pair removed.
// - A missing file, section or key gives the default.
//
// Writing:
// - Every other line of the file is kept byte for byte. An existing key keeps its line up
//   to the start of its value; only the value is replaced.
// - A new key goes after the last non-blank line of the first matching section; a new
//   section goes at the end of the file, after a blank line.
// - New lines end with CRLF when the file's first line ends with CRLF, with LF when it ends
//   with LF alone; a new file uses CRLF.
// - The file is replaced atomically (a temporary file in the same folder, then rename), so a
//   reader sees either the old or the new content.
//
// Nothing is cached: every call reads the file afresh. All calls are safe from any thread;
// two concurrent writers of one file are not serialised (the later rename wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::profile {

// The value of `key` in `section` of the file at `path`, or `defaultValue` when the file,
// the section or the key is missing.
std::string getPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path);

// The value read as a decimal integer: blanks, an optional sign and the digits that follow;
// anything after the digits is ignored and a value without digits reads as 0. A missing
// key, or one whose value is empty, gives `defaultValue`. Values beyond the range of int
// saturate at its limits.
int getPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path);

// Sets `key` in `section` to `value`, creating the file, the section or the key as needed.
// Without a value the key is deleted (every line of it in every section of that name);
// deleting from a missing file, section or key succeeds and changes nothing.
// Names are written without their surrounding blanks. Returns false, leaving the file as it
// was, when the file cannot be read or replaced, or when the text cannot be stored as one
// line (a CR or LF in any argument, '=' in the key, a key beginning with ';' or '[', ']' in
// the section name, or an empty section or key name). A symbolic link is followed: the
// file it points to is replaced, and an existing file keeps its permission bits.
bool writePrivateProfileString(std::string_view section, std::string_view key,
                               std::optional<std::string_view> value, const std::string& path);

}  // namespace qor::profile
