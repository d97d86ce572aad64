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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x;
  struct stat y;
  return Identify(a, &x) && Identify(b, &y) && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::vector<OutputInput> OutputsThatAreInputs(const std::vector<std::string>& outputs,
                                              const std::vector<std::string>& inputs) {
  // Each name is looked up once.
  std::vector<struct stat> in(inputs.size());
  std::vector<bool> inExists(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) inExists[i] = Identify(inputs[i], &in[i]);
  std::vector<OutputInput> same;
  for (size_t o = 0; o < outputs.size(); ++o) {
    struct stat out;
    if (!Identify(outputs[o], &out)) continue;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inExists[i] && in[i].st_dev == out.st_dev && in[i].st_ino == out.st_ino) {
        same.push_back({o, i});
      }
    }
  }
  return same;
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
