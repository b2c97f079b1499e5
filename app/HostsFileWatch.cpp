#include "app/HostsFileWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

namespace app {

HostsFileWatch::HostsFileWatch(const std::string& path, QObject* parent)
    : QObject(parent),
      path_(QString::fromStdString(path)),
      folder_(QFileInfo(path_).absolutePath()),
      watcher_(new QFileSystemWatcher(this)) {
  // A write into the file itself.
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
    watchAgain(false);
    seen_ = currentSignature();
    emit changed();
  });
  // An entry of a folder added, removed or renamed: news only when it made the path another file.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& folder) {
    watchAgain(folder != folder_);
    const Signature now = currentSignature();
    if (now == seen_) return;
    seen_ = now;
    emit changed();
  });
  seen_ = currentSignature();
  watchAgain(false);
}

HostsFileWatch::Signature HostsFileWatch::currentSignature() const {
  const QFileInfo info(path_);  // a new one, so that it is read now
  if (!info.exists()) return {};
  return {true, info.size(), info.lastModified(), info.metadataChangeTime()};
}

QString HostsFileWatch::folderAbove() const {
  QString folder = QFileInfo(folder_).absolutePath();
  while (!QFileInfo(folder).isDir()) {
    const QString above = QFileInfo(folder).absolutePath();
    if (above == folder) break;
    folder = above;
  }
  return folder;
}

void HostsFileWatch::watchAgain(bool folderMayBeReplaced) {
  if (watcher_->files().contains(path_)) watcher_->removePath(path_);
  // A file this user may not read cannot be watched (its folder still tells when it is made readable).
  const QFileInfo file(path_);
  if (file.exists() && file.isReadable()) watcher_->addPath(path_);
  // A folder watched before that is no longer the one above (a folder on the way was made or
  // removed) is let go; the file's folder is set afresh when it may be another one now.
  const QString above = folderAbove();
  for (const QString& folder : watcher_->directories()) {
    if (folder == folder_ ? folderMayBeReplaced : folder != above) watcher_->removePath(folder);
  }
  for (const QString& folder : {above, folder_}) {
    if (!watcher_->directories().contains(folder) && QFileInfo(folder).isDir()) watcher_->addPath(folder);
  }
}

}  // namespace app
