/*
 * Writes a crash report as a magic tag, a version byte and a series of tagged fields, with each
 * section a message built by crash_writer_pack. crash_log_writer_init gathers system, machine,
 * application and process facts into a writer record ahead of time. crash_log_writer_write then
 * suspends the other threads, walks their stacks with the frame cursor, symbolicates the frames,
 * writes every section, and resumes only what it suspended. Each message is produced twice by the
 * same function: first with a null file to count its bytes for the length header, then for real.
 * Both runs must therefore emit identical fields.
 */
#include "crash/engine/CrashLogWriter.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "crash/engine/CrashAsyncSignalInfo.h"
#include "crash/engine/CrashAsyncSymbols.h"
#include "crash/engine/CrashFrameCursor.h"
#include "crash/engine/CrashProcessInfo.h"
#include "crash/engine/CrashSysctl.h"
#include "crash/engine/CrashWriterPack.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UUID.h"
#include "platform/kernel/LoaderImages.h"
#include "platform/kernel/ThreadControl.h"

namespace {

constexpr char kFileMagic[] = "crshrpt";
constexpr std::uint8_t kFileVersion = 1;

// More threads than the suspension layer can hold at once are left out of the report.
constexpr std::size_t kMaxThreads = 1024;

// The report's field numbers, by message.
enum : std::uint32_t {
  kReportSystemInfo = 1,
  kReportApplicationInfo = 2,
  kReportThreads = 3,
  kReportBinaryImages = 4,
  kReportException = 5,
  kReportSignal = 6,
  kReportProcessInfo = 7,
  kReportMachineInfo = 8,
  kReportReportInfo = 9,
};

// Enumeration values of the format.
constexpr std::int32_t kOperatingSystemMacOSX = 0;
// Always the architecture written; the machine's own CPU type and subtype go separately into the
// processor message.
constexpr std::int32_t kArchitectureX86_64 = 1;
constexpr std::int32_t kTypeEncodingMach = 1;

// A text the format requires: one the process could not learn is written empty, so that the
// report still decodes.
const char* required(const char* text) { return text != nullptr ? text : ""; }

// Each pack helper returns the bytes the field takes. With a null file it writes nothing, so the
// same call serves both to count and to write.
std::size_t packUInt32(crash_async_file* file, std::uint32_t field, std::uint32_t value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_UINT32, &value);
}
std::size_t packUInt64(crash_async_file* file, std::uint32_t field, std::uint64_t value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_UINT64, &value);
}
std::size_t packInt64(crash_async_file* file, std::uint32_t field, std::int64_t value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_INT64, &value);
}
std::size_t packEnum(crash_async_file* file, std::uint32_t field, std::int32_t value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_ENUM, &value);
}
std::size_t packBool(crash_async_file* file, std::uint32_t field, bool value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_BOOL, &value);
}
std::size_t packString(crash_async_file* file, std::uint32_t field, const char* value) {
  return crash_writer_pack(file, field, CRASH_WRITER_TYPE_STRING, value);
}

// A message field whose contents `section(file)` writes and `section(nullptr)` only counts,
// the contents being `size` bytes long.
template <typename Section>
std::size_t packMessageOfSize(crash_async_file* file, std::uint32_t field, std::uint32_t size, Section&& section) {
  // The header carries a size fixed in advance, so `section` must write exactly `size` bytes. On
  // the counting run (null file) section is not run, and the result is header plus size.
  const std::size_t header = crash_writer_pack(file, field, CRASH_WRITER_TYPE_MESSAGE, &size);
  if (file != nullptr) section(file);
  return header + size;
}

// The same, counting the contents first.
template <typename Section>
std::size_t packMessage(crash_async_file* file, std::uint32_t field, Section&& section) {
  // Runs section once with a null file to learn its length, then again to write it. A nested
  // message is therefore counted at every level: a frame's symbol message is counted when the
  // frame is counted and again when it is written.
  const auto size = static_cast<std::uint32_t>(section(static_cast<crash_async_file*>(nullptr)));
  return packMessageOfSize(file, field, size, section);
}

