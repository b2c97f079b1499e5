#pragma once
// DefaultContextSaver sees that every edit reaches the store, or that the user hears it has not. It
// writes the default context's edits to the store shortly after they are made, instead of only when
// the application quits. Dirty marks are saved at once in the user defaults, so without it a crash
// or a kill would leave marks pointing at edits that were never stored. Each edit (and each change
// of the dirty set, "NOTE_CHANGE") restarts a short delay, though never past a longest wait from
// the first edit the delay was started for, so that steady typing is saved at that pace too; when
// it runs out the default context is saved up to the store in the background, so that writing a
// large hostfile never holds up the window. saveSoon() saves in the background at once. saveNow()
// saves at once and waits (at every apply and at termination). Before every save the before-save
// hook runs, so that edits still held by the window (typing not yet handed to its record) are saved
// too.
//
// A save that fails (a full disk, another program holding the store, a store that can no longer be
// written) keeps its changes: the default context hands them to the root saving context, which
// keeps what it could not write. They are saved again with the next save, by a retry
// kRetryMilliseconds later, and at quit, until the store takes them. Each save writes the store's
// metadata set and not written yet too (DSManagedObjectContext::DS_saveWithOptions), so a write of
// it that failed elsewhere (the import's record of its run) is tried again the same way, and is
// said as a failed save is. The saver hears of every failed write of the store, the save blocks'
// too, through the data layer's error hook, which it installs for as long as it lives (every error
// is still logged as before). The failure handler gets a failure, with what it left unwritten, when
// its cause or what it left differs from the last one it got while the failure lasts; once a save
// has reached the store, the next failure is new again.
//
// Main thread only.
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

class QTimer;

namespace app {

class DefaultContextSaver {
 public:
  // How long the saver waits after the last edit before saving, and the longest it waits after
  // the first edit not saved yet, however the edits follow each other.
  static constexpr int kDelayMilliseconds = 1500;
  static constexpr int kLongestWaitMilliseconds = 3000;
  // How long after a failed save the saver tries again.
  static constexpr int kRetryMilliseconds = 5000;

  // Starts listening for "NOTE_CHANGE" and installs the data layer's error hook. Needs the Qt
  // application to exist, and the data stack to be set up.
  explicit DefaultContextSaver(int delayMilliseconds = kDelayMilliseconds,
                               int retryMilliseconds = kRetryMilliseconds,
                               int longestWaitMilliseconds = kLongestWaitMilliseconds);
  // Removes the error hook it installed.
  ~DefaultContextSaver();
  DefaultContextSaver(const DefaultContextSaver&) = delete;
  DefaultContextSaver& operator=(const DefaultContextSaver&) = delete;

  // Runs first in every save (the delayed one, a retry and saveNow); an empty function removes it.
  void setBeforeSave(std::function<void()> hook) { beforeSave_ = std::move(hook); }
  // What a failed save left unwritten: edits (changes of the contexts, which the store has not
  // taken), or only the store's metadata (the import's records), which loses no edit.
  enum class Unwritten { Changes, RecordsOnly };

  // Gets a failed save's error and what it left unwritten, once per cause and Unwritten (see
  // above); on the main thread.
  void setFailureHandler(std::function<void(const foundation::Error&, Unwritten)> handler) {
    failed_ = std::move(handler);
  }

  // (Re)starts the delay after an edit, within the longest wait.
  void scheduleSave();
  // Saves in the background as soon as the work running now is done (a single act of the user's,
  // such as a deletion, which should not wait for more edits).
  void saveSoon();
  // Whether changes wait for the store: a delayed save or a retry is due, or a background save has
  // not finished.
  bool isSavePending() const;
  // Whether the last save failed, and the store has not taken its changes since.
  bool hasUnsavedChanges() const { return failure_.has_value(); }
  // The error of that failed save, while hasUnsavedChanges().
  const std::optional<foundation::Error>& lastFailure() const { return failure_; }
  // What that failed save left unwritten, as the last failure found it; nothing once the store
  // has taken everything.
  std::optional<Unwritten> unwritten() const { return failure_ ? std::optional(unwritten_) : std::nullopt; }

  // Cancels any waiting save, runs the before-save hook and saves every pending change up to the
  // store while the caller waits, also for a background save still running; another program's lock
  // is waited for no longer than any save waits (coredata::SQLiteStore::kLoadLockWait). Returns
  // whether the store holds every change of the contexts now (true without a default context: the
  // stack is not set up, or torn down); metadata the store still refuses does not count, as no
  // edit of the user's is lost with it. A failure is kept as any failure is; it goes to the
  // failure handler only with `tellFailure`, else it counts as told.
  bool saveNow(bool tellFailure = true);

  // The titles of the hostfiles with changes the store has not taken (a deleted one's title
  // followed by " (deleted)"), sorted; empty when there are none.
  std::vector<std::string> unsavedHostfiles() const;

  // Whether `error` says the store could not be written (the store's save error, whatever lies
  // under it): what a later save may get past.
  static bool isStoreWriteFailure(const foundation::Error& error);

 private:
  void saveInBackground();
  void saveSucceeded();
  void saveFailed(const foundation::Error& error, bool tell);

  std::unique_ptr<QTimer> timer_;
  std::unique_ptr<QTimer> retryTimer_;
  int delayMilliseconds_;
  int longestWaitMilliseconds_;
  // Running from the edit that started the delay; invalid while no save is waiting for it.
  QElapsedTimer waitingSince_;
  // Whether the save due is one saveSoon() asked for, which a later edit must not put off.
  bool soon_ = false;
  std::function<void()> beforeSave_;
  std::function<void(const foundation::Error&, Unwritten)> failed_;
  Unwritten unwritten_ = Unwritten::Changes;
  // Background saves started and not yet finished; completions find it through a weak pointer.
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  std::optional<foundation::Error> failure_;
  // The cause of the last failure handed to the failure handler, while the failure lasts.
  std::optional<std::string> toldCause_;
  // What the error hook shares with the saver: the latest write failure reported on any thread.
  struct Reports;
  std::shared_ptr<Reports> reports_;
  foundation::NotificationCenter::ObserverToken changeObserver_ = 0;
};

}  // namespace app
