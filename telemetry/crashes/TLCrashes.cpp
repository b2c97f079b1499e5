/*
 * Runs the crash service: it configures the crash engine once, takes a pending engine report over
 * into the "crashes" folder, and lists the files there. It then processes them after a delay: each
 * file is decoded into an error log and an error report, filtered by the delegate, and either sent
 * or held until the user confirms. The pending logs, reports and file URLs are three parallel
 * lists guarded by listsMutex_. The engine, delegate, handlers and scheduling flags are guarded by
 * monitor_. A memory-warning flag in user defaults and the crash-time log buffer carry state from
 * one launch to the next.
 */
#include "telemetry/crashes/TLCrashes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "crash/engine/CrashReport.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/String.h"
#include "platform/foundation/UUID.h"
#include "telemetry/core/Internals/Context/Device/TLDeviceTracker.h"
#include "telemetry/core/Internals/Context/Session/TLSessionContext.h"
#include "telemetry/core/Internals/Context/UserId/TLUserIdContext.h"
#include "telemetry/core/Internals/Model/Util/TLUserDefaults.h"
#include "telemetry/core/Internals/Util/TLUtility+PropertyValidation.h"
#include "telemetry/core/Internals/Util/TLUtility+File.h"
#include "telemetry/core/Internals/Util/TLUtility.h"
#include "telemetry/core/TLConstants.h"
#include "telemetry/core/TLLogger.h"
#include "telemetry/core/TLTelemetry.h"
#include "telemetry/crashes/Internals/Model/TLHandledErrorLog.h"
#include "telemetry/crashes/Internals/TLCrashesCXXExceptionWrapperException.h"
#include "telemetry/crashes/Internals/TLCrashesLogBuffer.h"
#include "telemetry/crashes/Internals/TLCrashesLogBufferRecord.h"
#include "telemetry/crashes/Internals/TLErrorLogFormatter.h"
#include "telemetry/crashes/Internals/TLWrapperExceptionManager.h"
#include "telemetry/crashes/Internals/Util/TLCrashesUtil.h"
#include "telemetry/crashes/TLCrashesArchivableClasses.h"
#include "telemetry/crashes/TLCrashesConstants.h"
#include "telemetry/crashes/TLWrapperCrashesHelper.h"

namespace {

// The service name and the group id are the same text; the group id also names the channel unit
// that the constructor configures.
constexpr const char* kServiceName = "Crashes";
constexpr const char* kGroupId = "Crashes";
// These are passed in this order (priority, flush interval, batch size limit, pending batches
// limit) to channelUnitConfiguration_ in the constructor.
constexpr std::int64_t kPriority = 2;
constexpr std::uint64_t kFlushInterval = 1;
constexpr std::uint64_t kBatchSizeLimit = 1;
constexpr std::uint64_t kPendingBatchesLimit = 3;
// The server may keep no more than this many attachments of one report.
constexpr unsigned kMaxAttachmentsPerErrorReport = 2;
// How long after enabling the saved reports are processed, in seconds.
constexpr double kProcessingDelay = 1.0;
// Names in "crashes" that are never crash files.
constexpr const char* kIgnoredSuffixes[] = {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"};

// Guards gShared. sharedInstance creates the instance lazily under it, and resetSharedInstance
// drops it so that the next call builds a fresh one.
std::mutex gSharedMutex;
std::shared_ptr<TLCrashes> gShared;

}  // namespace

// ---- Identity ------------------------------------------------------------------------------------

std::string TLCrashes::serviceName() { return kServiceName; }

std::string TLCrashes::logTag() { return kTLCrashesLogTag; }

std::string TLCrashes::groupId() const { return kGroupId; }

// Every static entry point of the class goes through here, so the first of them to run creates the
// service.
std::shared_ptr<TLCrashes> TLCrashes::sharedInstance() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<TLCrashes>();
  return gShared;
}

// Holders of the old pointer keep that instance alive; only later calls to sharedInstance see a
// new one.
void TLCrashes::resetSharedInstance() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

// The order of the steps matters: the paths, the queue and the group must all be set before
// setupLogBuffer, which is handed all three.
TLCrashes::TLCrashes()
    : channelUnitConfiguration_(kGroupId, kPriority, kFlushInterval, kBatchSizeLimit, kPendingBatchesLimit) {
  // The stored crash logs must be readable back from the log store.
  TLRegisterCrashesArchivableClasses();
  crashesPathComponent_ = TLCrashesUtil::crashesDir();
  logBufferPathComponent_ = TLCrashesUtil::logBufferDir();
  // While this file exists, a take-over of the engine's report is in progress. If it is still
  // there at the next take-over, the previous attempt died part-way and that report is purged
  // instead of being parsed again.
  analyzerInProgressFilePathComponent_ = crashesPathComponent_ + "/" + kTLAnalyzerFilename;
  // Error logs carry the exception a wrapper SDK saved for their crash.
  TLErrorLogFormatter::setWrapperExceptionLoader(TLWrapperExceptionManager::loadWrapperExceptionWithUUIDString);
  // The queue and group are handed to the log buffer at setup; the destructor waits on the group.
  bufferFileQueue_ = dispatch::Queue::global(dispatch::GlobalPriority::High);
  bufferFileGroup_ = dispatch::Group::create();
  setupLogBuffer();
}

// The memory watch is cancelled first, so its handler, which holds only a weak pointer, cannot
// fire into a service that is going away.
TLCrashes::~TLCrashes() {
  if (memoryPressureSource_) memoryPressureSource_->cancel();
  // The buffer files are made on a global queue; a service dropped just before the process ends
  // must not leave those writes running into the teardown of the process's statics.
  bufferFileGroup_->wait();
}

// ---- What the application calls ------------------------------------------------------------------

