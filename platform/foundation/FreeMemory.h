#pragma once
// returnFreeMemory hands back to the system the memory the allocator keeps after large buffers
// were freed. The allocator keeps freed memory of each thread's arena for reuse, and only in
// part gives it back by itself, so that a burst of large buffers made on worker threads (a body
// of hundreds of megabytes, say) would otherwise leave the process that much larger for good.
namespace foundation {

// Gives back every whole page the allocator holds free, in every arena. Takes milliseconds, in
// proportion to what is held; thread-safe. Memory still in use is not touched.
void returnFreeMemory();

}  // namespace foundation
