#pragma once
// TextEditHistory is the editor's undo and redo: the steps made to a TextLines, each one or more
// edits (the bytes removed and inserted at one position, made in order) with the cursor and the
// selection's anchor before and after it. Consecutive typing merges into one step, as users
// expect of undo. The history holds at most its limit of edited text (kMaxBytes unless given);
// older steps are forgotten first.
//
// Main thread only, like the editor. Not copyable.
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace app {

class TextEditHistory {
 public:
  // `removed` at `position` replaced by `inserted`.
  struct Edit {
    std::size_t position = 0;
    std::string removed;
    std::string inserted;
  };
  // What one undo takes back: its edits, each at a position in the text as the ones before it
  // left it, and the cursor and anchor before and after them.
  struct Step {
    std::vector<Edit> edits;
    std::size_t cursorBefore = 0;
    std::size_t anchorBefore = 0;
    std::size_t cursorAfter = 0;
    std::size_t anchorAfter = 0;
  };

  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  explicit TextEditHistory(std::size_t maxBytes = kMaxBytes) : maxBytes_(maxBytes) {}
  TextEditHistory(const TextEditHistory&) = delete;
  TextEditHistory& operator=(const TextEditHistory&) = delete;

  // Records a step just made; the redo steps are dropped. A `typed` insertion that continues the
  // previous typed one (a single edit right after it, nothing removed, no line break) joins its
  // step.
  void record(Step step, bool typed);
  // Ends the current run of typing: the next typed insertion starts a step of its own.
  void breakTyping() { typing_ = false; }

  // The step to take back (the caller reverts its edits, last first), moved to the redo steps;
  // null when there is none. Valid until the history next changes.
  const Step* undo();
  // The step to make again, moved back to the undo steps; null when there is none.
  const Step* redo();

  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  // The bytes of edited text held, undo and redo steps together.
  std::size_t bytes() const { return bytes_; }
  void clear();

 private:
  static std::size_t bytesOf(const Step& step);
  void trim();

  std::deque<Step> undo_;
  std::deque<Step> redo_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  bool typing_ = false;
};

}  // namespace app
