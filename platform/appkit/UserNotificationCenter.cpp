/*
 * Shows UserNotifications on the desktop through FreedesktopNotifications and tracks them in two
 * collections: shown_, keyed by the service's id, holds those actually on screen, and delivered_
 * holds every delivered one in order, including ones the delegate declined. deliverNotification
 * withdraws any earlier showing, consults the delegate, then notifies asynchronously; delivered()
 * records the outcome once the service answers. The service's signals return through actionInvoked
 * and closed, which look the id up in shown_ and then in earlierRuns_, the ids read back from user
 * defaults at construction. Each change to the shown ids is written back by keepShownIDs.
 */
#include "platform/appkit/UserNotificationCenter.h"

#include <algorithm>

#include "platform/appkit/FreedesktopNotifications.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace appkit {
namespace {

// Either text alone when the other is empty, so ("Saved", "") gives "Saved" with no stray line
// break.
std::string bodyOf(const UserNotification& n) {
  if (n.subtitle.empty()) return n.informativeText;
  if (n.informativeText.empty()) return n.subtitle;
  return n.subtitle + "\n" + n.informativeText;
}

}  // namespace

UserNotificationCenter& UserNotificationCenter::defaultUserNotificationCenter() {
  // Never destroyed: Qt's D-Bus machinery is gone by the time static destructors run.
  static UserNotificationCenter* center = new UserNotificationCenter();
  return *center;
}

UserNotificationCenter::UserNotificationCenter(const std::string& busAddress)
    : desktop_(std::make_unique<FreedesktopNotifications>(busAddress)) {
  desktop_->onActionInvoked = [this](std::uint32_t id, const std::string& key) { actionInvoked(id, key); };
  desktop_->onClosed = [this](std::uint32_t id) { closed(id); };
  // Entries of the stored array that are not numbers are skipped.
  const auto kept = foundation::UserDefaults::standardUserDefaults().arrayForKey(kShownIDsKey);
  for (const auto& id : kept.value_or(foundation::Array{})) {
    if (id.isNumber()) earlierRuns_.push_back(static_cast<std::uint32_t>(id.intValue()));
  }
}

UserNotificationCenter::~UserNotificationCenter() = default;

void UserNotificationCenter::deliverNotification(std::shared_ptr<UserNotification> notification) {
  if (!notification) return;
  // Removing first is what makes a second delivery replace the first: its earlier notice is closed
  // and it leaves both lists before being shown again.
  removeDeliveredNotification(notification);
  notification->delivered = false;
  notification->activationType = UserNotificationActivationType::None;
  auto delegate = delegate_.lock();
  if (delegate && !delegate->shouldPresentNotification(*this, notification)) {
    // Id 0 lists a declined notification in delivered_ without putting it in shown_.
    delivered(notification, 0);
    return;
  }
  FreedesktopNotifications::Notice notice{notification->title, bodyOf(*notification), std::nullopt};
  if (notification->hasActionButton) notice.actionButtonTitle = notification->actionButtonTitle;
  // Captured weakly, so a completion arriving after the centre is destroyed finds alive_ expired
  // and returns without touching this; an empty id (a failed notify) leaves the notification
  // undelivered.
  std::weak_ptr<bool> alive = alive_;
  desktop_->notify(notice, [this, alive, notification](std::optional<std::uint32_t> id) {
    if (alive.expired() || !id) return;
    delivered(notification, *id);
  });
}

void UserNotificationCenter::delivered(const std::shared_ptr<UserNotification>& notification,
                                       std::uint32_t id) {
  // Id 0 is never handed out by the service; it marks a notice kept off the screen.
  if (id != 0) {
    shown_[id] = notification;
    // The service may hand out an id again once it has restarted.
    std::erase(earlierRuns_, id);
    keepShownIDs();
  }
  delivered_.push_back(notification);
  notification->delivered = true;
  if (auto delegate = delegate_.lock()) delegate->didDeliverNotification(*this, notification);
}

void UserNotificationCenter::removeDeliveredNotification(const std::shared_ptr<UserNotification>& notification) {
  // Only the first matching id is closed on the desktop; forget then erases every matching entry
  // from both lists.
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second != notification) continue;
    desktop_->close(it->first);
    break;
  }
  forget(notification);
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
  std::vector<std::uint32_t> ids;
  for (const auto& entry : shown_) ids.push_back(entry.first);
  shown_.clear();
  delivered_.clear();
  // Lists are emptied and persisted before the blocking close, so closed signals for these ids
  // then find nothing in shown_.
  keepShownIDs();
  desktop_->closeAndWait(ids);
}

void UserNotificationCenter::forget(const std::shared_ptr<UserNotification>& notification) {
  const auto before = shown_.size();
  std::erase_if(shown_, [&](const auto& entry) { return entry.second == notification; });
  std::erase(delivered_, notification);
  // Writes only when shown_ changed; dropping a declined notification, present only in delivered_,
  // writes nothing.
  if (shown_.size() != before) keepShownIDs();
}

void UserNotificationCenter::keepShownIDs() {
  std::vector<std::uint32_t> ids = earlierRuns_;
  for (const auto& entry : shown_) ids.push_back(entry.first);
  // Keeps the newest kKeptShownIDs: earlier runs' ids come first, then this run's in ascending id
  // order, so 60 earlier plus 10 shown drops the first 6 earlier ones. earlierRuns_ itself is not
  // trimmed.
  if (ids.size() > kKeptShownIDs) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kKeptShownIDs));
  foundation::Array kept;
  for (const std::uint32_t id : ids) kept.push_back(foundation::Value(static_cast<std::int64_t>(id)));
  foundation::UserDefaults::standardUserDefaults().set(foundation::Value(std::move(kept)), kShownIDsKey);
}

std::vector<std::shared_ptr<UserNotification>> UserNotificationCenter::deliveredNotifications() const {
  return delivered_;
}

void UserNotificationCenter::actionInvoked(std::uint32_t id, const std::string& actionKey) {
  auto found = shown_.find(id);
  if (found == shown_.end()) {
    // Another program's notice is none of ours; one an earlier run left behind is, but whatever it
    // offered belonged to that run.
    if (std::find(earlierRuns_.begin(), earlierRuns_.end(), id) != earlierRuns_.end()) {
      foundation::logf("User notifications: notice %@ was left by an earlier run; its \"%@\" cannot be acted on now.",
                       std::to_string(id), actionKey);
    }
    return;
  }
  UserNotificationActivationType type;
  // Only the two keys this centre offers activate; any other key is ignored.
  if (actionKey == FreedesktopNotifications::kActionButtonKey) {
    type = UserNotificationActivationType::ActionButtonClicked;
  } else if (actionKey == FreedesktopNotifications::kDefaultActionKey) {
    type = UserNotificationActivationType::ContentsClicked;
  } else {
    return;  // not a key we offered
  }
  std::shared_ptr<UserNotification> notification = found->second;
  notification->activationType = type;
  if (auto delegate = delegate_.lock()) delegate->didActivateNotification(*this, notification);
}

void UserNotificationCenter::closed(std::uint32_t id) {
  // An earlier run's id is dropped from the persisted list once its notice closes, even though it
  // is never reported.
  if (std::erase(earlierRuns_, id) > 0) keepShownIDs();
  auto found = shown_.find(id);
  if (found == shown_.end()) return;
  // A copy: forget() erases the entry that found->second lives in.
  std::shared_ptr<UserNotification> notification = found->second;
  forget(notification);
}

}  // namespace appkit
