#pragma once
// QuitWaitNotice is the line the main window shows while a quit waits for a privileged run: what
// is being written and that the application will quit when it is done, and, after
// kQuitNowDelayMilliseconds, a "Quit Now" button that leaves at once. The button reaches the user
// past the run's input blocker.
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
  static constexpr const char* kQuitNowText =
      "Quit Now leaves at once: whether the changes were written is then unknown, and the hostfiles stay marked "
      "as not applied.";

  // `quitNow` runs when the button is pressed.
  explicit QuitWaitNotice(std::function<void()> quitNow, QWidget* parent = nullptr);

  // Shows `text` at once, with the button hidden until the delay has passed.
  void start(const char* text);

  QPushButton* quitNowButton() const { return quitNow_; }
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
  QLabel* hint_;
  QPushButton* quitNow_;
  QTimer* delay_;
};

}  // namespace app