// The bytes a message field of `size` content bytes takes.
std::size_t messageFieldSize(std::uint32_t field, std::uint32_t size) {
  return crash_writer_pack(nullptr, field, CRASH_WRITER_TYPE_MESSAGE, &size) + size;
}

// What every section of one report shares.
struct SymbolMemo;

// Built once per report in crash_log_writer_write and passed by reference, so all sections share
// one symbol cache, one memo and one timestamp.
struct ReportContext {
  crash_log_writer* writer;
  kernel::task_t task;
  crash_async_image_list* images;
  crash_async_symbol_cache* symbols;
  SymbolMemo* symbol_memo;
  std::int64_t timestamp;
};

std::size_t writeProcessor(crash_async_file* file, std::uint64_t type, std::uint64_t subtype) {
  return packEnum(file, 1, kTypeEncodingMach) + packUInt64(file, 2, type) + packUInt64(file, 3, subtype);
}

std::size_t writeReportInfo(crash_async_file* file, const crash_log_writer* writer) {
  // The UUID made at init, written as raw bytes.
  const crash_writer_bytes uuid{sizeof writer->uuid, writer->uuid};
  return packBool(file, 1, writer->user_requested) + crash_writer_pack(file, 2, CRASH_WRITER_TYPE_BYTES, &uuid);
}

// Reports name the operating system as the one their readers know; those readers take symbol
// names as a Mach-O symbol table gives them (see rememberSymbol).
std::size_t writeSystemInfo(crash_async_file* file, const ReportContext& report) {
  const crash_log_writer* writer = report.writer;
  // Fields need not be in numeric order: the build (5) goes between the version and the
  // architecture, and is left out when sysctl gave none.
  std::size_t size = packEnum(file, 1, kOperatingSystemMacOSX);
  size += packString(file, 2, required(writer->os_version));
  if (writer->os_build != nullptr) size += packString(file, 5, writer->os_build);
  size += packEnum(file, 3, kArchitectureX86_64);
  size += packInt64(file, 4, report.timestamp);
  return size;
}

std::size_t writeMachineInfo(crash_async_file* file, const crash_log_writer* writer) {
  std::size_t size = 0;
  // Unknown optional texts are left out, while the counts are always written, even as 0 after a
  // failed sysctl.
  if (writer->model != nullptr) size += packString(file, 1, writer->model);
  size += packMessage(file, 2, [&](crash_async_file* out) {
    return writeProcessor(out, writer->cpu_type, writer->cpu_subtype);
  });
  size += packUInt32(file, 3, writer->processor_count);
  size += packUInt32(file, 4, writer->logical_processor_count);
  return size;
}

std::size_t writeApplicationInfo(crash_async_file* file, const crash_log_writer* writer) {
  std::size_t size = packString(file, 1, required(writer->app_identifier));
  size += packString(file, 2, required(writer->app_version));
  if (writer->app_marketing_version != nullptr) size += packString(file, 3, writer->app_marketing_version);
  return size;
}

std::size_t writeProcessInfo(crash_async_file* file, const crash_log_writer* writer) {
  std::size_t size = 0;
  if (writer->process_name != nullptr) size += packString(file, 1, writer->process_name);
  size += packUInt32(file, 2, writer->process_id);
  if (writer->process_path != nullptr) size += packString(file, 3, writer->process_path);
  if (writer->parent_process_name != nullptr) size += packString(file, 4, writer->parent_process_name);
  size += packUInt32(file, 5, writer->parent_process_id);
  size += packBool(file, 6, writer->native);
  // Seconds only; the process start time's sub-second part is dropped in init.
  size += packUInt64(file, 7, writer->start_time);
  return size;
}

// The last symbol looked up. Every frame is encoded more than once (counted, then written), and
// the frames of a deep recursion share their address, so one remembered answer spares most of
// the lookups, which are the slowest part of a report.
struct SymbolMemo {
  bool valid;
  std::uint64_t address;  // the address looked up
  bool found;
  std::uint64_t start;
  char name[258];  // as written: see rememberSymbol
};