void TLCrashes::generateTestCrash() {
  // This runs under the instance's monitor_. On the path that traps, the lock is never released,
  // because the process ends inside it.
  const auto crashes = sharedInstance();
  std::lock_guard lock(crashes->monitor_);
  if (!crashes->canBeUsed()) return;
  // Only the App Store environment is refused; every other environment reaches the trap.
  if (TLUtility::currentAppEnvironment() == TLAppEnvironmentAppStore) {
    TLLogWarning(kTLCrashesLogTag,
                 "GenerateTestCrash was just called in an App Store environment. The call will be ignored.");
    return;
  }
  if (TLTelemetry::isDebuggerAttached()) {
    TLLogWarning(kTLCrashesLogTag, "The debugger is attached. The following crash cannot be detected by the SDK!");
  }
  // The trap raises an illegal-instruction signal, which the configured engine records as a crash
  // for the next launch.
  __builtin_trap();
}

// The static calls from here down only forward to the shared instance.
bool TLCrashes::isEnabled() { return sharedInstance()->classIsEnabled(); }

void TLCrashes::setEnabled(bool isEnabled) { sharedInstance()->classSetEnabled(isEnabled); }

bool TLCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession(); }

bool TLCrashes::hasReceivedMemoryWarningInLastSession() {
  return sharedInstance()->didReceiveMemoryWarningInLastSession();
}

std::shared_ptr<TLErrorReport> TLCrashes::lastSessionCrashReport() {
  return sharedInstance()->getLastSessionCrashReport();
}

// This is written without the lock. configureCrashReporterWithUncaughtExceptionHandlerEnabled
// builds the engine only once per instance, so a change made after that is not applied to an
// engine that already exists.
void TLCrashes::disableMachExceptionHandler() { sharedInstance()->enableMachExceptionHandler_ = false; }

// delegate() reads this back with lock(), so the service holds the delegate weakly and the
// application must keep it alive.
void TLCrashes::setDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) {
  const auto crashes = sharedInstance();
  std::lock_guard lock(crashes->monitor_);
  crashes->delegate_ = delegate;
}

void TLCrashes::setUserConfirmationHandler(TLUserConfirmationHandler userConfirmationHandler) {
  const auto crashes = sharedInstance();
  std::lock_guard lock(crashes->monitor_);
  crashes->userConfirmationHandler_ = std::move(userConfirmationHandler);
}

// An answer is accepted once a confirmation handler is set or a processing run has happened. The
// two locks are taken one after the other, never nested.
void TLCrashes::notifyWithUserConfirmation(TLUserConfirmation userConfirmation) {
  const auto crashes = sharedInstance();
  bool answerable = false;
  {
    std::lock_guard lock(crashes->monitor_);
    answerable = static_cast<bool>(crashes->userConfirmationHandler_);
  }
  {
    std::lock_guard lists(crashes->listsMutex_);
    answerable = answerable || crashes->processingHasRun_;
  }
  // When neither condition holds, there are no pending reports for the answer to act on, so it is
  // dropped with an error.
  if (!answerable) {
    TLLogError(kTLCrashesLogTag,
               "Incorrect usage of notifyWithUserConfirmation: it should only be called from userConfirmationHandler. "
               "For more information refer to the documentation.");
    return;
  }
  crashes->handleUserConfirmation(userConfirmation);
}

void TLCrashes::sendErrorAttachments(const std::vector<std::shared_ptr<TLErrorAttachmentLog>>& attachments,
                                     const std::string& incidentIdentifier) {
  sharedInstance()->sendErrorAttachmentsForIncident(attachments, incidentIdentifier);
}

void TLCrashes::trackModelException(const std::shared_ptr<TLException>& exception,
                                    const std::optional<foundation::Dictionary>& properties) {
  sharedInstance()->trackModelExceptionWithProperties(exception, properties);
}

// Handled exceptions bypass the crash files: each one becomes a log with a fresh error id and goes
// straight to the channel unit with normal flags. Nothing happens when the service is disabled or
// has no unit.
void TLCrashes::trackModelExceptionWithProperties(const std::shared_ptr<TLException>& exception,
                                                  const std::optional<foundation::Dictionary>& properties) {
  std::lock_guard lock(monitor_);
  if (!canBeUsed() || !isInstanceEnabled()) return;
  const auto unit = channelUnit();
  if (!unit) return;
  auto log = std::make_shared<TLHandledErrorLog>();
  log->setUserId(TLUserIdContext::sharedInstance()->userId());
  log->errorId = foundation::UUID().UUIDString();
  log->exception = exception;
  // The properties are checked under the label "ErrorLog: <error id>" and the log's type; an empty
  // dictionary is not attached at all.
  if (properties && !properties->empty()) {
    log->setProperties(
        TLUtility::validateProperties(*properties, "ErrorLog: " + *log->errorId, log->type().value_or("")));
  }
  unit->enqueueItem(log, TLFlagsNormal);
}

// ---- What the SDK calls --------------------------------------------------------------------------

void TLCrashes::startWithChannelGroup(const std::shared_ptr<TLChannelGroupProtocol>& channelGroup,
                                      const std::optional<std::string>& appSecret,
                                      const std::optional<std::string>& transmissionTargetToken,
                                      bool fromApplication) {
  // Error reports name the installation. Read once here, under the SDK's lock, so that the
  // conversions on the processing queue never need that lock.
  const foundation::UUID installId = TLTelemetry::installId();
  TLErrorLogFormatter::setInstallIdProvider([installId] { return std::optional<foundation::UUID>(installId); });

  // The channel group is only known after the base start; channelGroup() returns it from then on.
  TLServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  // Registering as a group delegate routes the prepare, enqueue and send callbacks at the end of
  // this file to this service.
  if (channelGroup) channelGroup->addDelegate(shared_from_this());
  // The buffer of the last session is processed here, once the channel group exists; before that,
  // processLogBufferAfterCrash returns without doing anything.
  processLogBufferAfterCrash();
  processMemoryWarningInLastSession();
  TLLogVerbose(kTLCrashesLogTag, "Started crash service.");
}

void TLCrashes::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                 const std::optional<std::string>& transmissionTargetToken) {
  // The buffered logs of the last session are handled before the new secret or token is applied.
  processLogBufferAfterCrash();
  TLServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
}

