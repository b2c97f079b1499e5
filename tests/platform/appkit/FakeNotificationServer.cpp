#include "tests/platform/appkit/FakeNotificationServer.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>

namespace test {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Gives every server its own Qt connection name; the atomic counter keeps concurrent constructions
// distinct, and the first name ends in 1.
QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("fake-notification-server-%1").arg(++counter);
}

// Strips the newline fgets keeps, plus trailing spaces, leaving a bare address.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

PrivateBus::PrivateBus() {
  const std::string config = dir_.file("bus.conf");
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() + "</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Both prints go to fd 1, address line first and pid line second, which is the order the two
  // fgets calls below read them.
  const std::string command = "dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return;
  char line[512];
  if (fgets(line, sizeof line, out)) address_ = trimmed(line);
  if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
  pclose(out);
  // Without a usable pid the address is cleared, so an empty address() marks failure.
  if (pid_ <= 0) address_.clear();
}

PrivateBus::~PrivateBus() {
  // The daemon forked away from us, so it is not our child: no waitpid, just the signal.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

// The object the bus hands the calls to, on the server's thread.
class FakeNotificationServer::Responder : public QDBusVirtualObject {
 public:
  explicit Responder(FakeNotificationServer& server) : server_(server) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    return server_.answer(message, connection);
  }

 private:
  FakeNotificationServer& server_;
};

FakeNotificationServer::FakeNotificationServer(const std::string& address, QStringList capabilities)
    : connectionName_(nextConnectionName()), capabilities_(std::move(capabilities)) {
  std::promise<bool> ready;
  std::future<bool> registered = ready.get_future();
  // ready is captured by reference; it stays valid because get() waits until serve has set it.
  thread_ = std::thread([this, address, &ready] { serve(address, ready); });
  registered_ = registered.get();
}

FakeNotificationServer::~FakeNotificationServer() {
  stopping_ = true;
  thread_.join();
}

void FakeNotificationServer::serve(const std::string& address, std::promise<bool>& ready) {
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), connectionName_);
  {
    Responder responder(*this);
    // Short-circuits: nothing is registered on a failed connection, and the name is claimed only
    // once the object answers at kPath.
    const bool registered = bus.isConnected() && bus.registerVirtualObject(kPath, &responder) &&
                            bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    ready.set_value(registered);
    // The calls come as events of this thread; a timer wakes the loop to see that it is to stop.
    QEventLoop loop;
    QTimer wake;
    wake.start(20);
    while (!stopping_) loop.processEvents(QEventLoop::WaitForMoreEvents);
    // Unregistered inside the block so no call reaches the responder after it is destroyed at the
    // brace.
    bus.unregisterObject(kPath);
  }
  QDBusConnection::disconnectFromBus(connectionName_);
}

std::vector<FakeNotificationServer::NotifyCall> FakeNotificationServer::notifyCalls() const {
  std::lock_guard lock(mutex_);
  return notifyCalls_;
}

std::vector<uint> FakeNotificationServer::closeCalls() const {
  std::lock_guard lock(mutex_);
  return closeCalls_;
}

void FakeNotificationServer::emitActionInvoked(uint id, const QString& actionKey) {
  sendSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(id), actionKey});
}

void FakeNotificationServer::emitNotificationClosed(uint id, uint reason) {
  sendSignal(QStringLiteral("NotificationClosed"), {QVariant::fromValue(id), QVariant::fromValue(reason)});
}

// Runs on the caller's thread, finding the connection by the name serve used.
void FakeNotificationServer::sendSignal(const QString& name, const QList<QVariant>& arguments) {
  QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, name);
  message.setArguments(arguments);
  QDBusConnection(connectionName_).send(message);
}

bool FakeNotificationServer::answer(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.interface() != kInterface) return false;
  const QString member = message.member();
  const QList<QVariant> args = message.arguments();
  if (member == QLatin1String("GetCapabilities")) {
    connection.send(message.createReply(QVariant(capabilities_)));
    return true;
  }
  // Arguments follow the notification spec's order; icon (2), hints (6) and timeout (7) are not
  // kept. Ids count from 1, so the first Notify gets 1.
  if (member == QLatin1String("Notify") && args.size() == 8) {
    std::lock_guard lock(mutex_);
    NotifyCall call{args[0].toString(), args[1].toUInt(), args[3].toString(), args[4].toString(),
                    args[5].toStringList(), nextId_++};
    notifyCalls_.push_back(call);
    connection.send(message.createReply(QVariant::fromValue(call.id)));
    return true;
  }
  if (member == QLatin1String("CloseNotification") && args.size() == 1) {
    std::lock_guard lock(mutex_);
    closeCalls_.push_back(args[0].toUInt());
    connection.send(message.createReply());
    return true;
  }
  // Anything else, including a known method with the wrong argument count, gets UnknownMethod;
  // true means answered.
  connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
  return true;
}

}  // namespace test