// The lookup's callback. ELF symbol tables name C functions plainly, Mach-O tables with a leading
// "_", which readers of a report take away again. ELF names get the "_" here, so that "main" and
// "_Z3runv" come out of those readers unchanged instead of as "ain" and "Z3runv".
struct SymbolLookup {
  SymbolMemo* memo;
  bool elf;
};

// Copies the name into the memo, with a leading '_' for ELF images, and truncates it to fit. At
// most 257 characters are stored, counting the '_', then a NUL. For example, an ELF "main" becomes
// "_main".
void rememberSymbol(std::uint64_t address, const char* name, void* context) {
  auto* lookup = static_cast<SymbolLookup*>(context);
  SymbolMemo* memo = lookup->memo;
  std::size_t length = 0;
  if (lookup->elf) memo->name[length++] = '_';
  for (std::size_t i = 0; name[i] != '\0' && length < sizeof memo->name - 1; ++i) memo->name[length++] = name[i];
  memo->name[length] = '\0';
  memo->start = address;
  memo->found = true;
}

// Answers from the memo when the same address was asked last, whether or not it was found, so a
// failed lookup is not repeated for that address. Otherwise found is reset before the lookup, and
// only rememberSymbol sets it again.
const SymbolMemo* symbolAt(const ReportContext& report, std::uint64_t address) {
  SymbolMemo* memo = report.symbol_memo;
  if (memo->valid && memo->address == address) return memo;
  memo->valid = true;
  memo->address = address;
  memo->found = false;
  CrashAsyncImageListReading reading(report.images);
  if (crash_async_macho* image = crash_async_image_containing_address(report.images, address)) {
    SymbolLookup lookup{memo, image->format == CRASH_ASYNC_IMAGE_ELF};
    if (crash_async_find_symbol(image, report.writer->symbolication_flags, report.symbols, address, rememberSymbol,
                                &lookup) != CRASH_ESUCCESS) {
      // Discards any name the callback set before the lookup reported failure.
      memo->found = false;
    }
  }
  return memo;
}

// One frame at `pc`. A return address (`returnAddress`) is looked up at the byte before it, in
// the call: after a call that never returns it is already the next function's first byte.
std::size_t writeStackFrame(crash_async_file* file, const ReportContext& report, std::uint64_t pc,
                            bool returnAddress) {
  // The pc is always written; a symbol is added only when symbolication is enabled and one was
  // found.
  std::size_t size = packUInt64(file, 3, pc);
  if (report.writer->symbolication_flags == 0) return size;
  // The pc > 0 test keeps an address of 0 from wrapping to the largest address.
  const SymbolMemo* symbol = symbolAt(report, returnAddress && pc > 0 ? pc - 1 : pc);
  if (!symbol->found) return size;
  return size + packMessage(file, 6, [&](crash_async_file* out) {
    return packString(out, 1, symbol->name) + packUInt64(out, 2, symbol->start);
  });
}

// Writes one entry for every register number below the frame's count, with value 0 for any the
// frame lacks. The failure is logged only on the writing run.
std::size_t writeRegisters(crash_async_file* file, const crash_frame_cursor* cursor) {
  std::size_t size = 0;
  const std::size_t count = crash_frame_cursor_get_regcount(cursor);
  for (std::size_t i = 0; i < count; ++i) {
    const auto regnum = static_cast<crash_regnum_t>(i);
    std::uint64_t value = 0;
    const crash_frame_error_t error = crash_frame_cursor_get_reg(cursor, regnum, &value);
    if (error != CRASH_FRAME_ESUCCESS) {
      if (file != nullptr) {
        CRASH_ASYNC_LOG("Could not fetch register %i value: %s", regnum, crash_frame_strerror(error));
      }
      value = 0;
    }
    const char* name = crash_frame_cursor_get_regname(cursor, regnum);
    size += packMessage(file, 4, [&](crash_async_file* out) {
      return packString(out, 1, name) + packUInt64(out, 2, value);
    });
  }
  return size;
}