void TLCrashes::applyEnabledState(bool isEnabled) {
  TLServiceAbstract::applyEnabledState(isEnabled);

  if (isEnabled) {
    // A wrapper SDK may keep its own uncaught-exception handler in place of the engine's.
    const auto setupDelegate = TLWrapperCrashesHelper::getCrashHandlerSetupDelegate();
    // The uncaught-exception handler is installed unless a wrapper SDK's setup delegate answers
    // false; with no delegate, or no answer, it defaults to true.
    const bool enableUncaughtExceptionHandler =
        setupDelegate ? setupDelegate->shouldEnableUncaughtExceptionHandler().value_or(true) : true;
    // The wrapper SDK's delegate is told before and after configuration, so its own handlers can
    // bracket the engine's.
    if (setupDelegate) setupDelegate->willSetUpCrashHandlers();
    configureCrashReporterWithUncaughtExceptionHandlerEnabled(enableUncaughtExceptionHandler);
    if (setupDelegate) setupDelegate->didSetUpCrashHandlers();

    // The memory watch fires on the main queue for warning and critical pressure. It holds only a
    // weak pointer, so the watch does not keep the service alive.
    auto source = dispatch::MemoryPressureSource::create(
        dispatch::MemoryPressureSource::kWarning | dispatch::MemoryPressureSource::kCritical, dispatch::mainQueue());
    std::weak_ptr<TLCrashes> weakSelf = weak_from_this();
    source->setEventHandler([weakSelf] {
      if (const auto self = weakSelf.lock()) self->didReceiveMemoryWarning(nullptr);
    });
    // The new watch replaces, and so cancels, any watch left from an earlier enable before it
    // starts running.
    replaceMemoryPressureSource(source);
    source->resume();

    // Enabling through setEnabled applies the state before it is stored: a report the engine
    // wrote while the service was off is not sent.
    if (!isInstanceEnabled()) crashReporter_->purgePendingCrashReport();
    // The take-over copies the engine's report into the crashes folder before that folder is
    // listed below, so the new file is in crashFiles_.
    if (crashReporter_->hasPendingCrashReport()) {
      didCrashInLastSession_ = true;
      TLLogDebug(kTLCrashesLogTag, "The application crashed in the last session.");
      handleLatestCrashReport();
    }

    bool hasCrashFiles = false;
    {
      std::lock_guard lists(listsMutex_);
      crashFiles_ = persistedCrashReports();
      hasCrashFiles = !crashFiles_.empty();
    }
    // When there are no crash files, the semaphore is signalled at once, so
    // unprocessedCrashReports does not wait for a run that will never come. The context history is
    // cleared because no report will look it up.
    if (hasCrashFiles) {
      startDelayedCrashProcessing();
    } else {
      delayedProcessingSemaphore_.signal();
      clearContextHistoryAndKeepCurrentSession();
    }
    if (TLTelemetry::isDebuggerAttached()) {
      TLLogInfo(kTLCrashesLogTag,
                "Crashes service has been enabled but the service cannot detect crashes due to running the "
                "application with a debugger attached.");
    } else {
      TLLogInfo(kTLCrashesLogTag, "Crashes service has been enabled.");
    }
    return;
  }

  // When the service is disabled, every trace of a crash is removed: wrapper exceptions, crash
  // files, the log buffer, the analyzer file, the engine's pending report, the pending lists, the
  // context history and the memory-warning flag.
  replaceMemoryPressureSource(nullptr);
  TLLogDebug(kTLCrashesLogTag, "Cleaning up all crash files.");
  TLWrapperExceptionManager::deleteAllWrapperExceptions();
  deleteAllFromCrashesDirectory();
  emptyLogBufferFiles();
  removeAnalyzerFile();
  // The locked getter is used here; the engine may not exist if the service was never enabled.
  if (const auto reporter = crashReporter()) reporter->purgePendingCrashReport();
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
  TLUserDefaults::shared().removeObjectForKey(kTLAppDidReceiveMemoryWarningKey);
  TLLogInfo(kTLCrashesLogTag, "Crashes service has been disabled.");
}

