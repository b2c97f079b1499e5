#include "tests/support/SQLiteLockHolder.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

// How long the parent waits for the child to report the lock taken.
constexpr int kStartDeadlineMs = 30000;

// The child: takes the lock, says whether it did on `readyFd`, and keeps it until `releaseFd`
// reads end of file (the parent released it, or died).
[[noreturn]] void holdLock(const std::string& path, const char* sql, int readyFd, int releaseFd) {
  sqlite3* db = nullptr;
  bool held = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  const char answer = held ? '1' : '0';
  if (::write(readyFd, &answer, 1) != 1) _exit(1);
  char ignored = 0;
  while (::read(releaseFd, &ignored, 1) > 0) {
  }
  sqlite3_close(db);
  _exit(0);
}

}  // namespace

SQLiteLockHolder::SQLiteLockHolder(const std::string& path, Lock lock) {
  const char* sql = lock == Lock::Exclusive
                        ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master;"
                        : "BEGIN IMMEDIATE; SELECT count(*) FROM sqlite_master;";
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    holdLock(path, sql, ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);
  releaseFd_ = release[1];
  pollfd wait{ready[0], POLLIN, 0};
  char answer = '0';
  if (pid_ > 0 && ::poll(&wait, 1, kStartDeadlineMs) == 1 && ::read(ready[0], &answer, 1) == 1) held_ = answer == '1';
  ::close(ready[0]);
}

SQLiteLockHolder::~SQLiteLockHolder() { release(); }

void SQLiteLockHolder::release() {
  if (releaseFd_ >= 0) ::close(releaseFd_);
  releaseFd_ = -1;
  held_ = false;
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace test
