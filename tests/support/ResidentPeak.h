#pragma once
// ResidentPeak measures how far this process's resident memory rose over a stretch of a test.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace test {

// The peak resident memory of this process from its making on, over where it stood then: the
// process's own high-water mark, reset through /proc/self/clear_refs, so that neither other
// processes nor this one's earlier peaks count. Unavailable where the kernel does not reset it.
class ResidentPeak {
 public:
  ResidentPeak() {
    available_ = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    start_ = kilobytes("VmRSS:");
    // A mark that was not reset still holds an earlier, higher peak.
    available_ = available_ && start_ > 0 && kilobytes("VmHWM:") <= start_ + (16 << 10);
  }
  bool available() const { return available_; }
  std::int64_t overStart() const { return (kilobytes("VmHWM:") - start_) * 1024; }

 private:
  static std::int64_t kilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
    }
    return 0;
  }
  bool available_ = false;
  std::int64_t start_ = 0;
};

}  // namespace test
