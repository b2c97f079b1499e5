/*
 * Carries one log group from enqueue to delivery. enqueueItem stamps and checks a log on the
 * caller's thread, announces it to the store and the delegates, and posts it to the serial queue,
 * where it is filtered, saved and counted. checkPendingLogs then chooses between an immediate
 * flush and a timer. A flush loads batches for each auth token period and sends them through the
 * ingestion, and each answer comes back on the queue to delete or keep its batch. Pausing is
 * counted per identifying object, and disabling is a pause held by the unit itself.
 */
#include "telemetry/core/Internals/Channel/TLChannelUnitDefault.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/String.h"
#include "platform/foundation/UUID.h"
#include "telemetry/core/Internals/Context/AuthToken/TLAuthTokenContext.h"
#include "telemetry/core/Internals/Context/Device/TLDeviceTracker.h"
#include "telemetry/core/Internals/Ingestion/TLHttpIngestion.h"
#include "telemetry/core/Internals/Model/Util/TLUserDefaults.h"
#include "telemetry/core/Internals/Util/TLUtility+StringFormatting.h"
#include "telemetry/core/TLConstants.h"
#include "telemetry/core/TLLogger.h"

namespace {

foundation::Error connectionPausedError() {
  // The error reported for logs that are dropped while the unit is disabled with deletion.
  return foundation::Error::withDescription(kTLErrorDomain, TLConnectionPausedErrorCode, kTLConnectionPausedErrorDesc);
}

bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  // Two weak pointers name the same object when neither comes before the other by owner. This
  // compares control blocks, so it still works after the object has died and never locks either
  // pointer.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// ---- Creation -------------------------------------------------------------------------------------

TLChannelUnitDefault::TLChannelUnitDefault(std::shared_ptr<TLIngestionProtocol> ingestion,
                                           std::shared_ptr<TLStorage> storage,
                                           TLChannelUnitConfiguration configuration,
                                           std::shared_ptr<dispatch::Queue> logsDispatchQueue)
    : configuration_(std::move(configuration)),
      logsDispatchQueue_(std::move(logsDispatchQueue)),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)) {}

std::shared_ptr<TLChannelUnitDefault> TLChannelUnitDefault::create(std::shared_ptr<TLIngestionProtocol> ingestion,
                                                                   std::shared_ptr<TLStorage> storage,
                                                                   TLChannelUnitConfiguration configuration,
                                                                   std::shared_ptr<dispatch::Queue> logsDispatchQueue) {
  // Built with new because the constructor is private; owning the unit through shared_ptr is what
  // makes weak_from_this() and shared_from_this() usable.
  std::shared_ptr<TLChannelUnitDefault> unit(new TLChannelUnitDefault(
      std::move(ingestion), std::move(storage), std::move(configuration), std::move(logsDispatchQueue)));
  if (unit->ingestion_) {
    // As the ingestion's delegate, the unit hears about its pauses, resumes and fatal errors.
    unit->ingestion_->addDelegate(unit);
    // An ingestion that is already paused pauses the new unit at once, with the ingestion as
    // holder. The later ingestionDidResume maps back to the same pointer and lifts exactly that
    // pause.
    if (unit->ingestion_->isPaused()) unit->pauseWithIdentifyingObject(unit->ingestion_);
  }
  return unit;
}

// Cancelling the timer here stops a pending fire; its handler holds the unit only weakly.
TLChannelUnitDefault::~TLChannelUnitDefault() { resetTimer(); }

// ---- Delegates ------------------------------------------------------------------------------------

// Synchronous, so that a log enqueued right after the call already reaches the new delegate.
void TLChannelUnitDefault::addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) { delegates_.add(delegate); }

void TLChannelUnitDefault::removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
  delegates_.remove(delegate);
}

void TLChannelUnitDefault::notifyFailureBeforeSendingForItem(const std::shared_ptr<TLLog>& item,
                                                             const foundation::Error& error) {
  // Each delegate hears will-send and then did-fail, so code that pairs sends with outcomes still
  // balances for logs that never reached the ingestion.
  delegates_.forEach([&](TLChannelDelegate& delegate) {
    delegate.channelWillSendLog(*this, item);
    delegate.channelDidFailSendingLog(*this, item, error);
  });
}