// The engine is built at most once per instance; a second enable finds it and returns.
void TLCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enableUncaughtExceptionHandler) {
  std::lock_guard lock(monitor_);
  if (crashReporter_) {
    TLLogDebug(kTLCrashesLogTag, "Already configured CrashReporter.");
    return;
  }
  if (enableUncaughtExceptionHandler) {
    TLLogDebug(kTLCrashesLogTag, "EnableUncaughtExceptionHandler is set to YES");
  } else {
    TLLogDebug(kTLCrashesLogTag, "EnableUncaughtExceptionHandler is set to NO, we're running in a Xamarin runtime.");
  }
  // The engine uses BSD signal handling unless the Mach exception handler is enabled.
  CrashReporterSignalHandlerType signalHandlerType = CrashReporterSignalHandlerTypeBSD;
  if (isMachExceptionHandlerEnabled()) {
    signalHandlerType = CrashReporterSignalHandlerTypeMach;
    TLLogVerbose(kTLCrashesLogTag, "Enabled Mach exception handler.");
  }
  crashReporter_ = CrashReporter::initWithConfiguration(std::make_shared<CrashReporterConfig>(
      signalHandlerType, CrashReporterSymbolicationStrategyNone, enableUncaughtExceptionHandler));

  // With a debugger attached, the engine exists but is never enabled. exceptionHandler_ therefore
  // stays null, and startCrashProcessing skips its check for a replaced handler.
  if (TLTelemetry::isDebuggerAttached()) {
    TLLogWarning(kTLCrashesLogTag, "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
    return;
  }
  // The handler is read before enabling, so that afterwards a change shows whether the engine
  // installed a handler of its own.
  const foundation::UncaughtExceptionHandler initialHandler = foundation::NSGetUncaughtExceptionHandler();
  // After writing a report the engine writes the crash-time log buffer into its files.
  const CrashReporterCallbacks callbacks{0, nullptr, tl_crash_signal_callback};
  crashReporter_->setCrashCallbacks(&callbacks);
  foundation::Error error;
  if (!crashReporter_->enableCrashReporter(&error)) {
    TLLogError(kTLCrashesLogTag, "Could not enable crash reporter: %@", error.localizedDescription());
  }
  const foundation::UncaughtExceptionHandler currentHandler = foundation::NSGetUncaughtExceptionHandler();
  // The handler differs from the one before, so the engine's handler is in place and is
  // remembered, for startCrashProcessing to compare against.
  if (currentHandler != nullptr && currentHandler != initialHandler) {
    exceptionHandler_ = currentHandler;
    TLLogDebug(kTLCrashesLogTag, "Exception handler successfully initialized.");
  } else if (enableUncaughtExceptionHandler || currentHandler == nullptr) {
    TLLogError(kTLCrashesLogTag,
               "Exception handler could not be set. Make sure there is no other exception handler set up!");
  } else {
    // The wrapper SDK keeps its own handler, which the engine was told to leave in place.
    exceptionHandler_ = currentHandler;
    TLLogDebug(kTLCrashesLogTag,
               "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
  }
  // One handler for the process, whichever service instance configures an engine.
  static std::once_flag cxxHandlerOnce;
  std::call_once(cxxHandlerOnce, [] {
    TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(TLCrashesReportUncaughtCXXException);
  });
}

// ---- Memory pressure -----------------------------------------------------------------------------

void TLCrashes::replaceMemoryPressureSource(std::shared_ptr<dispatch::MemoryPressureSource> source) {
  // The swap happens under the lock, and the cancel happens outside it, so cancelling never runs
  // while monitor_ is held.
  std::shared_ptr<dispatch::MemoryPressureSource> previous;
  {
    std::lock_guard lock(monitor_);
    previous = std::exchange(memoryPressureSource_, std::move(source));
  }
  // A replaced watch that kept running would report every event twice.
  if (previous) previous->cancel();
}

std::shared_ptr<dispatch::MemoryPressureSource> TLCrashes::memoryPressureSource() const {
  std::lock_guard lock(monitor_);
  return memoryPressureSource_;
}

// Only a flag in user defaults is written. processMemoryWarningInLastSession reads it at the next
// start.
void TLCrashes::didReceiveMemoryWarning(const void* /*notification*/) {
  TLLogDebug(kTLCrashesLogTag, "The application received a low memory warning in the last session.");
  TLUserDefaults::shared().setObject(foundation::Value(true), kTLAppDidReceiveMemoryWarningKey);
}

// The flag is read and then removed, so one warning is reported for exactly one later launch.
// While the service is disabled the flag is left untouched here; disabling the service removes it.
void TLCrashes::processMemoryWarningInLastSession() {
  if (!isInstanceEnabled()) return;
  didReceiveMemoryWarningInLastSession_ =
      TLUserDefaults::shared().objectForKey(kTLAppDidReceiveMemoryWarningKey).boolValue();
  if (didReceiveMemoryWarningInLastSession_) {
    TLLogDebug(kTLCrashesLogTag, "The application received a low memory warning in the last session.");
  }
  TLUserDefaults::shared().removeObjectForKey(kTLAppDidReceiveMemoryWarningKey);
}

// The device, session and user-id histories serve sessionIdAt, userIdAt and the device lookup of
// the crash time. They are cleared once no pending report needs them, and the current session is
// kept.
void TLCrashes::clearContextHistoryAndKeepCurrentSession() {
  TLDeviceTracker::sharedInstance()->clearDevices();
  TLSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(true);
  TLUserIdContext::sharedInstance()->clearUserIdHistory();
}

// ---- State ---------------------------------------------------------------------------------------

std::shared_ptr<TLErrorReport> TLCrashes::getLastSessionCrashReport() const {
  std::lock_guard lock(monitor_);
  return lastSessionCrashReport_;
}

std::shared_ptr<CrashReporter> TLCrashes::crashReporter() const {
  std::lock_guard lock(monitor_);
  return crashReporter_;
}

std::vector<net::URL> TLCrashes::crashFiles() const {
  std::lock_guard lists(listsMutex_);
  return crashFiles_;
}

std::shared_ptr<TLCrashesDelegate> TLCrashes::delegate() const {
  std::lock_guard lock(monitor_);
  return delegate_.lock();
}

// ---- Take-over of the engine's report ------------------------------------------------------------

void TLCrashes::handleLatestCrashReport() {
  // Purging is the default: the engine keeps its report only when parsing succeeded but saving the
  // copy failed.
  bool purge = true;
  if (TLUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
    TLLogError(kTLCrashesLogTag, "Error on loading the crash report, it will be purged.");
  } else {
    // The marker goes down before the report is loaded and parsed. If the parse crashes the
    // process, the marker survives, and the next launch purges the report instead of crashing on
    // it again.
    createAnalyzerFile();
    foundation::Error error;
    const std::optional<foundation::Data> data = crashReporter_->loadPendingCrashReportData(&error);
    if (!data) {
      TLLogError(kTLCrashesLogTag, "Couldn't load crash report: %@", error.localizedDescription());
    } else if (const auto report = CrashReport::initWithData(*data, &error); !report) {
      TLLogWarning(kTLCrashesLogTag, "Couldn't parse crash report: %@ (%@)",
                   crashReporter_->crashReportPath(), error.localizedDescription());
    } else if (!saveTakenOverReport(*data)) {
      // Purging now would lose the crash; the engine keeps it and the next launch tries again.
      purge = false;
      TLLogError(kTLCrashesLogTag, "Couldn't save the crash report; it stays with the crash reporter.");
    } else {
      // This conversion is made only for lastSessionCrashReport. The copy saved in the crashes
      // folder is converted again when the folder is processed.
      const auto errorReport =
          TLErrorLogFormatter::errorReportFromLog(*TLErrorLogFormatter::errorLogFromCrashReport(*report));
      {
        std::lock_guard lock(monitor_);
        lastSessionCrashReport_ = errorReport;
      }
      // The wrapper SDK's last saved exception is linked to the id of this report.
      TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport});
    }
  }
  removeAnalyzerFile();
  if (purge) crashReporter_->purgePendingCrashReport();
}

