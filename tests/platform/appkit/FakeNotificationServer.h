#pragma once
// Test helpers for the user-notification centre: a private D-Bus daemon, and a fake
// org.freedesktop.Notifications server on it that records what it is asked and sends the signals
// a real one would when the user acts.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace test {

// The server answers on a thread of its own, as a server in another process would: a caller that
// waits for its answer on the main thread gets it.

// A dbus-daemon of our own, listening in a temporary folder, with no services to activate so a
// missing server stays missing. Stopped by the destructor.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"qm-dbus"};
  std::string address_;
  int pid_ = 0;
};

// The server answers on a thread of its own, as a server in another process would: a caller that
// waits for its answer on the main thread gets it. Everything of Qt that the thread uses is made,
// used and destroyed on it; the rest of the test reads the records under a lock.
class FakeNotificationServer {
 public:
  struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    uint id = 0;
  };

  // Connects to `address`, owns the service name and answers GetCapabilities with
  // `capabilities`; `registered()` says whether that worked.
  FakeNotificationServer(const std::string& address, QStringList capabilities);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool registered() const { return registered_; }
  std::vector<NotifyCall> notifyCalls() const;
  std::vector<uint> closeCalls() const;

  // Sends the signals a server sends when the user picks an action or a notice goes away.
  void emitActionInvoked(uint id, const QString& actionKey);
  void emitNotificationClosed(uint id, uint reason);

 private:
  class Responder;

  void serve(const std::string& address, std::promise<bool>& ready);
  // Answers one call; false for one not of the interface.
  bool answer(const QDBusMessage& message, const QDBusConnection& connection);
  void sendSignal(const QString& name, const QList<QVariant>& arguments);

  QString connectionName_;
  QStringList capabilities_;
  bool registered_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<NotifyCall> notifyCalls_;
  std::vector<uint> closeCalls_;
  uint nextId_ = 1;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace test
