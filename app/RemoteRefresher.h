#pragma once
// RemoteRefresher downloads the contents of remote hostfiles (isRemote YES) from their remoteURL
// through the HTTP client and writes new text into the record in the default context, which
// marks it as changed; nothing reaches the hosts file until the user applies.
//
// refreshAll() refreshes every remote hostfile at once and, when at least one got new text,
// reports the count (the application shows a notification for it). refreshOne() refreshes the
// hostfile the main window has selected and tells the user in an alert when the download failed,
// and why: one alert for one download, however many single refreshes waited for it.
//
// A hostfile has at most one download at a time, whoever asked for it. A refresh that finds one
// running for the address the hostfile has starts nothing (a single refresh waits for that one
// and reports it); one that finds it running for an address the hostfile no longer has cancels it
// and starts afresh. Only the answer of the newest download started for a hostfile, and only
// while the hostfile still has the address it fetched, is used; any other is dropped and logged.
//
// A failed download (no response, a transport error, any status but 200, a body that is empty or
// shows nothing, one that is not UTF-8 text or holds NUL bytes, one larger than kLargestBody, one
// not done within kDownloadDeadline) never touches the hostfile: it keeps its last good contents,
// and the failure is logged. A body over the limit is refused by its announced length before it
// is read, or stopped as soon as it grows past the limit (counted decoded, for a compressed one),
// so a server that sends without end cannot exhaust memory. A completion finds its hostfile again
// by object ID in the default context and skips it when it was deleted meanwhile.
//
// While downloads run, their progress is reported (the window shows it): the bytes received and,
// when every server said how many it sends, the bytes expected. Bodies are checked and turned into
// text off the main thread, so a body of tens of megabytes never holds up the window: the text is
// copied straight from the pieces the body was collected in, the one copy between the network and
// the hostfile, and the body is let go before the window takes the text. Once the last running
// download ended, the memory freed meanwhile is handed back to the system, once.
//
// Main thread only: records are read and written in the default context, and every completion
// runs on the main queue. Create it with create(); completions that arrive after the last owner
// let it go do nothing, and its running downloads are cancelled with it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/coredata/ManagedObject.h"
#include "platform/coredata/ManagedObjectID.h"
#include "platform/foundation/Value.h"

class QWidget;

namespace net {
class URLSession;
}

namespace pipeline {
class CollectedBody;
class SessionManager;
}

namespace app {

class RemoteRefresher : public std::enable_shared_from_this<RemoteRefresher> {
 public:
  static constexpr const char* kErrorMessage = "An error occurred while retrieving this hosts file.";
  // The alert's message when the window shows another hostfile by then: "An error occurred while
  // retrieving the hostfile “Office”.", with the hostfile's readable name (its address when
  // untitled).
  static std::string errorMessageNaming(const std::string& name);
  // The alert's informative text: this, followed by kTryAgainText where trying again may help.
  static constexpr const char* kErrorInformativeText =
      "We were unable to update this hosts file's contents from the network.";
  static constexpr const char* kTryAgainText = "Please try again.";
  // The analytics event of a single refresh.
  static constexpr const char* kRefreshEvent = "refreshRemote";
  // The largest body a remote hostfile may have, in bytes. The largest public blocklists are
  // well under it; anything bigger is not a hosts file worth holding in memory.
  static constexpr std::int64_t kLargestBody = std::int64_t{256} * 1024 * 1024;
  // The longest a download may take from start to end, in seconds: half the refresh interval, so
  // that a server dripping its body out holds a hostfile for no longer than that and the next
  // timed refresh starts afresh. A server that sends nothing for a minute fails sooner.
  static constexpr double kDownloadDeadline = 15 * 60;

  // The single refresh's alert says why it failed in its detail text, one of these.
  static constexpr const char* kUntrustedCertificateDetail = "The server's certificate is not trusted.";
  static constexpr const char* kConnectionRefusedDetail = "The server refused the connection.";
  static constexpr const char* kConnectionLostDetail = "The connection was lost before the whole file arrived.";
  static constexpr const char* kServerSilentDetail = "The server stopped sending.";
  static constexpr const char* kInvalidAddressDetail = "The address is not one the hosts file can be downloaded from.";
  static constexpr const char* kNotTextDetail = "The file is not UTF-8 text.";
  // A UTF-8 body with NUL bytes in it.
  static constexpr const char* kBinaryDetail = "The server sent a file that is not text.";
  // A status of 200 with no body, or one that shows nothing: blank space, line ends, byte order
  // marks and zero-width characters only.
  static constexpr const char* kEmptyDetail = "The server sent an empty file.";
  // A compressed body that broke off before its end, and one whose compressed bytes are damaged.
  static constexpr const char* kIncompleteDetail =
      "The file's compressed data stopped short, so the file arrived incomplete.";
  static constexpr const char* kDamagedDetail = "The file's compressed data is damaged, so it could not be read.";
  // "The server sent the file in the “br” coding, which Quillmere cannot read.", or without the
  // coding's name when it is not known.
  static std::string unreadableCodingDetail(const std::string& coding);
  // "The server answered 404 Not Found."
  static std::string statusDetail(int statusCode);
  // "No server named “example.invalid” could be found."
  static std::string hostNotFoundDetail(const std::string& host);
  // "The download did not finish within 15 minutes."
  static std::string deadlineDetail(double seconds);
  // For a body over `largestBody` bytes: "This hosts file is larger than 256 MiB, ...", the size
  // in the binary units it is counted in, through the locale.
  static std::string tooLargeText(std::int64_t largestBody);

