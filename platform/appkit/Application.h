#pragma once
// Application stands in for the application object of the desktop framework: it owns the Qt
// application, makes Qt's event loop the main thread's run loop (see QtMainLoopDriver.h), runs
// it, and tells its delegate of launch and termination in the framework's order:
// applicationWillFinishLaunching before the loop, applicationDidFinishLaunching as the loop's first
// work, applicationWillTerminate once at the end, whatever ends it (terminate(), SIGTERM, SIGINT or
// SIGHUP, the desktop session ending, or the last window closing when the delegate agrees).
// Each of those asks the delegate's applicationShouldTerminate first, which may keep the
// application running, or answer later (see terminate()).
//
// The Qt application is named after the main bundle (CFBundleName as its name, so the X11 window
// class, and CFBundleIdentifier as its desktop file name, so the Wayland app id), which lets the
// desktop match the windows with the installed desktop entry.
//
// Activation and resignation are posted as notifications through ApplicationActivation, which the
// application keeps while it lives. Left out: hiding, the dock, services, open-file requests.
//
// setDelegate goes through a replaceable slot, so code outside the application can see which
// delegate is set (the telemetry SDK's delegate forwarder does).
#include <functional>
#include <memory>

#include "platform/appkit/ApplicationDelegate.h"

class QApplication;
class QEventLoop;
class QObject;
class QSessionManager;

namespace appkit {

class ApplicationActivation;
class QtMainLoopDriver;
class TerminationSignals;

class Application {
 public:
  // Creates the Qt application from the command line (argc must outlive this object, as Qt
  // requires), or takes the one that already exists, which it then does not own. Installs the
  // main-loop driver and the termination-signal handlers, and names the Qt application after the
  // main bundle (see above). Main thread only; one at a time.
  Application(int& argc, char** argv);
  // Drops the delegate first (so its windows go before Qt does), then the driver, the signal
  // handlers and the Qt application it owns.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The living application, or null. Main thread only.
  static Application* shared();

  // Sets the delegate through the set-delegate slot below; by default the delegate is held
  // strongly for the application's life and replaces any earlier one. The application calls it
  // through its table of callbacks by name (see ApplicationDelegate.h).
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // What setDelegate runs: the receiving application and the new delegate.
  using SetDelegateImplementation = std::function<void(Application&, std::shared_ptr<ApplicationDelegate>)>;
  // Puts `implementation` in the process-wide set-delegate slot and answers the one it replaced,
  // which a replacement calls on so that the application still gets its delegate. Main thread.
  static SetDelegateImplementation replaceSetDelegateImplementation(SetDelegateImplementation implementation);
  // The slot's first content: keeps the delegate.
  static void primitiveSetDelegate(Application& application, std::shared_ptr<ApplicationDelegate> delegate);
  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

  // Runs the launch sequence and then the event loop until the application ends; returns the
  // status set (setExitStatus), else the loop's exit code (0 when the end came before the loop
  // started). Main thread only. Once the application has ended, further calls return at once.
  int run();
  // The status run() returns, and so the process's: 0 unless set. A launch that cannot go on sets
  // a failure before it calls terminate().
  void setExitStatus(int status) { exitStatus_ = status; }
  // Asks the delegate's applicationShouldTerminate, then on Now ends the application: runs
  // applicationWillTerminate (only the first time) and makes run() return as soon as control is
  // back in the loop, leaving any nested modal loops too. Called before run(), run() then returns
  // at once. On Cancel nothing happens. On Later the application runs on until the delegate calls
  // replyToApplicationShouldTerminate. A further request meanwhile is put to the delegate again:
  // Now ends the application at once, Later or Cancel leave the first one waiting.
  //
  // The session's end is a request too, unless one already waits and the session can wait with
  // it. On Later (or with a request waiting) the logout is postponed, not cancelled: the
  // application asks the session manager to let it interact with the user, which holds the
  // session until the delegate has answered (a nested loop runs meanwhile), then tells it that it
  // is done. A session manager that allows no interaction, or ends the session while the answer
  // is awaited, makes the session's second request at once (and its first before it, when the
  // request waiting was the user's, so that the delegate tells a session that will not wait by
  // its requests alone). On Cancel the logout is cancelled. Main thread only.
  void terminate();
  // The delegate's later answer: true ends the application as terminate() does on Now, false
  // keeps it running. Ignored unless an answer of Later is waiting for it. Main thread only.
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  // Who asked for the end that the delegate's applicationShouldTerminate is asked about: the
  // session (a termination signal, the session's end) or the user (terminate(): Quit, a window's
  // close). The delegate may tell the user's second request from the session's: the user's own
  // Quit, say, brings back a question the session's request put to them, rather than end without
  // its answer. User outside that call.
  enum class Requester { User, Session };
  Requester terminationRequester() const { return requester_; }
  // Whether the one who asked for that end waits for the answer: false for the session's end when
  // the session will not wait (its manager allows no interaction, or ends the session while the
  // answer is awaited), whose second request follows at once. True outside that call.
  bool terminationRequesterWaits() const { return requesterWaits_; }
  // Whether the end has started (terminate() answered Now, or Qt quit by itself).
  bool isTerminating() const { return terminating_; }
  // Whether a request to end waits for the delegate's later answer.
  bool isTerminationPending() const { return terminationPending_; }

 private:
  static SetDelegateImplementation& setDelegateSlot();
  void finishLaunching();
  // terminate(), for the request of `requester`, who waits for the answer or not.
  void terminate(Requester requester, bool requesterWaits);
  void sessionEnding(QSessionManager& manager);
  void endNow();
  void willTerminateOnce();

  std::unique_ptr<QApplication> ownedApplication_;
  // Receiver of the Qt application's signals; dropping it drops the connections.
  std::unique_ptr<QObject> context_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::unique_ptr<QtMainLoopDriver> driver_;
  std::unique_ptr<TerminationSignals> signals_;
  std::unique_ptr<ApplicationActivation> activation_;
  // The loop that holds the session's end while the delegate's answer is awaited; null otherwise.
  QEventLoop* sessionWait_ = nullptr;
  bool launched_ = false;
  bool terminating_ = false;
  bool terminationPending_ = false;
  bool willTerminateSent_ = false;
  Requester requester_ = Requester::User;
  bool requesterWaits_ = true;
  int exitStatus_ = 0;
};

}  // namespace appkit