// One thread. Its registers are `given` (copied) or read from the suspended thread. Each
// section runs twice, counting and then writing, so diagnostics are written on the second run
// only.
std::size_t writeThread(crash_async_file* file, const ReportContext& report, kernel::thread_t thread,
                        std::uint32_t number, const crash_async_thread_state* given, bool crashed) {
  std::size_t size = packUInt32(file, 1, number) + packBool(file, 3, crashed);

  crash_async_thread_state state;
  if (given != nullptr) {
    crash_async_thread_state_copy(&state, given);
  } else if (crash_async_thread_state_mach_thread_init(&state, thread) != CRASH_ESUCCESS) {
    return size;  // the reason is logged; the thread is listed without frames
  }

  crash_frame_cursor cursor;
  crash_frame_error_t error = crash_frame_cursor_init(&cursor, report.task, &state, report.images);
  if (error != CRASH_FRAME_ESUCCESS) {
    if (file != nullptr) {
      CRASH_ASYNC_LOG("An error occured initializing the frame cursor: %s", crash_frame_strerror(error));
    }
    return size;
  }

  std::size_t frames = 0;
  // The walk stops at the frame cap, at its end, or on an error. The crashed thread's registers
  // are written once, before its first frame, and that frame is the starting state itself.
  while (frames < CRASH_LOG_WRITER_MAX_FRAMES && (error = crash_frame_cursor_next(&cursor)) == CRASH_FRAME_ESUCCESS) {
    if (crashed && frames == 0) size += writeRegisters(file, &cursor);
    std::uint64_t pc = 0;
    const crash_frame_error_t pcError = crash_frame_cursor_get_reg(&cursor, CRASH_X86_64_RIP, &pc);
    if (pcError != CRASH_FRAME_ESUCCESS) {
      if (file != nullptr) CRASH_ASYNC_LOG("Could not retrieve frame PC register: %s", crash_frame_strerror(pcError));
      break;
    }
    // Frame 0's pc is where execution stood; every later pc is a return address.
    const bool returnAddress = frames > 0;
    size += packMessage(file, 2, [&](crash_async_file* out) { return writeStackFrame(out, report, pc, returnAddress); });
    ++frames;
  }
  // ENOFRAME is the normal end of a walk and is not logged.
  if (error != CRASH_FRAME_ESUCCESS && error != CRASH_FRAME_ENOFRAME && file != nullptr) {
    CRASH_ASYNC_LOG("Terminated stack walking early: %s", crash_frame_strerror(error));
  }
  crash_frame_cursor_free(&cursor);
  return size;
}

std::size_t writeImage(crash_async_file* file, crash_async_macho* image) {
  // The fields are written in the order 2, 1, 3; a UUID is added only when the image yields one.
  std::size_t size = packUInt64(file, 2, image->text_size);
  size += packUInt64(file, 1, image->header_addr);
  size += packString(file, 3, required(image->name));
  std::uint8_t uuid[16];
  if (crash_async_macho_uuid(image, uuid) == CRASH_ESUCCESS) {
    const crash_writer_bytes bytes{sizeof uuid, uuid};
    size += crash_writer_pack(file, 4, CRASH_WRITER_TYPE_BYTES, &bytes);
  }
  size += packMessage(file, 5, [&](crash_async_file* out) {
    return writeProcessor(out, crash_async_macho_cpu_type(image), crash_async_macho_cpu_subtype(image));
  });
  return size;
}

std::size_t writeException(crash_async_file* file, const ReportContext& report) {
  const crash_log_writer_exception& exception = report.writer->uncaught_exception;
  std::size_t size = packString(file, 1, required(exception.name));
  size += packString(file, 2, required(exception.reason));
  // Caps the frames at the same limit as a thread's. Every pc here is treated as a return address.
  for (std::size_t i = 0; i < exception.callstack_count && i < CRASH_LOG_WRITER_MAX_FRAMES; ++i) {
    const std::uint64_t pc = exception.callstack[i];
    size += packMessage(file, 3, [&](crash_async_file* out) { return writeStackFrame(out, report, pc, true); });
  }
  return size;
}