std::optional<net::URL> TLCrashes::saveTakenOverReport(const foundation::Data& data) {
  const std::string stem =
      foundation::stringWithFormat("%.0f", foundation::Date::now().timeIntervalSinceReferenceDate());
  // Two take-overs in one second (a crash loop, or a report left over from an earlier failure)
  // must not share a file.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    const std::string component = crashesPathComponent_ + "/" + name;
    if (TLUtility::fileExistsForPathComponent(component)) continue;
    return TLUtility::createFileAtPathComponent(component, data, true, false);
  }
  return std::nullopt;
}

// The marker is an empty file; only its existence is ever checked.
void TLCrashes::createAnalyzerFile() {
  if (!TLUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, foundation::Data(), false, true)) {
    TLLogError(kTLCrashesLogTag, "Couldn't create crash analyzer file.");
  }
}

void TLCrashes::removeAnalyzerFile() {
  if (TLUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
    TLUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
  }
}

// A folder that cannot be listed yields no files. Names with an ignored suffix, such as "x.plist",
// are skipped, as is anything that is not a regular file, such as a subfolder.
std::vector<net::URL> TLCrashes::persistedCrashReports() {
  const auto contents =
      TLUtility::contentsOfDirectory(crashesPathComponent_, std::vector<std::string>{"NSURLFileSizeKey"});
  if (!contents) {
    TLLogError(kTLCrashesLogTag, "No persisted crashes found.");
    return {};
  }
  std::vector<net::URL> files;
  const auto& fileManager = foundation::FileManager::defaultManager();
  for (const net::URL& url : *contents) {
    const std::string name = url.lastPathComponent();
    const bool ignored = std::any_of(std::begin(kIgnoredSuffixes), std::end(kIgnoredSuffixes),
                                     [&](const char* suffix) { return foundation::hasSuffix(name, suffix); });
    if (ignored) continue;
    const auto attributes = fileManager.attributesOfItemAtPath(url.path());
    if (!attributes || attributes->type != foundation::FileType::Regular) continue;
    // Nothing of it can ever be sent: it goes, rather than being met again at every launch.
    if (attributes->size == 0) {
      TLLogWarning(kTLCrashesLogTag, "Crash report found but it is empty, discard it: %@", name);
      // Only the file on disk is deleted here: crashFiles_ is being rebuilt from this list, so
      // there is no entry to forget.
      deleteCrashReportWithFileURL(url);
      continue;
    }
    files.push_back(url);
  }
  return files;
}

// The whole folder goes, the analyzer marker included, together with the in-memory list of crash
// files.
void TLCrashes::deleteAllFromCrashesDirectory() {
  TLUtility::deleteItemForPathComponent(crashesPathComponent_);
  std::lock_guard lists(listsMutex_);
  crashFiles_.clear();
}

// ---- Processing ----------------------------------------------------------------------------------

void TLCrashes::startDelayedCrashProcessing() {
  {
    std::lock_guard lock(monitor_);
    // The run that is scheduled reads the crash files when it starts, so it covers these too.
    if (processingScheduled_) return;
    processingScheduled_ = true;
  }
  dispatch::globalQueue(dispatch::QualityOfService::Default)
      ->asyncAfter(kProcessingDelay, [self = shared_from_this()] {
        {
          std::lock_guard lock(self->monitor_);
          self->processingScheduled_ = false;
        }
        self->startCrashProcessing();
        std::lock_guard lock(self->monitor_);
        // The semaphore is released only when shouldReleaseProcessingSemaphore_ asks for it, and
        // only once: the flag is reset straight away.
        if (self->shouldReleaseProcessingSemaphore_) {
          self->delayedProcessingSemaphore_.signal();
          self->shouldReleaseProcessingSemaphore_ = false;
        }
      });
}

void TLCrashes::startCrashProcessing() {
  // Only automatic processing is put off while the application is in the background. The files
  // stay, and processingHasRun_ remains unset.
  if (isAutomaticProcessingEnabled() && TLUtility::applicationState() == TLApplicationStateBackground) {
    TLLogWarning(kTLCrashesLogTag, "Crashes will not be processed because the application is in the background.");
    return;
  }
  TLLogDebug(kTLCrashesLogTag, "Start delayed CrashManager processing");
  foundation::UncaughtExceptionHandler ours = nullptr;
  {
    std::lock_guard lock(monitor_);
    ours = exceptionHandler_;
  }
  // A handler installed after ours can end the process before ours runs, so it is reported here.
  if (ours != nullptr && foundation::NSGetUncaughtExceptionHandler() != ours) {
    TLLogWarning(kTLCrashesLogTag,
                 "Another exception handler was added. If this invokes any kind of exit() after processing the "
                 "exception, which causes any subsequent error handler not to be invoked, these crashes will NOT be "
                 "reported to Telemetry!");
  }
  processCrashReports();
}