// ---- Enqueue --------------------------------------------------------------------------------------

void TLChannelUnitDefault::enqueueItem(const std::shared_ptr<TLLog>& item, TLFlags flags) {
  if (!item) {
    TLLogWarning(kTLLogTag, "Log is not valid.");
    return;
  }
  // The timestamp and device are filled in before validation, so a log that lacks only these still
  // passes isValid.
  if (!item->timestamp()) item->setTimestamp(foundation::Date::now());
  if (!item->device()) item->setDevice(TLDeviceTracker::sharedInstance()->device());
  if (!item->isValid()) {
    TLLogWarning(kTLLogTag, "Log is not valid.");
    return;
  }
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelPrepareLog(*this, item); });
  // The id is made after every delegate has prepared the log, so every did-prepare call and the
  // later completion carry the same id.
  const std::string internalId = foundation::UUID().UUIDString();
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidPrepareLog(*this, item, internalId, flags); });
  // The store may hold this log's save back for the ones announced behind it.
  if (storage_) storage_->announceSave();
  // The unit is captured strongly, so a posted log is still processed if the caller lets go of the
  // unit.
  logsDispatchQueue_->async([self = shared_from_this(), item, internalId, flags] {
    self->enqueueOnQueue(item, internalId, flags);
  });
}

// The first delegate that answers true decides; the later ones are not asked, and with no
// delegates the log passes.
bool TLChannelUnitDefault::shouldFilterLog(const std::shared_ptr<TLLog>& item) {
  for (const auto& delegate : delegates_.allObjects()) {
    if (delegate->channelUnitShouldFilterLog(*this, item)) return true;
  }
  return false;
}

void TLChannelUnitDefault::enqueueOnQueue(const std::shared_ptr<TLLog>& item, const std::string& internalId,
                                          TLFlags flags) {
  // Used by the filtered and not-ready cases. Each of them withdraws the save announced in
  // enqueueItem, so the store does not keep waiting for a log that will never be saved.
  const auto complete = [&] {
    // A log that is not saved may end the wait of logs held for saving together before it: they
    // are committed, and reported, first.
    if (storage_) storage_->withdrawSave();
    delegates_.forEach(
        [&](TLChannelDelegate& delegate) { delegate.channelDidCompleteEnqueueingLog(*this, item, internalId); });
  };
  // The checks run in this order: filter, ingestion readiness, discard mode, store. A filtered log
  // is never reported as failed.
  if (shouldFilterLog(item)) {
    TLLogDebug(kTLLogTag, "Log of type '%@' was filtered out by delegate(s)", item->type());
    return complete();
  }
  if (!ingestion_ || !ingestion_->isReadyToSend()) {
    TLLogDebug(kTLLogTag, "Log of type '%@' was not filtered out by delegate(s) but ingestion is not ready to send it.",
               item->type());
    return complete();
  }
  // Discard mode is set by disabling with deletion. Here the log is also reported as failed with
  // the paused error before it completes.
  if (discardLogs_) {
    TLLogWarning(kTLLogTag, "Channel %@ disabled in log discarding mode, discard this log.", configuration_.groupId());
    if (storage_) storage_->withdrawSave();
    notifyFailureBeforeSendingForItem(item, connectionPausedError());
    delegates_.forEach(
        [&](TLChannelDelegate& delegate) { delegate.channelDidCompleteEnqueueingLog(*this, item, internalId); });
    return;
  }
  // Without a store, the log goes through didSaveLog as refused, so delegates get a not-stored
  // failure; no save was announced in this case.
  if (!storage_) {
    didSaveLog(item, internalId, false);
    return;
  }
  TLLogDebug(kTLLogTag, "Saving log, type: %@, flags: %u.", item->type(), flags);
  // The outcome comes once the log's transaction is committed, with the logs saved together with it.
  const bool held = storage_->saveLogWhenReady(item, configuration_.groupId(), flags,
                                               [weak = weak_from_this(), item, internalId](bool stored) {
                                                 if (const auto self = weak.lock()) self->didSaveLog(item, internalId, stored);
                                               });
  // Whatever becomes of the logs announced behind it, the held log is committed once the blocks
  // on the queue now have run.
  if (held) logsDispatchQueue_->async([storage = storage_] { storage->commitWaitingSaves(); });
}

