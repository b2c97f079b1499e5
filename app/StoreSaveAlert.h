#pragma once
// StoreSaveAlert tells the user that the hostfile store could not be written: the edits stay in
// the window and are saved as soon as the store takes them (DefaultContextSaver keeps trying),
// but until then they would not survive a crash. Where no edit waits, only the store's record of
// the import from the first version (its metadata), it says that, and that nothing is asked at
// quit. One failure told per failure the saver hands it (a failure that repeats with the same
// cause and leaves the same unwritten is not handed again), naming the store's file and the
// system's reason, in the user's words, through the alert that tells of every failing save
// (SaveFailureAlert). An alert not shown yet, or still up, once the store has taken what it tells
// of, or once what waits is another, is not shown, or closed: it would tell of a failure that is
// over.
//
// Main thread only.
#include <functional>
#include <optional>
#include <string>

#include "app/DefaultContextSaver.h"
#include "platform/foundation/Error.h"

namespace app {

class SaveFailureAlert;

class StoreSaveAlert {
 public:
  using Unwritten = DefaultContextSaver::Unwritten;

  static constexpr const char* kMessage = "Quillmere could not save your latest changes.";
  // What could not be saved, as the alert names it.
  static constexpr const char* kWhat = "your latest changes";
  static constexpr const char* kRecordWhat = "its record of the import from Quillmere 1.0";

  // Tells each failure through `alert`, which must outlive this object, while `unwritten()` says
  // the store has not taken what it tells of (DefaultContextSaver::unwritten).
  StoreSaveAlert(SaveFailureAlert& alert, std::function<std::optional<Unwritten>()> unwritten)
      : alert_(alert), unwritten_(std::move(unwritten)) {}

  // Tells of a failed write of the store at `storePath`, which left `unwritten`, and logs the same.
  void show(const std::string& storePath, const foundation::Error& error, Unwritten unwritten) const;

  // "The hostfile store “<path>” could not be written: <reason>." and what that means for the user.
  static std::string informativeText(const std::string& storePath, const std::string& reason);
  // The same where only the store's record of the import waits: no edit of the user's.
  static std::string recordInformativeText(const std::string& storePath, const std::string& reason);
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
  SaveFailureAlert& alert_;
  std::function<std::optional<Unwritten>()> unwritten_;
};

}  // namespace app
