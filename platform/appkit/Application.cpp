#include "platform/appkit/Application.h"

#include <optional>
#include <utility>

#include <QApplication>
#include <QEventLoop>
#include <QObject>
#include <QSessionManager>

#include "platform/appkit/ApplicationActivation.h"
#include "platform/appkit/InputWatch.h"
#include "platform/appkit/QtMainLoopDriver.h"
#include "platform/appkit/TerminationSignals.h"
#include "platform/foundation/Bundle.h"

namespace appkit {

namespace {

Application* sharedApplication = nullptr;

// The string under `key` in the main bundle's information, when there is a non-empty one.
std::optional<QString> mainBundleString(const char* key) {
  const foundation::Value value = foundation::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  if (!value.isString() || value.stringValue().empty()) return std::nullopt;
  return QString::fromStdString(value.stringValue());
}

// Qt's application name is the class of the windows on X11, which the desktop entry names as
// StartupWMClass; its desktop file name is the windows' app id on Wayland, which the desktop
// matches with the entry's file name. Both come from the bundle, as the entry does.
void nameAfterMainBundle() {
  if (auto name = mainBundleString(foundation::kCFBundleNameKey)) QCoreApplication::setApplicationName(*name);
  if (auto identifier = mainBundleString(foundation::kCFBundleIdentifierKey)) {
    QGuiApplication::setDesktopFileName(*identifier);
  }
}

}  // namespace

Application::Application(int& argc, char** argv) {
  if (!QCoreApplication::instance()) ownedApplication_ = std::make_unique<QApplication>(argc, argv);
  sharedApplication = this;
  nameAfterMainBundle();
  context_ = std::make_unique<QObject>();
  // Whether the last window ends the application is the delegate's decision, not Qt's.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  auto* app = qApp;
  QObject::connect(app, &QGuiApplication::lastWindowClosed, context_.get(), [this] {
    if (!delegate_ || delegate_->perform(ApplicationDelegate::kShouldTerminateAfterLastWindowClosed).boolValue()) {
      terminate();
    }
  });
  QObject::connect(app, &QGuiApplication::commitDataRequest, context_.get(),
                   [this](QSessionManager& manager) { sessionEnding(manager); });
  // Qt may end the loop by itself (the session manager, a plain quit()): the delegate still hears.
  QObject::connect(app, &QCoreApplication::aboutToQuit, context_.get(), [this] { willTerminateOnce(); });
  driver_ = std::make_unique<QtMainLoopDriver>();
  signals_ = std::make_unique<TerminationSignals>([this](int) { terminate(Requester::Session, true); });
  activation_ = std::make_unique<ApplicationActivation>();
  // An alert tells the user's own key or click from anything else by it; the watch must have seen
  // every input before the first alert.
  InputWatch::shared();
}

Application::~Application() {
  delegate_.reset();
  activation_.reset();
  signals_.reset();
  driver_.reset();
  context_.reset();
  if (sharedApplication == this) sharedApplication = nullptr;
  ownedApplication_.reset();
}

Application* Application::shared() { return sharedApplication; }

Application::SetDelegateImplementation& Application::setDelegateSlot() {
  static SetDelegateImplementation slot = &Application::primitiveSetDelegate;
  return slot;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  const SetDelegateImplementation implementation = setDelegateSlot();
  implementation(*this, std::move(delegate));
}

void Application::primitiveSetDelegate(Application& application, std::shared_ptr<ApplicationDelegate> delegate) {
  application.delegate_ = std::move(delegate);
}

Application::SetDelegateImplementation Application::replaceSetDelegateImplementation(
    SetDelegateImplementation implementation) {
  return std::exchange(setDelegateSlot(), std::move(implementation));
}

int Application::run() {
  if (!launched_) finishLaunching();
  if (terminating_) return exitStatus_;
  const int loop = QCoreApplication::exec();
  return exitStatus_ != 0 ? exitStatus_ : loop;
}

void Application::finishLaunching() {
  launched_ = true;
  if (delegate_) delegate_->perform(ApplicationDelegate::kWillFinishLaunching);
  if (terminating_) return;
  if (delegate_) delegate_->perform(ApplicationDelegate::kDidFinishLaunching);
}

void Application::terminate() { terminate(Requester::User, true); }

void Application::terminate(Requester requester, bool requesterWaits) {
  if (terminating_) return;
  using Reply = ApplicationDelegate::TerminateReply;
  // Put back after the answer, which may run a loop in which another request comes.
  const Requester outer = std::exchange(requester_, requester);
  const bool outerWaits = std::exchange(requesterWaits_, requesterWaits);
  const foundation::Value answer = delegate_ ? delegate_->perform(ApplicationDelegate::kShouldTerminate)
                                             : foundation::Value();
  requester_ = outer;
  requesterWaits_ = outerWaits;
  const auto reply = answer.isNumber() ? static_cast<Reply>(answer.intValue()) : Reply::Now;
  // A Cancel leaves a request that already waits waiting.
  if (reply == Reply::Cancel) return;
  if (reply == Reply::Later) {
    terminationPending_ = true;
    return;
  }
  endNow();
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminationPending_) return;
  terminationPending_ = false;
  if (sessionWait_) sessionWait_->quit();
  if (shouldTerminate) endNow();
}

// The session manager waits for a client that is interacting with the user until it says it is
// done: the logout is held there, and goes on once the delegate has answered. A session manager
// that lets no client interact, or ends the session while the answer is awaited, will not wait:
// the end is asked for again, as the session's second request.
void Application::sessionEnding(QSessionManager& manager) {
  // Asked of the manager only where a request already waits: the asking holds the logout until
  // the manager lets this client interact. A first request is answered without it (a question it
  // opens says nothing of whether the session waits).
  const bool waits = !terminationPending_ || manager.allowsInteraction();
  // A request that already waits is not made again where the session waits with it; one that
  // will not wait makes its own first, so that the one below is its second.
  const bool requestMade = !terminationPending_ || !waits;
  if (requestMade) terminate(Requester::Session, waits);
  if (terminating_) return;
  if (!terminationPending_) {
    // The delegate keeps the application: the session must not end under it.
    if (manager.allowsInteraction()) {
      manager.cancel();
      manager.release();
    }
    return;
  }
  if (manager.allowsInteraction()) {
    QEventLoop waiting;
    sessionWait_ = &waiting;
    // Left when the answer comes (replyToApplicationShouldTerminate), when the application ends,
    // or when Qt is told to quit (the session manager's "die").
    if (terminationPending_) waiting.exec();
    sessionWait_ = nullptr;
    // An answer that keeps the application cancels the logout; otherwise it goes on.
    if (!terminating_ && !terminationPending_) manager.cancel();
    manager.release();
  }
  // From here on the session waits no longer.
  if (terminationPending_ && !requestMade) terminate(Requester::Session, false);
  if (terminationPending_) terminate(Requester::Session, false);
}

void Application::endNow() {
  if (terminating_) return;
  terminating_ = true;
  terminationPending_ = false;
  willTerminateOnce();
  // Leaves every loop of the main thread, nested modal ones included; ignored when none runs
  // yet, which run() covers by not starting the loop.
  QCoreApplication::exit(0);
}

void Application::willTerminateOnce() {
  if (willTerminateSent_) return;
  willTerminateSent_ = true;
  terminating_ = true;
  if (delegate_) delegate_->perform(ApplicationDelegate::kWillTerminate);
}

}  // namespace appkit
