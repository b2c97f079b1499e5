#include "app/TextEditHistory.h"

namespace app {

namespace {

// Typing that a later typed insertion may continue: one edit, no line break inserted (it may
// have replaced a selection).
bool isTyping(const TextEditHistory::Step& step) {
  return step.edits.size() == 1 && step.edits.front().inserted.find('\n') == std::string::npos;
}

}  // namespace

std::size_t TextEditHistory::bytesOf(const Step& step) {
  std::size_t bytes = 0;
  for (const Edit& edit : step.edits) bytes += edit.removed.size() + edit.inserted.size();
  return bytes;
}

void TextEditHistory::record(Step step, bool typed) {
  for (const Step& dropped : redo_) bytes_ -= bytesOf(dropped);
  redo_.clear();
  const bool continues = typed && typing_ && isTyping(step) && step.edits.front().removed.empty() &&
                         !undo_.empty() && isTyping(undo_.back()) &&
                         undo_.back().edits.front().position + undo_.back().edits.front().inserted.size() ==
                             step.edits.front().position;
  typing_ = typed && isTyping(step);
  bytes_ += bytesOf(step);
  if (continues) {
    Step& last = undo_.back();
    last.edits.front().inserted += step.edits.front().inserted;
    last.cursorAfter = step.cursorAfter;
    last.anchorAfter = step.anchorAfter;
  } else {
    undo_.push_back(std::move(step));
  }
  trim();
}

const TextEditHistory::Step* TextEditHistory::undo() {
  typing_ = false;
  if (undo_.empty()) return nullptr;
  redo_.push_back(std::move(undo_.back()));
  undo_.pop_back();
  return &redo_.back();
}

const TextEditHistory::Step* TextEditHistory::redo() {
  typing_ = false;
  if (redo_.empty()) return nullptr;
  undo_.push_back(std::move(redo_.back()));
  redo_.pop_back();
  return &undo_.back();
}

void TextEditHistory::clear() {
  undo_.clear();
  redo_.clear();
  bytes_ = 0;
  typing_ = false;
}

// The newest step is always kept, however large, so that the edit just made can be undone.
void TextEditHistory::trim() {
  while (bytes_ > maxBytes_ && undo_.size() > 1) {
    bytes_ -= bytesOf(undo_.front());
    undo_.pop_front();
  }
}

}  // namespace app
