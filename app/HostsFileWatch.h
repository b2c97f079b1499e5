#pragma once
// HostsFileWatch tells when another program changes the hosts file: it watches the file and its
// folder, so that a file replaced by a rename (as editors and package tools write it) or written
// anew after it was removed is still followed, and the folder above, so that a folder removed and
// made again, renamed away and replaced, or made only after the watch began is followed too. It
// emits `changed` on the main thread for each change it sees. Changes to other files of the
// folders are not announced.
//
// Main thread only.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <string>

class QFileSystemWatcher;

namespace app {

class HostsFileWatch : public QObject {
  Q_OBJECT

 public:
  // Starts watching `path` (which need not exist yet, nor its folder) and its folder.
  explicit HostsFileWatch(const std::string& path, QObject* parent = nullptr);

 signals:
  void changed();

 private:
  // What tells one version of the file from another as its folder sees it.
  struct Signature {
    bool exists = false;
    qint64 size = -1;
    QDateTime modified;
    QDateTime metadataChanged;
    bool operator==(const Signature&) const = default;
  };
  Signature currentSignature() const;
  // The folder above the file's own where news of that folder comes: its parent, or while it is
  // missing with folders above it, the nearest that exists, where the next one will be made.
  QString folderAbove() const;
  // Watches the file and the folders that are at their paths now: a watch follows the file or
  // folder it was set on, which a rename over the path or a removal leaves behind. With
  // `folderMayBeReplaced` (news from the folder above) the folder's watch is set afresh, since a
  // folder renamed away takes its watch along.
  void watchAgain(bool folderMayBeReplaced);

  QString path_;
  QString folder_;
  QFileSystemWatcher* watcher_ = nullptr;
  Signature seen_;
};

}  // namespace app
