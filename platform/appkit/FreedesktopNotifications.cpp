/*
 * Shows notices through the desktop notification service in two asynchronous D-Bus steps: notify()
 * asks GetCapabilities, and the reply decides how sendNotify builds the Notify call. Each step's
 * watcher is a child of this object, so destroying the object discards pending replies and their
 * completions never run. The service's signals arrive on two slots and are passed to
 * onActionInvoked and onClosed as they come. A private connection gets a unique name, and the
 * destructor closes it by that name.
 */
#include "platform/appkit/FreedesktopNotifications.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

#include "platform/foundation/Log.h"

namespace appkit {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString nextConnectionName() {
  // Qt connection names are process-wide, and connectToBus hands back an existing connection of
  // the same name. Numbering each private connection (suffix 1, 2, ...) keeps two instances from
  // sharing one.
  static std::atomic<int> counter{0};
  return QStringLiteral("quillmere-notifications-%1").arg(++counter);
}

QDBusConnection openBus(const std::string& address, const QString& name) {
  // The shared session bus is never disconnected by this object, since privateConnectionName_
  // stays empty for it.
  if (address.empty()) return QDBusConnection::sessionBus();
  return QDBusConnection::connectToBus(QString::fromStdString(address), name);
}

QDBusMessage method(const QString& name) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, name);
}

void logNotShown(const std::string& summary, const QString& why) {
  foundation::logf("User notifications: \"%@\" not shown: %@.", summary, why.toStdString());
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(const std::string& busAddress)
    : bus_(openBus(busAddress, busAddress.empty() ? QString() : nextConnectionName())) {
  // The name is kept before the connected check, so the destructor releases it whether or not the
  // connection came up.
  if (!busAddress.empty()) privateConnectionName_ = bus_.name();
  // Without a connection no signals are subscribed; notify() then only logs and completes.
  if (!bus_.isConnected()) return;
  // Listening to the well-known name (not any sender) keeps other peers from activating our
  // notices with forged signals.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(uint, uint)));
}

FreedesktopNotifications::~FreedesktopNotifications() {
  if (bus_.isConnected()) {
    // disconnect must be given exactly the arguments passed to connect for the subscription to be
    // found.
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
  }
  if (!privateConnectionName_.isEmpty()) QDBusConnection::disconnectFromBus(privateConnectionName_);
}

bool FreedesktopNotifications::isConnected() const { return bus_.isConnected(); }

void FreedesktopNotifications::notify(const Notice& notice, NotifyCompletion completion) {
  if (!bus_.isConnected()) {
    // On this path the completion runs synchronously, before notify() returns, unlike the reply
    // paths.
    logNotShown(notice.summary, QStringLiteral("no session bus (%1)").arg(bus_.lastError().message()));
    completion(std::nullopt);
    return;
  }
  // With this object as parent, the watcher dies with it, so the lambda's captured `this` cannot
  // outlive the object.
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(method(QStringLiteral("GetCapabilities")), kTimeoutMilliseconds), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, notice, completion = std::move(completion)](QDBusPendingCallWatcher* call) {
            // The watcher is deleted later, not here, because it is still inside its own finished
            // signal.
            call->deleteLater();
            QDBusPendingReply<QStringList> reply = *call;
            if (reply.isError()) {
              logNotShown(notice.summary, reply.error().message());
              completion(std::nullopt);
              return;
            }
            // Capabilities decide what the Notify call may carry. For example, a reply of ["body",
            // "actions"] gives the notice its buttons and a text body sent as it is.
            const bool withActions = reply.value().contains(QStringLiteral("actions"));
            if (!withActions && notice.actionButtonTitle) {
              foundation::logf("User notifications: the notification server shows no actions; \"%@\" goes without its button.",
                               notice.summary);
            }
            // A server that takes markup in the body would read a "<b>" or an "&" in our text as
            // markup: the body is escaped for it, and left as it is for one that shows text.
            const bool bodyIsMarkup = reply.value().contains(QStringLiteral("body-markup"));
            sendNotify(notice, withActions, bodyIsMarkup, completion);
          });
}

void FreedesktopNotifications::sendNotify(const Notice& notice, bool withActions, bool bodyIsMarkup,
                                          NotifyCompletion completion) {
  QStringList actions;
  if (withActions) {
    // The body's own action, so a click on it reaches us as well; servers show no label for it.
    actions << QString::fromLatin1(kDefaultActionKey) << QString();
    if (notice.actionButtonTitle) {
      actions << QString::fromLatin1(kActionButtonKey) << QString::fromStdString(*notice.actionButtonTitle);
    }
  }
  QDBusMessage call = method(QStringLiteral("Notify"));
  const QString body = QString::fromStdString(notice.body);
  // By the specification's argument order: application name, replaces_id 0 for a new notice, no
  // icon, summary, body, actions, no hints, and an expiry of -1 for the server's default.
  call << QStringLiteral("Quillmere") << uint(0) << QString() << QString::fromStdString(notice.summary)
       << (bodyIsMarkup ? body.toHtmlEscaped() : body) << actions << QVariantMap() << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kTimeoutMilliseconds), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [summary = notice.summary, completion = std::move(completion)](QDBusPendingCallWatcher* pending) {
            pending->deleteLater();
            QDBusPendingReply<uint> reply = *pending;
            if (reply.isError()) {
              logNotShown(summary, reply.error().message());
              completion(std::nullopt);
              return;
            }
            // The server's notice id is what ActionInvoked and NotificationClosed later report, so
            // callers keep it to match those signals.
            completion(std::uint32_t(reply.value()));
          });
}

void FreedesktopNotifications::close(std::uint32_t id) {
  if (!bus_.isConnected()) return;
  QDBusMessage call = method(QStringLiteral("CloseNotification"));
  call << uint(id);
  // The pending reply is dropped unwatched, so failures go unseen.
  bus_.asyncCall(call, kTimeoutMilliseconds);
}

void FreedesktopNotifications::closeAndWait(const std::vector<std::uint32_t>& ids) {
  if (!bus_.isConnected()) return;
  std::vector<QDBusPendingCall> calls;
  // Every call is sent before any is awaited, so the waits overlap. For example, three ids block
  // for about 1500 ms at most, not 4500.
  for (const std::uint32_t id : ids) {
    QDBusMessage call = method(QStringLiteral("CloseNotification"));
    call << uint(id);
    calls.push_back(bus_.asyncCall(call, kTimeoutMilliseconds));
  }
  // waitForFinished blocks this thread until each call has its reply or has timed out.
  for (auto& call : calls) call.waitForFinished();
}

void FreedesktopNotifications::actionInvoked(uint id, const QString& actionKey) {
  // The key is "default" for a click on the body, or "apply" for the button.
  if (onActionInvoked) onActionInvoked(std::uint32_t(id), actionKey.toStdString());
}

void FreedesktopNotifications::notificationClosed(uint id, uint reason) {
  (void)reason;
  if (onClosed) onClosed(std::uint32_t(id));
}

}  // namespace appkit
