// A small line editor for the interactive prompt: moving and deleting within the line,
// history through the arrow keys, kept in a file between sessions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::rowgate {

// The line being edited and the history, without any terminal: every key the editor knows
// is one operation here. Text is UTF-8; the cursor is a byte offset at a character boundary.
class LineState {
 public:
  explicit LineState(const std::vector<std::string>* history = nullptr);

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }

  void insert(std::string_view utf8);
  void left();
  void right();
  void home();
  void end();
  void backspace();   // the character before the cursor
  void deleteChar();  // the character under the cursor
  void killToStart();  // Ctrl-U
  void killToEnd();    // Ctrl-K
  // Older and newer history entries; the line being typed comes back after the newest.
  void historyUp();
  void historyDown();

 private:
  void load(std::string text);

  const std::vector<std::string>* history_;
  std::size_t historyIndex_ = 0;  // history_->size(): the line being typed
  std::string scratch_;           // the line being typed while the history is shown
  std::string text_;
  std::size_t cursor_ = 0;
};

class LineEditor {
 public:
  // `historyPath` empty: no history file.
  explicit LineEditor(std::string historyPath);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Result { kLine, kInterrupted, kEnd };
  // Reads one line from the terminal on standard input, echoing to standard output.
  // kInterrupted for Ctrl-C (the line is dropped), kEnd for Ctrl-D on an empty line or the
  // end of input.
  Result readLine(const std::string& prompt, std::string& line);
  // Adds an entry to the history and to the history file (not a repeat of the last one).
  void addHistory(const std::string& entry);

 private:
  std::string historyPath_;
  std::vector<std::string> history_;
};

}  // namespace qor::rowgate
