#include "app/DefaultContextSaver.h"

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "app/HostGroupFields.h"
#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "hostfiles/ChangeTracker.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/dispatch/Queue.h"

namespace app {

using foundation::Error;

struct DefaultContextSaver::Reports {
  std::mutex mutex;
  // The latest write failure the error hook heard of, on any thread.
  std::optional<Error> latest;
  // Counts the saves that reached the store, so that a failure reported before one of them is
  // not taken for a new one when its report reaches the main thread after it.
  std::atomic<std::uint64_t> successes{0};
  // The saver while it lives; read and written on the main thread only.
  DefaultContextSaver* saver = nullptr;
};

namespace {

// What a failure comes down to: the system's or SQLite's error at the bottom of it. A failure
// whose cause is the same as the last one's is not told again.
std::string causeOf(const Error& error) {
  const Error& deepest = error.deepestUnderlyingError();
  long code = deepest.code();
  // The primary result code, but for a moved file, which is a cause of its own beside a file that
  // cannot be written.
  if (deepest.domain() == coredata::kSQLiteErrorDomain && !coredata::SQLiteConnection::isMovedFailure(static_cast<int>(code)))
    code &= 0xff;
  return deepest.domain() + " " + std::to_string(code);
}

}  // namespace

DefaultContextSaver::DefaultContextSaver(int delayMilliseconds, int retryMilliseconds, int longestWaitMilliseconds)
    : timer_(std::make_unique<QTimer>()),
      retryTimer_(std::make_unique<QTimer>()),
      delayMilliseconds_(delayMilliseconds),
      longestWaitMilliseconds_(longestWaitMilliseconds),
      reports_(std::make_shared<Reports>()) {
  reports_->saver = this;
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { saveInBackground(); });
  retryTimer_->setSingleShot(true);
  retryTimer_->setInterval(retryMilliseconds);
  QObject::connect(retryTimer_.get(), &QTimer::timeout, [this] { saveInBackground(); });
  changeObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      ChangeTracker::kChangeNotification, nullptr, nullptr, [this](const foundation::Notification&) { scheduleSave(); });
  // The hook runs on whichever thread failed; the failure is taken up on the main thread.
  DataStack::setErrorHandlerTarget(reports_, [](const std::shared_ptr<void>& target, const Error& error) {
    DataStack::defaultErrorHandler(error);
    if (!isStoreWriteFailure(error)) return;
    const auto reports = std::static_pointer_cast<Reports>(target);
    {
      std::lock_guard<std::mutex> lock(reports->mutex);
      reports->latest = error;
    }
    const std::uint64_t successes = reports->successes.load();
    dispatch::mainQueue()->async([weak = std::weak_ptr<Reports>(reports), error, successes] {
      const auto alive = weak.lock();
      if (!alive || !alive->saver || alive->successes.load() != successes) return;
      alive->saver->saveFailed(error, true);
    });
  });
}

DefaultContextSaver::~DefaultContextSaver() {
  foundation::NotificationCenter::defaultCenter().removeObserver(changeObserver_);
  reports_->saver = nullptr;
  if (DataStack::errorHandlerTarget().get() == reports_.get()) DataStack::cleanUpErrorHanding();
}

void DefaultContextSaver::scheduleSave() {
  if (soon_ && timer_->isActive()) return;  // a save is due at once already
  if (!waitingSince_.isValid()) waitingSince_.start();
  const qint64 left = longestWaitMilliseconds_ - waitingSince_.elapsed();
  timer_->start(static_cast<int>(std::clamp<qint64>(left, 0, delayMilliseconds_)));
}

void DefaultContextSaver::saveSoon() {
  if (!waitingSince_.isValid()) waitingSince_.start();
  soon_ = true;
  timer_->start(0);
}

bool DefaultContextSaver::isSavePending() const {
  return timer_->isActive() || retryTimer_->isActive() || *inFlight_ > 0;
}

bool DefaultContextSaver::isStoreWriteFailure(const Error& error) {
  return error.domain() == foundation::kCocoaErrorDomain && error.code() == coredata::kPersistentStoreSaveError;
}

