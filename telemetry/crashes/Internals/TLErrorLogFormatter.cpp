/*
 * Turns a crash report into the SDK's Apple error log model, and that log into a shorter error
 * report. errorLogFromCrashReport drives the path: it takes the code type and 64-bitness from the
 * images first, because address formatting, the selector register and the binary list all depend
 * on them. It then fills the process, thread, register, binary and device fields and, when a
 * loader is set, the wrapper's exception. Outside callers feed four shared sources (install id
 * provider, wrapper exception loader, test overrides for install prefix and loaded images) through
 * setters. The sources sit under one mutex and are copied out before use. Paths are anonymized
 * before they enter the log.
 */
#include "telemetry/crashes/Internals/TLErrorLogFormatter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "crash/engine/CrashAsyncMachO.h"
#include "crash/engine/CrashAsyncMObject.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/String.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/kernel/KernelTypes.h"
#include "platform/kernel/LoaderImages.h"
#include "telemetry/core/Internals/Context/Device/TLDeviceTracker.h"
#include "telemetry/core/TLLogger.h"
#include "telemetry/crashes/TLCrashesConstants.h"

namespace {

using foundation::stringWithFormat;

// Stands for an unknown process name, parent name, application path or binary id.
constexpr const char* kUnknown = "???";
// Matches "/home/" plus exactly one folder name and its slash.
constexpr const char* kUserFolderPattern = "(/home/[^/]+/)";
constexpr const char* kAnonymizedUserFolder = "/home/USER/";
// What the user's own home folder becomes in a path when it lies outside /home (/root, /srv/me):
// the shell's name for it, which says "the user's home" and nothing of where or whose.
constexpr const char* kAnonymizedOwnHome = "~";
// Images loaded from here are the application's own runtime libraries, not its code.
constexpr const char* kSwiftRuntimeFolder = "frameworks/libswift";
// Segment and section mapped in the live image to read the selector text a register points into.
constexpr const char* kSelectorSegment = "__TEXT";
constexpr const char* kSelectorSection = "__objc_methname";

// Mach CPU types.
constexpr std::uint64_t kCPUTypeX86 = 7;
// isCodeType64bit treats only this type and ARM64 as 64-bit.
constexpr std::uint64_t kCPUTypeX86_64 = 0x1000007;
constexpr std::uint64_t kCPUTypeARM = 12;
// codeTypeOfArchitecture never returns this, so ARM64 can only come from an image's own Mach code
// type.
constexpr std::uint64_t kCPUTypeARM64 = 0x100000C;
constexpr std::uint64_t kCPUTypePowerPC = 18;

// A whole second of crash time is made to end just before the next, so that the crash sorts
// after the logs written in its last second.
constexpr double kWholeSecondCrashTimeOffset = 0.999;

// The sources set from outside; read under the lock, used after it is let go.
struct Sources {
  // Guards every member below; sourceValue and setSource are the only ways in.
  std::mutex mutex;
  // An empty function leaves the error report's reporter key empty.
  std::function<std::optional<foundation::UUID>()> installId;
  // Called with the report's incident UUID text; an empty function means no wrapper exception is
  // attached.
  std::function<std::shared_ptr<TLWrapperException>(const std::string&)> wrapperException;
  // When absent, installPrefix falls back to the executable's directory.
  std::optional<std::string> installPrefix;
  // When absent, loadedImages asks the loader for this process's images at each call.
  std::optional<std::vector<TLErrorLogFormatter::LoadedImage>> loadedImages;
};

// A function-local static, so it is built on first use with thread-safe initialization and lives
// for the process.
Sources& sources() {
  static Sources shared;
  return shared;
}

// Returns a copy made under the lock. Callers call the copied callbacks after the lock is
// released, so a callback may itself call a setter without deadlocking on the non-recursive mutex.
template <class T>
T sourceValue(T Sources::*member) {
  Sources& shared = sources();
  std::lock_guard lock(shared.mutex);
  return shared.*member;
}

template <class T>
void setSource(T Sources::*member, T value) {
  Sources& shared = sources();
  std::lock_guard lock(shared.mutex);
  shared.*member = std::move(value);
}

// Fallback used when an image lacks a Mach code type. ARMv6 and ARMv7 both give the plain ARM
// type; any other architecture gives nothing.
std::optional<std::uint64_t> codeTypeOfArchitecture(CrashReportArchitecture architecture) {
  switch (architecture) {
    case CrashReportArchitecture::X86_32: return kCPUTypeX86;
    case CrashReportArchitecture::X86_64: return kCPUTypeX86_64;
    case CrashReportArchitecture::ARMv6: return kCPUTypeARM;
    case CrashReportArchitecture::PPC: return kCPUTypePowerPC;
    case CrashReportArchitecture::ARMv7: return kCPUTypeARM;
    default: return std::nullopt;
  }
}

// Needs both a code type and the Mach encoding; other encodings carry types this file does not
// interpret.
bool hasMachCodeType(const CrashReportBinaryImageInfo& image) {
  return image.codeType() && image.codeType()->typeEncoding() == CrashReportProcessorTypeEncoding::Mach;
}

std::optional<std::string> processPathOf(const CrashReport& report) {
  if (!report.hasProcessInfo()) return std::nullopt;
  return report.processInfo()->processPath();
}

// The folder the application is installed in, standardized, lower-cased and ending in "/";
// nothing when it cannot be told.
std::optional<std::string> installPrefix() {
  // Example: "/Opt/App/bin" becomes "/opt/app/bin/" after lower-casing and the trailing slash.
  std::string prefix = sourceValue(&Sources::installPrefix).value_or(foundation::SystemPaths::executableDirectory());
  // An empty directory yields nothing; this also keeps prefix.back() below from reading an empty
  // string.
  if (prefix.empty()) return std::nullopt;
  prefix = foundation::lowercase(foundation::standardizingPath(prefix));
  // The trailing slash stops "/opt/app" from claiming "/opt/application/...".
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

// Images with a null path are stored with an empty path, and selectorInLoadedImage skips them.
std::vector<TLErrorLogFormatter::LoadedImage> loadedImages() {
  if (auto images = sourceValue(&Sources::loadedImages)) return *images;
  std::vector<TLErrorLogFormatter::LoadedImage> images;
  kernel::loader_images(
      [](const kernel::loader_image& image, void* context) {
        auto* list = static_cast<std::vector<TLErrorLogFormatter::LoadedImage>*>(context);
        list->push_back({image.header_address, image.path != nullptr ? image.path : ""});
      },
      &images);
  return images;
}

// Two uppercase hex digits per byte, e.g. {0xAB, 0x01} gives "AB01"; the caller lower-cases the
// result before comparing.
std::string hexText(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += stringWithFormat("%02X", static_cast<unsigned>(bytes[i]));
  return text;
}

// The zero-terminated text at `address` inside the mapped section, searched for its terminator
// from the byte after `address` on; nothing when the address is outside or no terminator follows.
std::optional<std::string> textInSection(const crash_async_mobject& section, std::uint64_t address) {
  const std::uint64_t start = crash_async_mobject_base_address(&section);
  const std::uint64_t length = crash_async_mobject_length(&section);
  // Written as a difference so that start + length cannot overflow near the top of the address
  // space.
  if (address < start || address - start >= length) return std::nullopt;
  const auto* bytes = static_cast<const char*>(crash_async_mobject_remap_address(&section, start, 0, length));
  if (bytes == nullptr) return std::nullopt;
  const std::uint64_t offset = address - start;
  // The search is bounded by the bytes left in the section, so the std::string below never reads
  // past the mapping. Example: length 10, offset 3 searches bytes 4 to 9; offset 9 searches none
  // and gives nothing.
  const void* terminator = std::memchr(bytes + offset + 1, 0, length - offset - 1);
  if (terminator == nullptr) return std::nullopt;
  return std::string(bytes + offset);
}

// The selector text in this process's copy of `path`: the first loaded image of that path,
// whose UUID matches, decides. Step 6 of the search is done on the copy's own addresses.
std::optional<std::string> selectorInLoadedImage(const std::string& path, const std::optional<std::string>& uuid,
                                                 std::uint64_t registerOffset) {
  for (const TLErrorLogFormatter::LoadedImage& loaded : loadedImages()) {
    // The path must match the report's image name exactly; a zero header or an empty path cannot
    // be opened.
    if (loaded.header == 0 || loaded.path.empty() || loaded.path != path) continue;
    crash_async_macho image{};
    // When an image cannot be opened, the next loaded image with the same path is tried.
    if (crash_nasync_macho_init(&image, kernel::task_self(), loaded.path.c_str(), loaded.header) != CRASH_ESUCCESS) {
      continue;
    }
    std::uint8_t bytes[16];
    // The live image's UUID becomes 32 lowercase hex digits, so it matches only a report UUID
    // written in that same form. An absent report UUID never matches.
    const bool sameImage = crash_async_macho_uuid(&image, bytes) == CRASH_ESUCCESS && uuid &&
                           foundation::lowercase(hexText(bytes, sizeof bytes)) == *uuid;
    if (!sameImage) {
      // Each opened image is freed before moving on, whether or not it matched.
      crash_nasync_macho_free(&image);
      continue;
    }
    std::optional<std::string> selector;
    crash_async_mobject section{};
    if (crash_async_macho_map_section(&image, kSelectorSegment, kSelectorSection, &section) == CRASH_ESUCCESS) {
      // Adds the register's offset inside the crashed image to this process's load address of the
      // same image, so the text is read at the matching spot.
      selector = textInSection(section, loaded.header + registerOffset);
      crash_async_mobject_free(&section);
    }
    crash_nasync_macho_free(&image);
    // Returns at the first image with a matching UUID, even when no selector is found there.
    return selector;
  }
  return std::nullopt;
}

std::shared_ptr<TLStackFrame> frameWithAddress(std::uint64_t address, bool is64bit) {
  auto frame = std::make_shared<TLStackFrame>();
  frame->address = TLErrorLogFormatter::formatAddress(address, is64bit);
  return frame;
}

// The uncaught exception with the frames of where it was thrown; null when it has none.
std::shared_ptr<TLException> lastException(const CrashReport& report, bool is64bit) {
  if (!report.hasExceptionInfo()) return nullptr;
  const CrashReportExceptionInfo& info = *report.exceptionInfo();
  // With no frames there is nothing to attach, so the crashed thread gets no exception.
  if (!info.stackFrames() || info.stackFrames()->empty()) return nullptr;
  std::vector<std::shared_ptr<TLStackFrame>> frames;
  for (const auto& frame : *info.stackFrames()) frames.push_back(frameWithAddress(frame->instructionPointer(), is64bit));
  auto exception = std::make_shared<TLException>();
  exception->message = info.exceptionReason();
  exception->frames = std::move(frames);
  // An empty exception name falls back to the signal's name.
  exception->type = info.exceptionName().empty() ? report.signalInfo()->name() : info.exceptionName();
  return exception;
}

}  // namespace

// ---- Conversions ----------------------------------------------------------------------------------

std::shared_ptr<TLAppleErrorLog> TLErrorLogFormatter::errorLogFromCrashReport(const CrashReport& report) {
  auto log = std::make_shared<TLAppleErrorLog>();
  // Computed once and shared with the binary list so that every binary reports the same primary
  // architecture.
  const std::optional<std::uint64_t> codeType = extractCodeTypeFromReport(report);
  const bool is64bit = isCodeType64bit(codeType);

  log->errorId = errorIdForCrashReport(report);
  addProcessInfoAndApplicationPathTo(log, report);
  // A report with no crashed thread gives thread id 0, and the selector and register fields stay
  // empty.
  const auto crashedThread = findCrashedThreadInReport(report);
  log->errorThreadId = crashedThread ? crashedThread->threadNumber() : 0;
  log->fatal = true;
  log->appLaunchTimestamp = getAppLaunchTimeFromReport(report);

  std::optional<foundation::Date> crashTime = getCrashTimeFromReport(report);
  if (crashTime) {
    // std::trunc rather than a cast: a cast to a narrower integer is undefined for times past its
    // range (2038 for 32 bits).
    const double seconds = crashTime->timeIntervalSince1970();
    // Example: a crash time of 100.0 seconds becomes 100.999; 100.25 is left as it is.
    if (std::trunc(seconds) == seconds) {
      crashTime = foundation::Date::fromTimeIntervalSince1970(seconds + kWholeSecondCrashTimeOffset);
    }
  }
  log->setTimestamp(crashTime);

  // Every Mach image overwrites the two ids, so the last one wins; with no Mach image they keep
  // their defaults.
  for (const auto& image : report.images()) {
    if (!hasMachCodeType(*image)) continue;
    log->primaryArchitectureId = static_cast<std::int64_t>(image->codeType()->type());
    log->architectureVariantId = static_cast<std::int64_t>(image->codeType()->subtype());
  }

  // The signal info is dereferenced unconditionally, as in the other steps that read it.
  const CrashReportSignalInfo& signal = *report.signalInfo();
  log->osExceptionType = signal.name();
  log->osExceptionCode = signal.code();
  // Lowercase hex without padding, e.g. 31 becomes "0x1f", unlike formatAddress.
  log->osExceptionAddress = stringWithFormat("0x%llx", static_cast<unsigned long long>(signal.address()));
  log->exceptionReason = extractExceptionReasonFromReport(report);
  if (report.hasExceptionInfo()) log->exceptionType = report.exceptionInfo()->exceptionName();
  log->selectorRegisterValue = selectorRegisterValueFromReport(report, crashedThread, is64bit);
  log->threads = extractThreadsFromReport(report, crashedThread, is64bit);
  log->registers = extractRegistersFromCrashedThread(crashedThread, is64bit);
  log->binaries = extractBinaryImagesFromReport(report, codeType, is64bit);
  // Looks up the device by the adjusted crash time using a new tracker, whereas errorReportFromLog
  // asks the shared tracker.
  log->setDevice(TLDeviceTracker().deviceForTimestamp(log->timestamp()));

  // The wrapper exception needs both a report UUID and a loader; the loader runs outside the
  // sources' lock.
  if (const auto incident = uuidRefToString(report.uuidRef())) {
    const auto loader = sourceValue(&Sources::wrapperException);
    if (loader) {
      if (const auto wrapper = loader(*incident)) log->exception = wrapper->modelException;
    }
  }
  return log;
}

std::shared_ptr<TLErrorReport> TLErrorLogFormatter::errorReportFromCrashReport(
    const std::shared_ptr<const CrashReport>& report) {
  // A null report gives a null result, not an empty report.
  if (!report) return nullptr;
  return errorReportFromLog(*errorLogFromCrashReport(*report));
}

std::shared_ptr<TLErrorReport> TLErrorLogFormatter::errorReportFromLog(const TLAppleErrorLog& log) {
  std::string reporterKey;
  // With no provider, or a provider that returns nothing, the reporter key stays empty.
  if (const auto provider = sourceValue(&Sources::installId)) {
    if (const auto installId = provider()) reporterKey = installId->UUIDString();
  }
  // An absent process id is sent as 0.
  return std::make_shared<TLErrorReport>(
      log.errorId, reporterKey, log.osExceptionType, log.exceptionType, log.exceptionReason, log.appLaunchTimestamp,
      log.timestamp(), TLDeviceTracker::sharedInstance()->deviceForTimestamp(log.timestamp()),
      static_cast<std::uint64_t>(log.processId.value_or(0)));
}

// ---- Steps ----------------------------------------------------------------------------------------

std::string TLErrorLogFormatter::errorIdForCrashReport(const CrashReport& report) {
  // A report without a UUID gets a fresh random id, so converting it twice gives two different
  // ids.
  return uuidRefToString(report.uuidRef()).value_or(foundation::UUID().UUIDString());
}

const std::shared_ptr<TLAppleErrorLog>& TLErrorLogFormatter::addProcessInfoAndApplicationPathTo(
    const std::shared_ptr<TLAppleErrorLog>& log, const CrashReport& report) {
  log->processId = 0;
  log->processName = kUnknown;
  log->parentProcessName = kUnknown;
  log->parentProcessId.reset();
  log->applicationPath = kUnknown;
  if (!report.hasProcessInfo()) return log;
  const CrashReportProcessInfo& process = *report.processInfo();
  log->processId = static_cast<std::int64_t>(process.processID());
  if (process.processName()) log->processName = *process.processName();
  if (process.processPath()) log->applicationPath = anonymizedPathFromPath(*process.processPath());
  if (process.parentProcessName()) log->parentProcessName = *process.parentProcessName();
  log->parentProcessId = static_cast<std::int64_t>(process.parentProcessID());
  return log;
}

std::optional<foundation::Date> TLErrorLogFormatter::getAppLaunchTimeFromReport(const CrashReport& report) {
  // Without process info, the launch time falls back to the report's system timestamp, which is
  // also the crash time.
  if (report.hasProcessInfo()) return report.processInfo()->processStartTime();
  return report.systemInfo()->timestamp();
}

std::optional<foundation::Date> TLErrorLogFormatter::getCrashTimeFromReport(const CrashReport& report) {
  return report.systemInfo()->timestamp();
}

std::shared_ptr<const CrashReportThreadInfo> TLErrorLogFormatter::findCrashedThreadInReport(const CrashReport& report) {
  // The first thread marked as crashed wins.
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) return thread;
  }
  return nullptr;
}

