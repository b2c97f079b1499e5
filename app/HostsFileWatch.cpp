#include "app/HostsFileWatch.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace app {

namespace {

// The most links one resolution follows before the system gives up with ELOOP (its MAXSYMLINKS).
constexpr int kMostLinks = 40;
constexpr std::string_view kRoot = "/";

// The folder `path` names (an absolute path with no link, "." or ".." in it) is in.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The names of `path`, in order, each with whether it came from a link's target. A slash after
// the last name asks for a folder there, as "/." would: it is kept as a "." after that name, so
// that a file named so fails as the system fails it (a link to "hosts/" does not reach the file).
void prependNames(std::deque<std::pair<std::string, bool>>& names, const std::string& path, bool fromLink) {
  std::deque<std::pair<std::string, bool>> front;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) front.emplace_back(path.substr(start, end - start), fromLink);
    start = end + 1;
  }
  if (!front.empty() && path.back() == '/') front.emplace_back(".", fromLink);
  names.insert(names.begin(), front.begin(), front.end());
}

std::optional<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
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
      path_(QFile::encodeName(QFileInfo(QFile::decodeName(path.c_str())).absoluteFilePath()).toStdString()),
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
// its folder is watched, and where it leads to is followed on. Only lstat, readlink and access:
// no byte of the file is read, so that this costs the same for a file of any size.
HostsFileWatch::Resolution HostsFileWatch::resolve() const {
  Resolution result;
  Signature& signature = result.signature;
  const auto watchFolder = [&](const std::string& folder) {
    for (const std::string& each : {folder, folderOf(folder)}) {
      const QString name = QFile::decodeName(each.c_str());
      if (!result.folders.contains(name)) result.folders.append(name);
    }
  };
  const auto fail = [&](int error, const std::string& at, bool namedByLink) {
    signature.error = error;
    signature.resolved = QFile::decodeName(at.c_str());
    if (error == ENOENT) {
      signature.state = namedByLink ? State::DanglingLink : State::Missing;
    } else if (error == ELOOP) {
      signature.state = State::Loop;
    } else if (error == EACCES) {
      signature.state = State::FolderBlocked;
    } else {
      signature.state = State::OtherFailure;
    }
    return result;
  };

  std::deque<std::pair<std::string, bool>> names;
  prependNames(names, path_, false);
  std::string current(kRoot);
  int links = 0;
  struct stat found {};
  bool foundIsCurrent = false;  // else `current` is looked at once the names are done
  while (!names.empty()) {
    const auto [name, namedByLink] = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = folderOf(current);
      foundIsCurrent = false;
      continue;
    }
    const std::string entry = join(current, name);
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
      const int error = errno;
      watchFolder(current);
      return fail(error, entry, namedByLink);
    }
    if (S_ISLNK(status.st_mode)) {
      watchFolder(current);
      if (++links > kMostLinks) return fail(ELOOP, entry, namedByLink);
      const auto target = readLink(entry);
      if (!target) return fail(errno, entry, namedByLink);
      if (target->empty()) return fail(ENOENT, entry, true);
      if (target->front() == '/') current.erase(1);  // back to the root, where every path here begins
      prependNames(names, *target, true);
      continue;
    }
    // The end of the path, save a slash after it (a "." left), which a folder here satisfies.
    const bool last = std::all_of(names.begin(), names.end(), [](const auto& next) { return next.first == "."; });
    if (last) watchFolder(current);
    if (!names.empty() && !S_ISDIR(status.st_mode)) return fail(ENOTDIR, entry, namedByLink);
    current = entry;
    found = status;
    foundIsCurrent = true;
  }
  if (!foundIsCurrent && ::lstat(current.c_str(), &found) != 0) return fail(errno, current, false);
  signature.state = State::Found;
  signature.resolved = QFile::decodeName(current.c_str());
  signature.readable = ::access(current.c_str(), R_OK) == 0;
  signature.device = found.st_dev;
  signature.inode = found.st_ino;
  signature.mode = found.st_mode;
  signature.size = found.st_size;
  signature.modified = found.st_mtim;
  signature.statusChanged = found.st_ctim;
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
