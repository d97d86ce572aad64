#include "MapLock.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "SqliteUtil.h"

namespace placefinder {

bool TakeWriteLock(sqlite3* db, std::string* error) {
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  *error = Describe(db, rc);
  return false;
}

bool UseWriteAheadLog(sqlite3* db, bool* switched, std::string* error) {
  *switched = false;
  {
    Statement mode(db, "PRAGMA journal_mode");
    if (mode.ok() && sqlite3_step(mode.get()) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
      if (name != nullptr && std::strcmp(name, "wal") == 0) return true;
    }
  }
  // The journal mode changes only outside a transaction, so the lock is let
  // go for that moment (by a rollback: nothing was written, and a commit
  // would wait for readers).
  if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Describe(db, sqlite3_errcode(db));
    return false;
  }
  const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  *switched = true;
  return TakeWriteLock(db, error);
}

namespace {

std::mutex claimsMutex;
std::set<std::pair<dev_t, ino_t>>& Claims() {
  static auto* claims = new std::set<std::pair<dev_t, ino_t>>;
  return *claims;
}

}  // namespace

bool MapClaim::Claim(dev_t device, ino_t inode) {
  assert(!held_);
  std::lock_guard<std::mutex> lock(claimsMutex);
  if (!Claims().emplace(device, inode).second) return false;
  held_ = true;
  device_ = device;
  inode_ = inode;
  return true;
}

void MapClaim::Release() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(claimsMutex);
  Claims().erase({device_, inode_});
  held_ = false;
}

namespace {

// The bytes of a database file that SQLite's locks lock (its file format's
// lock-byte page): a writer about to take the whole file holds the pending
// byte, every reader a shared lock on the shared range.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

bool SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

int SharedFileLock::Take(const std::string& path, int waitMs) {
  assert(fd_ < 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // As SQLite takes it: the pending byte first, so that a writer waiting
  // for the file is not starved, then the shared range.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (SetLock(fd, F_RDLCK, kPendingByte, 1)) {
      const bool shared = SetLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
      const int failure = errno;
      SetLock(fd, F_UNLCK, kPendingByte, 1);
      if (shared) break;
      if (failure != EAGAIN && failure != EACCES) {
        close(fd);
        return failure;
      }
    } else if (errno != EAGAIN && errno != EACCES) {
      const int failure = errno;
      close(fd);
      return failure;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return EAGAIN;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fd_ = fd;
  return 0;
}

void SharedFileLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace placefinder
