#include "OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "WholeFile.h"

namespace placefinder {

namespace {

bool Identify(const std::string& name, struct stat* st) {
  return name.find('\0') == std::string::npos && stat(name.c_str(), st) == 0;
}

bool Fail(const char* what, std::string* error) {
  *error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::string ResolvedName(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return path;
  std::string name = path;
  // A link may lead to a link; past 40 hops (the kernel's limit) the name is
  // taken as it stands.
  for (int hops = 0; hops < 40; ++hops) {
    char real[PATH_MAX];
    if (realpath(name.c_str(), real) != nullptr) return real;
    const std::string folder = FolderOf(name);
    char target[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      // A link to a file not there yet: writing the link writes that file.
      const std::string to(target, static_cast<size_t>(n));
      name = to[0] == '/' ? to : folder + "/" + to;
      continue;
    }
    if (realpath(folder.c_str(), real) == nullptr) return name;
    const std::string base = BaseNameOf(name);
    const std::string resolved = real;
    return resolved == "/" ? "/" + base : resolved + "/" + base;
  }
  return name;
}

std::vector<std::string> MapSideFiles(const std::string& map) {
  return {map + "-wal", map + "-shm", map + "-journal"};
}

namespace {

// A name as the comparisons see it: its file, when there is one, and its
// resolved name.
struct Named {
  bool exists = false;
  struct stat st {};
  std::string resolved;
};

Named Look(const std::string& name) {
  Named named;
  named.exists = Identify(name, &named.st);
  named.resolved = ResolvedName(name);
  return named;
}

bool Same(const Named& a, const Named& b) {
  if (a.exists && b.exists) return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
  return !a.resolved.empty() && a.resolved.find('\0') == std::string::npos &&
         a.resolved == b.resolved;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) { return Same(Look(a), Look(b)); }

std::vector<OutputInput> OutputsThatAreInputs(const std::vector<std::string>& outputs,
                                              const std::vector<std::string>& inputs,
                                              const std::vector<bool>& placeMaps) {
  // Each name is looked up once; a place map stands for itself and for the
  // files SQLite keeps beside it, beside the name given and beside the file
  // a link leads to.
  std::vector<std::vector<Named>> in(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    in[i].push_back(Look(inputs[i]));
    if (i < placeMaps.size() && placeMaps[i]) {
      std::vector<std::string> sides = MapSideFiles(inputs[i]);
      const std::string resolved = in[i][0].resolved;
      if (resolved != inputs[i]) {
        for (const std::string& side : MapSideFiles(resolved)) sides.push_back(side);
      }
      for (const std::string& side : sides) in[i].push_back(Look(side));
    }
  }
  std::vector<OutputInput> same;
  for (size_t o = 0; o < outputs.size(); ++o) {
    const Named out = Look(outputs[o]);
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (const Named& name : in[i]) {
        if (Same(out, name)) {
          same.push_back({o, i});
          break;
        }
      }
    }
  }
  return same;
}

bool AcceptableOutput(const std::string& path, std::string* error) {
  if (path.find('\0') != std::string::npos) {
    *error = "cannot be written: the name contains a NUL byte";
    return false;
  }
  // The standard streams and the null device, by these names only, take
  // whatever is written to them.
  static const char* const kStreams[] = {"/dev/stdout",     "/dev/stderr",     "/dev/null",
                                         "/proc/self/fd/1", "/proc/self/fd/2", "/dev/fd/1",
                                         "/dev/fd/2"};
  for (const char* stream : kStreams) {
    if (path == stream) return true;
  }
  // stat(), not open(): opening a pipe would wait for a reader.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // a new file, or ReplaceFile says why not
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
    *error = "is a folder, not a file";
  } else if (S_ISFIFO(st.st_mode)) {
    *error = "is a pipe (FIFO), not a file: writing it would wait for a reader";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *error = "is a device, not a file";
  } else if (S_ISSOCK(st.st_mode)) {
    *error = "is a socket, not a file";
  } else {
    *error = "is not a regular file";
  }
  return false;
}

bool ReplaceFile(const std::string& path, const std::string& bytes, std::string* error) {
  if (path.find('\0') != std::string::npos) {
    *error = "cannot be written: the name contains a NUL byte";
    return false;
  }
  // The real file is replaced, so that a symbolic link keeps pointing at it.
  std::string target = path;
  char real[PATH_MAX];
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && realpath(path.c_str(), real) != nullptr) target = real;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "is a directory, not a file";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced; renaming over /dev/null would
    // even remove the device.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot be written", error);
    const bool written = WriteAll(fd, bytes);
    const int writeErrno = errno;
    close(fd);
    errno = writeErrno;
    return written || Fail("cannot be written", error);
  }

  // The bytes go to a file without a name, which a kill cannot leave behind;
  // it gets a temporary name only for the moment of the rename.
  PendingFile file(target);
  int rc = file.Create(0600);
  if (rc == 0) {
    mode_t mode;
    if (exists) {
      mode = st.st_mode & 07777;
      // Kept where the process may; otherwise the file becomes the writer's.
      if (fchown(file.fd(), st.st_uid, st.st_gid) != 0) mode &= 0777;
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    rc = fchmod(file.fd(), mode) == 0 ? 0 : errno;
  }
  if (rc == 0) rc = file.Finish(bytes);
  if (rc == 0) rc = file.Replace();
  if (rc != 0) {
    errno = rc;
    return Fail("cannot be written", error);
  }
  return true;
}

}  // namespace placefinder