// The completion is reported whether or not the log was saved, after any failure report.
void TLChannelUnitDefault::didSaveLog(const std::shared_ptr<TLLog>& item, const std::string& internalId, bool saved) {
  // A log the store refused will never be sent: its delegates hear so rather than waiting for it.
  if (!saved) {
    notifyFailureBeforeSendingForItem(
        item, foundation::Error::withDescription(kTLErrorDomain, TLLogNotStoredErrorCode, kTLLogNotStoredErrorDesc));
  }
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidCompleteEnqueueingLog(*this, item, internalId); });
  if (!saved) return;
  // Only saved logs raise the pending count and can start a flush.
  ++itemsCount_;
  checkPendingLogs();
}

// ---- Flushing -------------------------------------------------------------------------------------

void TLChannelUnitDefault::checkPendingLogs() {
  // With the default flush interval, reaching the batch size flushes at once with no timer. For
  // example, with a batchSizeLimit of 50, the 50th saved log triggers the flush.
  if (!paused_ && configuration_.flushInterval() == TLChannelUnitConfiguration::kDefaultFlushInterval &&
      itemsCount_ >= configuration_.batchSizeLimit()) {
    flushQueue();
    return;
  }
  // Nothing pending means no timer is started.
  if (itemsCount_ == 0) return;
  // This runs before the paused check, so the start time of the oldest pending log is still kept,
  // or expired, while the unit is paused.
  const std::uint64_t interval = resolveFlushInterval();
  if (paused_) return;
  if (interval > 0) {
    startTimer(interval);
  } else {
    flushQueue();
  }
}

void TLChannelUnitDefault::checkStoredLogs() {
  // The stored count replaces the in-memory one; without a store the count is left as it was.
  if (storage_) itemsCount_ = storage_->countLogsWithGroupId(configuration_.groupId());
  checkPendingLogs();
}

std::string TLChannelUnitDefault::oldestPendingLogTimestampKey() const {
  // One key per group id, so each group's wait is timed on its own.
  return foundation::stringWithFormat("%@:%@", kTLStartTimestampPrefix, configuration_.groupId());
}

void TLChannelUnitDefault::removePersistedStartTime() {
  TLUserDefaults::shared().removeObjectForKey(oldestPendingLogTimestampKey());
}

std::uint64_t TLChannelUnitDefault::resolveFlushInterval() {
  const std::uint64_t interval = configuration_.flushInterval();
  // Intervals below 4 seconds are used as they are and nothing is persisted. Longer waits keep
  // their start time in user defaults so a wait can span launches.
  if (interval < 4) return interval;
  const std::string key = oldestPendingLogTimestampKey();
  const foundation::Value stored = TLUserDefaults::shared().objectForKey(key);
  const foundation::Date now = foundation::Date::now();
  // Example with a 60 s interval: a start 45.7 s ago gives 60 − 45 = 15, because the cast
  // truncates. A start more than 60 s ago clears the key and returns 0, which flushes at once. A
  // missing date, or one in the future, stores now and waits the full 60.
  if (stored.isDate() && now >= stored.dateValue()) {
    const double elapsed = now.timeIntervalSince(stored.dateValue());
    if (elapsed > static_cast<double>(interval)) {
      TLUserDefaults::shared().removeObjectForKey(key);
      return 0;
    }
    return interval - static_cast<std::uint64_t>(elapsed);
  }
  TLUserDefaults::shared().setObject(now, key);
  return interval;
}

