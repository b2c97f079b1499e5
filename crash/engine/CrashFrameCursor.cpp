/*
 * Walks a thread's stack one frame at a time. A cursor holds the current frame's registers and the
 * frame before it. Each call to crash_frame_cursor_next tries a list of readers in order until one
 * produces the caller's registers: compact unwind, then DWARF, then the saved frame pointer. The
 * first call hands out the starting state unchanged. Later calls check the new instruction pointer
 * and refuse a frame that repeats the current one at the same stack position. The test-thread
 * helpers park a thread on a condition variable so that its stack can be walked.
 */
#include "crash/engine/CrashFrameCursor.h"

#include "crash/engine/CrashAsyncCompactUnwind.h"
#include "crash/engine/CrashAsyncDwarfUnwind.h"

namespace {

// Tried in this order by crash_frame_cursor_next: the frame-pointer reader is used only after both
// unwind-table readers have failed.
constexpr crash_frame_reader_t kDefaultReaders[] = {
    crash_frame_cursor_read_compact_unwind,
    crash_frame_cursor_read_dwarf_unwind,
    crash_frame_cursor_read_frame_ptr,
};

// Instruction pointers in the first page are never code: they end the walk.
constexpr std::uint64_t kLowestCodeAddress = 4096;

// Where a frame sits on the stack: its stack pointer, or its frame pointer when a reader could
// not tell the stack pointer. False when the two frames hold neither register in common.
bool samePosition(const crash_async_thread_state* a, const crash_async_thread_state* b) {
  // Stack pointer (2) first, then frame pointer (1). The first register both frames hold decides
  // the answer, even if the other register would disagree.
  for (crash_regnum_t id : {2, 1}) {
    if (crash_async_thread_state_has_reg(a, id) && crash_async_thread_state_has_reg(b, id)) {
      return crash_async_thread_state_get_reg(a, id) == crash_async_thread_state_get_reg(b, id);
    }
  }
  return false;
}

}  // namespace

// Indexes the table by the error's numeric value, so the messages must follow the enum's order.
// Any value past the end gets the fallback text; with eight entries, 8 is the first such value.
const char* crash_frame_strerror(crash_frame_error_t error) {
  static const char* const kTexts[] = {
      "No error",         "Unknown error",       "No frames are available", "Corrupted frame",
      "Operation not supported", "Invalid argument", "Internal error",   "Invalid register",
  };
  const auto index = static_cast<std::uint32_t>(error);
  if (index >= sizeof kTexts / sizeof kTexts[0]) return "Unhandled error code";
  return kTexts[index];
}

// Starts a walk from a given register state, which is copied into the cursor. Depth 0 makes the
// first crash_frame_cursor_next hand this state out as frame 0.
crash_frame_error_t crash_frame_cursor_init(crash_frame_cursor* cursor, kernel::task_t task,
                                            const crash_async_thread_state* state,
                                            crash_async_image_list* image_list) {
  cursor->depth = 0;
  cursor->task = task;
  cursor->image_list = image_list;
  crash_async_thread_state_copy(&cursor->frame, state);
  return CRASH_FRAME_ESUCCESS;
}

// Like crash_frame_cursor_init, but reads the starting registers from a thread and returns
// whatever that read returns. prev_frame is not set until the walk advances past the second frame.
crash_frame_error_t crash_frame_cursor_thread_init(crash_frame_cursor* cursor, kernel::task_t task,
                                                   kernel::thread_t thread, crash_async_image_list* image_list) {
  cursor->depth = 0;
  cursor->task = task;
  cursor->image_list = image_list;
  return crash_async_thread_state_mach_thread_init(&cursor->frame, thread);
}

crash_frame_error_t crash_frame_cursor_next(crash_frame_cursor* cursor) {
  return crash_frame_cursor_next_with_readers(cursor, kDefaultReaders,
                                              sizeof kDefaultReaders / sizeof kDefaultReaders[0]);
}

