#pragma once
// Where a benchmark keeps what it makes: a new folder of its own in the folder for temporary
// files, $TMPDIR when it is set, else /tmp (FileManager::temporaryDirectory, as the program and
// the tests have it), or in a folder the benchmark is given. Header-only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"

namespace bench {

// Makes a new folder named `prefix` and six more characters in `base`, or in the temporary folder
// when `base` is empty, and returns its path; empty when it cannot be made, which is said on
// standard error.
inline std::string makeScratchFolder(const std::string& prefix, const std::string& base = {}) {
  const std::string parent = base.empty() ? foundation::FileManager::defaultManager().temporaryDirectory() : base;
  const std::string pattern = parent + "/" + prefix + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    std::fprintf(stderr, "no scratch folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    return {};
  }
  return name.data();
}

}  // namespace bench
