#pragma once
// HostsFileWatch tells when what is at the hosts path changes, wherever the change is made on the
// way to it. It resolves the path as the system does, link by link
// (foundation::FileManager::resolvePath), and watches the folder of
// every entry met on the way (each link's, and the file's at the end, or the nearest that exists
// while something is missing) and the folder above each, and the file itself: a file replaced by
// a rename, written anew after a removal, made readable, a link pointed elsewhere, a folder
// removed and made again are all told by those watches. What none of them is told of (a folder
// far up renamed away) a re-check finds: while it is on, the path is resolved again every
// kRecheckInterval, a few system calls that read no byte of the file. It emits `changed` on the
// main thread for each change it sees; changes to other files of those folders are not announced.
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <string>

#include <sys/types.h>
#include <time.h>

class QFileSystemWatcher;
class QTimer;

namespace app {

class HostsFileWatch : public QObject {
  Q_OBJECT

 public:
  // How often the path is resolved again while rechecking: what the file watch is not told of
  // shows within about this.
  static constexpr std::chrono::milliseconds kRecheckInterval{1000};

  // Starts watching `path` (which need not exist yet, nor its folders), without rechecking.
  explicit HostsFileWatch(const std::string& path, QObject* parent = nullptr);

  // Turns the re-check on or off (on while what is at the path is shown). Turned on, the path is
  // looked at once at once, then every kRecheckInterval.
  void setRechecking(bool on);
  bool isRechecking() const;

 signals:
  void changed();

 private:
  // What the path leads to: the state of the resolution, the path it ended at, and for a file or
  // anything else found there, what tells one version of it from another.
  enum class State { Found, Missing, DanglingLink, Loop, FolderBlocked, OtherFailure };
  struct Signature {
    State state = State::Missing;
    int error = 0;         // the system's error, when the resolution failed
    QString resolved;      // the path it ended at, or failed at
    bool readable = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;  // the type and permission bits
    off_t size = -1;
    timespec modified{};
    timespec statusChanged{};
    bool operator==(const Signature& other) const;
  };
  // The signature of what is at the path now, and the folders to watch on the way to it.
  struct Resolution {
    Signature signature;
    QStringList folders;
  };
  Resolution resolve() const;

  // Resolves the path again, sets the watches where they belong now and emits `changed` when
  // what it leads to is not what was seen last, or always with `announce`.
  void check(bool announce);
  // Watches `folders` and the file at `signature`, where the watch held is not on what is at
  // those paths now: a watch follows the file or folder it was set on, which a rename over the
  // path or a removal leaves behind.
  void watch(const Resolution& now);

  // What each watch was set on: its device and inode, with the mode, so that a folder made
  // readable is tried again; and whether the watch could be set.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Watched {
    Identity identity;
    bool taken = false;
  };

  std::string path_;  // as given: a relative one is resolved from the current folder, as the system does
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer* recheck_ = nullptr;
  std::map<QString, Watched> watched_;
  Signature seen_;
};

}  // namespace app
