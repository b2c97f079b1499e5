/*
 * Keeps a history of bearer tokens with the period in which each applied, persists it encrypted in
 * the settings store, and turns it into validity periods for sending stored logs. The history is
 * loaded lazily by authTokenHistory and cached in history_. Each change works on a copy and is
 * committed through setAuthTokenHistory. Public methods take monitor_ and then call
 * authTokenHistory and setAuthTokenHistory, which take it again, so they rely on the lock being
 * re-entrant. Delegates are told after the lock is released, from a copy of the list taken under
 * it. finishInitialize is meant to run once at start-up.
 */
#include "telemetry/core/Internals/Context/AuthToken/TLAuthTokenContext.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/String.h"
#include "telemetry/core/Internals/Model/Util/TLUserDefaults.h"
#include "telemetry/core/TLConstants.h"
#include "telemetry/core/TLLogger.h"

using foundation::Date;

namespace {

// Account ids reach the delegates cut to this many characters.
constexpr std::size_t kMaxAccountIdLength = 36;

// A function-local static, so it is initialized once even under concurrent first calls. It guards
// only the shared pointer, not the state of the context.
std::mutex& sharedLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TLAuthTokenContext>& sharedContext() {
  static std::shared_ptr<TLAuthTokenContext> context;
  return context;
}

// Length is counted in UTF-16 units, so a 40-unit id reaches the delegates as its first 36 units.
// An absent or short id passes through unchanged.
std::optional<std::string> shortened(const std::optional<std::string>& accountId) {
  if (!accountId || foundation::length16(*accountId) <= kMaxAccountIdLength) return accountId;
  return foundation::substring16(*accountId, {0, kMaxAccountIdLength});
}

// The history in `data` (an archive of a list of entries), or nothing when it is anything else.
std::optional<TLAuthTokenContext::History> unarchiveHistory(const foundation::Data& data) {
  const auto root = foundation::KeyedUnarchiver::unarchivedObjectOfClasses(
      {foundation::ArchiveClass::Array, "TLAuthTokenInfo"}, data);
  if (!root || !root->isArray()) return std::nullopt;
  TLAuthTokenContext::History history;
  for (const foundation::Value& element : root->arrayValue()) {
    auto entry = element.objectAs<TLAuthTokenInfo>();
    // A single entry of the wrong class discards the whole history, so a partly read archive is
    // never used.
    if (!entry) return std::nullopt;
    history.push_back(std::move(entry));
  }
  return history;
}

std::optional<foundation::Data> archiveHistory(const TLAuthTokenContext::History& history) {
  foundation::Array list;
  for (const auto& entry : history) {
    // The history holds const entries, but the archive array takes plain objects, hence the const
    // cast.
    list.emplace_back(std::static_pointer_cast<foundation::Object>(std::const_pointer_cast<TLAuthTokenInfo>(entry)));
  }
  return foundation::KeyedArchiver::archivedDataWithRootObject(foundation::Value(std::move(list)));
}

}  // namespace

// Holding the lock across check and creation keeps two first callers from making two contexts.
std::shared_ptr<TLAuthTokenContext> TLAuthTokenContext::sharedInstance() {
  std::lock_guard guard(sharedLock());
  auto& context = sharedContext();
  if (!context) context = std::make_shared<TLAuthTokenContext>();
  return context;
}

void TLAuthTokenContext::resetSharedInstance() {
  std::lock_guard guard(sharedLock());
  sharedContext().reset();
}

// TLAuthTokenInfo is registered before authTokenHistory can first unarchive a stored history.
TLAuthTokenContext::TLAuthTokenContext(Clock clock) : clock_(std::move(clock)) {
  TLAuthTokenInfo::registerForCoding();
}

Date TLAuthTokenContext::now() const { return clock_ ? clock_() : Date::now(); }

