#include "app/StoreOpener.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "coredata/DataStack.h"
#include "coredata/StackCategories.h"
#include "platform/appkit/Alert.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Path.h"

namespace app {
namespace {

using foundation::Error;

// Why the store could not be opened, as far as the user's choices go.
enum class Cause { Damaged, InUse, Inaccessible, Incompatible, Other };

Cause causeOf(const Error& error) {
  if (error.domain() != foundation::kCocoaErrorDomain) return Cause::Other;
  switch (error.code()) {
    case coredata::kFileReadCorruptFileError:
      return Cause::Damaged;
    case coredata::kFileLockingError:
      return Cause::InUse;
    case foundation::kFileNoSuchFileError:
    case foundation::kFileReadUnknownError:
    case foundation::kFileReadNoPermissionError:
    case foundation::kFileReadNoSuchFileError:
    case foundation::kFileWriteUnknownError:
    case foundation::kFileWriteNoPermissionError:
    case foundation::kFileWriteInvalidFileNameError:
    case foundation::kFileWriteFileExistsError:
    case foundation::kFileWriteOutOfSpaceError:
    case foundation::kFileWriteVolumeReadOnlyError:
      return Cause::Inaccessible;
    case coredata::kPersistentStoreIncompatibleVersionHashError:
    case coredata::kMigrationError:
    case coredata::kMigrationMissingSourceModelError:
    case coredata::kMigrationMissingMappingModelError:
      return Cause::Incompatible;
    default:
      return Cause::Other;
  }
}

// What the user chose in the alert.
enum class Choice { Quit, StartEmpty, TryAgain };

StoreOpener::Rename& renameSlot() {
  static StoreOpener::Rename rename;
  return rename;
}

bool renameFile(const std::string& from, const std::string& to, Error* error) {
  if (const auto& replaced = renameSlot()) return replaced(from, to, error);
  return foundation::FileManager::defaultManager().moveItemAtPath(from, to, error);
}

std::string quoted(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

// The file's name alone, quoted.
std::string quotedName(const std::string& path) { return quoted(foundation::lastPathComponent(path)); }

// What went wrong, in the store's words and then in those of the layer below.
std::string describe(const Error& error) {
  std::string cause = error.localizedDescription();
  if (const auto underlying = error.underlyingError()) cause += " (" + underlying->localizedDescription() + ")";
  return cause;
}

// Where the set-up's errors are noted while it runs: the first one. The data layer may report
// from any thread, hence the lock.
struct FailureNote {
  std::mutex mutex;
  std::optional<Error> first;
};

// Sets the stack up and returns the error that kept the store from opening, if it did not open:
// the first the data layer reported meanwhile (a folder that could not be made comes before the
// store that then could not be opened in it). Every error still goes where it went before (the
// hook set earlier, or the log).
std::optional<Error> setUpNotingFailure(const std::string& storeName) {
  const auto earlierTarget = DataStack::errorHandlerTarget();
  const auto earlierAction = DataStack::errorHandlerAction();
  const auto note = std::make_shared<FailureNote>();
  DataStack::setErrorHandlerTarget(note, [earlierTarget, earlierAction](const std::shared_ptr<void>& target,
                                                                         const Error& error) {
    {
      auto& noted = *static_cast<FailureNote*>(target.get());
      std::lock_guard<std::mutex> lock(noted.mutex);
      if (!noted.first) noted.first = error;
    }
    if (earlierTarget && earlierAction) {
      earlierAction(earlierTarget, error);
    } else {
      DataStack::defaultErrorHandler(error);
    }
  });
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(storeName);
  DataStack::setErrorHandlerTarget(earlierTarget, earlierAction);
  if (DSPersistentStore::DS_defaultPersistentStore()) return std::nullopt;
  std::lock_guard<std::mutex> lock(note->mutex);
  return note->first.value_or(coredata::coreDataError(coredata::kCoreDataError, "The store was not added."));
}

// Asks the user what to do about the store at `path` that `error` kept from opening.
Choice ask(Cause cause, const std::string& path, const Error& error) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  const std::string where = quoted(path) + ": " + describe(error) + "\n\n";
  long quit = 0;
  long action = 0;
  Choice actionChoice = Choice::Quit;
  switch (cause) {
    case Cause::Damaged:
      alert.setMessageText(StoreOpener::kDamagedMessage);
      alert.setInformativeText(where + StoreOpener::kQuitButton + " leaves the file as it is. " +
                               StoreOpener::kStartEmptyButton + " keeps it beside the new store, renamed with " +
                               quoted(StoreOpener::kDamagedSuffix) + " and the time, and starts with no hostfiles.");
      quit = alert.addButtonWithTitle(StoreOpener::kQuitButton);
      action = alert.addButtonWithTitle(StoreOpener::kStartEmptyButton);
      actionChoice = Choice::StartEmpty;
      break;
    case Cause::InUse:
      alert.setMessageText(StoreOpener::kInUseMessage);
      alert.setInformativeText(where +
                               "Another program has the file open and keeps others out of it. Close that program, "
                               "then choose " +
                               StoreOpener::kTryAgainButton + ". " + StoreOpener::kQuitButton +
                               " leaves the file as it is.");
      action = alert.addButtonWithTitle(StoreOpener::kTryAgainButton);
      actionChoice = Choice::TryAgain;
      quit = alert.addButtonWithTitle(StoreOpener::kQuitButton);
      break;
    case Cause::Inaccessible:
      alert.setMessageText(StoreOpener::kInaccessibleMessage);
      alert.setInformativeText(where + StoreOpener::kQuitButton +
                               " leaves every file as it is. Once the file and its folder can be read and written "
                               "(their permissions, the disk and its free space), start the application again.");
      quit = alert.addButtonWithTitle(StoreOpener::kQuitButton);
      break;
    case Cause::Incompatible:
      // The data layer's words name entities and attributes; the log keeps them. The user hears
      // what made the store and what to do.
      alert.setMessageText(StoreOpener::kIncompatibleMessage);
      alert.setInformativeText(quoted(path) + ": " +
                               (error.code() == coredata::kMigrationMissingSourceModelError
                                    ? std::string(StoreOpener::kNewerVersionReason) +
                                          " Open it with that version of Quillmere, or a later one. "
                                    : std::string(StoreOpener::kOtherVersionReason) + " ") +
                               StoreOpener::kQuitButton + " leaves the file as it is.");
      quit = alert.addButtonWithTitle(StoreOpener::kQuitButton);
      break;
    case Cause::Other:
      alert.setMessageText(StoreOpener::kFailedMessage);
      alert.setInformativeText(where + StoreOpener::kQuitButton + " leaves the file as it is.");
      quit = alert.addButtonWithTitle(StoreOpener::kQuitButton);
      break;
  }
  alert.setEscapeButton(quit);
  const long answer = alert.runModal();
  return action != 0 && answer == action ? actionChoice : Choice::Quit;
}

// One file of the store and the name it gets when set aside.
struct Renaming {
  std::string from;
  std::string to;
};

// The store's files that exist, with their names when set aside: the log and its index first and
// the store last, all with one new name stem that none of the three names holds yet (a stray log
// there would pass for the set-aside store's own).
std::vector<Renaming> setAsidePlan(const std::string& path) {
  static const char* const kCompanions[] = {"-wal", "-shm", ""};
  auto& files = foundation::FileManager::defaultManager();
  const std::string stamp = path + StoreOpener::kDamagedSuffix + foundation::Date::now().iso8601Basic();
  std::string stem = stamp;
  const auto taken = [&] {
    for (const char* companion : kCompanions) {
      if (files.fileExistsAtPath(stem + companion)) return true;
    }
    return false;
  };
  for (int attempt = 1; taken(); ++attempt) stem = stamp + "-" + std::to_string(attempt);
  std::vector<Renaming> plan;
  for (const char* companion : kCompanions) {
    if (files.fileExistsAtPath(path + companion)) plan.push_back({path + companion, stem + companion});
  }
  return plan;
}

// Which of the files have which names, as found on disk.
std::string namesNow(const std::vector<Renaming>& plan) {
  auto& files = foundation::FileManager::defaultManager();
  std::string moved;
  for (const auto& file : plan) {
    if (files.fileExistsAtPath(file.from)) continue;
    moved += "\n" + quotedName(file.from) +
             (files.fileExistsAtPath(file.to) ? " is now " + quotedName(file.to) : std::string(" is missing")) +
             ".";
  }
  return moved.empty() ? "The files are as they were." : "Not every file has its name back:" + moved;
}

// Renames the files as planned. After a failure, renames back those done, in reverse, and returns
// what happened: the rename that failed, every rename back that failed, and the names now.
std::optional<std::string> setAside(const std::vector<Renaming>& plan) {
  Error error;
  std::size_t done = 0;
  while (done < plan.size() && renameFile(plan[done].from, plan[done].to, &error)) ++done;
  if (done == plan.size()) return std::nullopt;
  std::string report = quotedName(plan[done].from) + " could not be renamed to " + quotedName(plan[done].to) +
                       ": " + describe(error);
  while (done-- > 0) {
    Error back;
    if (renameFile(plan[done].to, plan[done].from, &back)) continue;
    report += "\n" + quotedName(plan[done].to) + " could not be renamed back to " +
              quotedName(plan[done].from) + ": " + describe(back);
  }
  return report + "\n\n" + namesNow(plan);
}

void tellSetAsideFailed(const std::string& path, const std::string& report) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(StoreOpener::kMoveFailedMessage);
  alert.setInformativeText("In " + quoted(path.substr(0, path.rfind('/'))) + ":\n" + report);
  alert.setEscapeButton(alert.addButtonWithTitle(StoreOpener::kQuitButton));
  alert.runModal();
}

// Sets the damaged store at `path` aside; false, after telling the user, when that failed.
bool setAsideOrTell(const std::string& path, const Error& damage) {
  const std::vector<Renaming> plan = setAsidePlan(path);
  if (const auto report = setAside(plan)) {
    foundation::logf("The damaged store %@ could not be moved aside: %@", path, *report);
    tellSetAsideFailed(path, *report);
    return false;
  }
  foundation::logf("The damaged store %@ was moved to %@ (%@); starting with an empty store.", path,
                   plan.empty() ? std::string() : plan.back().to, describe(damage));
  return true;
}

// A store file of no bytes is made a new store, as a missing one is; the log says so.
void noteAnEmptyStoreFile(const std::string& path) {
  const auto attributes = foundation::FileManager::defaultManager().attributesOfItemAtPath(path, nullptr, true);
  if (attributes && attributes->type == foundation::FileType::Regular && attributes->size == 0) {
    foundation::logf("The store file %@ is empty: a new store is made in it.", path);
  }
}

}  // namespace

bool StoreOpener::setUpStack(const std::string& storeName) {
  const std::string path = DSPersistentStore::DS_urlForStoreName(storeName).path();
  noteAnEmptyStoreFile(path);
  for (;;) {
    const std::optional<Error> failure = setUpNotingFailure(storeName);
    if (!failure) return true;
    // Nothing may open the file while the user decides: the stack goes (and its retry with it).
    DataStack::cleanUpStack();
    foundation::logf("The hostfile store %@ cannot be opened: %@", path, describe(*failure));
    const Cause cause = causeOf(*failure);
    switch (ask(cause, path, *failure)) {
      case Choice::Quit:
        return false;
      case Choice::TryAgain:
        continue;
      case Choice::StartEmpty:
        if (!setAsideOrTell(path, *failure)) return false;
        continue;
    }
  }
}

void StoreOpener::setRenameForTesting(Rename rename) { renameSlot() = std::move(rename); }

}  // namespace app