// Each run rebuilds the three pending lists from crashFiles_. Reports from an earlier run whose
// files were not discarded are decoded again rather than kept twice.
void TLCrashes::processCrashReports() {
  {
    std::lock_guard lists(listsMutex_);
    // If the service was disabled while the run waited, the folder and all wrapper exceptions are
    // deleted and nothing is decoded.
    if (!isInstanceEnabled()) {
      TLLogDebug(kTLCrashesLogTag, "Crashes service is disabled; discard all crash reports");
      deleteAllFromCrashesDirectory();
      TLWrapperExceptionManager::deleteAllWrapperExceptions();
      return;
    }
    unprocessedLogs_.clear();
    unprocessedReports_.clear();
    unprocessedFilePaths_.clear();
    // From now on, notifyWithUserConfirmation accepts answers even without a confirmation handler.
    processingHasRun_ = true;

    struct Decoded {
      net::URL url;
      std::shared_ptr<TLAppleErrorLog> log;
      std::shared_ptr<TLErrorReport> errorReport;
    };
    std::vector<Decoded> decoded;
    std::vector<net::URL> damaged;
    const auto& fileManager = foundation::FileManager::defaultManager();
    for (const net::URL& url : crashFiles_) {
      foundation::Error error;
      const std::optional<foundation::Data> data = fileManager.contentsAtPath(url.path(), &error);
      // A read that fails says nothing of the report, and may succeed at a later launch.
      if (!data) {
        TLLogWarning(kTLCrashesLogTag, "Crash report found but it cannot be read, keeping it: %@ (%@)",
                     url.lastPathComponent(), error.localizedDescription());
        continue;
      }
      // An empty or undecodable report never becomes readable: it goes (below), rather than
      // being met again at every launch.
      if (data->empty()) {
        TLLogWarning(kTLCrashesLogTag, "Crash report found but it is empty, discard it: %@", url.lastPathComponent());
        damaged.push_back(url);
        continue;
      }
      const auto report = CrashReport::initWithData(*data, &error);
      if (!report) {
        TLLogWarning(kTLCrashesLogTag, "Crash report found but couldn't parse it, discard the crash report: %@ (%@)",
                     url.path(), error.localizedDescription());
        damaged.push_back(url);
        continue;
      }
      // The error report is made from the log itself so that both carry one error id, also for a
      // report without an id of its own (whose id is made up at each conversion).
      auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
      auto errorReport = TLErrorLogFormatter::errorReportFromLog(*log);
      decoded.push_back({url, std::move(log), std::move(errorReport)});
    }
    // Damaged files are discarded only after the loop, because discardCrashFile erases entries
    // from crashFiles_, the vector the loop walks.
    for (const net::URL& url : damaged) discardCrashFile(url);

    // A wrapper SDK's exception saved just before the crash joins the report of its process. The
    // logs were made before that join, so the exception is given to them here.
    std::vector<std::shared_ptr<TLErrorReport>> errorReports;
    for (const Decoded& item : decoded) errorReports.push_back(item.errorReport);
    // The correlation needs every report at once. Only logs that have no exception of their own
    // and whose report has an id then receive the stored wrapper exception.
    TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(errorReports);
    for (const Decoded& item : decoded) {
      if (item.log->exception || !item.errorReport->incidentIdentifier()) continue;
      const auto wrapper =
          TLWrapperExceptionManager::loadWrapperExceptionWithUUIDString(*item.errorReport->incidentIdentifier());
      if (wrapper) item.log->exception = wrapper->modelException;
    }

    for (const Decoded& item : decoded) {
      TLLogVerbose(kTLCrashesLogTag, "Crash reports found");
      // The file and the error id name the report in these lines.
      const auto describe = [&] {
        return item.url.lastPathComponent() + " (" + item.errorReport->incidentIdentifier().value_or("") + ")";
      };
      // The delegate filters reports only in automatic mode. In manual mode every report is kept,
      // and the application later picks some through
      // sendCrashReportsOrAwaitUserConfirmationForFilteredIds.
      if (isAutomaticProcessingEnabled() && !shouldProcessErrorReport(item.errorReport)) {
        TLLogDebug(kTLCrashesLogTag, "shouldProcessErrorReport returned NO, discard the crash report: %@", describe());
        // A rejected report's wrapper exception and file both go, so the report does not come back
        // at the next launch.
        deleteWrapperException(*item.errorReport);
        discardCrashFile(item.url);
        continue;
      }
      if (isAutomaticProcessingEnabled()) {
        TLLogDebug(kTLCrashesLogTag,
                   "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: %@",
                   describe());
      } else {
        TLLogDebug(kTLCrashesLogTag,
                   "Automatic crash processing is disabled, storing the crash report for later processing: %@",
                   describe());
      }
      // The three lists are always appended together, so index i names one report in each of them.
      unprocessedLogs_.push_back(item.log);
      unprocessedReports_.push_back(item.errorReport);
      unprocessedFilePaths_.push_back(item.url);
    }
  }
  // Outside the lock: the confirmation handler runs on the main thread, which may be waiting for
  // the lock to answer an earlier question.
  if (isAutomaticProcessingEnabled()) sendCrashReportsOrAwaitUserConfirmation();
}

// The answer is true when no delegate is set.
bool TLCrashes::shouldProcessErrorReport(const std::shared_ptr<TLErrorReport>& errorReport) {
  const auto currentDelegate = delegate();
  return !currentDelegate || currentDelegate->crashesShouldProcessErrorReport(*this, errorReport);
}

bool TLCrashes::shouldAlwaysSend() {
  return TLUserDefaults::shared().objectForKey(kTLUserConfirmationKey).boolValue();
}

