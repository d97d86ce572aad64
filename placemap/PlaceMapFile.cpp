#include "PlaceMapFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "MapReader.h"
#include "MapSchema.h"
#include "MapWriter.h"
#include "SqliteUtil.h"
#include "WholeFile.h"

namespace placefinder {

namespace {

using StringNode = iListNode<PlaceStrings::Entry>;

// Without a write-ahead log (a file system without shared memory, or a
// reader that kept the map busy when it was opened) the commit has to wait
// for readers to finish; after this long the map is saved to a new file.
constexpr int kCommitWaitMs = 30000;

bool Exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// Refuses a write-ahead log or its shared memory beside the map file `path`
// that SQLite could not use, before anything is created: SQLite would say
// only "unable to open database file", or leave an empty log behind.
bool CheckLogFiles(const std::string& path, std::string* error) {
  for (const auto& [suffix, what] :
       {std::pair{"-wal", "write-ahead log"}, {"-shm", "write-ahead log's shared memory"}}) {
    const std::string name = path + suffix;
    const std::string its =
        "cannot be opened: its " + std::string(what) + " " + Printable(name.c_str());
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      *error = Errno(its + " cannot be read");
      return false;
    }
    if (S_ISLNK(st.st_mode) && stat(name.c_str(), &st) != 0) {
      *error = its + " is a symbolic link to a file that does not exist";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = its + " is a directory, not a file";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = its + " is not a regular file";
      return false;
    }
  }
  return true;
}

// Checks that the existing `path`, whose status is `st`, is an SQLite
// database by its header (plain reads, which change nothing); sets `wal` when
// the header says it keeps a write-ahead log.
bool CheckDatabaseFile(const std::string& path, const struct stat& st, bool* wal,
                       std::string* error) {
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory, not a place map";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "is not a regular file, not a place map";
    return false;
  }
  if (st.st_size == 0) {
    *error = "is empty (0 bytes), not a place map";
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot be read");
    return false;
  }
  unsigned char header[20] = {};
  const ssize_t got = read(fd, header, sizeof header);
  close(fd);
  if (got < 16 || std::memcmp(header, "SQLite format 3", 16) != 0) {
    *error = got < 0 ? Errno("cannot be read") : "is not an SQLite database, not a place map";
    return false;
  }
  // The file format's write and read versions: 2 for a write-ahead log.
  *wal = got == sizeof header && header[18] == 2 && header[19] == 2;
  return true;
}

// `path` as the file part of an SQLite URI.
std::string UriPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("/-._~", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

PlaceMapFile::~PlaceMapFile() { Close(); }

void PlaceMapFile::Close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);  // rolls back an open transaction
  db_ = nullptr;
  // After the connection: closing its descriptor would release this lock
  // anyway.
  shared_.Release();
  claim_.Release();
}

bool PlaceMapFile::CheckFormat(std::string* error) {
  MapFormat format;
  if (!CheckMapFormat(db_, &format, error)) return false;
  version_ = format.version;
  hasWidth_ = format.hasWidth;
  hasCells_ = format.hasCells;
  return true;
}

bool PlaceMapFile::ReadContents(PlaceMapContents* map, std::string* error) {
  MapFormat format;
  format.version = version_;
  format.hasWidth = hasWidth_;
  format.hasCells = hasCells_;
  return ReadMapContents(db_, format, map, error);
}

