#include "app/FirstVersionImporter.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "app/HostGroupFields.h"
#include "app/TelemetrySeam.h"
#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/HostGroup.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/InputWatch.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace app {
namespace {

std::string lastPathComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The title of the hostfile imported from the file at `path`: its name as a rename would keep it,
// since a file name may hold line breaks and bytes that are not text; a name left blank, which a
// rename refuses, gives the name an untitled hostfile goes by.
std::string importedTitle(const std::string& path) {
  std::string title = HostGroupFields::oneLineTitle(lastPathComponent(path));
  return HostGroupFields::isBlank(title) ? HostGroupFields::kUntitledName : title;
}

// Whether the store holds every change saved into the root context: false while a save the store
// did not take (another program's lock, a full disk) waits there to be written again.
bool storeHoldsEverything() {
  const auto root = DSManagedObjectContext::DS_rootSavingContext();
  if (!root) return true;
  bool changes = false;
  root->performAndWait([&] { changes = root->hasChanges(); });
  return !changes;
}

// Whether the root context still holds, unwritten, a hostfile of one of `guids`: the store has not
// taken the save that made it. False without a root context.
bool rootStillHolds(const std::unordered_set<std::string>& guids) {
  const auto root = DSManagedObjectContext::DS_rootSavingContext();
  if (!root) return false;
  bool holds = false;
  root->performAndWait([&] {
    for (const auto& record : root->insertedObjects()) {
      const auto hostGroup = std::dynamic_pointer_cast<HostGroup>(record);
      const auto guid = hostGroup ? hostGroup->guid() : std::nullopt;
      if (guid && guids.count(*guid) != 0) {
        holds = true;
        return;
      }
    }
  });
  return holds;
}

// The guids of every hostfile in the store, and in the root context's changes not written yet;
// nothing when the store cannot be read (the cause goes to the data layer's error hook). The guids
// alone are read: a store of large remote hostfiles is not read whole to learn them.
std::optional<std::unordered_set<std::string>> storedGuids() {
  const auto context = DSManagedObjectContext::DS_context();
  if (!context) return std::nullopt;
  std::optional<std::unordered_set<std::string>> guids;
  context->performAndWait([&] {
    auto request = HostGroup::fetchRequest();
    request.setResultType(coredata::FetchRequest::ResultType::Dictionary);
    request.setPropertiesToFetch({std::string(HostGroup::kGuidKey)});
    foundation::Error error;
    const auto rows = context->executeFetchRequest(request, &error);
    if (!rows) {
      DataStack::handleErrors(error);
      return;
    }
    guids.emplace();
    for (const auto& row : *rows) {
      const foundation::Value& guid = row[HostGroup::kGuidKey];
      if (guid.isString()) guids->insert(guid.stringValue());
    }
  });
  return guids;
}

// The store that holds the hostfiles, with its coordinator; null ones before the stack is set up.
struct Store {
  std::shared_ptr<coredata::PersistentStoreCoordinator> coordinator;
  std::shared_ptr<coredata::PersistentStore> store;
};
Store hostfileStore() {
  const auto root = DSManagedObjectContext::DS_rootSavingContext();
  auto coordinator = root ? root->persistentStoreCoordinator() : nullptr;
  if (!coordinator) return {};
  const auto stores = coordinator->persistentStores();
  if (stores.empty()) return {};
  return {coordinator, stores.front()};
}

// The store's metadata, as the next save leaves it.
foundation::Dictionary importMetadata() {
  const Store found = hostfileStore();
  return found.store ? found.coordinator->metadataForPersistentStore(found.store) : foundation::Dictionary();
}

// Changes the store's metadata by `change`, to be written with the next save that reaches the
// store or by writeStoreMetadata(): read and set back under the coordinator's lock, as setMetadata
// replaces every key, so that a key set meanwhile on another thread is not lost. Nothing is set
// when `change` leaves the keys as they were; says whether it changed any.
bool changeStoreMetadata(const std::function<void(foundation::Dictionary& keys)>& change) {
  const Store found = hostfileStore();
  if (!found.store) return false;
  bool changed = false;
  found.coordinator->performBlockAndWait([&] {
    foundation::Dictionary keys = found.coordinator->metadataForPersistentStore(found.store);
    const foundation::Dictionary before = keys;
    change(keys);
    changed = !(keys == before);
    if (changed) found.coordinator->setMetadata(keys, found.store);
  });
  return changed;
}

// Sets the run `run` as the store's unfinished one, and as the latest begun.
bool markRunBegunInStore(const foundation::UUID& run) {
  return changeStoreMetadata([&](foundation::Dictionary& keys) {
    keys.set(FirstVersionImporter::kUnfinishedImportKey, run.UUIDString());
    keys.set(FirstVersionImporter::kImportedKey, run.UUIDString());
  });
}

// The runs the store has seen finish, as kFinishedImportsKey keeps them.
std::vector<foundation::UUID> finishedRuns(const foundation::Dictionary& keys) {
  std::vector<foundation::UUID> runs;
  const std::string text = keys.get(FirstVersionImporter::kFinishedImportsKey).stringValue();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (const auto run = foundation::UUID::fromString(std::string_view(text).substr(at, end - at))) runs.push_back(*run);
    at = end + 1;
  }
  return runs;
}

