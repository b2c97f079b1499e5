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
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace app {
namespace {

using foundation::Error;

// Whether `error`, from adding the store, says the file is damaged or is not a store.
bool isDamagedStoreError(const Error& error) {
  return error.domain() == foundation::kCocoaErrorDomain && error.code() == coredata::kFileReadCorruptFileError;
}

// Where the set-up's errors are noted while it runs: the first that says the file is damaged.
// The data layer may report from any thread, hence the lock.
struct DamageNote {
  std::mutex mutex;
  std::optional<Error> damage;
};

// Sets the stack up and returns the error that kept the store from opening because its file is
// damaged, if any. Every error still goes where it went before (the hook set earlier, or the log).
std::optional<Error> setUpNotingDamage(const std::string& storeName) {
  const auto earlierTarget = DataStack::errorHandlerTarget();
  const auto earlierAction = DataStack::errorHandlerAction();
  const auto note = std::make_shared<DamageNote>();
  DataStack::setErrorHandlerTarget(note, [earlierTarget, earlierAction](const std::shared_ptr<void>& target,
                                                                         const Error& error) {
    if (isDamagedStoreError(error)) {
      auto& noted = *static_cast<DamageNote*>(target.get());
      std::lock_guard<std::mutex> lock(noted.mutex);
      if (!noted.damage) noted.damage = error;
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
  return note->damage;
}

// What went wrong, in the store's words and then in SQLite's.
std::string causeOf(const Error& error) {
  std::string cause = error.localizedDescription();
  if (const auto underlying = error.underlyingError()) cause += " (" + underlying->localizedDescription() + ")";
  return cause;
}

bool userChoosesEmptyStore(const std::string& path, const Error& damage) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(StoreOpener::kDamagedMessage);
  alert.setInformativeText("\xE2\x80\x9C" + path + "\xE2\x80\x9D: " + causeOf(damage) + "\n\n" +
                           StoreOpener::kQuitButton + " leaves the file as it is. " + StoreOpener::kStartEmptyButton +
                           " keeps it beside the new store, renamed with \xE2\x80\x9C" + StoreOpener::kDamagedSuffix +
                           "\xE2\x80\x9D and the time, and starts with no hostfiles.");
  alert.addButtonWithTitle(StoreOpener::kQuitButton);
  alert.addButtonWithTitle(StoreOpener::kStartEmptyButton);
  return alert.runModal() == appkit::kAlertSecondButtonReturn;
}

// Renames the store file and its companions beside themselves, all with the same suffix, which
// none of their new names holds yet. All or nothing: after a failure, those already renamed get
// their names back. Returns the store's new path, or nothing with `*error`.
std::optional<std::string> moveAside(const std::string& path, Error* error) {
  auto& files = foundation::FileManager::defaultManager();
  std::vector<std::string> present;
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (files.fileExistsAtPath(file)) present.push_back(file);
  }
  const std::string stamp = StoreOpener::kDamagedSuffix + foundation::Date::now().iso8601Basic();
  std::string suffix = stamp;
  const auto taken = [&] {
    for (const auto& file : present) {
      if (files.fileExistsAtPath(file + suffix)) return true;
    }
    return false;
  };
  for (int attempt = 1; taken(); ++attempt) suffix = stamp + "-" + std::to_string(attempt);
  std::vector<std::string> moved;
  for (const auto& file : present) {
    if (!files.moveItemAtPath(file, file + suffix, error)) {
      for (auto back = moved.rbegin(); back != moved.rend(); ++back) files.moveItemAtPath(*back + suffix, *back);
      return std::nullopt;
    }
    moved.push_back(file);
  }
  return path + suffix;
}

void tellMoveFailed(const std::string& path, const Error& error) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(StoreOpener::kMoveFailedMessage);
  alert.setInformativeText("\xE2\x80\x9C" + path + "\xE2\x80\x9D: " + error.localizedDescription() +
                           "\n\nThe files are as they were.");
  alert.addButtonWithTitle(StoreOpener::kQuitButton);
  alert.runModal();
}

}  // namespace

bool StoreOpener::setUpStack(const std::string& storeName) {
  const std::optional<Error> damage = setUpNotingDamage(storeName);
  if (!damage) return true;
  // Nothing may open the file while the user decides: the stack goes (and its retry with it).
  DataStack::cleanUpStack();
  const std::string path = DSPersistentStore::DS_urlForStoreName(storeName).path();
  if (!userChoosesEmptyStore(path, *damage)) return false;
  Error error;
  const auto aside = moveAside(path, &error);
  if (!aside) {
    foundation::logf("The damaged store %@ could not be moved aside: %@", path, error.localizedDescription());
    tellMoveFailed(path, error);
    return false;
  }
  foundation::logf("The damaged store %@ was moved to %@ (%@); starting with an empty store.", path, *aside,
                   causeOf(*damage));
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(storeName);
  return true;
}

}  // namespace app
