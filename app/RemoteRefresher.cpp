#include "app/RemoteRefresher.h"

#include <QLocale>

#include <chrono>
#include <cmath>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/HostGroupFields.h"
#include "app/TelemetrySeam.h"
#include "app/UTF8Text.h"
#include "coredata/ContextCategories.h"
#include "coredata/ObjectCategories.h"
#include "net/pipeline/CollectedBody.h"
#include "net/pipeline/SessionManager.h"
#include "platform/appkit/Alert.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/FreeMemory.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ReserveData.h"
#include "platform/foundation/String.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"

namespace app {

using Clock = std::chrono::steady_clock;

// One download of a hostfile: what it fetches, who waits for it, and what it brought back to the
// main queue. The record itself is held weakly, as it may have been deleted, or the stack rebuilt,
// while the download ran; its ID is held strongly, as a context follows a temporary ID to the
// permanent one that replaced it only while someone holds that temporary ID.
struct RemoteRefresher::Download {
  std::uint64_t number = 0;
  coredata::ObjectIDPtr objectID;
  // The record it is for, as the default context holds it: its one instance there keeps its
  // identity when the store gives it a permanent ID while this runs, where the ID's URI does not.
  std::weak_ptr<coredata::ManagedObject> record;
  const coredata::ManagedObject* key = nullptr;  // its key among the newest downloads
  std::string url;
  std::int64_t largestBody = kLargestBody;  // the limits the download ran with
  double deadline = kDownloadDeadline;
  Clock::time_point started = Clock::now();
  // Held while it runs, so that it can be cancelled.
  std::shared_ptr<pipeline::DataRequest> request;
  // Told of the outcome in the order they came: the refreshes that started it or waited for it.
  std::vector<Waiter> waiters;
  bool single = false;  // a single refresh waits: the text is set even when it is unchanged

  int statusCode = 0;  // 0 when no response came
  // The transfer's own failure: a body cut short must not pass for the whole of it.
  std::optional<foundation::Error> transferError;
  bool invalidAddress = false;  // the address could not be made into a request
  Body body = Body::Empty;
  std::string text;
  // The hostfile's text when the download started, shared, and whether the new text is the same,
  // found off the main thread: comparing hundreds of megabytes there would hold up the window.
  foundation::Value before;
  bool unchanged = false;

  // Status 200 with the whole body: what it holds is still to be looked at.
  bool answered() const { return !transferError && !invalidAddress && statusCode == 200; }
  // A body that is not text, or holds nothing, fails like a failed transfer: it must not pass for
  // an update, nor wipe the hostfile.
  bool succeeded() const { return answered() && body == Body::Text; }
  long errorCode() const {
    return transferError && transferError->domain() == foundation::kURLErrorDomain ? transferError->code() : 0;
  }
  bool tooLarge() const { return errorCode() == net::URLErrorDataLengthExceedsMaximum; }
  bool pastDeadline() const {
    return errorCode() == net::URLErrorTimedOut &&
           std::chrono::duration<double>(Clock::now() - started).count() >= deadline;
  }
};

// What came of a download for the hostfile.
struct RemoteRefresher::Outcome {
  bool failed = false;   // it failed, and was the answer to use
  bool written = false;  // its text was set
  bool changed = false;  // ... and differs from what the hostfile held
};

// The counter and the group of one refreshAll(); they live until the group's notification ran.
struct RemoteRefresher::Batch {
  int updated = 0;
  std::shared_ptr<dispatch::Group> group = dispatch::Group::create();
};

namespace {

// The bodies of a batch of downloads are freed a moment after the last one ended, by their last
// holders on other threads; the memory is handed back to the system once this much time has passed.
constexpr double kMemoryReturnDelay = 0.2;

bool hasAddress(const coredata::ManagedObject& record) { return !record.valueForKey(HostGroup::kRemoteURLKey).isNull(); }

// "256 MiB": the size in the binary units the limits are counted in, with decimals only where it
// is not a whole number of its unit.
std::string sizeText(std::int64_t bytes) {
  std::int64_t unit = 1;
  while (unit < (std::int64_t{1} << 60) && bytes / 1024 >= unit) unit *= 1024;
  const int decimals = bytes % unit == 0 ? 0 : 2;
  return QLocale().formattedDataSize(bytes, decimals, QLocale::DataSizeIecFormat).toStdString();
}

// The detail of a body that could not be decoded: cut short, damaged, or in a coding not read.
std::string decodingDetail(const foundation::Error& error) {
  switch (net::contentDecodingReason(error).value_or(net::ContentDecodingDamaged)) {
    case net::ContentDecodingIncomplete: return RemoteRefresher::kIncompleteDetail;
    case net::ContentDecodingUnsupportedCoding: {
      const auto underlying = error.underlyingError();
      const foundation::Value coding = underlying->userInfo().get(net::kContentCodingErrorKey);
      return RemoteRefresher::unreadableCodingDetail(coding.isString() ? coding.stringValue() : std::string());
    }
    case net::ContentDecodingDamaged: break;
  }
  return RemoteRefresher::kDamagedDetail;
}

// Whether the well-formed UTF-8 `text` holds nothing that shows: only blanks and line ends of any
// script, byte order marks and other zero-width characters. Stops at the first one that shows,
// which in a hosts file is at its start.
constexpr std::string_view kUTF8ByteOrderMark = "\xEF\xBB\xBF";

bool showsNothing(std::string_view text) {
  static const auto blank = foundation::CharacterSet::whitespaceNewlineAndIgnorable();
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequenceLength(lead);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!blank.contains(c)) return false;
    i += length;
  }
  return true;
}

