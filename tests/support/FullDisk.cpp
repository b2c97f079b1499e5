#include "tests/support/FullDisk.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace test {

namespace {

std::atomic<bool> full{false};
std::atomic<long> refused{0};
sqlite3_vfs* base = nullptr;
sqlite3_vfs layer;

// A file of the layer: its own methods, then the base layer's file.
struct File {
  sqlite3_file handle;
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* fileOf(sqlite3_file* handle) { return reinterpret_cast<File*>(handle); }
sqlite3_file* inner(sqlite3_file* handle) { return fileOf(handle)->inner(); }

// The refusal: errno says why, as the system leaves it after a write that found no space.
int refuse(int code) {
  ++refused;
  errno = ENOSPC;
  return code;
}

int fileClose(sqlite3_file* f) {
  const int rc = inner(f)->pMethods ? inner(f)->pMethods->xClose(inner(f)) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return inner(f)->pMethods->xRead(inner(f), buffer, amount, offset);
}
int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (full) return refuse(SQLITE_FULL);
  return inner(f)->pMethods->xWrite(inner(f), buffer, amount, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_int64 now = 0;
  if (full && inner(f)->pMethods->xFileSize(inner(f), &now) == SQLITE_OK && size > now) return refuse(SQLITE_FULL);
  return inner(f)->pMethods->xTruncate(inner(f), size);
}
int fileSync(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
int fileSizeOf(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
int fileLock(sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); }
int fileCheckReservedLock(sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // The index grows a region at a time into the file beside the database.
  if (full && extend) {
    void volatile* existing = nullptr;
    const int rc = inner(f)->pMethods->xShmMap(inner(f), region, size, 0, &existing);
    if (rc == SQLITE_OK && existing) {
      *out = existing;
      return SQLITE_OK;
    }
    *out = nullptr;
    return refuse(SQLITE_IOERR_SHMSIZE);
  }
  return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags); }
void fileShmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); }
int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) { return inner(f)->pMethods->xUnfetch(inner(f), offset, page); }

const sqlite3_io_methods methods = {3,
                                    fileClose,
                                    fileRead,
                                    fileWrite,
                                    fileTruncate,
                                    fileSync,
                                    fileSizeOf,
                                    fileLock,
                                    fileUnlock,
                                    fileCheckReservedLock,
                                    fileControl,
                                    fileSectorSize,
                                    fileDeviceCharacteristics,
                                    fileShmMap,
                                    fileShmLock,
                                    fileShmBarrier,
                                    fileShmUnmap,
                                    fileFetch,
                                    fileUnfetch};

int fileOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  f->pMethods = nullptr;
  const int rc = base->xOpen(base, name, inner(f), flags, outFlags);
  if (rc == SQLITE_OK) f->pMethods = &methods;
  return rc;
}
int vfsRemove(sqlite3_vfs*, const char* name, int syncDir) { return base->xDelete(base, name, syncDir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* library, const char* symbol))(void) { return base->xDlSym(base, library, symbol); }
void vfsDlClose(sqlite3_vfs*, void* library) { base->xDlClose(base, library); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int vfsSleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int vfsLastError(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

}  // namespace

FullDisk::FullDisk() {
  full = false;
  refused = 0;
  base = sqlite3_vfs_find(nullptr);
  std::memset(&layer, 0, sizeof layer);
  layer.iVersion = 2;
  layer.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
  layer.mxPathname = base->mxPathname;
  layer.zName = "qm-test-full-disk";
  layer.xOpen = fileOpen;
  layer.xDelete = vfsRemove;
  layer.xAccess = vfsAccess;
  layer.xFullPathname = vfsFullPathname;
  layer.xDlOpen = vfsDlOpen;
  layer.xDlError = vfsDlError;
  layer.xDlSym = vfsDlSym;
  layer.xDlClose = vfsDlClose;
  layer.xRandomness = vfsRandomness;
  layer.xSleep = vfsSleep;
  layer.xCurrentTime = vfsCurrentTime;
  layer.xGetLastError = vfsLastError;
  layer.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  sqlite3_vfs_register(&layer, 1);
}

FullDisk::~FullDisk() {
  sqlite3_vfs_unregister(&layer);
  sqlite3_vfs_register(base, 1);
  full = false;
}

void FullDisk::setFull(bool isFull) { full = isFull; }
bool FullDisk::isFull() const { return full; }
long FullDisk::refusedWrites() const { return refused; }

}  // namespace test