std::size_t writeSignal(crash_async_file* file, const crash_log_signal_info* info) {
  const crash_log_bsd_signal_info* bsd = info->bsd_info;
  char number[10];
  const char* name = crash_async_signal_signame(bsd->signo);
  // An unknown signal number is written as '#' and the number; for example, signo 99 becomes
  // "#99".
  if (name == nullptr) {
    if (file != nullptr) CRASH_ASYNC_LOG("Warning -- unhandled signal number (signo=%d). This is a bug.", bsd->signo);
    snprintf(number, sizeof number, "#%d", bsd->signo);
    name = number;
  }
  char codeNumber[16];
  const char* code = crash_async_signal_sigcode(bsd->signo, bsd->code);
  if (code == nullptr) {
    // A signal that came as an exception carries the code the mapping chose, which need not have
    // a name (a guard violation's SIGKILL has code 0): not a gap in the tables.
    if (file != nullptr && info->mach_info == nullptr) {
      CRASH_ASYNC_LOG("Warning -- unhandled signal sicode (signo=%d, code=%d). This is a bug.", bsd->signo, bsd->code);
    }
    snprintf(codeNumber, sizeof codeNumber, "#%d", bsd->code);
    code = codeNumber;
  }
  std::size_t size = packString(file, 1, name) + packString(file, 2, code) + packUInt64(file, 3, bsd->address);
  // When the signal came from a Mach exception, a nested message holds the exception type and each
  // code, as repeated field 2.
  if (const crash_log_mach_signal_info* mach = info->mach_info) {
    size += packMessage(file, 4, [&](crash_async_file* out) {
      std::size_t machSize = packUInt64(out, 1, static_cast<std::uint64_t>(mach->type));
      for (std::size_t i = 0; i < mach->code_count; ++i) {
        machSize += packUInt64(out, 2, static_cast<std::uint64_t>(mach->codes[i]));
      }
      return machSize;
    });
  }
  return size;
}

// Room left under the file's limit, keeping `reserved` bytes aside; unlimited files always have
// room.
bool fits(const crash_async_file* file, std::size_t bytes, std::size_t reserved) {
  // A limit of 0 means no limit. Otherwise `reserved` and `bytes` must both fit in what is left,
  // and testing reserved first keeps the subtraction from wrapping. For example, with limit 1000,
  // 700 bytes written and 200 reserved, a 100-byte field fits and a 101-byte one does not.
  if (file->limit_bytes == 0) return true;
  if (file->limit_reached || file->total_bytes > file->limit_bytes) return false;
  const std::uint64_t left = file->limit_bytes - file->total_bytes;
  return reserved <= left && bytes <= left - reserved;
}

// The threads, except the calling one without `current_state`. The crashed thread needs room
// for `endSize` bytes after it; every other thread leaves room for the crashed one as well and for
// `imageSize` more.
void writeThreads(crash_async_file* file, const ReportContext& report, const kernel::thread_t* threads,
                  std::size_t count, kernel::thread_t self, kernel::thread_t crashedThread,
                  const crash_async_thread_state* currentState, std::size_t imageSize, std::size_t endSize) {
  // Only the calling thread cannot be read from the kernel, so it takes currentState. Without that
  // state it is left out of the list entirely.
  auto stateOf = [&](kernel::thread_t thread) { return thread == self ? currentState : nullptr; };
  auto listed = [&](kernel::thread_t thread) { return thread != self || currentState != nullptr; };

  // The crashed thread's room, counted with the largest number it can get.
  std::size_t crashedRoom = 0;
  // Only needed under a limit: without one, fits always passes.
  if (file->limit_bytes != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (threads[i] != crashedThread || !listed(threads[i])) continue;
      const auto size = static_cast<std::uint32_t>(writeThread(nullptr, report, threads[i],
                                                               static_cast<std::uint32_t>(count), stateOf(threads[i]),
                                                               true));
      crashedRoom = messageFieldSize(kReportThreads, size);
    }
  }

  std::uint32_t number = 0;
  // Numbers go only to threads actually written, so a thread left out for lack of room leaves no
  // gap in the numbering.
  for (std::size_t i = 0; i < count; ++i) {
    const kernel::thread_t thread = threads[i];
    if (!listed(thread)) continue;
    const bool crashed = thread == crashedThread;
    const crash_async_thread_state* state = stateOf(thread);
    const auto size = static_cast<std::uint32_t>(writeThread(nullptr, report, thread, number, state, crashed));
    // Once the crashed thread is reached it uses its own reserved room, so neither it nor any
    // later thread keeps that room aside.
    if (crashed) crashedRoom = 0;
    // The crashed thread keeps room only for the signal and the exception. Every other thread also
    // leaves room for the images and, until the crashed thread is written, for that thread too.
    if (!fits(file, messageFieldSize(kReportThreads, size), crashed ? endSize : imageSize + endSize + crashedRoom)) {
      CRASH_ASYNC_LOG("Leaving out thread %d: the report would pass its size limit", thread);
      continue;
    }
    // Reuses the counted size as the header, so the writing run must produce exactly the counted
    // bytes.
    packMessageOfSize(file, kReportThreads, size, [&](crash_async_file* out) {
      return writeThread(out, report, thread, number, state, crashed);
    });
    ++number;
  }
}