std::optional<std::uint64_t> TLErrorLogFormatter::extractCodeTypeFromReport(const CrashReport& report) {
  // Images are checked in order. A Mach code type wins; otherwise a mapped architecture is
  // returned at once. A report with no images gives nothing.
  for (const auto& image : report.images()) {
    if (hasMachCodeType(*image)) return image->codeType()->type();
    if (const auto codeType = codeTypeOfArchitecture(report.systemInfo()->architecture())) return codeType;
  }
  return std::nullopt;
}

bool TLErrorLogFormatter::isCodeType64bit(std::optional<std::uint64_t> codeType) {
  // An absent code type compares unequal to both, so it counts as 32-bit.
  return codeType == kCPUTypeX86_64 || codeType == kCPUTypeARM64;
}

std::optional<std::string> TLErrorLogFormatter::extractExceptionReasonFromReport(const CrashReport& report) {
  if (!report.hasExceptionInfo()) return std::nullopt;
  return report.exceptionInfo()->exceptionReason();
}

std::optional<std::string> TLErrorLogFormatter::selectorRegisterValueFromReport(
    const CrashReport& report, const std::shared_ptr<const CrashReportThreadInfo>& crashedThread, bool is64bit) {
  if (!crashedThread) return std::nullopt;
  // 64-bit reports look only at x1; 32-bit ones try r1, then r2.
  if (is64bit) return selectorForRegisterWithName("x1", *crashedThread, report);
  if (auto selector = selectorForRegisterWithName("r1", *crashedThread, report)) return selector;
  return selectorForRegisterWithName("r2", *crashedThread, report);
}