// Returns whether the "always" flag is set, whatever else happens. With no pending reports, it
// returns without acting. With the flag set, everything is sent. In automatic mode, everything is
// also sent when there is no handler or the handler answers false; an answer of true leaves the
// reports waiting for notifyWithUserConfirmation. In manual mode without the flag, the reports
// always wait.
bool TLCrashes::sendCrashReportsOrAwaitUserConfirmation() {
  const bool alwaysSend = shouldAlwaysSend();
  {
    std::lock_guard lists(listsMutex_);
    if (unprocessedReports_.empty()) return alwaysSend;
  }
  if (alwaysSend) {
    TLLogDebug(kTLCrashesLogTag,
               "The flag for user confirmation is set to TLUserConfirmationAlways, continue sending logs");
    handleUserConfirmation(TLUserConfirmationSend);
    return alwaysSend;
  }
  bool hasHandler = false;
  {
    std::lock_guard lock(monitor_);
    hasHandler = static_cast<bool>(userConfirmationHandler_);
  }
  if (isAutomaticProcessingEnabled() && (!hasHandler || !userPromptedForConfirmation())) {
    TLLogDebug(kTLCrashesLogTag,
               "The user confirmation handler is not implemented or returned NO, continue sending logs");
    handleUserConfirmation(TLUserConfirmationSend);
  } else if (!isAutomaticProcessingEnabled()) {
    TLLogDebug(kTLCrashesLogTag,
               "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
  }
  return alwaysSend;
}

// A pending report is kept only if its id appears in incidentIdentifiers; a report without an id
// is always dropped. The file and wrapper exception of each dropped report are deleted, and the
// three lists are rebuilt in step.
bool TLCrashes::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(
    const std::vector<std::string>& incidentIdentifiers) {
  {
    std::lock_guard lists(listsMutex_);
    std::vector<std::shared_ptr<TLAppleErrorLog>> logs;
    std::vector<std::shared_ptr<TLErrorReport>> reports;
    std::vector<net::URL> files;
    for (std::size_t i = 0; i < unprocessedReports_.size(); ++i) {
      const auto& incidentIdentifier = unprocessedReports_[i]->incidentIdentifier();
      const bool kept = incidentIdentifier && std::find(incidentIdentifiers.begin(), incidentIdentifiers.end(),
                                                        *incidentIdentifier) != incidentIdentifiers.end();
      if (kept) {
        logs.push_back(unprocessedLogs_[i]);
        reports.push_back(unprocessedReports_[i]);
        files.push_back(unprocessedFilePaths_[i]);
      } else {
        deleteWrapperException(*unprocessedReports_[i]);
        discardCrashFile(unprocessedFilePaths_[i]);
      }
    }
    unprocessedLogs_ = std::move(logs);
    unprocessedReports_ = std::move(reports);
    unprocessedFilePaths_ = std::move(files);
  }
  return sendCrashReportsOrAwaitUserConfirmation();
}

bool TLCrashes::userPromptedForConfirmation() {
  // The handler and a copy of the reports are taken first, so no lock is held while the handler
  // runs on the main thread.
  TLUserConfirmationHandler handler;
  {
    std::lock_guard lock(monitor_);
    handler = userConfirmationHandler_;
  }
  std::vector<std::shared_ptr<TLErrorReport>> reports;
  {
    std::lock_guard lists(listsMutex_);
    reports = unprocessedReports_;
  }
  if (!handler) return false;
  // The handler always runs on the main thread. From another thread, this call blocks until the
  // handler answers.
  if (dispatch::Queue::isMainThread()) return handler(reports);
  bool answer = false;
  dispatch::mainQueue()->sync([&] { answer = handler(reports); });
  return answer;
}

void TLCrashes::handleUserConfirmation(TLUserConfirmation userConfirmation) {
  std::lock_guard lists(listsMutex_);
  // Declining deletes every pending file and wrapper exception. Nothing is enqueued.
  if (userConfirmation == TLUserConfirmationDontSend) {
    for (std::size_t i = 0; i < unprocessedFilePaths_.size(); ++i) {
      discardCrashFile(unprocessedFilePaths_[i]);
      deleteWrapperException(*unprocessedReports_[i]);
    }
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
    return;
  }
  // Choosing "always" stores the flag, then sends exactly as "send" does; later runs skip the
  // question through shouldAlwaysSend.
  if (userConfirmation == TLUserConfirmationAlways) {
    TLUserDefaults::shared().setObject(foundation::Value(true), kTLUserConfirmationKey);
  }
  // Without a unit nothing could take the logs: the reports keep waiting, their files kept.
  const auto unit = channelUnit();
  if (!unit) return;
  // The delegate is read once, so every report of this pass is offered to the same delegate for
  // attachments.
  const auto currentDelegate = delegate();
  for (std::size_t i = 0; i < unprocessedReports_.size(); ++i) {
    const auto& log = unprocessedLogs_[i];
    const auto& report = unprocessedReports_[i];
    // As the channel would complete it: a log it finds invalid it drops, and its crash file must
    // then stay for a later launch.
    if (!log->device()) log->setDevice(TLDeviceTracker::sharedInstance()->device());
    if (!log->timestamp()) log->setTimestamp(foundation::Date::now());
    // An invalid log is skipped, but its file stays in crashFiles_ and on disk.
    // clearUnprocessedReports below drops it only from the lists, so the next launch decodes it
    // again.
    if (!log->isValid()) {
      TLLogWarning(kTLCrashesLogTag, "The error log of the crash report is not valid; keeping the crash report: %@",
                   unprocessedFilePaths_[i].lastPathComponent());
      continue;
    }

    std::vector<std::shared_ptr<TLErrorAttachmentLog>> attachments;
    std::optional<std::vector<std::shared_ptr<TLErrorAttachmentLog>>> answered;
    // No answer from the delegate means no attachments. An empty answer means the same, but
    // without the debug line.
    if (currentDelegate) answered = currentDelegate->attachmentsWithCrashes(*this, report);
    if (answered) {
      attachments = std::move(*answered);
    } else {
      TLLogDebug(kTLCrashesLogTag, "attachmentsWithCrashes is not implemented");
    }

    // The session and the user of the crash time, not the current ones.
    log->setSid(TLSessionContext::sharedInstance()->sessionIdAt(*log->timestamp()));
    log->setUserId(TLUserIdContext::sharedInstance()->userIdAt(*log->timestamp()));
    // The crash log is enqueued with critical flags, before its attachments, which carry the same
    // error id.
    unit->enqueueItem(log, TLFlagsCritical);
    sendErrorAttachmentsForIncident(attachments, report->incidentIdentifier().value_or(""));
    // The file and the wrapper exception go only after the log was handed to the unit.
    discardCrashFile(unprocessedFilePaths_[i]);
    deleteWrapperException(*report);
  }
  clearUnprocessedReports();
  clearContextHistoryAndKeepCurrentSession();
}

// Null attachments are skipped, and each one that remains has its errorId replaced with
// incidentIdentifier before it is checked. Going over the limit only logs a warning: with three
// valid attachments, all three are enqueued, and the warning names 2.
void TLCrashes::sendErrorAttachmentsForIncident(const std::vector<std::shared_ptr<TLErrorAttachmentLog>>& attachments,
                                                const std::string& incidentIdentifier) {
  const auto unit = channelUnit();
  if (!unit) return;
  unsigned sent = 0;
  for (const auto& attachment : attachments) {
    if (!attachment) continue;
    attachment->errorId = incidentIdentifier;
    if (!validatePropertiesForAttachment(*attachment)) {
      TLLogError(kTLCrashesLogTag, "Not all required fields are present in TLErrorAttachmentLog.");
      continue;
    }
    unit->enqueueItem(attachment, TLFlagsNormal);
    ++sent;
  }
  if (sent > kMaxAttachmentsPerErrorReport) {
    TLLogWarning(kTLCrashesLogTag, "A limit of %u attachments per error report might be enforced by server.",
                 kMaxAttachmentsPerErrorReport);
  }
}

// All four are required: non-empty errorId, attachmentId and contentType, and data that is present
// and non-empty.
bool TLCrashes::validatePropertiesForAttachment(const TLErrorAttachmentLog& attachment) {
  const auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  return present(attachment.errorId) && present(attachment.attachmentId) && attachment.data &&
         !attachment.data->empty() && present(attachment.contentType);
}

// Waiting and then signalling again makes the semaphore a gate. Callers block until the first run,
// or the no-files path, opens it, and it stays open for every later caller.
std::vector<std::shared_ptr<TLErrorReport>> TLCrashes::unprocessedCrashReports() {
  delayedProcessingSemaphore_.wait();
  delayedProcessingSemaphore_.signal();
  std::lock_guard lists(listsMutex_);
  return unprocessedReports_;
}

// The three lists are cleared together so that their indices stay aligned.
void TLCrashes::clearUnprocessedReports() {
  std::lock_guard lists(listsMutex_);
  unprocessedLogs_.clear();
  unprocessedReports_.clear();
  unprocessedFilePaths_.clear();
}

void TLCrashes::deleteCrashReportWithFileURL(const net::URL& fileURL) { TLUtility::deleteFileAtURL(fileURL); }

// No lock is taken here. Every caller in this file reaches this through discardCrashFile while
// holding listsMutex_.
void TLCrashes::forgetCrashFile(const net::URL& fileURL) {
  crashFiles_.erase(std::remove(crashFiles_.begin(), crashFiles_.end(), fileURL), crashFiles_.end());
}

// The file is removed both from disk and from the list, so a later run neither reads it nor misses
// it.
void TLCrashes::discardCrashFile(const net::URL& fileURL) {
  deleteCrashReportWithFileURL(fileURL);
  forgetCrashFile(fileURL);
}

// A report without an id has no stored wrapper exception to remove.
void TLCrashes::deleteWrapperException(const TLErrorReport& report) {
  if (report.incidentIdentifier()) {
    TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*report.incidentIdentifier());
  }
}