// The bytes all images take.
std::size_t imagesSize(crash_async_image_list* images) {
  // Counts each image as writeImages writes it, header included; threads keep this many bytes
  // aside.
  std::size_t total = 0;
  CrashAsyncImageListReading reading(images);
  for (crash_async_macho* image = crash_async_image_list_next(images, nullptr); image != nullptr;
       image = crash_async_image_list_next(images, image)) {
    total += messageFieldSize(kReportBinaryImages, static_cast<std::uint32_t>(writeImage(nullptr, image)));
  }
  return total;
}

void writeImages(crash_async_file* file, crash_async_image_list* images, std::size_t tail) {
  CrashAsyncImageListReading reading(images);
  for (crash_async_macho* image = crash_async_image_list_next(images, nullptr); image != nullptr;
       image = crash_async_image_list_next(images, image)) {
    const auto size = static_cast<std::uint32_t>(writeImage(nullptr, image));
    // A left-out image does not stop a later, smaller one from being written if it still fits.
    if (!fits(file, messageFieldSize(kReportBinaryImages, size), tail)) {
      CRASH_ASYNC_LOG("Leaving out image %s: the report would pass its size limit", required(image->name));
      continue;
    }
    packMessageOfSize(file, kReportBinaryImages, size, [&](crash_async_file* out) { return writeImage(out, image); });
  }
}

// Returns a heap copy, freed in crash_log_writer_free; a null text stays null.
char* copyString(const char* text) { return text != nullptr ? strdup(text) : nullptr; }
char* copyString(const std::string& text) { return strdup(text.c_str()); }

// A failed read is logged and gives 0, so init carries on and the field is written as 0.
std::int32_t sysctlInt(const char* name) {
  std::int32_t value = 0;
  if (!crash_sysctl_int(name, &value)) {
    CRASH_ASYNC_LOG("Could not retrive %s: %s", name, crash_async_errno_text(errno));
    return 0;
  }
  return value;
}

// Returns null on failure, and the field is then left out of the report.
char* sysctlString(const char* name) {
  char* value = crash_sysctl_string(name);
  if (value == nullptr) CRASH_ASYNC_LOG("Could not retrive %s: %s", name, crash_async_errno_text(errno));
  return value;
}

}  // namespace

