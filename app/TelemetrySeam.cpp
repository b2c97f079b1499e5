#include "app/TelemetrySeam.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/MainScreenFeed.h"
#include "app/WindowParts.h"
#include "telemetry/analytics/TLAnalytics.h"
#include "telemetry/core/TLServiceClass.h"
#include "telemetry/core/TLTelemetry.h"
#include "telemetry/crashes/TLCrashes.h"

namespace app {
namespace {

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> instance;
  return instance;
}

bool& started() {
  static bool instance = false;
  return instance;
}

// The services the application starts, so that the start and the check below name the same ones.
std::vector<TLServiceClass> applicationServices() {
  return {TLServiceClass::of<TLAnalytics>(), TLServiceClass::of<TLCrashes>()};
}

// Whether TELEMETRY_DISABLE turns off every one of `services`, read as the SDK reads it.
bool everyServiceDisabled(const std::vector<TLServiceClass>& services) {
  return std::all_of(services.begin(), services.end(),
                     [](const TLServiceClass& service) { return TLTelemetry::shouldDisable(service.serviceName()); });
}

}  // namespace

void startTelemetry(const std::shared_ptr<TLCrashesDelegate>& crashesDelegate) {
  const std::string ingestionURL = configuredEndpoint(kTelemetryIngestionURLKey);
  const std::string appSecret = configuredEndpoint(kTelemetryAppSecretKey);
  if (ingestionURL.empty() || appSecret.empty()) return;
  const std::vector<TLServiceClass> services = applicationServices();
  // With every service turned off the SDK's core is not started either: its channel would send
  // what earlier launches left in the log store, and its start would record a launch. Those logs
  // wait, untouched, for a launch without the variable.
  if (!started() && everyServiceDisabled(services)) return;
  // The delegate is in place before the crash service starts and handles an earlier crash.
  TLCrashes::setDelegate(crashesDelegate);
  if (started()) return;
  started() = true;
  // The start-service log is the first to describe the device, screen included.
  followMainScreen();
  TLTelemetry::setLogUrl(ingestionURL);
  TLTelemetry::start(appSecret, services);
}

bool isTelemetryStarted() { return started(); }

void trackEvent(const std::string& name) {
  if (observer()) observer()(name);
  // TELEMETRY_DISABLE may have kept the analytics service from starting: its events then go
  // nowhere, rather than each logging that the service is not started.
  if (started() && TLAnalytics::sharedInstance()->isStarted()) TLAnalytics::trackEvent(name);
}

void setTrackEventObserver(std::function<void(const std::string& name)> newObserver) {
  observer() = std::move(newObserver);
}

}  // namespace app
