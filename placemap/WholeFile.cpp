/*
 * Writes a file so that its path shows either nothing or the whole, synced contents.
 * PendingFile::Create opens an unnamed file in the target's folder, or a hidden mkstemp name where
 * unnamed files are refused. Finish writes and fsyncs it. LinkNew then names it only if the path
 * is free, or Replace renames it over the path; either then syncs the folder. The destructor
 * closes the descriptor and unlinks any temporary name still held.
 */
#include "WholeFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace placefinder {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // A bare name lives in the working folder, and "/x" gives "/" rather than an empty string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a write of 0 bytes would loop forever, so it fails with
    // EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LinkUnnamed(int fd, const std::string& path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // linkat never replaces an existing path, so an existing name fails with EEXIST.
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc, only a privileged process can link by descriptor.
  if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
  }
  return false;
}

std::string RandomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kLetters[rng() % (sizeof kLetters - 1)];
  return suffix;
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

int PendingFile::Create(mode_t mode) {
  assert(fd_ < 0);
  const std::string folder = FolderOf(path_);
  fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd_ >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  // A file system without unnamed files: a hidden temporary name instead.
  std::string temp = folder + "/." + BaseNameOf(path_) + ".new-XXXXXX";
  fd_ = mkstemp(&temp[0]);
  if (fd_ < 0) return errno;
  temp_ = std::move(temp);
  // umask can only be read by setting it, so it is set to 0 and restored at once; fchmod then
  // gives the mkstemp file the mode open would have given.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, mode & ~mask);
  return 0;
}

int PendingFile::Finish(const std::string& bytes) {
  return WriteAll(fd_, bytes) && fsync(fd_) == 0 ? 0 : errno;
}

int PendingFile::LinkNew() {
  // link() also refuses an existing path, so both branches give the new file its name only if that
  // name is free.
  const bool linked =
      temp_.empty() ? LinkUnnamed(fd_, path_) : link(temp_.c_str(), path_.c_str()) == 0;
  if (!linked) return errno;
  SyncFolder();
  return 0;
}

int PendingFile::Replace() {
  // rename() needs a name to move: an unnamed file gets a free hidden one
  // for that moment.
  const std::string pattern = FolderOf(path_) + "/." + BaseNameOf(path_) + ".new-";
  // Up to 100 random names are tried while they are taken; any other error returns at once.
  for (int attempt = 0; temp_.empty(); ++attempt) {
    const std::string name = pattern + RandomSuffix();
    if (LinkUnnamed(fd_, name)) {
      temp_ = name;
    } else if (errno != EEXIST || attempt == 99) {
      return errno;
    }
  }
  const int fd = fd_;
  // fd_ is cleared before close so the destructor never closes it again, even when close fails.
  fd_ = -1;
  if (close(fd) != 0) return errno;
  if (rename(temp_.c_str(), path_.c_str()) != 0) return errno;
  // Cleared after the rename so the destructor does not unlink that name.
  temp_.clear();
  SyncFolder();
  return 0;
}

void PendingFile::SyncFolder() const {
  // A folder that cannot be opened or synced is not reported.
  const int dir = open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

int WriteNewFile(const std::string& path, const std::string& bytes) {
  PendingFile file(path);
  // Each step runs only if the one before returned 0; on failure the destructor drops whatever was
  // made.
  int rc = file.Create(0666);
  if (rc == 0) rc = file.Finish(bytes);
  if (rc == 0) rc = file.LinkNew();
  return rc;
}

std::string WriteNewFileNamedAfter(const std::string& stem, const std::string& bytes,
                                   std::string* why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + RandomSuffix();
    const int rc = WriteNewFile(name, bytes);
    if (rc == 0) return name;
    // Only a taken name is retried; after 100 taken names the reason is EEXIST.
    if (rc != EEXIST) {
      *why = std::strerror(rc);
      return "";
    }
  }
  *why = std::strerror(EEXIST);
  return "";
}

bool TakesNewFiles(const std::string& path) {
  PendingFile probe(FolderOf(path) + "/." + BaseNameOf(path) + ".probe");
  // The probe's file is dropped when `probe` goes out of scope; only whether it could be made is
  // kept.
  return probe.Create(0600) == 0;
}

}  // namespace placefinder
