#pragma once
// HostsFileWatch tells when another program changes the hosts file: it watches the file and its
// folder, so that a file replaced by a rename (as editors and package tools write it) or written
// anew after it was removed is still followed, and emits `changed` on the main thread for each
// change it sees. Changes to other files of the folder are not announced.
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
  // Starts watching `path` (which need not exist yet) and its folder.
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
  // Watches the file that is at the path now: a watch follows the file it was set on, which a
  // rename over the path or a removal leaves behind.
  void watchAgain();

  QString path_;
  QString folder_;
  QFileSystemWatcher* watcher_ = nullptr;
  Signature seen_;
};

}  // namespace app