void TLChannelUnitDefault::startTimer(std::uint64_t seconds) {
  // A disabled unit starts no timer; it would have nothing to send.
  if (!enabled_) return;
  // Only one timer exists at a time; a new start cancels the previous one.
  resetTimer();
  timerSource_ = dispatch::TimerSource::create(logsDispatchQueue_);
  // The handler runs on the unit's queue and holds the unit only weakly, so the timer does not
  // keep a released unit alive.
  timerSource_->setEventHandler([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->itemsCount_ > 0) self->flushQueue();
    // After its first fire the handler cancels the timer and clears the persisted start time, so
    // the next pending log starts a new wait.
    self->resetTimer();
    self->removePersistedStartTime();
  });
  timerSource_->setTimer(dispatch::seconds(static_cast<double>(seconds)), dispatch::seconds(1), dispatch::seconds(1));
  timerSource_->resume();
}

void TLChannelUnitDefault::resetTimer() {
  if (timerSource_) timerSource_->cancel();
}

void TLChannelUnitDefault::flushQueue() {
  // A flush needs an ingestion, a store, the enabled state and an ingestion ready to send;
  // otherwise the count and timer are left untouched.
  if (!ingestion_ || !storage_ || !enabled_ || !ingestion_->isReadyToSend()) return;
  resetTimer();
  if (!paused_ && !pendingBatchQueueFull_) {
    // The count is reset before loading because the load loop walks everything stored for the
    // group.
    itemsCount_ = 0;
    flushQueueForTokenArray(TLAuthTokenContext::sharedInstance()->authTokenValidityArray(), 0);
  } else if (itemsCount_ >= configuration_.batchSizeLimit()) {
    // The logs stay stored; the next free slot or flush takes them.
    availableBatchFromStorage_ = true;
    // Fewer than batchSizeLimit pending logs, while paused or at the batch limit, leave the count
    // as it is for a later check.
    itemsCount_ = 0;
  }
}

void TLChannelUnitDefault::flushQueueForTokenArray(const std::vector<TLAuthTokenValidityInfo>& tokens,
                                                   std::size_t index) {
  // The recursion ends when it runs past the last token period, and an empty array sends nothing.
  if (index >= tokens.size()) return;
  const TLAuthTokenValidityInfo& period = tokens[index];
  std::optional<std::vector<std::string>> excludedTargetKeys;
  // Left empty when no target key is paused, so the load excludes nothing.
  if (!pausedTargetKeys_.empty()) excludedTargetKeys.emplace(pausedTargetKeys_.begin(), pausedTargetKeys_.end());
  bool loadedAny = false;
  // Loads up to batchSizeLimit logs of this group inside the token's time span, skipping paused
  // target keys. A batch with logs and an id is sent with this token.
  const bool more = storage_->loadLogsWithGroupId(
      configuration_.groupId(), configuration_.batchSizeLimit(), excludedTargetKeys, period.startTime(),
      period.endTime(), [&](const std::vector<std::shared_ptr<TLLog>>& logs, const std::optional<std::string>& batchId) {
        // The token is checked for refresh on every load answer, even one with no logs.
        TLAuthTokenContext::sharedInstance()->checkIfTokenNeedsToBeRefreshed(period);
        if (!logs.empty() && batchId) {
          loadedAny = true;
          sendLogContainer(std::make_shared<TLLogContainer>(batchId, logs), tokens, index);
        } else if (index == 0 && period.endTime() && storage_->countLogsBeforeDate(*period.endTime()) == 0) {
          // Every log of the oldest token has gone out: the token is no longer needed.
          TLAuthTokenContext::sharedInstance()->removeAuthToken(period.authToken());
        }
      });
  // A load that answers "more" without handing out a log (a batch size of 0) would loop forever.
  availableBatchFromStorage_ = more && loadedAny;
  // Decides whether to load again with this token, move on to the next token, or stop.
  flushNextBatchFromQueueForTokenArray(tokens, index);
}

void TLChannelUnitDefault::flushNextBatchFromQueueForTokenArray(const std::vector<TLAuthTokenValidityInfo>& tokens,
                                                                std::size_t index) {
  // Loading stops while the pending batches are at their limit; handleAnswer resumes from the same
  // index when a slot frees.
  if (pendingBatchQueueFull_) return;
  // For example, with tokens [A, B]: once A has no more batches the loop moves to B, and once B is
  // exhausted it stops.
  if (!availableBatchFromStorage_) {
    ++index;
    if (index >= tokens.size()) return;
  }
  flushQueueForTokenArray(tokens, index);
}