void TLAuthTokenContext::setAuthToken(const std::optional<std::string>& authToken,
                                      const std::optional<std::string>& givenAccountId,
                                      const std::optional<Date>& givenExpiresOn) {
  const auto accountId = authToken ? givenAccountId : std::nullopt;
  const auto expiresOn = authToken ? givenExpiresOn : std::nullopt;
  Delegates snapshot;
  bool newUser = false;
  {
    std::lock_guard guard(monitor_);
    History history = authTokenHistory();
    const auto last = history.empty() ? nullptr : history.back();
    // This also returns when signing out after an earlier sign-out, since both tokens are absent.
    // It returns before the delegates are copied, so nobody is told.
    if (last && last->authToken() == authToken) return;
    // A new user is either the first entry or one whose account differs, for example "a" before
    // and "b" now.
    newUser = !last || last->accountId() != accountId;

    const Date current = now();
    Date start = current;
    // Example: the last token expired at 10:00 and it is now 10:30. A different user gets a
    // tokenless entry for 10:00 to 10:30, and the new token starts at 10:30. The same user, or a
    // sign-out, gets an entry starting at 10:00.
    if (last && last->expiresOn() && current > *last->expiresOn()) {
      if (authToken && newUser) {
        // The time between the old token's expiry and now belongs to nobody.
        history.push_back(std::make_shared<TLAuthTokenInfo>(std::nullopt, std::nullopt, last->expiresOn(), current));
      } else {
        start = *last->expiresOn();
      }
    }
    // Signing out while the history is empty adds no entry, so the history stays empty and is not
    // stored below.
    if (authToken || !history.empty()) {
      history.push_back(std::make_shared<TLAuthTokenInfo>(authToken, accountId, start, expiresOn));
    }
    // Only the newest kMaxHistoryCount entries are kept; with 6 entries, the first is erased.
    if (history.size() > kMaxHistoryCount) {
      history.erase(history.begin(), history.end() - kMaxHistoryCount);
      TLLogDebug(kTLLogTag, "Size of the token history is exceeded. The oldest token has been removed.");
    }
    // The delegates are copied under the lock so that the calls below run without it, and a
    // delegate that adds or removes delegates does not disturb the loop.
    snapshot = delegates_;
    // Signed out with no token ever used: there is no history to keep, so none is stored (nor
    // its absence reported as a failed save at every start).
    if (!history.empty()) setAuthTokenHistory(std::move(history));
  }
  tellTokenChange(snapshot, authToken, newUser, accountId);
}

void TLAuthTokenContext::tellTokenChange(const Delegates& delegates, const std::optional<std::string>& authToken,
                                         bool newUser, const std::optional<std::string>& accountId) {
  // Every delegate gets the same shortened account id, but the token itself is passed in full.
  const auto shortAccountId = shortened(accountId);
  for (const auto& delegate : delegates) {
    delegate->authTokenContextDidUpdateAuthToken(*this, authToken);
    if (newUser) delegate->authTokenContextDidUpdateAccountId(*this, shortAccountId);
  }
}

std::optional<std::string> TLAuthTokenContext::authToken() {
  std::lock_guard guard(monitor_);
  const History history = authTokenHistory();
  return history.empty() ? std::nullopt : history.back()->authToken();
}

std::optional<std::string> TLAuthTokenContext::accountId() {
  std::lock_guard guard(monitor_);
  const History history = authTokenHistory();
  return history.empty() ? std::nullopt : history.back()->accountId();
}

std::vector<TLAuthTokenValidityInfo> TLAuthTokenContext::authTokenValidityArray() {
  std::lock_guard guard(monitor_);
  const History history = authTokenHistory();
  // With no history there is one period without a token and without bounds, so any stored log
  // falls into it.
  if (history.empty()) return {TLAuthTokenValidityInfo(std::nullopt, std::nullopt, std::nullopt)};
  std::vector<TLAuthTokenValidityInfo> periods;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& entry = history[i];
    // Example: A spans 1 to 5 and B starts at 3 and expires at 9, giving the periods A 1–3 and B
    // 3–9. An entry whose successor has no start time ends at its own expiry instead.
    const bool nextStarts = i + 1 < history.size() && history[i + 1]->startTime();
    periods.emplace_back(entry->authToken(), entry->startTime(),
                         nextStarts ? history[i + 1]->startTime() : entry->expiresOn());
  }
  return periods;
}

void TLAuthTokenContext::removeAuthToken(const std::optional<std::string>& authToken) {
  std::lock_guard guard(monitor_);
  History history = authTokenHistory();
  // The newest entry is always kept, since it holds the current token.
  if (history.size() < 2) {
    TLLogDebug(kTLLogTag, "Couldn't remove token from history; token history is empty or contains only current one.");
    return;
  }
  // Only the front entry can go, and only when its token equals the given one, so entries leave in
  // the order they were added.
  if (!authToken || history.front()->authToken() != authToken) {
    TLLogDebug(kTLLogTag, "Couldn't remove token from history; the token isn't oldest or is already removed.");
    return;
  }
  history.erase(history.begin());
  setAuthTokenHistory(std::move(history));
  TLLogDebug(kTLLogTag, "The token has been removed from the history.");
}

