/*
 * Hands every free heap page back to the system through glibc's malloc_trim.
 */
#include "platform/foundation/FreeMemory.h"

#include <malloc.h>

namespace foundation {

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace foundation
