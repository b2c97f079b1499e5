#pragma once
// SettingsSaveAlert tells the user when the settings cannot be saved: the preferences and the
// marks of hostfiles with unapplied changes live in the user defaults' file, and a failure to
// write it would otherwise lose them at the next launch without a word. It tells one failure per
// failure the defaults announce (UserDefaults::kDidFailToSaveNotification), naming the file and
// the system's reason, through the alert that tells of every failing save (SaveFailureAlert); a
// failure that repeats (every click, every flush) is not told again, and one that a later save
// got past is not shown, or no longer shown.
//
// Main thread only; the announcement may come from any thread and is told on the main queue.
#include <string>

#include "platform/foundation/NotificationCenter.h"

namespace app {

class SaveFailureAlert;

class SettingsSaveAlert {
 public:
  static constexpr const char* kMessage = "Quillmere could not save its settings.";
  // What could not be saved, as the alert names it.
  static constexpr const char* kWhat = "its settings";

  // Tells each failure through `alert`, which must outlive this object.
  explicit SettingsSaveAlert(SaveFailureAlert& alert);
  ~SettingsSaveAlert();
  SettingsSaveAlert(const SettingsSaveAlert&) = delete;
  SettingsSaveAlert& operator=(const SettingsSaveAlert&) = delete;

  // "The file “<file>” could not be written: <reason>." and what that means for the user.
  static std::string informativeText(const std::string& file, const std::string& reason);

 private:
  foundation::NotificationCenter::ObserverToken observer_ = 0;
};

}  // namespace app