void TLAuthTokenContext::checkIfTokenNeedsToBeRefreshed(const TLAuthTokenValidityInfo& period) {
  Delegates snapshot;
  std::optional<std::string> accountId;
  {
    std::lock_guard guard(monitor_);
    const History history = authTokenHistory();
    // A refresh is asked for only when the period belongs to the newest entry and its token is
    // present and about to expire.
    if (history.empty() || !period.authToken() || history.back()->authToken() != period.authToken() ||
        !period.expiresSoon(now())) {
      return;
    }
    snapshot = delegates_;
    accountId = history.back()->accountId();
  }
  for (const auto& delegate : snapshot) {
    TLLogInfo(kTLLogTag, "The token needs to be refreshed.");
    delegate->authTokenContextRefreshAuthTokenForAccountId(*this, accountId);
  }
}

void TLAuthTokenContext::finishInitialize() {
  {
    std::lock_guard guard(monitor_);
    if (!resetAuthTokenRequired_) return;
    // The flag is cleared under the lock so that only the first call resets. The reset then runs
    // through setAuthToken, which closes the previous run's token period with a sign-out entry.
    resetAuthTokenRequired_ = false;
  }
  setAuthToken(std::nullopt, std::nullopt, std::nullopt);
}

void TLAuthTokenContext::preventResetAuthTokenAfterStart() {
  std::lock_guard guard(monitor_);
  // This only has an effect if it runs before finishInitialize.
  resetAuthTokenRequired_ = false;
}

void TLAuthTokenContext::addDelegate(const std::shared_ptr<TLAuthTokenContextDelegate>& delegate) {
  std::lock_guard guard(monitor_);
  // A null or already present delegate is ignored; presence is compared by pointer.
  if (delegate && std::find(delegates_.begin(), delegates_.end(), delegate) == delegates_.end()) {
    delegates_.push_back(delegate);
  }
}

void TLAuthTokenContext::removeDelegate(const std::shared_ptr<TLAuthTokenContextDelegate>& delegate) {
  std::lock_guard guard(monitor_);
  std::erase(delegates_, delegate);
}

TLAuthTokenContext::History TLAuthTokenContext::authTokenHistory() {
  std::lock_guard guard(monitor_);
  // The cached history is returned by value, so callers change a copy until they pass it to
  // setAuthTokenHistory.
  if (history_) return *history_;
  const foundation::Value stored = TLUserDefaults::shared().objectForKey(kTLAuthTokenHistoryKey);
  // A null value means the key is absent.
  if (stored.isNull()) {
    // Nothing stored: no token was ever used here, which is no failure.
    TLLogDebug(kTLLogTag, "No history state was found.");
    history_ = History{};
    return *history_;
  }
  std::optional<History> loaded;
  if (stored.isData()) {
    if (const auto archive = encrypter_.decryptData(stored.dataValue())) loaded = unarchiveHistory(*archive);
  }
  // A value that is not data, cannot be decrypted or cannot be unarchived is cached as an empty
  // history. It is not reread in this process until resetSharedInstance makes a new context.
  if (loaded) {
    TLLogDebug(kTLLogTag, "Retrieved history state.");
  } else {
    TLLogWarning(kTLLogTag, "Failed to retrieve history state or none was found.");
  }
  history_ = loaded.value_or(History{});
  return *history_;
}

void TLAuthTokenContext::setAuthTokenHistory(History history) {
  std::lock_guard guard(monitor_);
  // An empty history neither replaces the cached one nor the stored one.
  if (history.empty()) {
    TLLogWarning(kTLLogTag, "Failed to save new history state.");
    return;
  }
  const auto archive = archiveHistory(history);
  const auto encrypted = archive ? encrypter_.encryptData(*archive) : std::nullopt;
  // The change holds for this process even when it cannot be stored: the delegates may already
  // know of the new token, and the logs written from now on must be sent with it.
  history_ = std::move(history);
  if (!encrypted) {
    TLLogWarning(kTLLogTag, "Failed to save new history state.");
    return;
  }
  // The value is written only after encryption succeeded; otherwise the previously stored value
  // stays on disk.
  TLUserDefaults::shared().setObject(*encrypted, kTLAuthTokenHistoryKey);
  TLLogDebug(kTLLogTag, "Saved new history state.");
}
