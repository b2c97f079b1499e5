#include "app/HostsFileWatch.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace app {

namespace {

// The folder `path` names (an absolute path with no link, "." or ".." in it) is in.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool HostsFileWatch::Signature::operator==(const Signature& other) const {
  return state == other.state && error == other.error && resolved == other.resolved && readable == other.readable &&
         device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
         modified == other.modified && statusChanged == other.statusChanged;
}

HostsFileWatch::HostsFileWatch(const std::string& path, QObject* parent)
    : QObject(parent),
      path_(path),
      watcher_(new QFileSystemWatcher(this)),
      recheck_(new QTimer(this)) {
  // A write into the file itself, or the file removed or renamed away.
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { check(true); });
  // An entry of a folder added, removed, renamed or changed: news only when it made the path
  // lead to something else.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { check(false); });
  recheck_->setInterval(kRecheckInterval);
  connect(recheck_, &QTimer::timeout, this, [this] { check(false); });
  const Resolution now = resolve();
  seen_ = now.signature;
  watch(now);
}

void HostsFileWatch::setRechecking(bool on) {
  if (on == recheck_->isActive()) return;
  if (!on) {
    recheck_->stop();
    return;
  }
  recheck_->start();
  check(false);
}

bool HostsFileWatch::isRechecking() const { return recheck_->isActive(); }

// Resolved name by name, as the system resolves it, so that each link met on the way is known:
// its folder is watched, and where it leads to is followed on. No byte of the file is read, so
// that this costs the same for a file of any size.
HostsFileWatch::Resolution HostsFileWatch::resolve() const {
  const auto walked = foundation::FileManager::defaultManager().resolvePath(path_);
  Resolution result;
  std::vector<std::string> folders = walked.linkFolders;
  folders.push_back(walked.folder);
  for (const std::string& folder : folders) {
    for (const std::string& each : {folder, folderOf(folder)}) {
      const QString name = QFile::decodeName(each.c_str());
      if (!result.folders.contains(name)) result.folders.append(name);
    }
  }
  Signature& signature = result.signature;
  signature.resolved = QFile::decodeName(walked.path.c_str());
  signature.error = walked.error;
  if (walked.error == ENOENT) {
    signature.state = walked.namedByLink ? State::DanglingLink : State::Missing;
  } else if (walked.error == ELOOP) {
    signature.state = State::Loop;
  } else if (walked.error == EACCES) {
    signature.state = State::FolderBlocked;
  } else if (walked.error != 0) {
    signature.state = State::OtherFailure;
  } else {
    signature.state = State::Found;
    signature.readable = ::access(walked.path.c_str(), R_OK) == 0;
    signature.device = walked.status.st_dev;
    signature.inode = walked.status.st_ino;
    signature.mode = walked.status.st_mode;
    signature.size = walked.status.st_size;
    signature.modified = walked.status.st_mtim;
    signature.statusChanged = walked.status.st_ctim;
  }
  return result;
}

void HostsFileWatch::check(bool announce) {
  const Resolution now = resolve();
  watch(now);
  if (!announce && now.signature == seen_) return;
  seen_ = now.signature;
  emit changed();
}

void HostsFileWatch::watch(const Resolution& now) {
  const Signature& file = now.signature;
  // The file's own watch only on a file this user may read (one that may not be read cannot be
  // watched; its folder tells when it is made readable).
  const bool watchFile = file.state == State::Found && S_ISREG(file.mode) && file.readable;
  QStringList wanted = now.folders;
  if (watchFile) wanted.append(file.resolved);
  const QStringList held = watcher_->files() + watcher_->directories();

  for (auto at = watched_.begin(); at != watched_.end();) {
    if (wanted.contains(at->first)) {
      ++at;
      continue;
    }
    if (held.contains(at->first)) watcher_->removePath(at->first);
    at = watched_.erase(at);
  }
  for (const QString& path : wanted) {
    struct stat status {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &status) != 0 || (path != file.resolved && !S_ISDIR(status.st_mode))) {
      if (held.contains(path)) watcher_->removePath(path);
      watched_.erase(path);
      continue;
    }
    const Identity identity{status.st_dev, status.st_ino, status.st_mode};
    const auto at = watched_.find(path);
    // Kept while it is on what is at the path now. A watch the system ended (what it was on was
    // removed or renamed away) is set again; one that could not be set is tried again only once
    // what is at the path changed.
    if (at != watched_.end() && at->second.identity == identity && (!at->second.taken || held.contains(path))) continue;
    if (held.contains(path)) watcher_->removePath(path);
    const bool taken = ::access(name.constData(), R_OK) == 0 && watcher_->addPath(path);
    watched_[path] = {identity, taken};
  }
}

}  // namespace app