  // How far the running downloads have come, together.
  struct Progress {
    int downloads = 0;            // running; 0 once the last one ended
    std::int64_t received = 0;    // bytes, over all running downloads
    std::int64_t expected = -1;   // bytes, or -1 while any download's length is unknown
  };

  // What the refresher needs from the application; every hook may be empty.
  struct Hooks {
    // Told, after all downloads of one refreshAll() ended, how many hostfiles got new text,
    // when that is at least 1.
    std::function<void(int updatedCount)> hostfilesUpdated;
    // Told after each write of new contents into a record of the default context (to schedule a
    // save, and to show the text where that record is shown).
    std::function<void(const coredata::ManagedObjectPtr& record)> contentsChanged;
    // The window the single refresh's error alert is shown on; null shows it on its own.
    std::function<QWidget*()> sheetWindow;
    // The hostfile that window shows (null for none). The alert names the hostfile it is about
    // when that is another one; without the hook it never does.
    std::function<coredata::ManagedObjectPtr()> shownHostfile;
    // Told when a download starts, makes progress and ends.
    std::function<void(const Progress&)> progressChanged;
  };
  // Told once a refresh has ended: how many hostfiles got new text.
  using Completion = std::function<void(int updatedCount)>;

  static std::shared_ptr<RemoteRefresher> create(Hooks hooks);
  ~RemoteRefresher();
  RemoteRefresher(const RemoteRefresher&) = delete;
  RemoteRefresher& operator=(const RemoteRefresher&) = delete;

  // Starts one download for every remote hostfile that has an address, all at the same time.
  // Once the last one ended (at once when none started) the hostfilesUpdated hook runs when
  // anything changed, then `completion`, both on the main queue. A hostfile whose text is
  // already the downloaded text is left as it is. Returns the number of downloads started.
  // Without a data stack nothing starts. A hostfile whose download of its address (of an earlier
  // call, or of a single refresh) is still running is skipped: a slow server never gets a pile
  // of them.
  int refreshAll(Completion completion = {});

  // Refreshes `record` alone, when it is a remote hostfile with an address; otherwise does
  // nothing and returns false. Sends "refreshRemote", then downloads, or waits for the download
  // of that address already running: status 200 with a UTF-8 body sets that text (even when it is
  // the same, so the hostfile is marked changed); any failure, a body that is empty, blank, not
  // UTF-8 or holding NUL bytes included, shows the error alert, with the cause as its
  // detail text (and the hostfile named, should the window show another by then), and keeps the
  // contents. An answer dropped as stale shows nothing. `completion`
  // (1 when the text was set, else 0) runs on the main queue after that.
  bool refreshOne(const coredata::ManagedObjectPtr& record, Completion completion = {});

  // What a body of status 200 holds: Binary is well-formed UTF-8 with NUL bytes in it.
  enum class Body { Empty, Text, NotText, Binary };
  // `body` as text when it is well-formed UTF-8 without NUL bytes and with something in it that
  // shows (Body::Text), else, with no text: NotText (not UTF-8), Binary (NUL bytes), or Empty
  // (missing, no bytes, or only what shows nothing: white space and line ends of any script, byte
  // order marks, zero-width and other default-ignorable characters). A UTF-8 byte order mark at
  // the start of a text is dropped, as a file read from the disk drops it; every other byte is kept.
  // The text is copied from the body's pieces, which are not joined.
  // Pure; safe from any thread.
  static std::pair<Body, std::string> textOf(const pipeline::CollectedBody& body);

  // How far the running downloads have come.
  Progress progress() const;
  // The session the downloads run on; its configuration bounds each by the deadline.
  const std::shared_ptr<net::URLSession>& session() const;

  // Replace kLargestBody and kDownloadDeadline for the downloads started from now on, so that
  // tests need neither send hundreds of megabytes nor wait a quarter of an hour. A new deadline
  // cancels the downloads running.
  void setLargestBodyForTesting(std::int64_t bytes) { largestBody_ = bytes; }
  void setDeadlineForTesting(double seconds);

 private:
  struct Download;
  struct Outcome;
  using Waiter = std::function<void(const Download&, const Outcome&)>;
  struct Batch;

  explicit RemoteRefresher(Hooks hooks);
  // Downloads `record` for `waiter`, or has it wait for the download of the same address that is
  // running; `single` asks for the single refresh's way of writing.
  void download(const coredata::ManagedObjectPtr& record, Waiter waiter, bool single);
  void finish(const std::shared_ptr<Download>& download);
  Outcome write(Download& download);
  static coredata::ManagedObjectPtr findAgain(const coredata::ObjectIDPtr& objectID);
  static void logFailure(const Download& download);
  static std::string detailFor(const Download& download);
  static bool retryMayHelp(const Download& download);
  void showErrorAlert(const Download& download);
  Download* runningFor(const coredata::ManagedObject& record) const;
  void downloadProgressed(std::uint64_t download, std::int64_t received, std::int64_t expected);
  void reportProgress();

  Hooks hooks_;
  std::shared_ptr<pipeline::SessionManager> sessionManager_;  // its session has the deadline
  // The running downloads: bytes received and expected (-1 unknown), by download number.
  std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> running_;
  // The newest download started for each hostfile (its record in the default context), while it
  // runs. The key is never followed: a download's record, held weakly, says whether it is alive.
  std::map<const coredata::ManagedObject*, std::shared_ptr<Download>> newest_;
  std::uint64_t nextDownload_ = 1;
  std::int64_t largestBody_ = kLargestBody;
  double deadline_ = kDownloadDeadline;
};

}  // namespace app
