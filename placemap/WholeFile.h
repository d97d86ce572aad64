// WholeFile: writing a file whole or not at all, for everything that does
// (the place map's new maps and side files, a run's output files).
//
// A PendingFile is written in the folder of the name it will take, without a
// name of its own (O_TMPFILE; on a file system without unnamed files, under a
// hidden temporary name ".NAME.new-XXXXXX" that only a kill in a moment's
// window leaves behind), synced, and only then given its name: linked to a
// free name, or renamed over the old file. A process killed at any moment
// leaves the old contents or the new ones, never a part.

#ifndef PLACEMAP_WHOLEFILE_H_
#define PLACEMAP_WHOLEFILE_H_

#include <sys/types.h>

#include <string>
#include <utility>

namespace placefinder {

// The folder of `path` ("." for a bare name, "/" at the root) and its last
// part.
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// Writes all of `bytes` to `fd`, through short writes and interruptions.
// False with errno set on failure.
bool WriteAll(int fd, const std::string& bytes);

// Gives the unnamed file `fd` the name `path`, which must be free. False with
// errno set (EEXIST when the name is taken).
bool LinkUnnamed(int fd, const std::string& path);

// A file on its way to the name `path`. Every call returns 0 or the errno of
// its failure; a file that never got its name is gone when this object is.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Makes the file with the permission bits `mode` less the umask.
  // REQUIRES: called once, first.
  int Create(mode_t mode);
  int fd() const { return fd_; }
  // Writes all of `bytes` and syncs them to the disk.
  int Finish(const std::string& bytes);
  // Gives the file its name, which must be free (EEXIST when it is not).
  int LinkNew();
  // Gives the file its name, replacing the file the name holds.
  int Replace();

 private:
  // Makes sure the new name survives a crash too.
  void SyncFolder() const;

  std::string path_;
  std::string temp_;  // the hidden name, when the file has one
  int fd_ = -1;
};

// Writes `bytes` to a new file at `path`, which must not exist (EEXIST when
// it does), as a PendingFile. It gets the mode any new file of the user's
// gets. Returns 0 or the errno of the failure.
int WriteNewFile(const std::string& path, const std::string& bytes);

// Writes `bytes` to a new file named `stem` followed by six random letters
// and digits, as WriteNewFile() does. Returns the name, or empty with the
// reason in `why`.
std::string WriteNewFileNamedAfter(const std::string& stem, const std::string& bytes,
                                   std::string* why);

// Whether a new file can be made beside `path`; a file without a name is
// tried, which a kill cannot leave behind.
bool TakesNewFiles(const std::string& path);

// Six random letters and digits, for a free name.
std::string RandomSuffix();

}  // namespace placefinder

#endif  // PLACEMAP_WHOLEFILE_H_
