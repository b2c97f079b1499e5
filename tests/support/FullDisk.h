#pragma once
// FullDisk is a full disk under SQLite, in this process: while full, every write SQLite makes to a
// database, its write-ahead log or its index fails as the system fails it when no space is left
// (ENOSPC: SQLITE_FULL from a write, SQLITE_IOERR_SHMSIZE from the index growing), and reads go on.
// It is a file-system layer (an SQLite VFS) over the default one, made the default while it
// lives, so connections opened meanwhile go through it; nothing else changes.
//
// One at a time; make and drop it where no connection is being opened.
namespace test {

class FullDisk {
 public:
  // Installs the layer; the disk starts with space.
  FullDisk();
  // Puts the default layer back. Connections opened through this one must be closed first.
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Whether writes fail for want of space; thread-safe.
  void setFull(bool full);
  bool isFull() const;
  // Writes refused since the layer was installed.
  long refusedWrites() const;
};

}  // namespace test
