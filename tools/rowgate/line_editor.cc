/*
 * Reads one interactive line at a time from a terminal put into raw mode, with cursor movement,
 * deletion and history recall. LineState holds the text and cursor without any terminal, so each
 * key that readLine reads becomes one call on it, followed by a redraw of the whole line.
 * LineEditor owns the history vector. It loads the vector from the history file when constructed,
 * and addHistory appends to both the vector and the file. Each readLine builds a fresh LineState
 * that points at that vector. When standard input is not a terminal, readLine falls back to plain
 * line reading.
 */
#include "tools/rowgate/line_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/rowgate/output.h"

namespace qor::rowgate {
namespace {

// True for UTF-8 continuation bytes (10xxxxxx), which the cursor must never stop in front of.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Puts the terminal into raw mode for one line and back when done.
class RawMode {
 public:
  RawMode() {
    // This fails when standard input is not a terminal; active_ then stays false and readLine
    // reads plainly instead.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // ISIG off delivers Ctrl-C as byte 3 instead of a signal, and ICRNL off keeps Enter as '\r'.
    // ECHO and ICANON off hand over every key at once without the terminal echoing it, since
    // redraw draws the line itself.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH also discards input not yet read, so keys typed before the prompt appears are
    // lost.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    // The saved settings are restored only if raw mode was actually entered.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

bool readByte(char& c) {
  for (;;) {
    // The read is retried when a signal interrupts it; false at end of input (0) or on any other
    // error.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void writeOut(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    // Gives up on a failed or zero-byte write rather than looping.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void redraw(const std::string& prompt, const LineState& state) {
  // Returns to column 0, rewrites the prompt and text, then clears what is left of a longer
  // previous line. The cursor then moves left by the display width of the text after it: text 急性
  // with the cursor after 急 sends \x1b[2D.
  std::string s = "\r" + prompt + state.text() + "\x1b[K";
  const std::size_t back = displayWidth(std::string_view(state.text()).substr(state.cursor()));
  if (back > 0) s += "\x1b[" + std::to_string(back) + "D";
  writeOut(s);
}

}  // namespace

// historyIndex_ equal to the history size means the typed line is shown, not an entry.
LineState::LineState(const std::vector<std::string>* history)
    : history_(history), historyIndex_(history ? history->size() : 0) {}

void LineState::insert(std::string_view utf8) {
  text_.insert(cursor_, utf8);
  cursor_ += utf8.size();
}

void LineState::left() {
  if (cursor_ == 0) return;
  // Steps back over continuation bytes to the lead byte: in "aあ" (1 + 3 bytes), from 4 it stops at
  // 1.
  do {
    --cursor_;
  } while (cursor_ > 0 && isContinuation(text_[cursor_]));
}

void LineState::right() {
  if (cursor_ >= text_.size()) return;
  do {
    ++cursor_;
  } while (cursor_ < text_.size() && isContinuation(text_[cursor_]));
}

void LineState::home() { cursor_ = 0; }

void LineState::end() { cursor_ = text_.size(); }

// Moving left first makes the erased range exactly one whole character; at offset 0 nothing is
// erased.
void LineState::backspace() {
  const std::size_t to = cursor_;
  left();
  text_.erase(cursor_, to - cursor_);
}

// At the end of the text right() does not move, and zero bytes are erased.
void LineState::deleteChar() {
  const std::size_t from = cursor_;
  right();
  text_.erase(from, cursor_ - from);
  cursor_ = from;
}

void LineState::killToStart() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

void LineState::killToEnd() { text_.erase(cursor_); }

void LineState::load(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
}

void LineState::historyUp() {
  if (history_ == nullptr || historyIndex_ == 0) return;
  // The typed line is saved only when first leaving it, so paging through entries never overwrites
  // it. With history {a, b}: up shows b, up shows a, down shows b, and down brings back the saved
  // line.
  if (historyIndex_ == history_->size()) scratch_ = text_;
  --historyIndex_;
  load((*history_)[historyIndex_]);
}

void LineState::historyDown() {
  if (history_ == nullptr || historyIndex_ >= history_->size()) return;
  ++historyIndex_;
  load(historyIndex_ == history_->size() ? scratch_ : (*history_)[historyIndex_]);
}

namespace {

// The history holds whole statements, patients' names among them: only its owner may read
// it. A file left readable by others (by an older rowgate, or copied in) is tightened to
// the owner's own bits when the editor starts.
void keepPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The mode is masked down to owner read and write; a path that is missing or not a regular file
  // is left alone.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::chmod(path.c_str(), st.st_mode & (S_IRUSR | S_IWUSR));
  }
}

}  // namespace

LineEditor::LineEditor(std::string historyPath) : historyPath_(std::move(historyPath)) {
  // Without a path there is no file to read or append to, and history lasts only for this session.
  if (historyPath_.empty()) return;
  keepPrivate(historyPath_);
  std::ifstream in(historyPath_);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines in the file are skipped; every other line is one entry.
    if (!line.empty()) history_.push_back(line);
  }
}

void LineEditor::addHistory(const std::string& entry) {
  // The file stores one entry per line, so an entry holding a newline is not kept; empty entries
  // and an exact repeat of the last entry are skipped too.
  if (entry.empty() || entry.find('\n') != std::string::npos) return;
  if (!history_.empty() && history_.back() == entry) return;
  history_.push_back(entry);
  if (historyPath_.empty()) return;
  // Created for its owner alone, whatever the umask allows.
  const int fd = ::open(historyPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = entry + '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // Retries on EINTR and stops on any other failure; the in-memory entry stays either way.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

LineEditor::Result LineEditor::readLine(const std::string& prompt, std::string& line) {
  line.clear();
  RawMode raw;
  if (!raw.active()) {
    // Not a terminal after all: plain reading.
    std::cout << prompt << std::flush;
    return std::getline(std::cin, line) ? Result::kLine : Result::kEnd;
  }
  // A fresh state per line, with empty text and the index at the typed line. It points at
  // history_, which must not change until this call returns.
  LineState state(&history_);
  redraw(prompt, state);
  char c = 0;
  while (readByte(c)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\r':
      case '\n':
        writeOut("\r\n");
        line = state.text();
        return Result::kLine;
      case 1:  // Ctrl-A
        state.home();
        break;
      case 2:  // Ctrl-B
        state.left();
        break;
      case 3:  // Ctrl-C
        writeOut("^C\r\n");
        return Result::kInterrupted;
      case 4:  // Ctrl-D
        if (state.text().empty()) {
          writeOut("\r\n");
          return Result::kEnd;
        }
        state.deleteChar();
        break;
      case 5:  // Ctrl-E
        state.end();
        break;
      case 6:  // Ctrl-F
        state.right();
        break;
      // Backspace arrives as 8 or 127, depending on the terminal.
      case 8:
      case 127:
        state.backspace();
        break;
      case 11:  // Ctrl-K
        state.killToEnd();
        break;
      case 12:  // Ctrl-L
        writeOut("\x1b[H\x1b[2J");
        break;
      case 14:  // Ctrl-N
        state.historyDown();
        break;
      case 16:  // Ctrl-P
        state.historyUp();
        break;
      case 21:  // Ctrl-U
        state.killToStart();
        break;
      case 27: {  // escape sequences of the arrow and editing keys
        char a = 0;
        char b = 0;
        if (!readByte(a) || !readByte(b)) break;
        // Sequences with a digit, such as ESC [ 3 ~ (Delete), need a closing tilde; others, such
        // as ESC [ A or ESC O H, are complete after two bytes.
        if (a == '[' && b >= '0' && b <= '9') {
          char tilde = 0;
          if (!readByte(tilde) || tilde != '~') break;
          if (b == '1' || b == '7') state.home();
          if (b == '4' || b == '8') state.end();
          if (b == '3') state.deleteChar();
        } else if (a == '[' || a == 'O') {
          if (b == 'A') state.historyUp();
          if (b == 'B') state.historyDown();
          if (b == 'C') state.right();
          if (b == 'D') state.left();
          if (b == 'H') state.home();
          if (b == 'F') state.end();
        }
        break;
      }
      default: {
        // Control bytes with no case above are ignored.
        if (byte < 0x20) break;
        // A whole UTF-8 character at once.
        std::string character(1, c);
        // The count of continuation bytes follows from the lead byte: 0xE3 (as in あ) needs 2 more,
        // and ASCII needs 0.
        std::size_t more = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        while (more-- > 0) {
          char next = 0;
          if (!readByte(next)) break;
          character += next;
        }
        state.insert(character);
        break;
      }
    }
    redraw(prompt, state);
  }
  // Input ended: a partly typed line is still returned as a line, and an empty one ends the
  // session.
  writeOut("\r\n");
  if (!state.text().empty()) {
    line = state.text();
    return Result::kLine;
  }
  return Result::kEnd;
}

}  // namespace qor::rowgate
