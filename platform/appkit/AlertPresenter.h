#pragma once
// AlertPresenter is how alerts reach the user. The shared presenter shows them as message boxes
// (MessageBoxAlertPresenter.h); tests put a FakeAlertPresenter in its place, which
// records them and answers as scripted, so windows can be tested without anyone clicking.
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace appkit {

class Alert;

class AlertPresenter {
 public:
  using Completion = std::function<void(long returnCode)>;
  // Posted (foundation::NotificationCenter's default centre, on the main thread, with no sender)
  // when an alert opens or closes, so that what follows hasOpenAlert() (the Window menu's Go to
  // Alert) can follow.
  static constexpr const char* kOpenAlertsChangedNotification = "AlertPresenterOpenAlertsChanged";

  virtual ~AlertPresenter() = default;

  // Shows `alert` as a sheet on `window` (on its own when `window` is null) and returns at once;
  // `completion` runs once on the main thread with the code of the button that ended it. The name
  // is the desktop framework's: a sheet is modal to its window only when the user asked for it; one
  // that came by itself holds nothing (see MessageBoxAlertPresenter.h).
  virtual void beginSheetModal(const Alert& alert, QWidget* window, Completion completion) = 0;
  // Shows `alert` on its own, waits for the answer and returns its code.
  virtual long runModal(const Alert& alert) = 0;
  // Brings the alert runModal is showing to the front (un-minimised, active); nothing when none is.
  virtual void bringModalToFront() = 0;
  // Gives the keyboard to an open alert, as the user's turning to it does (a click on it): from a
  // window that is no alert, to the alert opened last; from an alert, to the one opened before it,
  // round to the last. The alert is the user's from then on: it holds its window, as one they
  // asked for. What a key of the application's own does, so that an alert that came by itself is
  // in reach of the keyboard whatever the window manager lets the user switch to. Answers whether
  // an alert was open.
  virtual bool turnToAlert() = 0;
  // Whether an alert is open, which turnToAlert would turn to (one still waiting to open is not).
  virtual bool hasOpenAlert() const = 0;
  // Makes the sheet of `subject` (Alert::subject; a question before a notice) the user's, as their
  // turning to it does: it takes the keyboard and holds its window from then on, as one they asked
  // for; one open at once, one still waiting to open as soon as it opens. What a request of the
  // user's that the sheet answers does (their Quit, for the question a quit asked by itself).
  // Whether there is such a sheet.
  virtual bool turnToAlertAbout(const std::string& subject) = 0;

  // The presenter in use: the message-box one unless replaced. Never null. Thread-safe.
  static std::shared_ptr<AlertPresenter> shared();
  // Replaces it; null puts the message-box presenter back. Thread-safe.
  static void setShared(std::shared_ptr<AlertPresenter> presenter);
};

}  // namespace appkit
