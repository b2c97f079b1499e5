/*
 * Builds each notice with a fresh UUID identifier, records that identifier, and delivers the
 * notice through the centre. When the centre reports an activation, only the action button of a
 * recorded identifier leads to apply(). apply() does nothing while AdministratorRun reports a run.
 * Otherwise it runs the beforeApply hook, then starts the run with a completion that checks
 * whether the notifier still lives.
 */
#include "app/RefreshNotifier.h"

#include "app/AdministratorRun.h"
#include "platform/appkit/UserNotificationCenter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UUID.h"

namespace app {

RefreshNotifier::RefreshNotifier(appkit::UserNotificationCenter& center, Hooks hooks)
    : center_(center), hooks_(std::move(hooks)) {}

// For example, 3 gives "3 remote hostfiles updated."; 0 and negatives also take the plural form
// here, though notifyUpdated never asks for them.
std::string RefreshNotifier::subtitleFor(int updatedCount) {
  if (updatedCount == 1) return "One remote hostfile updated.";
  return std::to_string(updatedCount) + " remote hostfiles updated.";
}

std::shared_ptr<appkit::UserNotification> RefreshNotifier::makeNotification(int updatedCount) {
  auto notification = std::make_shared<appkit::UserNotification>();
  notification->identifier = foundation::UUID().UUIDString();
  notification->title = kTitle;
  notification->subtitle = subtitleFor(updatedCount);
  notification->informativeText = kInformativeText;
  notification->hasActionButton = true;
  notification->actionButtonTitle = kActionButtonTitle;
  return notification;
}

std::shared_ptr<appkit::UserNotification> RefreshNotifier::notifyUpdated(int updatedCount) {
  // No notice and no identifier is recorded for a count of 0 or below.
  if (updatedCount < 1) return nullptr;
  auto notification = makeNotification(updatedCount);
  // The set only grows: withdrawing notices does not forget their identifiers.
  sentIdentifiers_.insert(notification->identifier);
  center_.deliverNotification(notification);
  return notification;
}

void RefreshNotifier::withdrawNotices() { center_.removeAllDeliveredNotifications(); }

bool RefreshNotifier::shouldPresentNotification(appkit::UserNotificationCenter&,
                                                const std::shared_ptr<appkit::UserNotification>&) {
  // Shown even while the application is frontmost.
  return true;
}

void RefreshNotifier::didActivateNotification(appkit::UserNotificationCenter&,
                                              const std::shared_ptr<appkit::UserNotification>& notification) {
  if (!notification || !sentIdentifiers_.contains(notification->identifier)) return;
  if (notification->activationType != appkit::UserNotificationActivationType::ActionButtonClicked) return;
  apply();
}

void RefreshNotifier::apply() {
  if (AdministratorRun::isRunning()) {
    foundation::logMessage("The notice's Apply came while a privileged run was under way; nothing was applied.");
    return;
  }
  if (hooks_.beforeApply) hooks_.beforeApply();
  // The completion captures this as a raw pointer, so it tests alive, which expires when lifetime_
  // is destroyed with the notifier, before reaching hooks_.
  std::weak_ptr<int> alive = lifetime_;
  AdministratorRun::apply([this, alive](const std::optional<foundation::Error>& error) {
    // A successful apply shows nothing; a failure is logged even when the notifier has gone.
    if (!error) return;
    foundation::logf("Applying from the refresh notification failed: %@", error->localizedDescription());
    if (alive.expired()) return;
    ApplyActions::showApplyFailure(hooks_.sheetWindow ? hooks_.sheetWindow() : nullptr, *error);
  });
}

}  // namespace app