// ---- Crash-time log buffer -----------------------------------------------------------------------

void TLCrashes::setupLogBuffer() {
  TLCrashesLogBuffer::setupLogBuffer(logBufferPathComponent_, bufferFileQueue_, bufferFileGroup_);
}

// Without a channel group this does nothing. The unit it returns replaces any earlier
// bufferChannelUnit_.
void TLCrashes::processLogBufferAfterCrash() {
  const auto group = channelGroup();
  if (!group) return;
  auto unit = TLCrashesLogBuffer::processLogBufferAfterCrash(logBufferPathComponent_, *group, targetTokenEncrypter_);
  std::lock_guard lock(monitor_);
  bufferChannelUnit_ = std::move(unit);
}

void TLCrashes::emptyLogBufferFiles() { TLCrashesLogBuffer::emptyLogBufferFiles(logBufferPathComponent_); }

std::shared_ptr<TLChannelUnitProtocol> TLCrashes::bufferChannelUnit() const {
  std::lock_guard lock(monitor_);
  return bufferChannelUnit_;
}

void TLCrashes::channelDidPrepareLog(TLChannelProtocol& /*channel*/, const std::shared_ptr<TLLog>& log,
                                     const std::string& internalId, TLFlags /*flags*/) {
  // While the service is enabled, every log prepared in any channel of the group is copied into
  // the crash-time buffer. That buffer is written into the engine's files at crash time.
  if (!log || !isInstanceEnabled()) return;
  TLCrashesLogBuffer::bufferLog(log, internalId, targetTokenEncrypter_);
}

void TLCrashes::channelDidCompleteEnqueueingLog(TLChannelProtocol& /*channel*/, const std::shared_ptr<TLLog>& log,
                                                const std::string& internalId) {
  // Once a log is enqueued, its copy in the buffer is released.
  TLCrashesLogBuffer::releaseLog(log, internalId);
}

// ---- Sending callbacks ---------------------------------------------------------------------------

void TLCrashes::notifyDelegateOfSending(const std::shared_ptr<TLLog>& log, const SendingCallback& call) {
  const auto crashLog = std::dynamic_pointer_cast<TLAppleErrorLog>(log);
  if (!crashLog) return;
  const auto currentDelegate = delegate();
  if (!currentDelegate) return;
  call(*currentDelegate, TLErrorLogFormatter::errorReportFromLog(*crashLog));
}

// The three sending callbacks differ only in which delegate method they call.
void TLCrashes::channelWillSendLog(TLChannelProtocol& /*channel*/, const std::shared_ptr<TLLog>& log) {
  notifyDelegateOfSending(log, [this](TLCrashesDelegate& delegate, const std::shared_ptr<TLErrorReport>& report) {
    delegate.crashesWillSendErrorReport(*this, report);
  });
}

void TLCrashes::channelDidSucceedSendingLog(TLChannelProtocol& /*channel*/, const std::shared_ptr<TLLog>& log) {
  notifyDelegateOfSending(log, [this](TLCrashesDelegate& delegate, const std::shared_ptr<TLErrorReport>& report) {
    delegate.crashesDidSucceedSendingErrorReport(*this, report);
  });
}

void TLCrashes::channelDidFailSendingLog(TLChannelProtocol& /*channel*/, const std::shared_ptr<TLLog>& log,
                                         const std::optional<foundation::Error>& error) {
  // The error is captured by reference; that is enough here, because the call runs before this
  // method returns.
  notifyDelegateOfSending(log,
                          [this, &error](TLCrashesDelegate& delegate, const std::shared_ptr<TLErrorReport>& report) {
                            delegate.crashesDidFailSendingErrorReport(*this, report, error);
                          });
}