// "15 minutes", "1 minute", "90 seconds".
std::string durationText(double seconds) {
  const auto whole = static_cast<long long>(std::llround(seconds));
  const auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (whole >= 60 && whole % 60 == 0) return plural(whole / 60, "minute");
  return plural(whole, "second");
}

// "not found" as "Not Found".
std::string titleCased(std::string words) {
  bool start = true;
  for (char& c : words) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ' || c == '-';
  }
  return words;
}

// The session of the refresher's downloads: the client's defaults, with every download bounded
// as a whole by `deadline`.
std::shared_ptr<pipeline::SessionManager> makeSessionManager(double deadline) {
  auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
  for (const auto& [name, value] : pipeline::SessionManager::defaultHTTPHeaders()) {
    configuration.httpAdditionalHeaders.set(name, value);
  }
  configuration.timeoutIntervalForResource = deadline;
  return pipeline::SessionManager::create(std::move(configuration));
}

}  // namespace

std::string RemoteRefresher::statusDetail(int statusCode) {
  return "The server answered " + std::to_string(statusCode) + " " +
         titleCased(net::HTTPURLResponse::localizedStringForStatusCode(statusCode)) + ".";
}

std::string RemoteRefresher::hostNotFoundDetail(const std::string& host) {
  return "No server named \u201c" + host + "\u201d could be found.";
}

std::string RemoteRefresher::deadlineDetail(double seconds) {
  return "The download did not finish within " + durationText(seconds) + ".";
}

std::string RemoteRefresher::unreadableCodingDetail(const std::string& coding) {
  if (coding.empty()) return "The server sent the file in a coding Quillmere cannot read.";
  return "The server sent the file in the \u201c" + coding + "\u201d coding, which Quillmere cannot read.";
}

std::string RemoteRefresher::tooLargeText(std::int64_t largestBody) {
  return "This hosts file is larger than " + sizeText(largestBody) + ", the most a remote hosts file may hold.";
}

