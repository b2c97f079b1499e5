#pragma once
// InputWatch tells whether a key or a click of the user's is being handled at this moment: what
// opens now answers it (a question a shortcut asks, a notice a button shows), and may take the
// keyboard; anything else that opens comes by itself, and the alert presenter shows it without
// taking the keys the user types elsewhere.
//
// One watch per Qt application, made by the first shared() and kept until the application goes.
// Main thread only.
#include <QObject>

#include <cstdint>

namespace appkit {

class InputWatch : public QObject {
 public:
  // The application's watch, installed on the Qt application on first call (which must exist).
  static InputWatch& shared();

  // Whether the handling of a key or of a mouse press or release is not over yet: the loop has
  // not turned since it came (anything it opened at once counts as its handling).
  bool isHandlingInput() const { return inputsHandled_ != inputs_; }
  // How many keys and mouse buttons it has seen: a count that has grown since an earlier one says
  // the user has acted in the meantime.
  std::uint64_t inputsSeen() const { return inputs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  InputWatch();
  class InputHandled;
  // Counts a key or mouse button event, handled once the loop turns after it.
  void handlingInput();

  // Counts the keys and mouse buttons seen, and those whose handling was over when the loop
  // turned after them.
  std::uint64_t inputs_ = 0;
  std::uint64_t inputsHandled_ = 0;
};

}  // namespace appkit
