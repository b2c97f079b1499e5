#pragma once
// TypingWatch tells whether the user is typing: a key went to the application less than
// kTypingPause ago, and its handling is over (an alert opened by the key itself, such as a
// question a shortcut asks, is the answer to it, not an interruption). A mouse press ends the
// typing: whoever clicks is looking. The alert presenter holds back an alert that comes while the
// user types, so that keys typed before it could be seen are not taken by it. The watch also tells
// whether a key or a click of the user's is being handled at this moment: what opens now answers
// it.
//
// One watch per Qt application, made by install() and kept until the application goes. Main
// thread only.
#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <cstdint>

namespace appkit {

class TypingWatch : public QObject {
 public:
  // How long after the last key the user counts as typing: a pause this long is taken as the
  // moment they could look up and see what opened.
  static constexpr std::chrono::milliseconds kTypingPause{1000};

  // The application's watch, installed on the Qt application on first call (which must exist).
  static TypingWatch& install();

  // Whether the user is typing now (see above).
  bool isTyping() const;
  // How long until the user has paused for kTypingPause since the last key; zero when not typing.
  std::chrono::milliseconds untilPause() const;
  // Whether the handling of a key or of a mouse press or release is not over yet.
  bool isHandlingInput() const { return inputsHandled_ != inputs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  TypingWatch();
  class InputHandled;
  // Counts a key or mouse button event, handled once the loop turns after it.
  void handlingInput();

  QElapsedTimer sinceKey_;
  // Counts the keys seen, and the keys whose handling was over when a queued call ran after them.
  std::uint64_t keys_ = 0;
  std::uint64_t keysHandled_ = 0;
  // The same for keys and mouse buttons together.
  std::uint64_t inputs_ = 0;
  std::uint64_t inputsHandled_ = 0;
};

}  // namespace appkit