void RemoteRefresher::logFailure(const Download& download) {
  const std::string& url = download.url;
  if (download.tooLarge()) {
    foundation::logf("Remote hostfile %@: larger than %@; its contents are kept.", url, sizeText(download.largestBody));
  } else if (download.pastDeadline()) {
    foundation::logf("Remote hostfile %@: not done within %@; its contents are kept.", url,
                     durationText(download.deadline));
  } else if (download.transferError) {
    foundation::logf("Remote hostfile %@: %@; its contents are kept.", url, download.transferError->localizedDescription());
  } else if (download.invalidAddress) {
    foundation::logf("Remote hostfile %@: not a valid address; its contents are kept.", url);
  } else if (download.statusCode == 200 && download.body == Body::NotText) {
    foundation::logf("Remote hostfile %@: the body is not UTF-8 text; its contents are kept.", url);
  } else if (download.statusCode == 200 && download.body == Body::Binary) {
    foundation::logf("Remote hostfile %@: the body holds NUL bytes, so it is not text; its contents are kept.", url);
  } else if (download.statusCode == 200) {
    foundation::logf("Remote hostfile %@: the answer is empty; its contents are kept.", url);
  } else if (download.statusCode == 0) {
    foundation::logf("Remote hostfile %@: no response; its contents are kept.", url);
  } else {
    foundation::logf("Remote hostfile %@: status %@; its contents are kept.", url, std::to_string(download.statusCode));
  }
}

std::string RemoteRefresher::detailFor(const Download& download) {
  if (download.tooLarge()) return tooLargeText(download.largestBody);
  if (download.pastDeadline()) return deadlineDetail(download.deadline);
  if (download.invalidAddress) return kInvalidAddressDetail;
  if (download.transferError) {
    switch (download.errorCode()) {
      case net::URLErrorServerCertificateUntrusted:
      case net::URLErrorServerCertificateHasBadDate:
      case net::URLErrorServerCertificateHasUnknownRoot:
      case net::URLErrorServerCertificateNotYetValid: return kUntrustedCertificateDetail;
      case net::URLErrorCannotFindHost:
      case net::URLErrorDNSLookupFailed: {
        const auto url = net::URL::fromString(download.url);
        return hostNotFoundDetail(url ? url->host().value_or(download.url) : download.url);
      }
      case net::URLErrorCannotConnectToHost: return kConnectionRefusedDetail;
      case net::URLErrorNetworkConnectionLost: return kConnectionLostDetail;
      case net::URLErrorTimedOut: return kServerSilentDetail;
      case net::URLErrorBadURL:
      case net::URLErrorUnsupportedURL: return kInvalidAddressDetail;
      case net::URLErrorCannotDecodeContentData: return decodingDetail(*download.transferError);
      default: return download.transferError->localizedDescription();
    }
  }
  if (download.statusCode == 200) {
    switch (download.body) {
      case Body::Empty: return kEmptyDetail;
      case Body::Binary: return kBinaryDetail;
      case Body::NotText:
      case Body::Text: break;
    }
    return kNotTextDetail;
  }
  return statusDetail(download.statusCode);
}

