#pragma once
// Captures what is written to file descriptor 2 (standard error) while it lives, for tests that
// check a path prints nothing there, or what it prints.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace test {

class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    fflush(stderr);
    char path[] = "/tmp/qm-stderr-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StandardErrorCapture() {
    restore();
    close(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Everything written so far; ends the capture.
  std::string text() {
    restore();
    std::string contents;
    char buffer[512];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;) contents.append(buffer, static_cast<std::size_t>(n));
    return contents;
  }

  // Puts standard error back; what was captured stays readable through text().
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace test
