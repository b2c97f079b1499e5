/*
 * Passes each failure the user defaults announce to the shared save-failure alert as the Settings
 * failure, with the file and the system's reason, delivered on the main queue. The alert keeps it
 * only while the defaults still fail to save that file.
 */
#include "app/SettingsSaveAlert.h"

#include "app/SaveFailureAlert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UserDefaults.h"

namespace app {

SettingsSaveAlert::SettingsSaveAlert(SaveFailureAlert& alert) {
  // The handler holds `alert` by reference, so the destructor's removal of this observer is what
  // keeps it from running after this object goes.
  observer_ = foundation::NotificationCenter::defaultCenter().addObserver(
      foundation::UserDefaults::kDidFailToSaveNotification, nullptr, dispatch::Queue::main(),
      [&alert](const foundation::Notification& notification) {
        const auto& info = notification.userInfo();
        // Copied by value so that the stillHolds check can still ask about this file later, after
        // the notification is gone.
        const std::string file = info.get(foundation::kFilePathErrorKey).stringValue();
        alert.tell(SaveFailureAlert::Save::Settings,
                   {.what = kWhat,
                    .informative =
                        informativeText(file, info.get(foundation::kLocalizedFailureReasonErrorKey).stringValue()),
                    .subject = {},
                    // A save that went through while the alert waited (or was up) leaves nothing to tell.
                    .stillHolds = [file] { return foundation::UserDefaults::isFailingToSave(file); }});
      });
}

SettingsSaveAlert::~SettingsSaveAlert() { foundation::NotificationCenter::defaultCenter().removeObserver(observer_); }

// The reason is put in as given, followed by a full stop.
std::string SettingsSaveAlert::informativeText(const std::string& file, const std::string& reason) {
  return "The file \u201c" + file + "\u201d could not be written: " + reason +
         ".\n\nA preference you change goes back to what is saved, and which hostfiles have unapplied "
         "changes will be forgotten when Quillmere quits.";
}

}  // namespace app
