#include "app/SettingsSaveAlert.h"

#include <QApplication>
#include <QWidget>

#include "platform/appkit/Alert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UserDefaults.h"

namespace app {

SettingsSaveAlert::SettingsSaveAlert(std::function<QWidget*()> sheetWindow) : sheetWindow_(std::move(sheetWindow)) {
  observer_ = foundation::NotificationCenter::defaultCenter().addObserver(
      foundation::UserDefaults::kDidFailToSaveNotification, nullptr, dispatch::Queue::main(),
      [this](const foundation::Notification& notification) {
        const auto& info = notification.userInfo();
        const std::string file = info.get(foundation::kFilePathErrorKey).stringValue();
        appkit::Alert alert;
        alert.setMessageText(kMessage);
        alert.setInformativeText(
            informativeText(file, info.get(foundation::kLocalizedFailureReasonErrorKey).stringValue()));
        alert.addButtonWithTitle("OK");
        // A save that went through while the alert waited (or was up) leaves nothing to tell.
        alert.setStillHolds([file] { return foundation::UserDefaults::isFailingToSave(file); });
        QWidget* window = QApplication::activeWindow();
        if (!window && sheetWindow_) window = sheetWindow_();
        alert.beginSheetModalForWindow(window, [](long) {});
      });
}

SettingsSaveAlert::~SettingsSaveAlert() { foundation::NotificationCenter::defaultCenter().removeObserver(observer_); }

std::string SettingsSaveAlert::informativeText(const std::string& file, const std::string& reason) {
  return "The file \u201c" + file + "\u201d could not be written: " + reason +
         ".\n\nA preference you change goes back to what is saved, and which hostfiles have unapplied "
         "changes will be forgotten when Quillmere quits.";
}

}  // namespace app
