// MapLock: what keeps two users of one map from spoiling each other's work.
//   - The database's write lock, which a run holds from Open() to Save(), and
//     the write-ahead log that lets readers go on while it is held.
//   - MapClaim: the maps this program has open for writing, by device and
//     inode, so that a second open of one map in the same program is
//     refused at once (SQLite's own lock would only say, after waiting, that
//     another program holds it).
//   - SharedFileLock: SQLite's shared lock on a database file, taken without
//     SQLite, for a reader that reads the file alone (PlaceMapFile.cpp tells
//     when): while it is held the file's last connection cannot delete the
//     write-ahead log, so a log that is missing before and after a read was
//     not used meanwhile, and no write reached the file.

#ifndef PLACEMAP_MAPLOCK_H_
#define PLACEMAP_MAPLOCK_H_

#include <sys/types.h>

#include <string>

struct sqlite3;

namespace placefinder {

// Takes the write lock of `db` (a transaction that writes), waiting for
// another holder as long as `db`'s busy timeout. Returns false with a
// message that reads after the file's name otherwise.
bool TakeWriteLock(sqlite3* db, std::string* error);

// Gives `db`, whose write lock is held, a write-ahead log unless it has one;
// sets `switched` when the lock was let go and taken again for that (the map
// may have changed meanwhile). A reader that holds the map, or a file system
// without shared memory, keeps the rollback journal; that is no fault.
bool UseWriteAheadLog(sqlite3* db, bool* switched, std::string* error);

// A claim on a file, by device and inode, among the claims of this process.
// Thread-safe.
class MapClaim {
 public:
  MapClaim() = default;
  ~MapClaim() { Release(); }
  MapClaim(const MapClaim&) = delete;
  MapClaim& operator=(const MapClaim&) = delete;

  // Claims the file; false when a claim on it is held already.
  // REQUIRES: this object holds no claim.
  bool Claim(dev_t device, ino_t inode);
  void Release();

 private:
  bool held_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// SQLite's shared lock on a database file: writers of a rollback journal,
// and the last connection that would delete the write-ahead log, wait until
// it is released. Closing any descriptor of the file in this process releases
// it too (POSIX locks belong to the process), so it is taken only by a
// reader that has no connection of its own open on the file but one that
// does not lock (immutable), which it closes last.
class SharedFileLock {
 public:
  SharedFileLock() = default;
  ~SharedFileLock() { Release(); }
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

  // Takes the lock on the file `path`, waiting at most `waitMs` for a writer
  // that is about to write the file. Returns 0, EAGAIN when the wait ran
  // out, or the errno of another failure. REQUIRES: not held.
  int Take(const std::string& path, int waitMs);
  // The descriptor that holds the lock, open for reading.
  int fd() const { return fd_; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace placefinder

#endif  // PLACEMAP_MAPLOCK_H_