// Advances to the caller of the current frame. The first call only sets depth 1, so the starting
// frame is reported as frame 0. The second call passes no previous frame, because the starting
// state has none. On success the old current frame becomes prev_frame and depth grows by one. On
// any failure the cursor is left as it was.
crash_frame_error_t crash_frame_cursor_next_with_readers(crash_frame_cursor* cursor,
                                                         const crash_frame_reader_t* readers,
                                                         std::size_t reader_count) {
  if (cursor->depth == 0) {
    cursor->depth = 1;
    return CRASH_FRAME_ESUCCESS;
  }
  const crash_async_thread_state* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
  if (reader_count == 0) return CRASH_FRAME_EINVAL;

  crash_async_thread_state next;
  crash_frame_error_t status = CRASH_FRAME_EUNKNOWN;
  // The first reader to succeed wins. If all fail, the last reader's error is returned; for
  // example, ENOFRAME from the frame-pointer reader when fp is 0.
  for (std::size_t i = 0; i < reader_count; ++i) {
    status = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &next);
    if (status == CRASH_FRAME_ESUCCESS) break;
  }
  if (status != CRASH_FRAME_ESUCCESS) return status;

  // A reader may succeed without setting the IP. Such a frame cannot be listed, so the walk ends
  // as if no frames were left.
  if (!crash_async_thread_state_has_reg(&next, 0)) {
    CRASH_ASYNC_LOG("Missing expected IP value in successfully read frame");
    return CRASH_FRAME_ENOFRAME;
  }
  const std::uint64_t ip = crash_async_thread_state_get_reg(&next, 0);
  // An IP of 0, such as a zeroed saved return address, ends the walk here as ENOFRAME, which
  // callers treat as the normal end rather than an error.
  if (ip <= kLowestCodeAddress) return CRASH_FRAME_ENOFRAME;
  // A frame that returns to itself at the same stack position would be handed out forever.
  if (ip == crash_async_thread_state_get_reg(&cursor->frame, 0) && samePosition(&next, &cursor->frame)) {
    CRASH_ASYNC_LOG("Frame at 0x%llx did not move the stack, terminating stack walk",
                    static_cast<unsigned long long>(ip));
    return CRASH_FRAME_EBADFRAME;
  }

  // prev_frame must be saved before frame is overwritten. The next call hands it to the readers as
  // the previous frame.
  crash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
  crash_async_thread_state_copy(&cursor->frame, &next);
  cursor->depth++;
  return CRASH_FRAME_ESUCCESS;
}

// Returns ENOTSUP instead of a value when the current frame lacks the register. This is common
// after a frame-pointer step, which keeps only the IP and the frame pointer.
crash_frame_error_t crash_frame_cursor_get_reg(const crash_frame_cursor* cursor, crash_regnum_t regnum,
                                               std::uint64_t* value) {
  if (!crash_async_thread_state_has_reg(&cursor->frame, regnum)) return CRASH_FRAME_ENOTSUP;
  *value = crash_async_thread_state_get_reg(&cursor->frame, regnum);
  return CRASH_FRAME_ESUCCESS;
}