void TLChannelUnitDefault::sendLogContainer(const std::shared_ptr<TLLogContainer>& container,
                                            const std::vector<TLAuthTokenValidityInfo>& tokens, std::size_t index) {
  // The loader sends only batches that have an id, so the fallback does not come into play here.
  const std::string batchId = container->batchId().value_or("");
  pendingBatchIds_.push_back(batchId);
  // For example, with a pendingBatchesLimit of 3, the third batch in flight sets the flag and no
  // further batch is loaded until an answer comes.
  if (pendingBatchIds_.size() >= configuration_.pendingBatchesLimit()) {
    pendingBatchQueueFull_ = true;
  }
  const auto& logs = container->logs();
  // The logs are serialized only at debug level or more detailed.
  if (TLLogger::currentLogLevel() <= TLLogLevelDebug) {
    for (std::size_t k = 0; k < logs.size(); ++k) {
      const auto dictionary = logs[k]->serializeToDictionary();
      const auto payload = dictionary ? TLUtility::jsonStringFromObject(*dictionary, true) : std::nullopt;
      TLLogDebug(kTLLogTag, "Sending %tu/%tu log, group Id: %@, batch Id: %@, session Id: %@, payload:\n%@", k + 1,
                 logs.size(), configuration_.groupId(), batchId, logs[k]->sid(), payload);
    }
  }
  // Every log in the batch is announced as about to be sent before the request starts.
  for (const auto& log : logs) {
    delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelWillSendLog(*this, log); });
  }
  // Whatever thread the ingestion answers on, only the status code and error are kept and the
  // handling is posted to the queue. The weak capture makes a destroyed unit drop the answer.
  ingestion_->sendAsync(
      container, tokens[index].authToken(),
      [weak = weak_from_this(), queue = logsDispatchQueue_, container, tokens, index](
          const std::string& callId, std::shared_ptr<const net::HTTPURLResponse> response,
          std::optional<foundation::Data>, std::optional<foundation::Error> error) {
        // An answer with no response counts as status 0 and is handled as a failure.
        const int statusCode = response ? static_cast<int>(response->statusCode()) : 0;
        queue->async([weak, callId, statusCode, error = std::move(error), container, tokens, index] {
          if (const auto self = weak.lock()) self->handleAnswer(callId, statusCode, error, container, tokens, index);
        });
      });
}

// The call id from the ingestion is matched as the batch id against the batches in flight.
void TLChannelUnitDefault::handleAnswer(const std::string& batchId, int statusCode,
                                        const std::optional<foundation::Error>& error,
                                        const std::shared_ptr<TLLogContainer>& container,
                                        const std::vector<TLAuthTokenValidityInfo>& tokens, std::size_t index) {
  // An answer for a batch that is not in flight is only logged and ignored.
  if (std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId) == pendingBatchIds_.end()) {
    TLLogWarning(kTLLogTag, "Batch Id %@ not expected, ignore.", batchId);
    return;
  }
  // Only status 200 counts as success; any other code, including other 2xx codes, is a failure.
  const bool succeeded = statusCode == 200;
  if (succeeded) {
    TLLogDebug(kTLLogTag, "Log(s) sent with success, batch Id:%@.", batchId);
    for (const auto& log : container->logs()) {
      delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelDidSucceedSendingLog(*this, log); });
    }
    // The batch is deleted from the store only after every delegate has heard of its success.
    storage_->deleteLogsWithBatchId(batchId, configuration_.groupId());
  } else {
    // The logs stay in the store, pending under this batch until the next launch sends them again.
    TLLogError(kTLLogTag, "Log(s) sent with failure, batch Id:%@, status code:%tu", batchId, statusCode);
    for (const auto& log : container->logs()) {
      delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelDidFailSendingLog(*this, log, error); });
    }
  }
  // Every copy of the id is removed, so the batch no longer counts against the limit.
  std::erase(pendingBatchIds_, batchId);
  // For example, with a limit of 3 and 3 batches pending, one answer leaves 2 < 3: the flag clears
  // and loading continues from the same token index.
  if (pendingBatchQueueFull_ && pendingBatchIds_.size() < configuration_.pendingBatchesLimit()) {
    pendingBatchQueueFull_ = false;
    // A unit paused (or disabled) meanwhile sends nothing more until it resumes.
    if (succeeded && !paused_) flushNextBatchFromQueueForTokenArray(tokens, index);
  }
}

