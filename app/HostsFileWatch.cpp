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
    watchAgain();
    seen_ = currentSignature();
    emit changed();
  });
  // An entry of the folder added, removed or renamed: news only when it made the path another file.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    watchAgain();
    const Signature now = currentSignature();
    if (now == seen_) return;
    seen_ = now;
    emit changed();
  });
  seen_ = currentSignature();
  watchAgain();
  if (!watcher_->directories().contains(folder_)) watcher_->addPath(folder_);
}

HostsFileWatch::Signature HostsFileWatch::currentSignature() const {
  const QFileInfo info(path_);  // a new one, so that it is read now
  if (!info.exists()) return {};
  return {true, info.size(), info.lastModified(), info.metadataChangeTime()};
}

void HostsFileWatch::watchAgain() {
  if (watcher_->files().contains(path_)) watcher_->removePath(path_);
  if (QFileInfo::exists(path_)) watcher_->addPath(path_);
}

}  // namespace app