bool PlaceMapFile::Open(const std::string& path, double threshold, std::string* error) {
  path_ = path;
  if (path.find('\0') != std::string::npos) {
    *error = "cannot be opened: the name contains a NUL byte";
    return false;
  }
  // The log files are checked before a missing map is made, and again
  // beside the real file.
  if (!CheckLogFiles(path, error)) return false;
  struct stat st;
  for (int attempt = 0;; ++attempt) {
    if (stat(path.c_str(), &st) != 0) {
      const int missing = errno;
      struct stat link;
      if (missing == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        *error = "is a symbolic link to a file that does not exist";
        return false;
      }
      if (missing != ENOENT || attempt > 0) {
        errno = missing;
        *error = Errno("cannot be read");
        return false;
      }
      // Linking the finished map into place fails rather than replace a map
      // that another run created meanwhile (that one is then opened like any
      // other).
      std::string image;
      std::string why;
      PlaceStrings empty;
      if (!BuildMapImage(empty, 0, threshold, PlaceOrigins(), 0, 1, &image, &why)) {
        *error = "cannot be created: " + why;
        return false;
      }
      const int rc = WriteNewFile(path, image);
      if (rc != 0 && rc != EEXIST) {
        errno = rc;
        *error = Errno("cannot be created in the folder " + FolderOf(path));
        return false;
      }
      created_ = rc == 0;
      continue;  // open what is now there
    }
    break;
  }

  // Plain reads first, for clear messages; none of them changes the file.
  bool wal = false;
  if (!CheckDatabaseFile(path, st, &wal, error)) return false;
  const int writable = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (writable < 0) {
    *error = Errno("cannot be written");
    return false;
  }
  close(writable);
  // SQLite keeps its log beside the real file, through any symbolic link, and
  // a map that cannot be saved in place is saved to a new file there; so the
  // real file's folder must take new files.
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *error = Errno("cannot be read");
    return false;
  }
  realPath_ = real;
  if (!CheckLogFiles(realPath_, error)) return false;
  if (!TakesNewFiles(realPath_)) {
    *error =
        Errno("cannot be saved: its folder " + FolderOf(realPath_) + " does not take new files");
    return false;
  }

  // SQLite's lock would only tell, after waiting, that this program holds
  // the map itself.
  if (!claim_.Claim(st.st_dev, st.st_ino)) {
    *error = "is already open in this program (a map is opened once, until it is saved)";
    return false;
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot be opened: " + std::string(db_ ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *error = "cannot be written";
    Close();
    return false;
  }
  BeDefensive(db_);
  sqlite3_busy_timeout(db_, kLockWaitMs);
  if (!TakeWriteLock(db_, error) || !CheckFormat(error)) {
    Close();
    return false;
  }
  // A map this run made is valid by construction: it gets its log at once.
  if (created_) {
    bool switched = false;
    if (!UseWriteAheadLog(db_, &switched, error) || (switched && !CheckFormat(error))) {
      Close();
      return false;
    }
  }
  return true;
}

bool PlaceMapFile::OpenForReading(const std::string& path, std::string* error) {
  path_ = path;
  readOnly_ = true;
  if (path.find('\0') != std::string::npos) {
    *error = "cannot be opened: the name contains a NUL byte";
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    struct stat link;
    if (errno == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      *error = "is a symbolic link to a file that does not exist";
    } else {
      *error = errno == ENOENT ? "does not exist" : Errno("cannot be read");
    }
    return false;
  }
  bool wal = false;
  if (!CheckDatabaseFile(path, st, &wal, error)) return false;
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *error = Errno("cannot be read");
    return false;
  }
  realPath_ = real;
  return CheckLogFiles(realPath_, error) && OpenSnapshot(wal, error);
}

bool PlaceMapFile::OpenSnapshot(bool wal, std::string* error) {
  // A map with a write-ahead log that has none beside it is used by no
  // connection: the file alone holds it. SQLite would make the log and its
  // shared memory to read it, and leave both behind (a reader may not
  // delete them), or fail in a folder it may not write. So the file is read
  // alone, without SQLite's locks but under a shared lock of its own, while
  // no log appears; Load() reads it through the log if one did.
  alone_ = false;
  if (wal && !Exists(realPath_ + "-wal")) {
    const int rc = shared_.Take(realPath_, kLockWaitMs);
    if (rc == EAGAIN) {
      *error = "is in use by another program (its lock was not released within " +
               std::to_string(kLockWaitMs / 1000) + " s)";
      return false;
    }
    if (rc != 0) {
      errno = rc;
      *error = Errno("cannot be read");
      return false;
    }
    unsigned char header[20] = {};
    alone_ = pread(shared_.fd(), header, sizeof header, 0) == sizeof header && header[18] == 2 &&
             header[19] == 2 && !Exists(realPath_ + "-wal");
    if (!alone_) shared_.Release();
  }
  const std::string name = alone_ ? "file:" + UriPath(realPath_) + "?immutable=1" : path_;
  const int flags = SQLITE_OPEN_READONLY | (alone_ ? SQLITE_OPEN_URI : 0);
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = "cannot be opened: " + std::string(db_ ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  // A reader never writes the file, not even the checkpoint of the last
  // connection to close.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  BeDefensive(db_);
  sqlite3_busy_timeout(db_, kLockWaitMs);
  // One read transaction, from the format check to the end of Load().
  const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) *error = Describe(db_, rc);
  if (rc != SQLITE_OK || !CheckFormat(error)) {
    Close();
    return false;
  }
  return true;
}

