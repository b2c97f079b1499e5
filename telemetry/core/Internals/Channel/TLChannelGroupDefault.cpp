/*
 * Builds the channel group that shares one ingestion, one store and one serial queue among its
 * channel units, and passes the units' callbacks on to its own delegates. The create overloads
 * fill in a missing store or queue before construction. Each added unit gets the group's queue and
 * store, and it gets the group's ingestion unless another is passed in. Enable, pause and resume
 * act on the ingestion first and then on a copy of the unit list taken under channelsMutex_, so no
 * unit call runs while the lock is held. The filter question stops at the first delegate that
 * answers yes.
 */
#include "telemetry/core/Internals/Channel/TLChannelGroupDefault.h"

#include <utility>

#include "telemetry/core/Internals/Channel/TLChannelUnitDefault.h"
#include "telemetry/core/Internals/Context/AuthToken/TLAuthTokenContext.h"
#include "telemetry/core/Internals/Storage/TLLogDBStorage.h"
#include "telemetry/core/TLArchivableClasses.h"

// Private, so every group comes from create(), which has already replaced a null store or queue.
// The ingestion may still be null, and each setter here checks for that before using it.
TLChannelGroupDefault::TLChannelGroupDefault(std::shared_ptr<TLTelemetryIngestion> ingestion,
                                             std::shared_ptr<TLStorage> storage,
                                             std::shared_ptr<dispatch::Queue> logsDispatchQueue)
    : ingestion_(std::move(ingestion)), storage_(std::move(storage)), logsDispatchQueue_(std::move(logsDispatchQueue)) {}

std::shared_ptr<TLChannelGroupDefault> TLChannelGroupDefault::create(const foundation::UUID& installId,
                                                                     const std::optional<std::string>& logUrl) {
  // The default ingestion is built from the log URL and the string form of the install id; the
  // store and the queue then take their defaults.
  return create(TLTelemetryIngestion::create(logUrl, installId.UUIDString()));
}

std::shared_ptr<TLChannelGroupDefault> TLChannelGroupDefault::create(std::shared_ptr<TLTelemetryIngestion> ingestion,
                                                                     std::shared_ptr<TLStorage> storage,
                                                                     std::shared_ptr<dispatch::Queue> logsDispatchQueue) {
  // The core's log classes are known before any stored log can be read back.
  TLRegisterArchivableClasses();
  // After these two steps storage_ and logsDispatchQueue_ are non-null for any group made by
  // create(). setMaxStorageSize and the units use them without checking.
  if (!storage) storage = std::make_shared<TLLogDBStorage>();
  if (!logsDispatchQueue) logsDispatchQueue = dispatch::Queue::createSerial(kTLChannelGroupQueueLabel);
  // std::make_shared cannot reach the private constructor, so the object is built with new. Owning
  // it through shared_ptr is what lets shared_from_this() work in addChannelUnitWithConfiguration.
  return std::shared_ptr<TLChannelGroupDefault>(
      new TLChannelGroupDefault(std::move(ingestion), std::move(storage), std::move(logsDispatchQueue)));
}

// ---- Units --------------------------------------------------------------------------------------

std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::optional<TLChannelUnitConfiguration>& configuration) {
  // Passing the group's own ingestion means the unit shares it with every other unit added this
  // way.
  return addChannelUnitWithConfiguration(configuration, ingestion_);
}

std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::optional<TLChannelUnitConfiguration>& configuration,
    const std::shared_ptr<TLIngestionProtocol>& ingestion) {
  // An absent configuration adds nothing and returns null.
  if (!configuration) return nullptr;
  std::shared_ptr<TLIngestionProtocol> unitIngestion = ingestion;
  // A null ingestion argument falls back to the group's ingestion, which may itself be null.
  if (!unitIngestion) unitIngestion = ingestion_;
  auto unit = TLChannelUnitDefault::create(std::move(unitIngestion), storage_, *configuration, logsDispatchQueue_);
  unit->addDelegate(shared_from_this());
  // The lambda holds its own copy of the unit, so the unit stays alive until the check has run on
  // the queue, after any work already queued there.
  logsDispatchQueue_->async([unit] { unit->checkStoredLogs(); });
  {
    // The lock is released before the delegates are told. A delegate that adds another unit from
    // its callback would otherwise block on the same non-recursive mutex.
    std::lock_guard lock(channelsMutex_);
    channels_.push_back(unit);
  }
  const std::shared_ptr<TLChannelUnitProtocol> added = unit;
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelGroupDidAddChannelUnit(*this, added); });
  // With the unit registered, a token update from the auth token context makes the unit recheck
  // its pending logs.
  TLAuthTokenContext::sharedInstance()->addDelegate(unit);
  return added;
}

// Linear scan under the lock. If several units share a group id, the one added first is returned;
// with no match the result is null.
std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::channelUnitForGroupId(const std::string& groupId) const {
  std::lock_guard lock(channelsMutex_);
  for (const auto& unit : channels_) {
    if (unit->configuration().groupId() == groupId) return unit;
  }
  return nullptr;
}