void DefaultContextSaver::saveInBackground() {
  if (beforeSave_) beforeSave_();
  timer_->stop();  // the hook's edits scheduled a save; this one takes them
  waitingSince_.invalidate();
  soon_ = false;
  retryTimer_->stop();
  const auto context = DSManagedObjectContext::DS_defaultContext();
  if (!context) return;
  ++*inFlight_;
  std::weak_ptr<int> inFlight = inFlight_;
  std::weak_ptr<Reports> reports = reports_;
  // The default context hands its changes to the root on the main queue; the root writes them, and
  // whatever an earlier save left it, on its own queue. The completion comes back on the main
  // queue, after a failure too; nothing saved and no error means nothing was waiting.
  DSManagedObjectContext::DS_saveToPersistentStoreWithCompletion(
      context, [inFlight, reports](bool, const std::optional<Error>& error) {
        if (const auto count = inFlight.lock()) --*count;
        const auto alive = reports.lock();
        if (!alive || !alive->saver) return;
        if (error) {
          alive->saver->saveFailed(*error, true);
        } else {
          alive->saver->saveSucceeded();
        }
      });
}

bool DefaultContextSaver::saveNow(bool tellFailure) {
  if (beforeSave_) beforeSave_();
  timer_->stop();
  waitingSince_.invalidate();
  soon_ = false;
  const auto context = DSManagedObjectContext::DS_defaultContext();
  if (!context) return true;
  retryTimer_->stop();
  {
    std::lock_guard<std::mutex> lock(reports_->mutex);
    reports_->latest.reset();
  }
  // The chain goes on to the root whether or not the default context has changes of its own, so
  // that what an earlier save could not write is written now.
  DSManagedObjectContext::DS_saveToPersistentStoreAndWait(context);
  // A background save may still be writing on the root's queue; the root runs its work in order.
  const auto root = DSManagedObjectContext::DS_rootSavingContext();
  if (root) root->performAndWait([] {});
  const bool pending = context->hasChanges() || (root && root->hasChanges());
  std::optional<Error> error;
  {
    std::lock_guard<std::mutex> lock(reports_->mutex);
    error = reports_->latest;
  }
  // Metadata set for the store and not written yet, which the next save of the chain writes.
  const auto coordinator = root ? root->persistentStoreCoordinator() : nullptr;
  const bool metadataPending = coordinator && coordinator->hasMetadataToWrite();
  if (!pending && !metadataPending) {
    saveSucceeded();
    return true;
  }
  // Changes left and no failure heard of: another save is carrying them to the store right now.
  if (!error && !failure_) return true;
  // Metadata the store refused is tried again and said as any failed save, but no edit waits on it.
  saveFailed(error ? *error : *failure_, tellFailure);
  return !pending;
}

void DefaultContextSaver::saveSucceeded() {
  ++reports_->successes;
  failure_.reset();
  toldCause_.reset();
  retryTimer_->stop();
}

void DefaultContextSaver::saveFailed(const Error& error, bool tell) {
  failure_ = error;
  retryTimer_->start();
  // Edits the store has not taken stay in a context; without any, only the metadata waits.
  const auto holdsChanges = [](const DSContextPtr& context) { return context && context->hasChanges(); };
  unwritten_ = holdsChanges(DSManagedObjectContext::DS_defaultContext()) ||
                       holdsChanges(DSManagedObjectContext::DS_rootSavingContext())
                   ? Unwritten::Changes
                   : Unwritten::RecordsOnly;
  const std::string cause = causeOf(error) + (unwritten_ == Unwritten::RecordsOnly ? " records" : "");
  if (toldCause_ == cause) return;
  toldCause_ = cause;
  if (tell && failed_) failed_(error, unwritten_);
}

std::vector<std::string> DefaultContextSaver::unsavedHostfiles() const {
  std::set<std::string> titles;
  const auto collect = [&titles](const coredata::ManagedObjectContext& context) {
    for (const auto& record : context.insertedObjects()) titles.insert(HostGroupFields::title(*record));
    for (const auto& record : context.updatedObjects()) titles.insert(HostGroupFields::title(*record));
    for (const auto& record : context.deletedObjects()) titles.insert(HostGroupFields::title(*record) + " (deleted)");
  };
  if (const auto context = DSManagedObjectContext::DS_defaultContext()) collect(*context);
  if (const auto root = DSManagedObjectContext::DS_rootSavingContext()) root->performAndWait([&] { collect(*root); });
  return {titles.begin(), titles.end()};
}

}  // namespace app
