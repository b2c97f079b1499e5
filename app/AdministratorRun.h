#pragma once
// AdministratorRun carries out the application's privileged runs, Apply and Flush Cache, one at a
// time for the whole application, whichever window or notice asked. The Compiler does the work
// off the main thread; while it is under way (the password dialog included) the user's input to
// every window of the application is held back (appkit::InputBlocker), so nothing can change
// under the run and no second one can be asked for, and the windows keep repainting and
// answering the desktop. Its start and its end are posted, so that windows can disable what
// must wait for it, and a quit asked for meanwhile can wait for the outcome, and for the alert
// that tells it.
//
// Main thread only.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace app {

class AdministratorRun {
 public:
  // How a run ended: nothing on success, else the error to show.
  using Completion = std::function<void(const std::optional<foundation::Error>& failure)>;
  enum class Kind { Apply, FlushCache };

  // Posted on the default notification centre (no object) when a run starts, and when one has
  // ended: after its completion has run, with isRunning() false again.
  static constexpr const char* kRunningChangedNotification = "AdministratorRunRunningChanged";
  // Posted (no object) when the last alert telling a run's outcome has been closed.
  static constexpr const char* kOutcomeToldNotification = "AdministratorRunOutcomeTold";
  // The last paragraph of an alert telling a run's outcome while a quit waits for it.
  static constexpr const char* kQuitsWhenClosedText = "Quillmere will quit when you close this alert.";

  AdministratorRun() = delete;

  // Whether a run is under way.
  static bool isRunning();
  // What the run under way does; meaningless while none is.
  static Kind kind();

  // Starts Compiler::apply() and returns true; or returns false, starting nothing, while a run is
  // under way. `completion` (optional) runs on the main thread once the run has ended, the
  // hostfiles are marked clean (on success) and input is back.
  static bool apply(Completion completion);
  // The same for Compiler::flushDNSCache().
  static bool flushDNSCache(Completion completion);

  // For a completion that tells the outcome in an alert: call when the alert is shown, and call
  // the function returned once it has been closed (once; dropping it uncalled counts as closed).
  // Until then isTellingOutcome() is true.
  static std::function<void()> tellingOutcome();
  static bool isTellingOutcome();

  // Whether a quit waits for the run's outcome (PendingQuit says so), and the informative text of
  // an alert telling that outcome: `text`, followed by kQuitsWhenClosedText while a quit waits.
  static void setQuitWaiting(bool waiting);
  static bool isQuitWaiting();
  static std::string outcomeText(const std::string& text);

  // The application is ending while a run is under way (Compiler::abandonRun): the privileged
  // command is ended if it still waits for authorization, so that no password dialog outlives the
  // application; one that has its rights already is left to finish, and writes the hosts file
  // only if no one changed it since the run began. The run's log and the system log say which.
  // The hostfiles keep their marks, so the next Apply writes them again. Nothing while no run is
  // under way. Blocks for at most a second.
  static void recordQuitDuringRun();
};

}  // namespace app
