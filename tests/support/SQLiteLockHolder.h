#pragma once
// SQLiteLockHolder is another program holding an SQLite file locked: a real child process, so that
// the lock is a real file lock of another process. Exclusive, it keeps the file in an exclusive
// transaction ("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE" and a read): no other connection
// can read or write the file until it lets go. Writing, it is in the middle of a write of its own
// ("BEGIN IMMEDIATE"): others read a write-ahead-log store meanwhile, and cannot write it.
#include <sys/types.h>

#include <string>

namespace test {

class SQLiteLockHolder {
 public:
  enum class Lock { Exclusive, Writing };

  // Starts the process on the file at `path` and waits until it holds the lock (held() then says
  // so) or could not take it.
  explicit SQLiteLockHolder(const std::string& path, Lock lock = Lock::Exclusive);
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
