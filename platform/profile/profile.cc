#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/kernel/private_files.h"
#include "platform/text/text.h"

namespace qor::profile {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Blanks never occur as the trail byte of a double-byte character (trail bytes are
// 0x40-0xFC), so trimming bytes from either end keeps characters whole.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isBlankLine(std::string_view s) { return trim(s).empty(); }

// One line of the file: its text without the line end, and the line end as it was ("\r\n",
// "\n", or empty for a last line without one).
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> splitLines(std::string_view content) {
  std::vector<Line> lines;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({content, {}});
      break;
    }
    size_t textEnd = (nl > 0 && content[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({content.substr(0, textEnd), content.substr(textEnd, nl + 1 - textEnd)});
    content.remove_prefix(nl + 1);
  }
  return lines;
}

enum class LineKind { kOther, kSection, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, surrounding double quotes removed
  size_t valueStart = 0;   // offset in the line where the trimmed value begins
};

ParsedLine parseLine(std::string_view text) {
  ParsedLine parsed;
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  if (start == text.size() || text[start] == ';') return parsed;

  if (text[start] == '[') {
    // The header ends at the last ']' on the line; a ']' that is the trail byte of a
    // double-byte character is part of the name. Without a ']' the name runs to the end.
    size_t close = std::string_view::npos;
    for (size_t i = start + 1; i < text.size(); ++i) {
      if (text::isLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) {
        ++i;
      } else if (text[i] == ']') {
        close = i;
      }
    }
    size_t nameEnd = close == std::string_view::npos ? text.size() : close;
    parsed.kind = LineKind::kSection;
    parsed.name = trim(text.substr(start + 1, nameEnd - start - 1));
    return parsed;
  }

  // '=' (0x3D) is never a trail byte, so a plain search finds the separator.
  size_t eq = text.find('=', start);
  if (eq == std::string_view::npos) return parsed;
  parsed.kind = LineKind::kKey;
  parsed.name = trim(text.substr(start, eq - start));
  size_t valueStart = eq + 1;
  while (valueStart < text.size() && isBlank(text[valueStart])) ++valueStart;
  parsed.valueStart = valueStart;
  std::string_view value = trim(text.substr(valueStart));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  parsed.value = value;
  return parsed;
}

// Reads the whole file. A missing file reads as empty with `exists` false; any other
// failure returns false.
bool readFile(const std::string& path, std::string& content, bool& exists) {
  content.clear();
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  exists = true;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Replaces the file at `path` by `data`: written to a temporary file beside it, then
// renamed over it, so that no reader ever sees a half-written file.
bool writeAtomically(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  bool keepMode = ::stat(target.c_str(), &st) == 0;

  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kernel::kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = !keepMode || ::fchmod(fd, st.st_mode & 07777) == 0;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool containsLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// True when `name` has a single-byte ']' (one that is not a trail byte).
bool containsCloseBracket(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (text::isLeadByte(static_cast<unsigned char>(name[i])) && i + 1 < name.size()) {
      ++i;
    } else if (name[i] == ']') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> findValue(std::string_view section, std::string_view key,
                                     const std::string& path) {
  std::string content;
  bool exists = false;
  if (!readFile(path, content, exists) || !exists) return std::nullopt;
  section = trim(section);
  key = trim(key);
  bool inSection = false;
  for (const Line& line : splitLines(content)) {
    ParsedLine parsed = parseLine(line.text);
    if (parsed.kind == LineKind::kSection) {
      inSection = text::equalsNoCase(parsed.name, section);
    } else if (parsed.kind == LineKind::kKey && inSection &&
               text::equalsNoCase(parsed.name, key)) {
      return std::string(parsed.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string getPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& path) {
  std::optional<std::string> value = findValue(section, key, path);
  return value ? std::move(*value) : std::string(defaultValue);
}

int getPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path) {
  std::optional<std::string> value = findValue(section, key, path);
  if (!value || value->empty()) return defaultValue;
  std::string_view s = trim(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) magnitude = limit;  // saturate; more digits keep it there
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

bool writePrivateProfileString(std::string_view section, std::string_view key,
                               std::optional<std::string_view> value, const std::string& path) {
  section = trim(section);
  key = trim(key);
  if (section.empty() || key.empty()) return false;
  if (containsLineBreak(section) || containsLineBreak(key)) return false;
  if (value && containsLineBreak(*value)) return false;
  if (containsCloseBracket(section)) return false;
  if (key.find('=') != std::string_view::npos || key.front() == ';' || key.front() == '[') {
    return false;
  }

  std::string content;
  bool exists = false;
  if (!readFile(path, content, exists)) return false;
  const std::vector<Line> lines = splitLines(content);
  std::string_view newline = kCrLf;
  if (!lines.empty() && lines.front().end == kLf) newline = kLf;

  // Where the key and the section are: the first key line inside any section of the name,
  // and the last non-blank line of the first section of the name.
  std::vector<ParsedLine> parsed;
  parsed.reserve(lines.size());
  std::optional<size_t> keyLine;
  std::optional<size_t> sectionEnd;  // line after which a new key goes
  std::vector<size_t> keyLines;      // every line of the key, for deletion
  bool inSection = false;
  bool inFirstSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    parsed.push_back(parseLine(lines[i].text));
    const ParsedLine& p = parsed.back();
    if (p.kind == LineKind::kSection) {
      inSection = text::equalsNoCase(p.name, section);
      inFirstSection = inSection && !sectionEnd;
      if (inFirstSection) sectionEnd = i;
      continue;
    }
    if (inFirstSection && !isBlankLine(lines[i].text)) sectionEnd = i;
    if (inSection && p.kind == LineKind::kKey && text::equalsNoCase(p.name, key)) {
      if (!keyLine) keyLine = i;
      keyLines.push_back(i);
    }
  }

  std::string out;
  out.reserve(content.size() + section.size() + key.size() + (value ? value->size() : 0) + 16);
  auto emit = [&](std::string_view text, std::string_view end) {
    out.append(text);
    out.append(end);
  };
  auto emitKey = [&] {
    out.append(key);
    out.push_back('=');
    out.append(*value);
    out.append(newline);
  };

  if (!value) {
    if (keyLines.empty()) return true;
    size_t next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (next < keyLines.size() && keyLines[next] == i) {
        ++next;
        continue;
      }
      emit(lines[i].text, lines[i].end);
    }
  } else if (keyLine) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == *keyLine) {
        out.append(lines[i].text.substr(0, parsed[i].valueStart));
        out.append(*value);
        out.append(lines[i].end);
      } else {
        emit(lines[i].text, lines[i].end);
      }
    }
  } else if (sectionEnd) {
    for (size_t i = 0; i < lines.size(); ++i) {
      emit(lines[i].text, lines[i].end);
      if (i == *sectionEnd) {
        if (lines[i].end.empty()) out.append(newline);
        emitKey();
      }
    }
  } else {
    out = content;
    if (!lines.empty()) {
      if (lines.back().end.empty()) out.append(newline);
      if (!isBlankLine(lines.back().text)) out.append(newline);
    }
    out.push_back('[');
    out.append(section);
    out.push_back(']');
    out.append(newline);
    emitKey();
  }
  return writeAtomically(path, out);
}

}  // namespace qor::profile
