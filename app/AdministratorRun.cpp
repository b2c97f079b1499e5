/*
 * Allows one privileged run at a time: the stored InputBlocker is the flag, and start() claims it,
 * posts the running-changed notice and hands the Compiler a completion that releases it. Each
 * alert telling an outcome holds an AlertClosed token, and the last one closed posts the
 * outcome-told notice.
 */
#include "app/AdministratorRun.h"

#include <memory>
#include <string>
#include <utility>

#include "hostfiles/Compiler.h"
#include "platform/appkit/InputBlocker.h"
#include "platform/foundation/NotificationCenter.h"

namespace app {
namespace {

// The run under way holds the blocker; none is under way without it.
std::unique_ptr<appkit::InputBlocker>& blocker() {
  static std::unique_ptr<appkit::InputBlocker> current;
  return current;
}

// Set only when a run starts and never cleared, so after a run ends it still names the last kind.
AdministratorRun::Kind currentKind = AdministratorRun::Kind::Apply;
int alertsOpen = 0;
bool quitWaiting = false;

void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(std::string(name)); }

bool start(AdministratorRun::Kind kind, void (*run)(Compiler::Completion), AdministratorRun::Completion completion) {
  // The check comes before anything is set, so a refused request leaves the current run's kind and
  // blocker untouched.
  if (blocker()) return false;
  currentKind = kind;
  blocker() = std::make_unique<appkit::InputBlocker>();
  post(AdministratorRun::kRunningChangedNotification);
  run([completion = std::move(completion)](std::optional<foundation::Error> failure) {
    // Input is back before the outcome is told, so that an alert about it can be answered.
    blocker().reset();
    if (completion) completion(failure);
    // Posted after the completion and after the reset, so observers already see isRunning() false.
    post(AdministratorRun::kRunningChangedNotification);
  });
  return true;
}

// Counts an alert as closed once, whether it is called or dropped.
class AlertClosed {
 public:
  AlertClosed() { ++alertsOpen; }
  ~AlertClosed() { close(); }
  AlertClosed(const AlertClosed&) = delete;
  AlertClosed& operator=(const AlertClosed&) = delete;
  void close() {
    if (closed_) return;
    closed_ = true;
    // With two alerts open the count goes 2, 1, 0, and only the close that reaches 0 posts.
    if (--alertsOpen == 0) post(AdministratorRun::kOutcomeToldNotification);
  }

 private:
  bool closed_ = false;
};

}  // namespace

bool AdministratorRun::isRunning() { return blocker() != nullptr; }

AdministratorRun::Kind AdministratorRun::kind() { return currentKind; }

bool AdministratorRun::apply(Completion completion) { return start(Kind::Apply, Compiler::apply, std::move(completion)); }

bool AdministratorRun::flushDNSCache(Completion completion) {
  return start(Kind::FlushCache, Compiler::flushDNSCache, std::move(completion));
}

std::function<void()> AdministratorRun::tellingOutcome() {
  // Copies of the returned function share one token, so the destructor closes it when the last
  // copy is dropped uncalled.
  auto closed = std::make_shared<AlertClosed>();
  return [closed] { closed->close(); };
}

bool AdministratorRun::isTellingOutcome() { return alertsOpen > 0; }

void AdministratorRun::setQuitWaiting(bool waiting) { quitWaiting = waiting; }

bool AdministratorRun::isQuitWaiting() { return quitWaiting; }

std::string AdministratorRun::outcomeText(const std::string& text) {
  if (!quitWaiting) return text;
  // Empty text gives the quit sentence alone; "Failed" gives "Failed", a blank line, then the
  // sentence.
  return text.empty() ? std::string(kQuitsWhenClosedText) : text + "\n\n" + kQuitsWhenClosedText;
}

void AdministratorRun::recordQuitDuringRun() {
  if (isRunning()) Compiler::abandonRun();
}

}  // namespace app
