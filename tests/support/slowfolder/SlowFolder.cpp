// Preloaded into the application (LD_PRELOAD) to make one folder slow to read, as a slow or
// network home is: each read of the folder QM_TEST_SLOW_FOLDER names (its opening, and each
// kEntriesPerRead entries listed from it) is held QM_TEST_SLOW_FOLDER_MILLISECONDS. Built without
// sanitizers, it stays out of their way in their builds.
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// The entries a read of a folder's listing hands over at a time, about what one read of the
// kernel's gives for short names.
constexpr long kEntriesPerRead = 250;

// `path` without a trailing slash, so that "a/b/" and "a/b" name one folder.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder, without a trailing slash; empty when none is named.
const std::string& slowFolder() {
  static const std::string folder = [] {
    const char* named = std::getenv("QM_TEST_SLOW_FOLDER");
    return withoutTrailingSlashes(named ? named : "");
  }();
  return folder;
}

void hold() {
  static const long milliseconds = [] {
    const char* given = std::getenv("QM_TEST_SLOW_FOLDER_MILLISECONDS");
    return given ? std::atol(given) : 0L;
  }();
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

// The slow folder's listings open now, and how many entries each has handed over.
std::mutex listingsMutex;
std::unordered_map<DIR*, long>& listings() {
  static auto* open = new std::unordered_map<DIR*, long>();
  return *open;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Counts an entry listed from `folder`, holding at the start of each read's worth.
void listed(DIR* folder) {
  bool slow = false;
  {
    std::lock_guard lock(listingsMutex);
    const auto found = listings().find(folder);
    if (found == listings().end()) return;
    slow = ++found->second % kEntriesPerRead == 0;
  }
  if (slow) hold();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DIR* opendir(const char* path) {
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  const bool slow = !slowFolder().empty() && withoutTrailingSlashes(path) == slowFolder();
  if (slow) hold();
  DIR* folder = real(path);
  if (slow && folder) {
    std::lock_guard lock(listingsMutex);
    listings()[folder] = 0;
  }
  return folder;
}

__attribute__((visibility("default"))) dirent* readdir(DIR* folder) {
  static const auto real = next<dirent* (*)(DIR*)>("readdir");
  listed(folder);
  return real(folder);
}

__attribute__((visibility("default"))) dirent64* readdir64(DIR* folder) {
  static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
  listed(folder);
  return real(folder);
}

__attribute__((visibility("default"))) int closedir(DIR* folder) {
  static const auto real = next<int (*)(DIR*)>("closedir");
  {
    std::lock_guard lock(listingsMutex);
    listings().erase(folder);
  }
  return real(folder);
}

}  // extern "C"