// Fills the writer with everything the report can know before a crash. Zeroing it first means any
// field left unset stays null or 0, which the section writers treat as absent. Returns EINVAL only
// when the current process's info cannot be read; the other fields are still filled.
crash_error_t crash_log_writer_init(crash_log_writer* writer, const char* app_identifier, const char* app_version,
                                    const char* app_marketing_version, std::uint32_t symbolication_flags,
                                    bool user_requested) {
  crash_async_memset(writer, 0, sizeof *writer);
  crash_error_t result = CRASH_ESUCCESS;
  writer->symbolication_flags = symbolication_flags;
  writer->user_requested = user_requested;

  // A fresh UUID identifies this report.
  const foundation::UUID uuid;
  crash_async_memcpy(writer->uuid, uuid.bytes().data(), sizeof writer->uuid);

  // The system's own version numbers (0.0.0 when the system names none).
  const foundation::OperatingSystemVersion version = foundation::ProcessInfo::processInfo().operatingSystemVersion();
  writer->os_version = copyString(std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) +
                                  "." + std::to_string(version.patchVersion));
  writer->os_build = sysctlString("kern.osversion");

  writer->model = sysctlString("hw.model");
  writer->cpu_type = static_cast<std::uint32_t>(sysctlInt("hw.cputype"));
  writer->cpu_subtype = static_cast<std::uint32_t>(sysctlInt("hw.cpusubtype"));
  writer->processor_count = static_cast<std::uint32_t>(sysctlInt("hw.physicalcpu_max"));
  writer->logical_processor_count = static_cast<std::uint32_t>(sysctlInt("hw.logicalcpu_max"));

  // The report's application fields are required: a caller without them still gets a record
  // that writes a readable report.
  writer->app_identifier = copyString(required(app_identifier));
  writer->app_version = copyString(required(app_version));
  writer->app_marketing_version = copyString(app_marketing_version);

  if (const auto process = CrashProcessInfo::currentProcessInfo()) {
    if (process->processName()) writer->process_name = copyString(*process->processName());
    writer->process_id = static_cast<std::uint32_t>(process->processID());
    writer->start_time = static_cast<std::uint64_t>(process->startTime().tv_sec);
    writer->parent_process_id = static_cast<std::uint32_t>(process->parentProcessID());
    const auto parent = CrashProcessInfo::initWithProcessID(process->parentProcessID());
    if (parent != nullptr && parent->processName()) {
      writer->parent_process_name = copyString(*parent->processName());
    } else {
      CRASH_ASYNC_LOG("Could not retreive parent process name: %s", crash_async_errno_text(errno));
    }
  } else {
    CRASH_ASYNC_LOG("Could not retreive process info for target");
    result = CRASH_EINVAL;
  }

  // An empty path leaves process_path null, so that field is left out.
  const std::string path = kernel::executable_path();
  if (!path.empty()) writer->process_path = copyString(path);

  std::int32_t native = 1;
  // Counted as native unless the sysctl is read and says 0, so a failed read also counts as
  // native.
  writer->native = !(crash_sysctl_int("sysctl.proc_native", &native) && native == 0);
  return result;
}