const char* crash_frame_cursor_get_regname(const crash_frame_cursor* cursor, crash_regnum_t regnum) {
  return crash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

std::size_t crash_frame_cursor_get_regcount(const crash_frame_cursor* cursor) {
  return crash_async_thread_state_get_reg_count(&cursor->frame);
}

// Only clears the task; nothing else in the cursor is released here.
void crash_frame_cursor_free(crash_frame_cursor* cursor) { cursor->task = 0; }

// After the first frame, the IP is a return address just past the call, so the byte before it is
// used to find the calling function. For example, a return address of 0x1005 is looked up at
// 0x1004. The first frame's IP, or an IP of 0, is used as is.
std::uint64_t crash_frame_lookup_address(const crash_async_thread_state* current,
                                         const crash_async_thread_state* previous) {
  const std::uint64_t ip = crash_async_thread_state_get_reg(current, 0);
  if (previous == nullptr || ip == 0) return ip;
  return ip - 1;
}

// The reading guard lives until read returns, so it covers both the image lookup and the reader's
// use of the image. A pc that lies in no loaded image gives ENOTSUP.
crash_frame_error_t crash_frame_cursor_read_in_image(kernel::task_t task, crash_async_image_list* image_list,
                                                     std::uint64_t pc, const crash_async_thread_state* current,
                                                     crash_async_thread_state* next, crash_frame_image_reader_t read) {
  CrashAsyncImageListReading reading(image_list);
  crash_async_macho* image = crash_async_image_containing_address(image_list, pc);
  if (image == nullptr) {
    CRASH_ASYNC_LOG("Could not find a loaded image for the current frame pc: 0x%llx", static_cast<unsigned long long>(pc));
    return CRASH_FRAME_ENOTSUP;
  }
  return read(task, image, pc, current, next);
}

// Follows the saved frame-pointer chain. At fp the stack holds the caller's frame pointer, and one
// word above it the return address. Both words are read at the thread's register width (8 bytes,
// or else 4) and become the next frame's frame pointer and IP. Every other register is cleared.
crash_frame_error_t crash_frame_cursor_read_frame_ptr(kernel::task_t task, crash_async_image_list*,
                                                      const crash_async_thread_state* current,
                                                      const crash_async_thread_state* previous,
                                                      crash_async_thread_state* next) {
  if (!crash_async_thread_state_has_reg(current, 1)) {
    CRASH_ASYNC_LOG("The frame pointer is unavailable, can't read saved register.");
    return CRASH_FRAME_EBADFRAME;
  }
  const std::uint64_t fp = crash_async_thread_state_get_reg(current, 1);
  // A zero frame pointer marks the outermost frame, which is the normal end of the walk.
  if (fp == 0) return CRASH_FRAME_ENOFRAME;

  if (previous != nullptr && crash_async_thread_state_has_reg(previous, 1)) {
    const std::uint64_t previous_fp = crash_async_thread_state_get_reg(previous, 1);
    const std::uint32_t direction = crash_async_thread_state_get_stack_direction(current);
    // On a downward-growing stack each caller's frame sits higher, so fp must not drop below the
    // previous frame's fp. Equal values pass.
    const bool wrong = (direction == CRASH_ASYNC_STACK_DIRECTION_DOWN && fp < previous_fp) ||
                       (direction == CRASH_ASYNC_STACK_DIRECTION_UP && fp > previous_fp);
    if (wrong) {
      CRASH_ASYNC_LOG("Stack growing in wrong direction, terminating stack walk");
      return CRASH_FRAME_EBADFRAME;
    }
  }

  const std::uint64_t word = crash_async_thread_state_get_greg_size(current);
  std::uint64_t words[2] = {0, 0};
  std::uint32_t narrow[2] = {0, 0};
  // For 4-byte registers the read goes into 32-bit slots, which keeps the two words adjacent as
  // they are on the stack. They are widened below.
  void* destination = word == 8 ? static_cast<void*>(words) : static_cast<void*>(narrow);
  const kernel::kern_return_t read = crash_async_read_addr(task, fp, destination, word * 2);
  if (read != kernel::KERN_SUCCESS) {
    CRASH_ASYNC_LOG("Failed to read frame: %d", read);
    return CRASH_FRAME_EBADFRAME;
  }
  if (word != 8) {
    words[0] = narrow[0];
    words[1] = narrow[1];
  }

  // Copying current before clearing carries over whatever the state holds besides register values.
  // Only the frame pointer and the IP are then set.
  crash_async_thread_state_copy(next, current);
  crash_async_thread_state_clear_all_regs(next);
  crash_async_thread_state_set_reg(next, 1, words[0]);
  crash_async_thread_state_set_reg(next, 0, words[1]);
  return CRASH_FRAME_ESUCCESS;
}

namespace {

// Announces running under the lock, then waits until stopping is set. The loop absorbs spurious
// wakeups.
void* testThreadMain(void* argument) {
  auto* args = static_cast<crash_frame_test_thread*>(argument);
  pthread_mutex_lock(&args->lock);
  args->running = true;
  pthread_cond_broadcast(&args->cond);
  while (!args->stopping) pthread_cond_wait(&args->cond, &args->lock);
  pthread_mutex_unlock(&args->lock);
  return nullptr;
}

}  // namespace

// The lock is held across pthread_create, so the new thread cannot signal running before this side
// is waiting for it.
crash_frame_error_t crash_frame_test_thread_spawn(crash_frame_test_thread* args) {
  pthread_mutex_init(&args->lock, nullptr);
  pthread_cond_init(&args->cond, nullptr);
  args->running = false;
  args->stopping = false;
  pthread_mutex_lock(&args->lock);
  if (pthread_create(&args->thread, nullptr, testThreadMain, args) != 0) {
    pthread_mutex_unlock(&args->lock);
    return CRASH_FRAME_EINTERNAL;
  }
  // The thread sets `running` under the lock and then waits, which releases the lock only once
  // it is inside the wait: when this loop ends the thread is parked.
  while (!args->running) pthread_cond_wait(&args->cond, &args->lock);
  pthread_mutex_unlock(&args->lock);
  return CRASH_FRAME_ESUCCESS;
}

// Must follow a successful spawn. The thread is joined before the condition and lock are
// destroyed, because the thread uses them until it returns.
void crash_frame_test_thread_stop(crash_frame_test_thread* args) {
  pthread_mutex_lock(&args->lock);
  args->stopping = true;
  pthread_cond_broadcast(&args->cond);
  pthread_mutex_unlock(&args->lock);
  pthread_join(args->thread, nullptr);
  pthread_cond_destroy(&args->cond);
  pthread_mutex_destroy(&args->lock);
}
