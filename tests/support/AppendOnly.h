#pragma once
// setAppendOnly, isAppendOnly and withAppendOnlyLifted read and change a folder's append-only
// attribute (chattr +a), which makes the hosts file's install command write in place. Header-only,
// for the tests and the benchmarks alike.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test {

// Sets or clears the append-only attribute of the folder `path`; whether it could.
inline bool setAppendOnly(const std::string& path, bool appendOnly) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  int flags = 0;
  bool done = ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
  flags = appendOnly ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(folder);
  return done;
}

// Whether the folder `path` is append-only.
inline bool isAppendOnly(const std::string& path) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool read = folder >= 0 && ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
  if (folder >= 0) ::close(folder);
  return read && (flags & FS_APPEND_FL) != 0;
}

// Runs `change` on the folder `path`'s contents with its append-only attribute lifted, where it
// has one, and puts the attribute back; whether all of that could be done.
inline bool withAppendOnlyLifted(const std::string& path, const std::function<bool()>& change) {
  const bool was = isAppendOnly(path);
  if (was && !setAppendOnly(path, false)) return false;
  const bool done = change();
  return (!was || setAppendOnly(path, true)) && done;
}

}  // namespace test