// Records one uncaught exception and copies its texts and call stack. If the call stack cannot be
// allocated, the exception is kept with no frames. has_exception is set only after every other
// field is filled, and a full fence follows it.
void crash_log_writer_set_exception(crash_log_writer* writer, const char* name, const char* reason,
                                    const std::uint64_t* callstack, std::size_t callstack_count) {
  CRASH_ASYNC_ASSERT(!writer->uncaught_exception.has_exception, "An exception is already recorded");
  crash_log_writer_exception& exception = writer->uncaught_exception;
  exception.name = copyString(required(name));
  exception.reason = copyString(required(reason));
  exception.callstack_count = 0;
  if (callstack_count > 0) {
    exception.callstack = static_cast<std::uint64_t*>(malloc(callstack_count * sizeof *callstack));
    if (exception.callstack != nullptr) {
      crash_async_memcpy(exception.callstack, callstack, callstack_count * sizeof *callstack);
      exception.callstack_count = callstack_count;
    }
  }
  exception.has_exception = true;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Writes the whole report for the current process. It first suspends every thread except the
// caller, and resumes only the threads it suspended. Sections follow a fixed order: report,
// system, machine, application and process info, then threads, images, exception and signal. It
// always returns success; failures along the way are logged and leave parts out.
crash_error_t crash_log_writer_write(crash_log_writer* writer, kernel::thread_t crashed_thread,
                                     crash_async_image_list* image_list, crash_async_file* file,
                                     const crash_log_signal_info* signal_info,
                                     const crash_async_thread_state* current_state) {
  const kernel::thread_t self = crash_mach_thread_self();
  CRASH_ASYNC_ASSERT(crashed_thread != self || current_state != nullptr,
                     "The crashed thread is the calling thread, and no state was given for it");

  kernel::thread_t threads[kMaxThreads];
  bool suspended[kMaxThreads];
  std::size_t count = 0;
  const kernel::task_t task = kernel::task_self();
  if (kernel::task_threads(task, threads, kMaxThreads, &count) != kernel::KERN_SUCCESS) {
    CRASH_ASYNC_LOG("Fetching thread list failed");
    count = 0;
  }
  // Keeps the count within the fixed arrays, should the kernel report more threads than they hold.
  if (count > kMaxThreads) count = kMaxThreads;
  // Only what was suspended here is resumed: another suspender's count must not go down.
  for (std::size_t i = 0; i < count; ++i) {
    suspended[i] = threads[i] != self && kernel::thread_suspend(threads[i]) == kernel::KERN_SUCCESS;
  }

  crash_async_symbol_cache symbols;
  crash_async_symbol_cache_init(&symbols);

  // A failed clock read is written as time 0.
  std::int64_t timestamp = time(nullptr);
  if (timestamp == -1) {
    CRASH_ASYNC_LOG("Failed to fetch timestamp: %s", crash_async_errno_text(errno));
    timestamp = 0;
  }
  SymbolMemo memo;
  // Only valid needs setting, because symbolAt checks it before reading any other memo field.
  memo.valid = false;
  const ReportContext report{writer, task, image_list, &symbols, &memo, timestamp};

  // The magic is written without its terminating NUL.
  crash_async_file_write(file, kFileMagic, sizeof kFileMagic - 1);
  crash_async_file_write(file, &kFileVersion, 1);

  packMessage(file, kReportReportInfo, [&](crash_async_file* out) { return writeReportInfo(out, writer); });
  packMessage(file, kReportSystemInfo, [&](crash_async_file* out) { return writeSystemInfo(out, report); });
  packMessage(file, kReportMachineInfo, [&](crash_async_file* out) { return writeMachineInfo(out, writer); });
  packMessage(file, kReportApplicationInfo, [&](crash_async_file* out) { return writeApplicationInfo(out, writer); });
  packMessage(file, kReportProcessInfo, [&](crash_async_file* out) { return writeProcessInfo(out, writer); });

  // Under a size limit, what matters most is kept room for: the signal and the exception, then
  // the crashed thread, then the images (which place the frames); the other threads come last.
  std::size_t endSize = 0;
  std::size_t imageSize = 0;
  // Without a limit nothing is reserved, so this counting is skipped.
  if (file->limit_bytes != 0) {
    if (writer->uncaught_exception.has_exception) {
      endSize += messageFieldSize(kReportException, static_cast<std::uint32_t>(writeException(nullptr, report)));
    }
    endSize += messageFieldSize(kReportSignal, static_cast<std::uint32_t>(writeSignal(nullptr, signal_info)));
    imageSize = imagesSize(image_list);
  }

  writeThreads(file, report, threads, count, self, crashed_thread, current_state, imageSize, endSize);
  writeImages(file, image_list, endSize);
  if (writer->uncaught_exception.has_exception) {
    packMessage(file, kReportException, [&](crash_async_file* out) { return writeException(out, report); });
  }
  packMessage(file, kReportSignal, [&](crash_async_file* out) { return writeSignal(out, signal_info); });

  crash_async_symbol_cache_free(&symbols);
  // Threads are resumed only after the whole report is written, so none of them runs while its
  // stack is being walked.
  for (std::size_t i = 0; i < count; ++i) {
    if (suspended[i]) kernel::thread_resume(threads[i]);
  }
  return CRASH_ESUCCESS;
}

crash_error_t crash_log_writer_close(crash_log_writer*) { return CRASH_ESUCCESS; }

// Frees each copied text and, if one was recorded, the exception's copies. free accepts null, so
// absent fields need no check. The final zeroing leaves the record empty.
void crash_log_writer_free(crash_log_writer* writer) {
  for (char* text : {writer->os_version, writer->os_build, writer->model, writer->app_identifier, writer->app_version,
                     writer->app_marketing_version, writer->process_name, writer->process_path,
                     writer->parent_process_name}) {
    free(text);
  }
  if (writer->uncaught_exception.has_exception) {
    free(writer->uncaught_exception.name);
    free(writer->uncaught_exception.reason);
    free(writer->uncaught_exception.callstack);
  }
  crash_async_memset(writer, 0, sizeof *writer);
}