std::optional<std::string> TLErrorLogFormatter::selectorForRegisterWithName(const std::string& name,
                                                                           const CrashReportThreadInfo& thread,
                                                                           const CrashReport& report) {
  const auto& registers = thread.registers();
  const auto found = std::find_if(registers.begin(), registers.end(),
                                  [&](const auto& candidate) { return candidate->registerName() == name; });
  // A missing register and a zero value both give nothing, since zero lies in no image.
  if (found == registers.end() || (*found)->registerValue() == 0) return std::nullopt;
  const std::uint64_t value = (*found)->registerValue();
  const auto image = report.imageForAddress(value);
  if (!image) return std::nullopt;
  // The offset is taken from the image's base in the report, then applied to the live copy of the
  // same image.
  return selectorInLoadedImage(image->imageName(), image->imageUUID(), value - image->imageBaseAddress());
}

std::vector<std::shared_ptr<TLThread>> TLErrorLogFormatter::extractThreadsFromReport(
    const CrashReport& report, const std::shared_ptr<const CrashReportThreadInfo>& crashedThread, bool is64bit) {
  // Built once and attached only to the crashed thread's record, matched by thread number.
  const auto exception = lastException(report, is64bit);
  std::vector<std::shared_ptr<TLThread>> threads;
  for (const auto& info : report.threads()) {
    auto thread = std::make_shared<TLThread>();
    thread->threadId = info->threadNumber();
    if (crashedThread && exception && info->threadNumber() == crashedThread->threadNumber()) {
      thread->exception = exception;
    }
    for (const auto& frameInfo : info->stackFrames()) {
      auto frame = frameWithAddress(frameInfo->instructionPointer(), is64bit);
      frame->code = formatStackFrame(*frameInfo, report);
      thread->frames->push_back(std::move(frame));
    }
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::string TLErrorLogFormatter::formatStackFrame(const CrashReportStackFrameInfo& frame, const CrashReport& report) {
  const std::uint64_t pc = frame.instructionPointer();
  // normalizeAddress returns the address unchanged, so the image is looked up by the raw program
  // counter.
  const auto image = report.imageForAddress(normalizeAddress(pc, true));
  const std::uint64_t base = image ? image->imageBaseAddress() : 0;
  const std::uint64_t offset = image ? pc - base : 0;
  const std::optional<std::string> imagePath = image ? std::optional(image->imageName()) : std::nullopt;

  const auto& symbol = frame.symbolInfo();
  // Symbol names are used only for images outside the application (type Other) that have a symbol;
  // application frames are always shown as image offsets.
  if (imageTypeForImagePath(imagePath, processPathOf(report)) == TLBinaryImageTypeOther && symbol) {
    std::string name = symbol->symbolName();
    // Example: "_main" starting at 0x1000 with pc 0x1010 becomes "main + 16" on the simulator. On
    // other systems a warning is logged and the underscore is kept.
    if (name.size() >= 2 && name.front() == '_') {
      if (report.systemInfo()->operatingSystem() == CrashReportOperatingSystem::iPhoneSimulator) {
        name.erase(0, 1);
      } else {
        TLLogWarning(kTLCrashesLogTag, "Symbol prefix rules are unknown for this OS!");
      }
    }
    return stringWithFormat("%@ + %lld", name, static_cast<long long>(pc - symbol->startAddress()));
  }
  // Example: base 0x4000 and pc 0x4020 give "0x4000 + 32"; a frame in no image gives "0x0 + 0".
  return stringWithFormat("0x%llx + %lld", static_cast<unsigned long long>(base), static_cast<long long>(offset));
}

foundation::Dictionary TLErrorLogFormatter::extractRegistersFromCrashedThread(
    const std::shared_ptr<const CrashReportThreadInfo>& crashedThread, bool is64bit) {
  foundation::Dictionary registers;
  if (!crashedThread) return registers;
  for (const auto& info : crashedThread->registers()) {
    // Maps each register name to its value, zero-padded like every other address.
    registers.set(info->registerName(), formatAddress(info->registerValue(), is64bit));
  }
  return registers;
}

std::vector<std::shared_ptr<TLBinary>> TLErrorLogFormatter::extractBinaryImagesFromReport(
    const CrashReport& report, std::optional<std::uint64_t> codeType, bool is64bit) {
  // Every address a frame or register holds; an image is kept when any of them lies inside it.
  const std::vector<std::uint64_t> addresses = addressesFromReport(report, is64bit);
  auto images = report.images();
  // Stable, so images with equal bases keep the report's order.
  std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) {
    return a->imageBaseAddress() < b->imageBaseAddress();
  });

  const std::optional<std::string> processPath = processPathOf(report);
  std::vector<std::shared_ptr<TLBinary>> binaries;
  for (const auto& image : images) {
    const std::uint64_t start = image->imageBaseAddress();
    // A zero size counts as 1, so end equals start instead of wrapping below it. Example: start
    // 0x1000 and size 0x200 give end 0x11ff.
    const std::uint64_t end = start + std::max<std::uint64_t>(image->imageSize(), 1) - 1;
    const bool hasFrame = isBinaryWithStart(start, end, addresses);
    // Images that no address touches are dropped unless they are the app's binary or one of its
    // frameworks.
    if (!hasFrame && imageTypeForImagePath(image->imageName(), processPath) == TLBinaryImageTypeOther) continue;

    auto binary = std::make_shared<TLBinary>();
    binary->binaryId = image->imageUUID().value_or(kUnknown);
    binary->startAddress = formatAddress(start, is64bit);
    binary->endAddress = formatAddress(end, is64bit);
    binary->path = anonymizedPathFromPath(image->imageName());
    binary->name = foundation::lastPathComponent(image->imageName());
    if (codeType) binary->primaryArchitectureId = static_cast<std::int64_t>(*codeType);
    binary->architectureVariantId = image->codeType() ? static_cast<std::int64_t>(image->codeType()->subtype()) : 0;
    binaries.push_back(std::move(binary));
  }
  return binaries;
}

