#pragma once
// QuitWaitNotice is the line the main window shows while a quit waits for a privileged run: what
// is being written and that the application will quit when it is done, and, after
// kQuitNowDelayMilliseconds, a "Quit Now" button that leaves at once, with what may still happen
// then. The button reaches the user past the run's input blocker.
//
// Main thread only. A plain widget; its owner places and shows it.
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace app {

class QuitWaitNotice : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kQuitNowDelayMilliseconds = 3000;
  static constexpr const char* kQuitNowTitle = "Quit Now";
  static constexpr const char* kApplyText =
      "Writing your changes to the hosts file (waiting for the administrator password or the command). "
      "Quillmere will quit when they are written.";
  static constexpr const char* kFlushText =
      "Flushing the DNS cache (waiting for the administrator password or the command). Quillmere will quit "
      "when that is done.";
  // What Quit Now does to the run: a command still waiting for the password is ended with the
  // application; one that has it may still finish.
  static constexpr const char* kQuitNowApplyText =
      "Quit Now leaves at once and closes the password request. If the password was given already, the changes "
      "may still be written, but only if no other program changed the hosts file since Apply began. Either way the "
      "hostfiles stay marked as not applied, and the next Apply writes them again.";
  static constexpr const char* kQuitNowFlushText =
      "Quit Now leaves at once and closes the password request. If the password was given already, the DNS cache "
      "may still be flushed.";

  // `quitNow` runs when the button is pressed.
  explicit QuitWaitNotice(std::function<void()> quitNow, QWidget* parent = nullptr);

  // Shows `text` at once; the button, and `quitNowText` beside it, once the delay has passed.
  void start(const char* text, const char* quitNowText);

  QPushButton* quitNowButton() const { return quitNow_; }
  QLabel* label() const { return label_; }
  QLabel* quitNowLabel() const { return hint_; }

 private:
  QLabel* label_;
  QLabel* hint_;
  QPushButton* quitNow_;
  QTimer* delay_;
};

}  // namespace app