// Whether the store, whose keys are `keys`, has seen the run `run` finish: it is among those it
// lists, or it is the latest begun and no longer the unfinished one, which a store written before
// the list was kept says of its latest run alone.
bool storeSawFinish(const foundation::Dictionary& keys, const foundation::UUID& run) {
  const auto matches = [&](const char* key) {
    return keys.contains(key) && foundation::UUID::fromString(keys.get(key).stringValue()) == run;
  };
  if (matches(FirstVersionImporter::kImportedKey) && !matches(FirstVersionImporter::kUnfinishedImportKey)) return true;
  const auto finished = finishedRuns(keys);
  return std::find(finished.begin(), finished.end(), run) != finished.end();
}

// Removes the store's unfinished run, and lists `run` among those the store has seen finish, in
// the same write; the latest begun stays.
void markRunFinishedInStore(const foundation::UUID& run) {
  changeStoreMetadata([&](foundation::Dictionary& keys) {
    keys.remove(FirstVersionImporter::kUnfinishedImportKey);
    std::vector<foundation::UUID> finished = finishedRuns(keys);
    if (std::find(finished.begin(), finished.end(), run) != finished.end()) return;
    finished.push_back(run);
    std::string text;
    for (const foundation::UUID& each : finished) text += (text.empty() ? "" : " ") + each.UUIDString();
    keys.set(FirstVersionImporter::kFinishedImportsKey, text);
  });
}

// Writes the store's metadata set and not written yet (nothing without a store); false when the
// store did not take it, whose cause goes to the data layer's error hook, and so to the saver,
// which writes it again with its retries. Refused, it stays set, and the next save that reaches
// the store writes it.
bool writeStoreMetadata() {
  const Store found = hostfileStore();
  if (!found.coordinator) return true;
  foundation::Error error;
  if (found.coordinator->saveMetadata(&error)) return true;
  DataStack::handleErrors(error);
  return false;
}

// Whether the store holds the metadata set for it: none waits to be written.
bool storeHoldsMetadata() {
  const Store found = hostfileStore();
  return !found.coordinator || !found.coordinator->hasMetadataToWrite();
}

// What follows a stopped run: the next start offers to finish it when a record of it is kept;
// with none, nothing tells of it, and the files it did not import (every one: its files go to the
// store with its record) wait for a new import.
std::string whatFollows(bool kept) {
  return kept ? "it is offered to be finished at the next start, and from the File menu."
              : "neither the store nor the settings could keep a record of it, so no start offers to finish it; "
                "File > Import from Quillmere 1.0 imports its files anew.";
}

void logStopped(std::size_t left, std::size_t files, bool kept) {
  if (left == 0 && kept) {
    foundation::logMessage("Import from Quillmere 1.0: stopped once every file it could import was stored, before the "
                           "store recorded that it had ended; the next start records it without asking.");
    return;
  }
  foundation::logf("Import from Quillmere 1.0: stopped with %@ of its %@ files not imported yet; %@",
                   std::to_string(left), std::to_string(files), whatFollows(kept));
}

// Whether the settings' file names the run `run`: written there already, or now.
bool settingsKeep(const foundation::UUID& run) {
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  const auto text = defaults.stringForKey(FirstVersionImporter::kUnfinishedImportKey);
  return text && foundation::UUID::fromString(*text) == run && defaults.synchronize();
}