// Collects, in order, the exception's frames, then each thread's frames and register values.
// Registers count too, so an image a register merely points into is still listed.
std::vector<std::uint64_t> TLErrorLogFormatter::addressesFromReport(const CrashReport& report, bool is64bit) {
  std::vector<std::uint64_t> addresses;
  if (report.hasExceptionInfo() && report.exceptionInfo()->stackFrames()) {
    for (const auto& frame : *report.exceptionInfo()->stackFrames()) {
      addresses.push_back(normalizeAddress(frame->instructionPointer(), is64bit));
    }
  }
  for (const auto& thread : report.threads()) {
    for (const auto& frame : thread->stackFrames()) addresses.push_back(normalizeAddress(frame->instructionPointer(), is64bit));
    for (const auto& info : thread->registers()) addresses.push_back(normalizeAddress(info->registerValue(), is64bit));
  }
  return addresses;
}

bool TLErrorLogFormatter::isBinaryWithStart(std::uint64_t start, std::uint64_t end,
                                            const std::vector<std::uint64_t>& addresses) {
  // Both bounds are inclusive, matching the end computed as start plus size minus one.
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](std::uint64_t address) { return start <= address && address <= end; });
}

TLBinaryImageType TLErrorLogFormatter::imageTypeForImagePath(const std::optional<std::string>& imagePath,
                                                             const std::optional<std::string>& processPath) {
  // Without either path, the image cannot be placed, so it counts as Other.
  if (!imagePath || !processPath) return TLBinaryImageTypeOther;
  const std::string standardized = foundation::lowercase(foundation::standardizingPath(*imagePath));
  const std::string image = foundation::lowercase(*imagePath);
  const std::string process = foundation::lowercase(*processPath);
  // Where the image really lies decides, not how its path was written.
  const std::optional<std::string> prefix = installPrefix();
  const bool installed = prefix && standardized.starts_with(*prefix);
  // Images outside the install folder, and Swift runtime dylibs inside it, count as Other.
  if (!installed || (standardized.find(kSwiftRuntimeFolder) != std::string::npos && standardized.ends_with(".dylib"))) {
    return TLBinaryImageTypeOther;
  }
  // The process path is lower-cased but not standardized. Example: with prefix "/opt/app/" and
  // process "/opt/app/app", "/opt/app/lib/x.so" is a framework and "/opt/app/app" is the app
  // binary.
  if (standardized == process || image.starts_with(process)) return TLBinaryImageTypeAppBinary;
  return TLBinaryImageTypeAppFramework;
}

