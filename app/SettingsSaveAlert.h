#pragma once
// SettingsSaveAlert tells the user when the settings cannot be saved: the preferences and the
// marks of hostfiles with unapplied changes live in the user defaults' file, and a failure to
// write it would otherwise lose them at the next launch without a word. It shows one alert per
// failure the defaults announce (UserDefaults::kDidFailToSaveNotification), naming the file and
// the system's reason; a failure that repeats (every click, every flush) is not shown again, and
// one that a later save got past is not shown, or no longer shown.
//
// Main thread only; the announcement may come from any thread and is shown on the main queue.
#include <functional>
#include <string>

#include "platform/foundation/NotificationCenter.h"

class QWidget;

namespace app {

class SettingsSaveAlert {
 public:
  static constexpr const char* kMessage = "Quillmere could not save its settings.";

  // Shows the alert as a sheet on the window the user works in, else on `sheetWindow()` (null
  // shows it on its own).
  explicit SettingsSaveAlert(std::function<QWidget*()> sheetWindow);
  ~SettingsSaveAlert();
  SettingsSaveAlert(const SettingsSaveAlert&) = delete;
  SettingsSaveAlert& operator=(const SettingsSaveAlert&) = delete;

  // "The file “<file>” could not be written: <reason>." and what that means for the user.
  static std::string informativeText(const std::string& file, const std::string& reason);

 private:
  std::function<QWidget*()> sheetWindow_;
  foundation::NotificationCenter::ObserverToken observer_ = 0;
};

}  // namespace app