bool PlaceMapFile::Load(PlaceMapContents* map, std::string* error) {
  if (db_ == nullptr) {
    *error = "is not open";
    return false;
  }
  if (readOnly_) {
    PlaceMapContents read;
    bool ok = ReadContents(&read, error);
    // A writer that came while the file was read alone may have moved pages
    // from its log into the file under the reader: read again, through the
    // log.
    if (alone_ && Exists(realPath_ + "-wal")) {
      Close();
      error->clear();
      ok = OpenSnapshot(/*wal=*/false, error) && ReadContents(&read, error);
    }
    // Nothing is held while the program works: a writer's commit never waits.
    Close();
    if (ok) *map = std::move(read);
    return ok;
  }
  if (!ReadContents(map, error)) return false;
  // Only a map that passed every check gets its write-ahead log, so that a
  // refused file is left byte for byte as it was. Another program may have
  // changed the map while the lock was let go, so it is read again.
  bool switched = false;
  if (!UseWriteAheadLog(db_, &switched, error)) {
    Close();
    return false;
  }
  if (switched && (!CheckFormat(error) || !ReadContents(map, error))) {
    Close();
    return false;
  }
  return true;
}

bool PlaceMapFile::Save(const PlaceStrings& strings, uint32_t counter, double threshold,
                        const PlaceOrigins& origins, std::string* error) {
  if (readOnly_) {
    *error = "cannot be saved: it was opened for reading only";
    return false;
  }
  if (db_ == nullptr) {
    *error = "is not open";
    return false;
  }
  // Refuse to write what Load() would refuse to read.
  {
    std::unordered_set<uint32_t> locations;
    for (const StringNode* node = strings.entries->head; node != nullptr; node = node->next) {
      if (node->value.data >= counter || !locations.insert(node->value.data).second) {
        *error = "cannot be saved: the location " + std::to_string(node->value.data) +
                 " is repeated or not below the counter " + std::to_string(counter);
        return false;
      }
    }
  }
  // A map opened without Load() gets its write-ahead log here; losing the
  // lock meanwhile to another program only sends this run's places to a new
  // map, below.
  std::string why;
  bool switched = false;
  bool saved = UseWriteAheadLog(db_, &switched, &why) &&
               WriteMapContents(db_, strings, counter, threshold, origins, width_, cells_, &why);
  if (saved) {
    sqlite3_busy_timeout(db_, kCommitWaitMs);
    saved = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!saved) why = Reason(db_);
  }
  Close();
  if (saved) return true;

  // What the run learnt is never lost: it goes to a new map beside the real
  // file, or in the temporary folder when that one takes nothing either.
  std::string image;
  std::string sideWhy;
  std::string side;
  if (BuildMapImage(strings, counter, threshold, origins, width_, cells_, &image, &sideWhy)) {
    side = WriteNewFileNamedAfter(realPath_ + ".unsaved-", image, &sideWhy);
    if (side.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      side = WriteNewFileNamedAfter(folder + "/" + BaseNameOf(realPath_) + ".unsaved-", image,
                                    &sideWhy);
    }
  }
  if (!side.empty()) {
    *error = "cannot be saved (" + why + "); this run's places were saved to the new map " + side +
             " instead";
  } else {
    *error = "cannot be saved (" + why +
             "), nor could this run's places be written to a new map (" + sideWhy + ")";
  }
  return false;
}

}  // namespace placefinder
