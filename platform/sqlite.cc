#include "platform/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {

int ExecWithRetry(sqlite3* db, const char* sql, std::string* err) {
  int rc = SQLITE_OK;
  for (int i = 0; i < 50; i++) {
    char* msg = nullptr;
    rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return rc;
    *err = msg != nullptr ? msg : "error";
    sqlite3_free(msg);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
    sqlite3_sleep(100);
  }
  return rc;
}

namespace {

// The write-ahead log of a commit is written a frame at a time, each frame
// in two writes (its 24-byte header, then the page), so a commit of 50 pages
// made 100 system calls, each appending to the file: most of a commit's
// time. The log files of connections opened on this VFS gather the frames of
// a commit in memory and write them at once, when the commit's own frame
// (its header names the database's size) has been handed over; that write's
// result is the result of the commit frame's write, so a commit that could
// not be written fails as before, and its frames are in the file before
// SQLite publishes them to other connections. Anything else (a read, a
// sync, a truncation, a write that is not the next part of a frame) first
// writes what is gathered, then goes to the file as it came. Every other
// file is the default VFS's own.
constexpr int kFrameHeader = 24;
constexpr size_t kMaxGathered = 1 << 20;
// The default VFS writes at most 128 KiB - 1 bytes in one call.
constexpr size_t kMaxWrite = 64 << 10;

struct Gathered {
  std::string bytes;
  sqlite3_int64 at = 0;    // the file offset of bytes[0]
  sqlite3_int64 next = -1;  // where the page of the last header goes; -1: a header comes next
  bool commit = false;     // the last header was a commit's
};

struct WalFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, in the space after this struct
  Gathered* g;
};

sqlite3_vfs* Default() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f)->real; }

int Flush(WalFile* w) {
  Gathered& g = *w->g;
  int rc = SQLITE_OK;
  for (size_t i = 0; i < g.bytes.size() && rc == SQLITE_OK; i += kMaxWrite) {
    const size_t n = std::min(kMaxWrite, g.bytes.size() - i);
    rc = w->real->pMethods->xWrite(w->real, g.bytes.data() + i, static_cast<int>(n),
                                   g.at + static_cast<sqlite3_int64>(i));
  }
  g.bytes.clear();
  return rc;
}

int FlushOf(sqlite3_file* f) { return Flush(reinterpret_cast<WalFile*>(f)); }

int WalWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto* w = reinterpret_cast<WalFile*>(f);
  Gathered& g = *w->g;
  const bool header = g.next < 0 && amt == kFrameHeader;
  const bool page = g.next >= 0 && off == g.next;
  if (!header && !page) {
    // Not a frame's part in order: what is gathered goes first.
    g.next = -1;
    int rc = Flush(w);
    if (rc != SQLITE_OK) return rc;
    return w->real->pMethods->xWrite(w->real, buf, amt, off);
  }
  const bool follows = !g.bytes.empty() && off == g.at + static_cast<sqlite3_int64>(g.bytes.size());
  if (!follows || g.bytes.size() + amt > kMaxGathered) {
    int rc = Flush(w);
    if (rc != SQLITE_OK) {
      g.next = -1;
      return rc;
    }
    g.at = off;
  }
  g.bytes.append(static_cast<const char*>(buf), amt);
  if (header) {
    // Bytes 4-7: the database's size in pages after a commit, else zero.
    const auto* h = static_cast<const unsigned char*>(buf);
    g.commit = (h[4] | h[5] | h[6] | h[7]) != 0;
    g.next = off + amt;
    return SQLITE_OK;
  }
  g.next = -1;
  return g.commit ? Flush(w) : SQLITE_OK;
}

int WalClose(sqlite3_file* f) {
  auto* w = reinterpret_cast<WalFile*>(f);
  int rc = Flush(w);
  int rc2 = w->real->pMethods->xClose(w->real);
  delete w->g;
  w->g = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}

int WalRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xRead(Real(f), buf, amt, off);
}
int WalTruncate(sqlite3_file* f, sqlite3_int64 size) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xTruncate(Real(f), size);
}
int WalSync(sqlite3_file* f, int flags) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xSync(Real(f), flags);
}
int WalFileSize(sqlite3_file* f, sqlite3_int64* size) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xFileSize(Real(f), size);
}
int WalLock(sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); }
int WalUnlock(sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); }
int WalCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int WalFileControl(sqlite3_file* f, int op, void* arg) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int WalSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int WalDeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int WalShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int WalShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void WalShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int WalShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int WalFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  int rc = FlushOf(f);
  return rc != SQLITE_OK ? rc : Real(f)->pMethods->xFetch(Real(f), off, amt, out);
}
int WalUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

const sqlite3_io_methods kWalMethods = {
    3,          WalClose,       WalRead,          WalWrite,   WalTruncate,  WalSync,
    WalFileSize, WalLock,       WalUnlock,        WalCheckReservedLock, WalFileControl, WalSectorSize,
    WalDeviceCharacteristics,   WalShmMap,        WalShmLock, WalShmBarrier, WalShmUnmap, WalFetch,
    WalUnfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = Default();
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, f, flags, out_flags);
  auto* w = reinterpret_cast<WalFile*>(f);
  w->real = reinterpret_cast<sqlite3_file*>(w + 1);
  w->g = nullptr;
  int rc = real->xOpen(real, name, w->real, flags, out_flags);
  if (w->real->pMethods == nullptr) {
    w->base.pMethods = nullptr;
    return rc;
  }
  // The wrapper's methods answer for every version the real file has.
  if (w->real->pMethods->iVersion < 3) {
    int rc2 = w->real->pMethods->xClose(w->real);
    w->base.pMethods = nullptr;
    return rc != SQLITE_OK ? rc : (rc2 != SQLITE_OK ? rc2 : SQLITE_CANTOPEN);
  }
  w->g = new Gathered;
  w->base.pMethods = &kWalMethods;
  return rc;
}

}  // namespace

const char* GatheringWalVfs() {
  static sqlite3_vfs vfs;
  static const char* name = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    sqlite3_vfs* real = Default();
    if (real == nullptr) return;
    vfs = *real;
    vfs.zName = "zu-gathering-wal";
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(WalFile)) + real->szOsFile;
    vfs.xOpen = Open;
    if (sqlite3_vfs_register(&vfs, 0) == SQLITE_OK) name = vfs.zName;
  });
  return name;
}

}  // namespace platform