namespace {

// The user's home folder ($HOME, else the password database's) without a trailing slash; nothing
// when it is "/" or not an absolute path, which no path can be said to lie in alone.
std::optional<std::string> ownHomeFolder() {
  // Trailing slashes are trimmed but never past the first character, so "/" stays "/" and is
  // rejected below.
  std::string home = foundation::FileManager::defaultManager().homeDirectory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home.front() != '/' || home == "/") return std::nullopt;
  return home;
}

}  // namespace

std::string TLErrorLogFormatter::anonymizedPathFromPath(const std::string& path) {
  // Read at each call: the home is the user's of the launch that sends the report.
  if (const auto home = ownHomeFolder(); home && !path.starts_with("/home/") && path.starts_with(*home) &&
                                         (path.size() == home->size() || path[home->size()] == '/')) {
    return kAnonymizedOwnHome + path.substr(home->size());
  }
  // Paths under /home are handled by the pattern, even when the user's own home is also there.
  if (!path.empty() && path.starts_with("/home/")) {
    foundation::Error error;
    // Compiled once per process; every match is replaced, e.g. "/home/ann/app" becomes
    // "/home/USER/app".
    static const auto expression = foundation::RegularExpression::create(kUserFolderPattern, 0, &error);
    if (!expression) {
      TLLogError(kTLCrashesLogTag, "Couldn't create regular expression with pattern\"%@\": %@", kUserFolderPattern,
                 error.description());
      // When the pattern cannot be compiled, the path is dropped (empty) rather than sent
      // unanonymized.
      return {};
    }
    return expression->stringByReplacingMatches(path, kAnonymizedUserFolder);
  }
  // Any other path containing "home" anywhere is dropped as empty; all remaining paths pass
  // through unchanged.
  if (path.empty() || path.find("home") != std::string::npos) return {};
  return path;
}

