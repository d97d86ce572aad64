// OutputFile: writing a program's output files without harming its inputs or
// what was there before.
//
// SameFile() and OutputsThatAreInputs() let a program refuse, before it does
// any work, an output named so that it is one of its inputs (the same name, a
// symbolic link or a hard link to it, a file beside a place map that SQLite
// keeps, an input not there yet), and AcceptableOutput() an output that is
// no file to write (a folder, a pipe, a device). ReplaceFile() writes an output whole or
// not at all: a failed write (a full disk, a folder that takes no new files)
// leaves what the name held before, and no temporary file.

#ifndef EVAL_OUTPUTFILE_H_
#define EVAL_OUTPUTFILE_H_

#include <string>
#include <vector>

namespace placefinder {

// The name `path` resolves to: for an existing file, its real path (every
// symbolic link followed, "." and ".." gone); for a name that does not exist,
// the real path of its folder and its own last part, a dangling symbolic link
// followed to the name it leads to. A name whose folder does not exist
// either is returned as given.
std::string ResolvedName(const std::string& path);

// True when `a` and `b` name one file: when both exist, the same device and
// inode (following symbolic links, so hard links count); otherwise the same
// ResolvedName(), so that two names of one file not written yet are the same.
bool SameFile(const std::string& a, const std::string& b);

// The files SQLite keeps beside the place map `map` while it is open or after
// a crash (its write-ahead log, shared memory, rollback journal): writing one
// of them damages the map.
std::vector<std::string> MapSideFiles(const std::string& map);

struct OutputInput {
  size_t output;  // index into the outputs
  size_t input;   // index into the inputs
};

// Every pair of an output and an input that are one file (SameFile(), so
// also a name of an input that does not exist yet), in the order of the
// outputs, then of the inputs. `placeMaps[i]`, when given and true, says that
// input i is a place map: an output that is one of its MapSideFiles() (beside
// the name given or beside the file a link leads to) is that input too.
std::vector<OutputInput> OutputsThatAreInputs(const std::vector<std::string>& outputs,
                                              const std::vector<std::string>& inputs,
                                              const std::vector<bool>& placeMaps = {});

// Whether `path` may be written as an output: true for a name that does not
// exist (whether its folder takes it is ReplaceFile's to say), a regular file
// (or a link to one), and the names /dev/stdout, /dev/stderr, /dev/null,
// /proc/self/fd/1 and 2, /dev/fd/1 and 2 whatever they are. Otherwise (a
// folder, a pipe, which would make the writer wait for a reader, a device, a
// socket) false with a message that reads after the file's name ("is a
// folder, not a file"). Never opens `path`, so it returns at once.
bool AcceptableOutput(const std::string& path, std::string* error);

// Replaces the contents of the file `path` by `bytes`: they are written to a
// temporary file beside it (beside the real file, for a symbolic link, which
// stays), synced and renamed into place, so that `path` holds the old
// contents or the new ones, never a part. An existing file keeps its
// permission bits (and, where the process may, its owner); a new one gets
// the mode any new file of the user's gets. A name that is not a regular file
// (/dev/null, a pipe) is written directly. Returns false with a message that
// reads after the file's name ("cannot be written: No space left on device").
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace placefinder

#endif  // EVAL_OUTPUTFILE_H_