// Whether the file at `path` is one an import would store: a regular file that reads as text.
bool canImport(const std::string& path) {
  return foundation::FileManager::defaultManager().readRegularFileText(path).has_value();
}

}  // namespace

FirstVersionImporter::FirstVersionImporter(std::function<void(const Imported&)> imported)
    : imported_(std::move(imported)) {}

FirstVersionImporter::~FirstVersionImporter() {
  stop();
  logWhereStopped();
}

// The first file found is enough: a folder of thousands is not listed on the main thread to say so.
bool FirstVersionImporter::hasFilesToImport() {
  bool found = false;
  forEachFileToImport(ApplicationExtras::v1HostsPath(), [&found](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

// Every record of the runs counts, and is read here alone. A run the store has seen finish is
// finished, whatever the settings still name: they may not have been writable as it ended, and
// the user may have imported again since. Else the store's unfinished run is the one; else the
// run the settings name, written at the user's Yes before the run's first save, which a kill may
// have stopped short of the store (as did an earlier version, which kept it there alone). A name
// of a finished run is dropped from the settings, and written whenever they can be.
std::optional<foundation::UUID> FirstVersionImporter::unfinishedRun() {
  const foundation::Dictionary stored = importMetadata();
  std::optional<foundation::UUID> run = foundation::UUID::fromString(stored.get(kUnfinishedImportKey).stringValue());
  if (run && storeSawFinish(stored, *run)) run.reset();
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  const auto text = defaults.stringForKey(kUnfinishedImportKey);
  const auto named = text ? foundation::UUID::fromString(*text) : std::nullopt;
  if (named && storeSawFinish(stored, *named)) {
    defaults.removeObjectForKey(kUnfinishedImportKey);
    defaults.synchronize();
  } else if (!run) {
    run = named;
  }
  return run;
}

void FirstVersionImporter::keepAnswerInStore() {
  if (!foundation::UserDefaults::standardUserDefaults().boolForKey(kAskedKey)) return;
  changeStoreMetadata([](foundation::Dictionary& keys) {
    if (!keys.contains(kImportedKey)) keys.set(kAskedKey, "true");
  });
}

FirstVersionImporter::Waited FirstVersionImporter::waitUnlessStopped(Control& control, int milliseconds) {
  std::unique_lock lock(control.mutex);
  control.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return control.stopRequested; });
  return control.stopRequested ? Waited::Stopped : Waited::TimeUp;
}

void FirstVersionImporter::noteWhatIsLeft(Control& control, Control::Left left) {
  std::lock_guard lock(control.mutex);
  control.left = std::move(left);
}

bool FirstVersionImporter::hasUnfinishedImport() { return unfinishedRun().has_value(); }

bool FirstVersionImporter::isImporting() const {
  if (!control_) return false;
  std::lock_guard lock(control_->mutex);
  return control_->running;
}

void FirstVersionImporter::askToImport(QWidget* window) { offer(window, false); }

void FirstVersionImporter::askAtStart(QWidget* window) { offer(window, true); }

// An import that did not finish is offered to be finished at every start until it is, whatever
// the answer kept says: the user is not left with part of it unknowingly. Otherwise a start does
// not offer one answered, or one the store holds, even when the settings could not keep the answer.
void FirstVersionImporter::offer(QWidget* window, bool atStart) {
  if (isImporting()) return;
  const auto run = unfinishedRun();
  if (!run && atStart) {
    const foundation::Dictionary stored = importMetadata();
    if (foundation::UserDefaults::standardUserDefaults().boolForKey(kAskedKey) || stored.contains(kAskedKey) ||
        stored.contains(kImportedKey))
      return;
  }
  // A question whose "Yes" could only do nothing is not worth the user's time.
  if (!hasFilesToImport()) return;
  if (run) {
    lookThenAsk(*run, window, atStart);
  } else {
    ask(window, false, true);
  }
}

// The look reads the folder and the store's guids, which a window must not wait for: the question
// comes once it is known whether anything is left to import. That may be seconds later (a slow or
// network home): the user may be typing in a hostfile by then, and a question that took the
// keyboard would take their keys, a space or Return its Yes. Asked for as the look began, it is
// theirs only while they have done nothing since; else it comes by itself.
void FirstVersionImporter::lookThenAsk(const foundation::UUID& run, QWidget* window, bool atStart) {
  QPointer<QWidget> target(window);
  const std::uint64_t inputsBefore = appkit::InputWatch::shared().inputsSeen();
  startWork([this, run, target, atStart, inputsBefore](const std::shared_ptr<Control>& control) -> Then {
    const Look look = lookAtRun(run, *control);
    if (look == Look::Stopped || (look == Look::Finished && atStart)) return {};
    // Once the run has finished, the menu's import is a new one.
    return [this, target, look, inputsBefore] {
      if (target) ask(target, look == Look::Lacking, appkit::InputWatch::shared().inputsSeen() == inputsBefore);
    };
  });
}

void FirstVersionImporter::ask(QWidget* window, bool finishing, bool askedFor) {
  appkit::Alert alert;
  alert.setMessageText(finishing ? kFinishQuestion : kQuestion);
  if (finishing) alert.setInformativeText(kFinishInformative);
  alert.addButtonWithTitle("Yes");
  // Escape and every close of the question's window answer No. A question that refused them
  // would stay up with the keyboard and Yes as its default, and a space or a Return the user
  // then typed for a hostfile would answer Yes.
  alert.setEscapeButton(alert.addButtonWithTitle("No"));
  // Put as the window first opens, or from the menu, before the user has done anything else: it is
  // theirs to answer (lookThenAsk says when it is not).
  alert.setAskedFor(askedFor);
  std::weak_ptr<int> alive = lifetime_;
  alert.beginSheetModalForWindow(window, [this, alive, finishing](long answer) {
    if (alive.expired()) return;
    // Answered, it is not put by itself again. Written with a Yes's run in one write of the
    // settings, or not at all: a Yes that reached neither them nor the store is asked again.
    auto& defaults = foundation::UserDefaults::standardUserDefaults();
    defaults.set(true, kAskedKey);
    if (answer != appkit::kAlertFirstButtonReturn) {
      defaults.synchronize();
      return;
    }
    if (finishing) {
      defaults.synchronize();
      finishImport();
      return;
    }
    trackEvent("importV1");
    importV1HostFiles();
  });
}

void FirstVersionImporter::importV1HostFiles() {
  if (isImporting()) return;
  const foundation::UUID run;
  // In the settings at once, for the next start to offer it should the store not keep it; the
  // store's keys are written on the import's queue, before the folder is read.
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  defaults.set(run.UUIDString(), kUnfinishedImportKey);
  defaults.synchronize();
  start(run, false);
}

void FirstVersionImporter::finishImport() {
  if (isImporting()) return;
  const auto run = unfinishedRun();
  if (!run) {
    importV1HostFiles();
    return;
  }
  start(*run, true);
}

void FirstVersionImporter::stop() {
  if (!control_) return;
  std::unique_lock lock(control_->mutex);
  control_->stopRequested = true;
  control_->changed.notify_all();
  control_->changed.wait(lock, [this] { return !control_->running; });
}

void FirstVersionImporter::logWhereStopped() {
  if (!control_) return;
  std::optional<Control::Left> left;
  {
    std::lock_guard lock(control_->mutex);
    if (control_->running) return;
    left = std::exchange(control_->left, std::nullopt);
  }
  if (!left) return;
  // The store holds the run's record once it has taken a write of it, as each of the run's writes
  // carries what is set and not written: one before the stop, or the quit's since.
  const bool kept = left->inStore || storeHoldsMetadata() || settingsKeep(left->run);
  if (!left->counted) {
    foundation::logf("Import from Quillmere 1.0: stopped before it could read which of its %@ files the store holds; %@",
                     std::to_string(left->files), whatFollows(kept));
    return;
  }
  const bool taken = left->pending.empty() || !rootStillHolds(left->pending);
  logStopped(taken ? left->ifTaken : left->ifNotTaken, left->files, kept);
}

std::string FirstVersionImporter::importedGuid(const foundation::UUID& run, const std::string& path) {
  return foundation::UUID::nameBased(run, lastPathComponent(path)).UUIDString();
}

void FirstVersionImporter::start(const foundation::UUID& run, bool finishing) {
  startWork([this, run, finishing](const std::shared_ptr<Control>& control) -> Then {
    runImport(run, finishing, control);
    return {};
  });
}

void FirstVersionImporter::startWork(std::function<Then(const std::shared_ptr<Control>& control)> work) {
  // What the stopped run left is told before its control is replaced, by a look as by a run.
  logWhereStopped();
  auto control = std::make_shared<Control>();
  control_ = control;
  std::weak_ptr<int> alive = lifetime_;
  // Listed, read and stored on a global queue: a folder of thousands of files holds up no window.
  dispatch::globalQueue()->async([work = std::move(work), control, alive] {
    Then then = work(control);
    {
      std::lock_guard lock(control->mutex);
      control->running = false;
    }
    control->changed.notify_all();
    // Queued once the work is over, so that what it does (a question whose Yes starts an import)
    // finds none running.
    if (then) {
      dispatch::mainQueue()->async([alive, then = std::move(then)] {
        if (!alive.expired()) then();
      });
    }
  });
}

std::optional<std::unordered_set<std::string>> FirstVersionImporter::storedGuidsUnlessStopped(Control& control) {
  std::optional<std::unordered_set<std::string>> guids;
  while (!(guids = storedGuids())) {
    if (waitUnlessStopped(control, kStoreWaitMilliseconds) == Waited::Stopped) return std::nullopt;
  }
  return guids;
}

FirstVersionImporter::Look FirstVersionImporter::lookAtRun(const foundation::UUID& run, Control& control) {
  const auto stored = storedGuidsUnlessStopped(control);
  if (!stored) return Look::Stopped;
  const std::vector<std::string> files = filesToImport(ApplicationExtras::v1HostsPath());
  for (const std::string& path : files) {
    if (stored->count(importedGuid(run, path)) == 0 && canImport(path)) return Look::Lacking;
  }
  // The run looked at is the store's, or one the store has never seen begin.
  const bool inStore = foundation::UUID::fromString(importMetadata().get(kUnfinishedImportKey).stringValue()) == run;
  return endRun(run, files.size(), inStore, control) ? Look::Finished : Look::Stopped;
}

bool FirstVersionImporter::endRun(const foundation::UUID& run, std::size_t files, bool inStore, Control& control) {
  markRunFinishedInStore(run);
  // Refused, it is told and the saver writes it again until the store takes it, as it does a save.
  if (!writeStoreMetadata()) {
    while (!storeHoldsMetadata()) {
      if (waitUnlessStopped(control, kStoreWaitMilliseconds) == Waited::Stopped) {
        noteWhatIsLeft(control, {.run = run,
                                 .inStore = inStore,
                                 .files = files,
                                 .counted = true,
                                 .ifNotTaken = 0,
                                 .ifTaken = 0,
                                 .pending = {}});
        return false;
      }
    }
  }
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  if (defaults.stringForKey(kUnfinishedImportKey) == run.UUIDString()) {
    defaults.removeObjectForKey(kUnfinishedImportKey);
    defaults.synchronize();
  }
  return true;
}

// One save after another, each waited for, so that the saves keep the files' order and none holds
// the store for long; each one's hostfiles are handed to the main queue as it ends, after the
// default context has merged them (the merge was queued there first). The next save waits until
// the store holds this one, so that a run never has more than one save the store has not taken.
void FirstVersionImporter::runImport(const foundation::UUID& run, bool finishing,
                                     const std::shared_ptr<Control>& control) {
  // The run is in the store before anything is read, in a write of its own: a kill from here on
  // leaves it to be finished. One the store refuses now goes with the next save that reaches it,
  // and no file of the run is stored without it: both go in that save's transaction.
  if (markRunBegunInStore(run)) writeStoreMetadata();
  // The store holds the run's record once it holds every key set for it: this write, or a later
  // one that carried it.
  bool inStore = storeHoldsMetadata();
  const std::vector<std::string> files = filesToImport(ApplicationExtras::v1HostsPath());
  std::unordered_set<std::string> stored;
  if (finishing) {
    auto guids = storedGuidsUnlessStopped(*control);
    if (!guids) {
      noteWhatIsLeft(*control, {.run = run,
                                .inStore = inStore,
                                .files = files.size(),
                                .counted = false,
                                .ifNotTaken = 0,
                                .ifTaken = 0,
                                .pending = {}});
      return;
    }
    stored = std::move(*guids);
  }
  const auto notStoredFrom = [&](std::size_t from) {
    return static_cast<std::size_t>(std::count_if(files.begin() + static_cast<std::ptrdiff_t>(from), files.end(),
                                                  [&](const std::string& path) {
                                                    return stored.count(importedGuid(run, path)) == 0;
                                                  }));
  };
  std::weak_ptr<int> alive = lifetime_;
  for (std::size_t from = 0; from < files.size(); from += kImportedPerSave) {
    // Stopped as the application ends: the files left stay where they are, and the run stays
    // unfinished, for the next start or the menu's import to finish without doubling any.
    if (waitUnlessStopped(*control, 0) == Waited::Stopped) {
      noteWhatIsLeft(*control, {.run = run,
                                .inStore = inStore,
                                .files = files.size(),
                                .counted = true,
                                .ifNotTaken = notStoredFrom(from),
                                .ifTaken = notStoredFrom(from),
                                .pending = {}});
      return;
    }
    const std::size_t end = std::min(files.size(), from + kImportedPerSave);
    // A file this run has stored already is not read again, let alone stored.
    std::vector<std::pair<std::string, std::string>> batch;
    for (std::size_t i = from; i < end; ++i) {
      std::string guid = importedGuid(run, files[i]);
      if (stored.count(guid) == 0) batch.emplace_back(files[i], std::move(guid));
    }
    if (batch.empty()) continue;
    auto saved = std::make_shared<Imported>(std::vector<coredata::ObjectIDPtr>());
    // The guid goes with the record into the same save: the store never holds one without the other.
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      std::vector<coredata::ManagedObjectPtr> inserted;
      for (const auto& [path, guid] : batch) {
        const auto contents = readHostfile(path);
        if (!contents) continue;
        if (auto record = HostGroup::insertLocalHostfile(local, importedTitle(path), *contents)) {
          record->setGuid(guid);
          inserted.push_back(std::move(record));
        }
      }
      // Permanent now, so the main context knows the records by these IDs once they are saved.
      foundation::Error error;
      if (!local->obtainPermanentIDsForObjects(inserted, &error)) {
        DataStack::handleErrors(error);
        saved->reset();
        return;
      }
      for (const auto& record : inserted) (*saved)->push_back(record->objectID());
    });
    dispatch::mainQueue()->async([this, alive, saved] {
      if (!alive.expired() && imported_) imported_(*saved);
    });
    while (!storeHoldsEverything()) {
      if (waitUnlessStopped(*control, kStoreWaitMilliseconds) == Waited::Stopped) {
        // This save may yet reach the store, with the saver's next write or the quit's (Try
        // Again); a finish sees it there. What the log says waits until that is known.
        std::unordered_set<std::string> pending;
        for (const auto& [path, guid] : batch) pending.insert(guid);
        noteWhatIsLeft(*control, {.run = run,
                                  .inStore = inStore,
                                  .files = files.size(),
                                  .counted = true,
                                  .ifNotTaken = notStoredFrom(from),
                                  .ifTaken = notStoredFrom(end),
                                  .pending = std::move(pending)});
        return;
      }
    }
    inStore = inStore || storeHoldsMetadata();
  }
  // Every file is in the store: the run is finished once the store says so. Until then it is
  // still unfinished, and the next look at it finishes it without a question.
  endRun(run, files.size(), inStore, *control);
}

std::optional<std::string> FirstVersionImporter::readHostfile(const std::string& path) {
  foundation::Error error;
  auto contents = foundation::FileManager::defaultManager().readRegularFileText(path, &error);
  if (contents) return contents;
  std::string cause = error.localizedDescription();
  if (const auto reason = error.localizedFailureReason()) cause += " " + *reason;
  foundation::logf("Import from Quillmere 1.0: skipped %@: %@", path, cause);
  return std::nullopt;
}

std::vector<std::string> FirstVersionImporter::filesToImport(const std::string& folder) {
  std::vector<std::string> files;
  forEachFileToImport(folder, [&files](const std::string& path) {
    files.push_back(path);
    return true;
  });
  return files;
}

void FirstVersionImporter::forEachFileToImport(const std::string& folder,
                                               const std::function<bool(const std::string& path)>& visit) {
  foundation::FileManager::defaultManager().enumerate(
      folder,
      foundation::DirectoryEnumerationSkipsHiddenFiles | foundation::DirectoryEnumerationSkipsSubdirectoryDescendants,
      [&](const std::string& relativePath, bool isDirectory) {
        return isDirectory || visit(folder + "/" + relativePath);
      });
}

}  // namespace app