std::optional<std::string> TLErrorLogFormatter::uuidRefToString(const std::optional<foundation::UUID>& uuid) {
  if (!uuid) return std::nullopt;
  return uuid->UUIDString();
}

// Returns the address unchanged; the width flag is ignored.
std::uint64_t TLErrorLogFormatter::normalizeAddress(std::uint64_t address, bool) { return address; }

std::string TLErrorLogFormatter::formatAddress(std::uint64_t address, bool is64bit) {
  // Lowercase and zero-padded to 16 digits for 64-bit or 8 otherwise, e.g. 31 becomes "0x0000001f"
  // in 32-bit form; wider values are not cut.
  return stringWithFormat("0x%0*llx", is64bit ? 16 : 8, static_cast<unsigned long long>(address));
}

// ---- Sources --------------------------------------------------------------------------------------

void TLErrorLogFormatter::setInstallIdProvider(std::function<std::optional<foundation::UUID>()> provider) {
  // Replaces any earlier provider; an empty function clears it.
  setSource(&Sources::installId, std::move(provider));
}

void TLErrorLogFormatter::setWrapperExceptionLoader(
    std::function<std::shared_ptr<TLWrapperException>(const std::string& incidentIdentifier)> loader) {
  // Replaces any earlier loader; an empty function stops wrapper exceptions from being attached.
  setSource(&Sources::wrapperException, std::move(loader));
}

void TLErrorLogFormatter::setInstallPrefixForTesting(std::optional<std::string> prefix) {
  // Passing nothing restores the executable directory as the prefix.
  setSource(&Sources::installPrefix, std::move(prefix));
}

void TLErrorLogFormatter::setLoadedImagesForTesting(std::optional<std::vector<LoadedImage>> images) {
  // Passing nothing restores the live query of the loader's images.
  setSource(&Sources::loadedImages, std::move(images));
}
