#pragma once
// SQLiteLockHolder is another program holding an SQLite file locked, as one that keeps it in an
// exclusive transaction does ("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE" and a read): a
// real child process, so that the lock is a real file lock of another process. No other
// connection can read or write the file until it lets go.
#include <sys/types.h>

#include <string>

namespace test {

class SQLiteLockHolder {
 public:
  // Starts the process on the file at `path` and waits until it holds the lock (held() then says
  // so) or could not take it.
  explicit SQLiteLockHolder(const std::string& path);
  // Lets go, as release() does.
  ~SQLiteLockHolder();
  SQLiteLockHolder(const SQLiteLockHolder&) = delete;
  SQLiteLockHolder& operator=(const SQLiteLockHolder&) = delete;

  bool held() const { return held_; }
  // Ends the process, which closes the file and so releases the lock; returns once it has ended.
  void release();

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;  // the child exits when this closes
  bool held_ = false;
};

}  // namespace test
