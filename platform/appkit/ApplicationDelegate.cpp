/*
 * Keeps a table of callbacks by name for each delegate, filled at construction with lambdas that
 * call the delegate's own virtual methods, and runs an entry through perform(). replaceMethod
 * swaps one entry under the lock and hands back the old one, so a wrapper can call on to it.
 */
#include "platform/appkit/ApplicationDelegate.h"

#include <utility>

namespace appkit {

ApplicationDelegate::ApplicationDelegate() {
  // Each entry calls the virtual method, so a subclass's override is what the table runs.
  methods_[kWillFinishLaunching] = [](ApplicationDelegate& self, const foundation::Array&) {
    self.applicationWillFinishLaunching();
    return foundation::Value();
  };
  methods_[kDidFinishLaunching] = [](ApplicationDelegate& self, const foundation::Array&) {
    self.applicationDidFinishLaunching();
    return foundation::Value();
  };
  methods_[kShouldTerminate] = [](ApplicationDelegate& self, const foundation::Array&) {
    // The reply goes out as its int value, so Later arrives as Value(2) and Cancel as Value(0).
    return foundation::Value(static_cast<int>(self.applicationShouldTerminate()));
  };
  methods_[kShouldTerminateAfterLastWindowClosed] = [](ApplicationDelegate& self, const foundation::Array&) {
    return foundation::Value(self.applicationShouldTerminateAfterLastWindowClosed());
  };
  methods_[kWillTerminate] = [](ApplicationDelegate& self, const foundation::Array&) {
    self.applicationWillTerminate();
    return foundation::Value();
  };
}

// A copy of the callback is returned, so the caller can run it after the lock is released here.
DelegateMethod ApplicationDelegate::methodForName(const std::string& name) const {
  std::lock_guard guard(mutex_);
  const auto found = methods_.find(name);
  return found == methods_.end() ? DelegateMethod() : found->second;
}

bool ApplicationDelegate::respondsToName(const std::string& name) const {
  return static_cast<bool>(methodForName(name));
}

DelegateMethod ApplicationDelegate::replaceMethod(const std::string& name, DelegateMethod method) {
  std::lock_guard guard(mutex_);
  DelegateMethod& slot = methods_[name];
  // operator[] first inserts an empty function when the name is new, so replacing a name the table
  // lacks returns an empty DelegateMethod.
  return std::exchange(slot, std::move(method));
}

foundation::Value ApplicationDelegate::perform(const std::string& name, const foundation::Array& arguments) {
  // The callback is copied out before it runs, so it runs without the non-recursive mutex held. A
  // callback may then call replaceMethod or perform on this delegate without deadlocking.
  const DelegateMethod method = methodForName(name);
  return method ? method(*this, arguments) : foundation::Value();
}

}  // namespace appkit