// ---- Pausing --------------------------------------------------------------------------------------

std::size_t TLChannelUnitDefault::pausedIdentifyingObjectsCount() const {
  // Holders that have died no longer count, so an object that is released without resuming stops
  // keeping the unit paused.
  return static_cast<std::size_t>(std::count_if(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

void TLChannelUnitDefault::pauseWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  // Posted to the queue; the captured copy of the identifying object keeps it alive until the
  // pause is applied.
  logsDispatchQueue_->async(
      [self = shared_from_this(), identifyingObject] { self->pauseWithIdentifyingObjectSync(identifyingObject); });
}

void TLChannelUnitDefault::resumeWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  logsDispatchQueue_->async(
      [self = shared_from_this(), identifyingObject] { self->resumeWithIdentifyingObjectSync(identifyingObject); });
}

void TLChannelUnitDefault::pauseWithIdentifyingObjectSync(const TLIdentifyingObject& identifyingObject) {
  // Expired holders are pruned first, so the list does not grow with dead entries.
  std::erase_if(pausedIdentifyingObjects_, [](const auto& weak) { return weak.expired(); });
  const std::weak_ptr<const void> holder = identifyingObject;
  const bool held = std::any_of(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                                [&](const auto& weak) { return sameOwner(weak, holder); });
  // A null object, or one already held, adds no entry but still pauses the unit and notifies the
  // delegates. Pausing twice with the same ingestion therefore needs only one resume.
  if (identifyingObject && !held) pausedIdentifyingObjects_.push_back(holder);
  TLLogVerbose(kTLLogTag, "Identifying object %@ added to pause lane for channel %@.", identifyingObject.get(),
               configuration_.groupId());
  // The timer is cancelled only on the first pause; later holders just join the list.
  if (!paused_) {
    TLLogDebug(kTLLogTag, "Pause channel %@.", configuration_.groupId());
    paused_ = true;
    resetTimer();
  }
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidPauseWithIdentifyingObject(*this, identifyingObject); });
}

void TLChannelUnitDefault::resumeWithIdentifyingObjectSync(const TLIdentifyingObject& identifyingObject) {
  const std::weak_ptr<const void> holder = identifyingObject;
  // A null object removes nothing, but the unit still resumes if no live holder is left.
  if (identifyingObject) {
    std::erase_if(pausedIdentifyingObjects_, [&](const auto& weak) { return sameOwner(weak, holder); });
  }
  TLLogVerbose(kTLLogTag, "Identifying object %@ removed from pause lane for channel %@.", identifyingObject.get(),
               configuration_.groupId());
  // For example, if the unit was paused by its ingestion and by being disabled, resuming the
  // ingestion leaves one holder and the unit stays paused.
  if (pausedIdentifyingObjectsCount() == 0) {
    TLLogDebug(kTLLogTag, "Resume channel %@.", configuration_.groupId());
    paused_ = false;
    // On resume, pending logs are checked again, which may flush them at once or start a timer.
    checkPendingLogs();
  }
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidResumeWithIdentifyingObject(*this, identifyingObject); });
}

void TLChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
  // The target key is parsed on the caller's thread; only the set is changed on the queue.
  logsDispatchQueue_->async([self = shared_from_this(), key = TLUtility::targetKeyFromTargetToken(token)] {
    TLLogDebug(kTLLogTag, "Pause channel for target key %@.", key);
    // A token without a target key names no stored log, so there is nothing to hold back.
    if (key) self->pausedTargetKeys_.insert(*key);
  });
}

void TLChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
  logsDispatchQueue_->async([self = shared_from_this(), key = TLUtility::targetKeyFromTargetToken(token)] {
    TLLogDebug(kTLLogTag, "Resume channel for target key %@.", key);
    if (key) self->pausedTargetKeys_.erase(*key);
    // The held-back logs count toward the next flush.
    self->itemsCount_ = self->storage_ ? self->storage_->countLogs() : 0;
    self->checkPendingLogs();
  });
}

// The unit's own ingestion maps to its own shared pointer, so pause and resume by it match.
// Another HTTP ingestion maps to its own pointer, and any other kind maps to null, which pauses
// without a holder.
TLIdentifyingObject TLChannelUnitDefault::identifyingObjectFor(TLIngestionProtocol& ingestion) const {
  if (&ingestion == ingestion_.get()) return ingestion_;
  if (auto* http = dynamic_cast<TLHttpIngestion*>(&ingestion)) return http->shared_from_this();
  return nullptr;
}

void TLChannelUnitDefault::ingestionDidPause(TLIngestionProtocol& ingestion) {
  pauseWithIdentifyingObject(identifyingObjectFor(ingestion));
}

void TLChannelUnitDefault::ingestionDidResume(TLIngestionProtocol& ingestion) {
  resumeWithIdentifyingObject(identifyingObjectFor(ingestion));
}

// A fatal ingestion error disables the unit and deletes its logs.
void TLChannelUnitDefault::ingestionDidReceiveFatalError(TLIngestionProtocol&) { setEnabled(false, true); }

void TLChannelUnitDefault::authTokenContextDidUpdateAuthToken(TLAuthTokenContext&, const std::optional<std::string>&) {
  // A new token can make held-back logs sendable, so pending logs are rechecked on the queue.
  logsDispatchQueue_->async([self = shared_from_this()] {
    TLLogInfo(kTLLogTag, "New auth token received, flushing queue.");
    self->checkPendingLogs();
  });
}

// ---- Enabled state --------------------------------------------------------------------------------

void TLChannelUnitDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  logsDispatchQueue_->async([self = shared_from_this(), isEnabled, deleteDataOnDisabled] {
    // Only a real change adds or removes the unit as its own pause holder, so repeated calls do
    // not stack holders.
    if (self->enabled_ != isEnabled) {
      self->enabled_ = isEnabled;
      if (isEnabled) {
        self->resumeWithIdentifyingObjectSync(self);
      } else {
        self->pauseWithIdentifyingObjectSync(self);
      }
    }
    // Disabling with deletion empties the store for this group, resets every counter and flag,
    // clears the persisted start time and enters discard mode, so later logs fail at once.
    if (!isEnabled && deleteDataOnDisabled) {
      TLLogDebug(kTLLogTag, "Delete all logs for group Id %@", self->configuration_.groupId());
      self->deleteAllLogsWithErrorSync(connectionPausedError());
      self->itemsCount_ = 0;
      self->availableBatchFromStorage_ = false;
      self->pendingBatchQueueFull_ = false;
      self->removePersistedStartTime();
      self->discardLogs_ = true;
    } else {
      // Any other call leaves discard mode, including a disable without deletion.
      self->discardLogs_ = false;
    }
    self->delegates_.forEach([&](TLChannelDelegate& delegate) {
      delegate.channelDidSetEnabled(*self, isEnabled, deleteDataOnDisabled);
    });
  });
}

void TLChannelUnitDefault::deleteAllLogsWithErrorSync(const foundation::Error& error) {
  // With no store there is nothing to delete and no log is reported.
  if (!storage_) return;
  // The logs in flight leave the store now; their answers still reach the delegates.
  for (const std::string& batchId : pendingBatchIds_) storage_->deleteLogsWithBatchId(batchId, configuration_.groupId());
  // Each log removed here is reported as will-send followed by failed with the given error.
  for (const auto& log : storage_->deleteLogsWithGroupId(configuration_.groupId())) {
    notifyFailureBeforeSendingForItem(log, error);
  }
}