// Returns a copy, so callers can iterate without holding channelsMutex_ while units are added.
std::vector<std::shared_ptr<TLChannelUnitProtocol>> TLChannelGroupDefault::channels() const {
  std::lock_guard lock(channelsMutex_);
  return channels_;
}

// ---- Settings -----------------------------------------------------------------------------------

void TLChannelGroupDefault::setLogUrl(const std::string& logUrl) {
  // With no ingestion the call changes nothing.
  if (ingestion_) ingestion_->setBaseURL(logUrl);
}

void TLChannelGroupDefault::setAppSecret(const std::optional<std::string>& appSecret) {
  if (ingestion_) ingestion_->setAppSecret(appSecret);
}

void TLChannelGroupDefault::setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
  // The store pointer is captured by value, so the change runs on the queue after the log work
  // already posted there, and the handler goes to the store.
  logsDispatchQueue_->async([storage = storage_, sizeInBytes, completionHandler = std::move(completionHandler)] {
    storage->setMaxStorageSize(sizeInBytes, completionHandler);
  });
}

// ---- Fan-out ------------------------------------------------------------------------------------

void TLChannelGroupDefault::addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) { delegates_.add(delegate); }

void TLChannelGroupDefault::removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
  delegates_.remove(delegate);
}

void TLChannelGroupDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  if (ingestion_) ingestion_->setEnabled(isEnabled, deleteDataOnDisabled);
  // Each unit posts its own change to the queue. Through the relay below, the delegates hear this
  // once with the group as the channel and then once per unit. With two units that makes three
  // calls.
  for (const auto& unit : channels()) unit->setEnabled(isEnabled, deleteDataOnDisabled);
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidSetEnabled(*this, isEnabled, deleteDataOnDisabled); });
}

void TLChannelGroupDefault::pauseWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  // The ingestion is switched off with deletion off, so pausing never drops stored logs.
  if (ingestion_) ingestion_->setEnabled(false, false);
  for (const auto& unit : channels()) unit->pauseWithIdentifyingObject(identifyingObject);
}

void TLChannelGroupDefault::resumeWithIdentifyingObject(const TLIdentifyingObject& identifyingObject) {
  if (ingestion_) ingestion_->setEnabled(true, false);
  for (const auto& unit : channels()) unit->resumeWithIdentifyingObject(identifyingObject);
}

// ---- Forwarding ---------------------------------------------------------------------------------

void TLChannelGroupDefault::channelPrepareLog(TLChannelProtocol& channel, const std::shared_ptr<TLLog>& log) {
  // Every relay passes the unit that raised the callback, not the group, so a delegate registered
  // only with the group can still tell the units apart.
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelPrepareLog(channel, log); });
}

void TLChannelGroupDefault::channelDidPrepareLog(TLChannelProtocol& channel, const std::shared_ptr<TLLog>& log,
                                                 const std::string& internalId, TLFlags flags) {
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidPrepareLog(channel, log, internalId, flags); });
}

void TLChannelGroupDefault::channelDidCompleteEnqueueingLog(TLChannelProtocol& channel,
                                                            const std::shared_ptr<TLLog>& log,
                                                            const std::string& internalId) {
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidCompleteEnqueueingLog(channel, log, internalId); });
}

void TLChannelGroupDefault::channelWillSendLog(TLChannelProtocol& channel, const std::shared_ptr<TLLog>& log) {
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelWillSendLog(channel, log); });
}

void TLChannelGroupDefault::channelDidSucceedSendingLog(TLChannelProtocol& channel, const std::shared_ptr<TLLog>& log) {
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelDidSucceedSendingLog(channel, log); });
}

void TLChannelGroupDefault::channelDidFailSendingLog(TLChannelProtocol& channel, const std::shared_ptr<TLLog>& log,
                                                     const std::optional<foundation::Error>& error) {
  delegates_.forEach([&](TLChannelDelegate& delegate) { delegate.channelDidFailSendingLog(channel, log, error); });
}

void TLChannelGroupDefault::channelDidSetEnabled(TLChannelProtocol& channel, bool isEnabled,
                                                 bool deleteDataOnDisabled) {
  delegates_.forEach(
      [&](TLChannelDelegate& delegate) { delegate.channelDidSetEnabled(channel, isEnabled, deleteDataOnDisabled); });
}

void TLChannelGroupDefault::channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel,
                                                                 const TLIdentifyingObject& identifyingObject) {
  delegates_.forEach([&](TLChannelDelegate& delegate) {
    delegate.channelDidPauseWithIdentifyingObject(channel, identifyingObject);
  });
}

void TLChannelGroupDefault::channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel,
                                                                  const TLIdentifyingObject& identifyingObject) {
  delegates_.forEach([&](TLChannelDelegate& delegate) {
    delegate.channelDidResumeWithIdentifyingObject(channel, identifyingObject);
  });
}

bool TLChannelGroupDefault::channelUnitShouldFilterLog(TLChannelUnitProtocol& channelUnit,
                                                       const std::shared_ptr<TLLog>& log) {
  for (const auto& delegate : delegates_.allObjects()) {
    if (delegate->channelUnitShouldFilterLog(channelUnit, log)) return true;
  }
  return false;
}