bool RemoteRefresher::retryMayHelp(const Download& download) {
  if (download.tooLarge() || download.invalidAddress) return false;
  if (download.pastDeadline()) return true;
  if (download.transferError) {
    switch (download.errorCode()) {
      case net::URLErrorTimedOut:
      case net::URLErrorCannotFindHost:
      case net::URLErrorDNSLookupFailed:
      case net::URLErrorCannotConnectToHost:
      case net::URLErrorNetworkConnectionLost:
      case net::URLErrorNotConnectedToInternet:
      case net::URLErrorSecureConnectionFailed: return true;
      // A compressed body cut short is often a passing fault; one in a coding not read is not.
      case net::URLErrorCannotDecodeContentData:
        return net::contentDecodingReason(*download.transferError) == net::ContentDecodingIncomplete;
      default: return false;
    }
  }
  // A body that is not text stays what it is; so does a missing or forbidden file. A server that
  // is overloaded, failing or asking to be called back later may answer next time, and so may
  // one whose file was empty while its publisher wrote it anew.
  const int status = download.statusCode;
  if (status == 200 && download.body == Body::Empty) return true;
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::shared_ptr<RemoteRefresher> RemoteRefresher::create(Hooks hooks) {
  return std::shared_ptr<RemoteRefresher>(new RemoteRefresher(std::move(hooks)));
}

RemoteRefresher::RemoteRefresher(Hooks hooks)
    : hooks_(std::move(hooks)), sessionManager_(makeSessionManager(kDownloadDeadline)) {}

// The session manager goes with the refresher, and cancels what still runs.
RemoteRefresher::~RemoteRefresher() = default;

void RemoteRefresher::setDeadlineForTesting(double seconds) {
  deadline_ = seconds;
  sessionManager_ = makeSessionManager(seconds);
}

std::pair<RemoteRefresher::Body, std::string> RemoteRefresher::textOf(const pipeline::CollectedBody& body) {
  // An empty body is no body: a server answering 200 with nothing must not wipe a hostfile. Nor
  // must one answering a line end or a few blanks, as some do in place of an error page, nor the
  // byte order mark an editor saves for an empty file.
  if (!body.exists() || body.size() == 0) return {Body::Empty, {}};
  std::string text;
  foundation::reserveData(text, body.size());
  body.appendTo(text);
  if (!isWellFormedUTF8(text)) return {Body::NotText, {}};
  // NULs are well-formed UTF-8, but no text file holds them, and the hosts file must not.
  if (text.find('\0') != std::string::npos) return {Body::Binary, {}};
  if (showsNothing(text)) return {Body::Empty, {}};
  // The mark an editor may put before a file's text is no part of it: kept, it would stand before
  // the first entry in the hosts file, and the system would not read that entry. A file read from
  // the disk loses it the same way.
  if (text.starts_with(kUTF8ByteOrderMark)) text.erase(0, kUTF8ByteOrderMark.size());
  return {Body::Text, std::move(text)};
}

int RemoteRefresher::refreshAll(Completion completion) {
  auto batch = std::make_shared<Batch>();
  std::weak_ptr<RemoteRefresher> weak = weak_from_this();
  int started = 0;
  if (const auto context = DSManagedObjectContext::DS_defaultContext()) {
    const auto predicate = coredata::Predicate::withFormat("isRemote == true");
    const auto records = DSManagedObject::DS_findAllWithPredicate(HostGroup::kEntityName, predicate, context);
    for (const auto& record : records.value_or(DSObjects{})) {
      if (!hasAddress(*record)) continue;
      if (const Download* running = runningFor(*record); running && running->url == HostGroupFields::remoteURL(*record)) {
        foundation::logf("Remote hostfile %@: still downloading; not started again.", running->url);
        continue;
      }
      batch->group->enter();
      ++started;
      download(record, [batch](const Download&, const Outcome& outcome) {
        if (outcome.changed) ++batch->updated;
        batch->group->leave();
      }, false);
    }
  }
  batch->group->notify(dispatch::Queue::main(), [weak, batch, completion = std::move(completion)] {
    const auto self = weak.lock();
    if (self && batch->updated >= 1 && self->hooks_.hostfilesUpdated) self->hooks_.hostfilesUpdated(batch->updated);
    if (completion) completion(batch->updated);
  });
  return started;
}

bool RemoteRefresher::refreshOne(const coredata::ManagedObjectPtr& record, Completion completion) {
  if (!record || !HostGroupFields::isRemote(*record) || !hasAddress(*record)) return false;
  trackEvent(kRefreshEvent);
  // The alert of a failure is finish()'s: one for the download, however many presses joined it.
  download(record, [completion = std::move(completion)](const Download&, const Outcome& outcome) {
    if (completion) completion(outcome.written ? 1 : 0);
  }, true);
  return true;
}

// A record freed while its download ran may leave its address to a new one: that one's download
// is not the old record's.
RemoteRefresher::Download* RemoteRefresher::runningFor(const coredata::ManagedObject& record) const {
  const auto found = newest_.find(&record);
  if (found == newest_.end() || found->second->record.lock().get() != &record) return nullptr;
  return found->second.get();
}

void RemoteRefresher::download(const coredata::ManagedObjectPtr& record, Waiter waiter, bool single) {
  const std::string url = HostGroupFields::remoteURL(*record);
  if (Download* found = runningFor(*record)) {
    Download& running = *found;
    if (running.url == url) {
      running.waiters.push_back(std::move(waiter));
      running.single = running.single || single;
      return;
    }
    // Its answer would be dropped anyway: the hostfile no longer has that address.
    foundation::logf("Remote hostfile %@: its address is now %@; the download of the old one is cancelled.",
                     running.url, url);
    running.request->cancel();
  }

  auto pending = std::make_shared<Download>();
  pending->number = nextDownload_++;
  pending->objectID = record->objectID();
  pending->record = record;
  pending->key = record.get();
  pending->url = url;
  pending->largestBody = largestBody_;
  pending->deadline = deadline_;
  pending->waiters.push_back(std::move(waiter));
  pending->single = single;
  pending->before = HostGroupFields::sharedContentsProxy(*record);
  newest_[pending->key] = pending;
  running_[pending->number] = {0, -1};
  reportProgress();

  std::weak_ptr<RemoteRefresher> weak = weak_from_this();
  const std::uint64_t number = pending->number;
  pending->request = sessionManager_->request(url, pipeline::HTTPMethod::get, std::nullopt,
                                              pipeline::URLEncoding::default_(), std::nullopt);
  pending->request->limitBody(pending->largestBody);
  pending->request->downloadProgress([weak, number](const std::shared_ptr<pipeline::Progress>& progress) {
    if (const auto self = weak.lock()) {
      self->downloadProgressed(number, progress->completedUnitCount(), progress->totalUnitCount());
    }
  });
  // The parsed JSON is ignored: any body, JSON or not, is the hostfile's text. The body is checked
  // and copied into text on a background queue; what the window sees happens on the main queue.
  pending->request->responseJSON(
      dispatch::Queue::global(dispatch::QualityOfService::Utility), foundation::JSONReadingAllowFragments,
      [pending, weak](const pipeline::DataResponse<foundation::Value>& response) {
        // The JSON parse's own failure is no failure of the download; the transfer's is.
        if (const auto error = response.error()) {
          if (const auto* platform = error->as<foundation::Error>()) pending->transferError = *platform;
          if (const auto* client = error->as<pipeline::PipelineError>()) pending->invalidAddress = client->isInvalidURLError();
        }
        if (response.response()) pending->statusCode = response.response()->statusCode();
        if (pending->answered()) {
          std::tie(pending->body, pending->text) = textOf(*response.sharedData());
          pending->unchanged = pending->before.isString() && pending->before.stringValue() == pending->text;
        }
        dispatch::Queue::main()->async([pending, weak] {
          pending->request.reset();  // it holds this handler, and so `pending`
          if (const auto self = weak.lock()) return self->finish(pending);
          // The refresher is gone: the waiters hear that nothing came of it.
          for (const auto& waiter : pending->waiters) waiter(*pending, Outcome{});
        });
      });
}

void RemoteRefresher::finish(const std::shared_ptr<Download>& download) {
  running_.erase(download->number);
  const auto found = newest_.find(download->key);
  const bool newest = found != newest_.end() && found->second == download;
  if (newest) newest_.erase(found);
  reportProgress();
  // Bodies of hundreds of megabytes, taken in on worker threads, would otherwise leave the
  // allocator holding that much for good. Once the last download of a batch ended: handing memory
  // back takes every arena's lock in turn.
  if (running_.empty()) {
    dispatch::Queue::global(dispatch::QualityOfService::Utility)->asyncAfter(kMemoryReturnDelay, [] {
      foundation::returnFreeMemory();
    });
  }

  Outcome outcome;
  if (!newest) {
    foundation::logf("Remote hostfile %@: a newer download of it was started; this answer is dropped.", download->url);
  } else {
    outcome = write(*download);
  }
  // One outcome, one alert: a single refresh asked, or joined, for the whole download.
  if (outcome.failed && download->single) showErrorAlert(*download);
  for (const auto& waiter : download->waiters) waiter(*download, outcome);
}

RemoteRefresher::Outcome RemoteRefresher::write(Download& download) {
  Outcome outcome;
  const auto record = findAgain(download.objectID);
  if (!record) return outcome;  // deleted while downloading
  if (HostGroupFields::remoteURL(*record) != download.url) {
    foundation::logf("Remote hostfile %@: its address changed while it downloaded; the answer is dropped.",
                     download.url);
    return outcome;
  }
  if (!download.succeeded()) {
    logFailure(download);
    outcome.failed = true;
    return outcome;
  }
  // The text the download was compared with, still the hostfile's (the same shared text, not an
  // equal one): the comparison made off the main thread holds. Otherwise, compare here.
  foundation::Value current = HostGroupFields::sharedContentsProxy(*record);
  const bool comparedWithCurrent =
      download.before.isString() && &current.stringValue() == &download.before.stringValue();
  outcome.changed = comparedWithCurrent ? !download.unchanged : current.stringValue() != download.text;
  // A single refresh sets the text even when unchanged: the user asked for it, so it counts as a
  // change. An unchanged text is set again as the hostfile holds it, so that the editor, reading
  // that very text, is not left holding the hostfile's former copy beside an equal new one.
  if (outcome.changed) {
    HostGroupFields::setContentsProxy(*record, std::move(download.text));
  } else if (download.single) {
    HostGroupFields::setSharedContentsProxy(*record, current);
  }
  if (outcome.changed || download.single) {
    outcome.written = true;
    if (hooks_.contentsChanged) hooks_.contentsChanged(record);
  }
  // The text it replaced, or the equal one that came, goes back to the system off the main thread.
  dispatch::Queue::global(dispatch::QualityOfService::Utility)
      ->async([before = std::move(download.before), current = std::move(current), text = std::move(download.text)] {});
  return outcome;
}

const std::shared_ptr<net::URLSession>& RemoteRefresher::session() const { return sessionManager_->session(); }

RemoteRefresher::Progress RemoteRefresher::progress() const {
  Progress progress;
  progress.downloads = static_cast<int>(running_.size());
  progress.received = 0;
  progress.expected = running_.empty() ? -1 : 0;
  for (const auto& [number, bytes] : running_) {
    progress.received += bytes.first;
    if (bytes.second < 0 || progress.expected < 0) {
      progress.expected = -1;
    } else {
      progress.expected += bytes.second;
    }
  }
  return progress;
}

void RemoteRefresher::downloadProgressed(std::uint64_t download, std::int64_t received, std::int64_t expected) {
  const auto found = running_.find(download);
  if (found == running_.end()) return;  // a late report of a download that has ended
  found->second = {received, expected > 0 ? expected : -1};
  reportProgress();
}

void RemoteRefresher::reportProgress() {
  if (hooks_.progressChanged) hooks_.progressChanged(progress());
}

coredata::ManagedObjectPtr RemoteRefresher::findAgain(const coredata::ObjectIDPtr& objectID) {
  const auto context = DSManagedObjectContext::DS_defaultContext();
  if (!context || !objectID) return nullptr;
  foundation::Error error;
  auto record = context->existingObjectWithID(objectID, &error);
  if (!record || record->isDeleted()) return nullptr;
  return record;
}

std::string RemoteRefresher::errorMessageNaming(const std::string& name) {
  return "An error occurred while retrieving the hostfile \u201c" + name + "\u201d.";
}

void RemoteRefresher::showErrorAlert(const Download& download) {
  appkit::Alert alert;
  // The user may have gone on to another row while it downloaded: "this hosts file" would be that.
  const auto record = findAgain(download.objectID);
  const bool another = hooks_.shownHostfile && record && hooks_.shownHostfile() != record;
  alert.setMessageText(another ? errorMessageNaming(HostGroupFields::readableName(*record)) : kErrorMessage);
  alert.setInformativeText(retryMayHelp(download) ? std::string(kErrorInformativeText) + " " + kTryAgainText
                                                  : std::string(kErrorInformativeText));
  alert.setDetailText(detailFor(download));
  alert.beginSheetModalForWindow(hooks_.sheetWindow ? hooks_.sheetWindow() : nullptr, [](long) {});
}

}  // namespace app
