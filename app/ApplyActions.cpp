/*
 * Runs the main window's apply, syntax-check and flush actions. applyChanges() either goes through
 * checkSyntax(true) or goes straight to apply(). The check walks the list model's records, and its
 * sheet may in turn call apply(). apply() and flushCache() hand the work to AdministratorRun with
 * a completion from failureAlert(), which reports a failure through showApplyFailure() or
 * showFailure(). Sheet and run completions hold a weak copy of lifetime_, so they do nothing once
 * this object is gone.
 */
#include "app/ApplyActions.h"

#include <algorithm>

#include "app/AdministratorRun.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/MainWindowController.h"
#include "app/PreferencesWindowController.h"
#include "app/TelemetrySeam.h"
#include "hostfiles/Compiler.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NumberFormatter.h"
#include "platform/foundation/String.h"
#include "platform/foundation/UserDefaults.h"

namespace app {
namespace {

using Fields = HostGroupFields;

// A disabled record never counts as invalid, whatever its syntax flag holds.
bool isInvalid(const coredata::ManagedObject& record) {
  return Fields::isEnabled(record) && !record.valueForKey(HostGroup::kIsValidSyntaxKey).boolValue();
}

}  // namespace

ApplyActions::ApplyActions(MainWindowController& controller) : controller_(controller) {}

void ApplyActions::applyChanges() {
  // Nothing happens while a privileged run is still going, and no analytics event is sent either.
  if (AdministratorRun::isRunning()) return;
  controller_.commitPendingEdits();
  // With the preference on, the apply waits on the check: it starts at once when nothing is
  // invalid, and otherwise only from the sheet's second button.
  if (foundation::UserDefaults::standardUserDefaults().boolForKey(PreferencesWindowController::kCheckSyntaxKey)) {
    checkSyntax(true);
  } else {
    apply();
  }
  trackEvent("applyChanges");
}

void ApplyActions::checkSyntaxAction() {
  trackEvent("checkSyntax");
  checkSyntax(false);
}

void ApplyActions::flushCache() {
  if (AdministratorRun::isRunning()) return;
  trackEvent("flushCache");
  AdministratorRun::flushDNSCache(failureAlert(AdministratorRun::Kind::FlushCache));
}

void ApplyActions::checkSyntax(bool thenApply) {
  // The check reads the records: what was just typed must be in them.
  controller_.commitPendingEdits();
  std::vector<std::string> names;
  coredata::ManagedObjectPtr lastInvalid;
  // Without a list model no record is tested, so the check counts as passed.
  if (const HostfileListModel* model = controller_.listModel()) {
    for (const auto& record : model->arrangedObjects()) {
      if (!isInvalid(*record)) continue;
      names.push_back(Fields::readableName(*record));
      // Ends as the last invalid record in list order, which is the one the sheet's first button
      // selects.
      lastInvalid = record;
    }
  }
  appkit::Alert alert;
  if (names.empty()) {
    if (thenApply) {
      apply();
      return;
    }
    alert.setMessageText(kFormatCorrectMessage);
    alert.addButtonWithTitle("OK");
    alert.setInformativeText(kFormatCorrectInformative);
    // The completion is empty because this sheet only informs.
    alert.beginSheetModalForWindow(controller_.window(), [](long) {});
    return;
  }
  alert.setMessageText(kInvalidFormatMessage);
  alert.setInformativeText(invalidFormatText(names, foundation::Locale::currentLocaleIdentifier()));
  // With thenApply the buttons are Take Another Look and Apply Changes Anyway. Otherwise the lone
  // OK is also the first button, so closing it selects the last invalid hostfile as well.
  if (thenApply) {
    alert.addButtonWithTitle(kTakeAnotherLook);
    alert.addButtonWithTitle(kApplyAnyway);
  } else {
    alert.addButtonWithTitle("OK");
  }
  std::weak_ptr<int> alive = lifetime_;
  alert.beginSheetModalForWindow(controller_.window(), [this, alive, lastInvalid, thenApply](long answer) {
    // The sheet can outlive this object, and a completion that comes after destruction must not
    // touch controller_.
    if (alive.expired()) return;
    if (answer == appkit::kAlertFirstButtonReturn) {
      // Selected by record rather than by the row it had, so that rows added while the sheet was
      // open cannot shift the selection onto another hostfile.
      controller_.selectHostGroup(lastInvalid);
    } else if (thenApply && answer == appkit::kAlertSecondButtonReturn) {
      apply();
    }
  });
}

std::string ApplyActions::invalidFormatText(const std::vector<std::string>& names,
                                            const std::string& localeIdentifier) {
  // A single name is quoted in one sentence, with no count and no list.
  if (names.size() == 1) return "Your hostfile \"" + names.front() + "\" appears to be formatted incorrectly.";
  std::string text = capitalizedWords(foundation::spellOut(static_cast<long>(names.size()), localeIdentifier));
  text += " of your hostfiles appear to be formatted incorrectly.\n\n";
  // With 12 names and kListedInvalidTitles at 10, the first 10 names get a bullet line each, and
  // the text ends with "and 2 more".
  const std::size_t listed = std::min(names.size(), kListedInvalidTitles);
  for (std::size_t i = 0; i < listed; ++i) text += "\u2022 " + names[i] + "\n";
  if (names.size() > listed) text += "and " + std::to_string(names.size() - listed) + " more\n";
  return text;
}

std::string ApplyActions::capitalizedWords(const std::string& text) {
  std::string result;
  std::size_t start = 0;
  while (true) {
    const std::size_t hyphen = text.find('-', start);
    // When no hyphen is left, hyphen - start wraps to a huge length, which substr clamps to the
    // rest of the text. For "twenty-one", "twenty" is taken up to position 6, start moves to 7,
    // and "one" is the remainder.
    result += foundation::capitalized(std::string_view(text).substr(start, hyphen - start));
    if (hyphen == std::string::npos) return result;
    result += '-';
    start = hyphen + 1;
  }
}

void ApplyActions::apply() {
  // Reached from the syntax check and its sheet as well as from applyChanges().
  if (AdministratorRun::isRunning()) return;
  // Committed again because edits typed while a sheet was open must be in the records before the
  // hook runs and the run starts.
  controller_.commitPendingEdits();
  if (beforeApply_) beforeApply_();
  AdministratorRun::apply(failureAlert(AdministratorRun::Kind::Apply));
}

AdministratorRun::Completion ApplyActions::failureAlert(AdministratorRun::Kind kind) {
  std::weak_ptr<int> alive = lifetime_;
  return [this, alive, kind](const std::optional<foundation::Error>& failure) {
    // A run that succeeded, or one that ends after this object is gone, shows nothing.
    if (!failure || alive.expired()) return;
    if (kind == AdministratorRun::Kind::Apply) {
      showApplyFailure(controller_.window(), *failure);
    } else {
      showFailure(controller_.window(), kFlushFailedMessage, failure->localizedDescription());
    }
  };
}

void ApplyActions::showApplyFailure(QWidget* window, const foundation::Error& failure) {
  // This one Compiler error marks an apply that wrote the hosts file but could not flush. It gets
  // its own message, with the advice appended after a blank line.
  if (failure.domain() == Compiler::kErrorDomain && failure.code() == Compiler::kFlushFailedAfterWrite) {
    showFailure(window, kAppliedButNotFlushedMessage,
                failure.localizedDescription() + "\n\n" + kAppliedButNotFlushedAdvice);
  } else {
    showFailure(window, kApplyFailedMessage, failure.localizedDescription());
  }
}

void ApplyActions::showFailure(QWidget* window, const char* message, const std::string& informative) {
  // The Compiler only logs a failed run; the user must hear of it too, or a refused password or
  // an unreadable hosts file would look like a successful apply.
  appkit::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText(AdministratorRun::outcomeText(informative));
  alert.addButtonWithTitle("OK");
  // A quit that waited for the run waits for this alert too, so that the user reads it.
  alert.beginSheetModalForWindow(window, [closed = AdministratorRun::tellingOutcome()](long) { closed(); });
}

}  // namespace app
