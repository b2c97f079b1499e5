#pragma once
// StoreSaveAlert tells the user that the hostfile store could not be written: the edits stay in
// the window and are saved as soon as the store takes them (DefaultContextSaver keeps trying),
// but until then they would not survive a crash. One alert per failure the saver hands it (a
// failure that repeats with the same cause is not handed again), naming the store's file and the
// system's reason, in the user's words. An alert not shown yet, or still up, once the store has
// taken the changes is not shown, or closed: it would tell of a failure that is over.
//
// Main thread only.
#include <functional>
#include <string>

#include "platform/foundation/Error.h"

class QWidget;

namespace app {

class StoreSaveAlert {
 public:
  static constexpr const char* kMessage = "Quillmere could not save your latest changes.";

  // Shows the alert as a sheet on the window the user works in, else on `sheetWindow()` (null
  // shows it on its own), while `stillFailing()` says the store has not taken the changes
  // (DefaultContextSaver::hasUnsavedChanges).
  StoreSaveAlert(std::function<QWidget*()> sheetWindow, std::function<bool()> stillFailing)
      : sheetWindow_(std::move(sheetWindow)), stillFailing_(std::move(stillFailing)) {}

  // Shows the alert for a failed write of the store at `storePath`, and logs the same.
  void show(const std::string& storePath, const foundation::Error& error) const;

  // "The hostfile store “<path>” could not be written: <reason>." and what that means for the user.
  static std::string informativeText(const std::string& storePath, const std::string& reason);
  // The same for a store whose file was removed or moved away (isFileMoved): what the user can do.
  static std::string movedInformativeText(const std::string& storePath);
  // Whether `error` says the store's file was removed or moved after it was opened.
  static bool isFileMoved(const foundation::Error& error);
  // The reason given for such a store.
  static constexpr const char* kMovedReason = "its file was removed or moved after Quillmere opened it";
  // That first sentence alone, which the question at quit begins with too.
  static std::string notWrittenText(const std::string& storePath, const std::string& reason);
  // Why the store could not be written, in words a user reads: the system's reason ("No space
  // left on device"), or that another program holds the store, that its file was removed or moved,
  // what a failure of the changes themselves means, or SQLite's own words; never an object's
  // internal address.
  static std::string reasonOf(const foundation::Error& error);
  // `text` with each internal object address ("x-coredata://…") put as "a hostfile".
  static std::string withoutObjectAddresses(std::string text);

 private:
  std::function<QWidget*()> sheetWindow_;
  std::function<bool()> stillFailing_;
};

}  // namespace app
