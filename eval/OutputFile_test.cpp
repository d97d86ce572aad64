/*
 * Tests OutputFile's functions inside throwaway folders under /tmp. SameFile and
 * OutputsThatAreInputs are checked against symbolic and hard links, "..", names not yet made and a
 * place map's side files. AcceptableOutput is checked against folders, pipes, devices and links to
 * them, and ReplaceFile for modes, links, refusals and a full disk. TempDir gives each case a
 * fresh folder and can list it, so a test sees whether a temporary file was left behind. The
 * full-disk case mounts a small tmpfs, which needs root; without it the case prints why and is
 * skipped.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace placefinder {

namespace {

// A fresh, empty folder for one test, removed afterwards; with `bytes`, a
// tmpfs of that size mounted there (for full disks; mounting needs root).
class TempDir {
 public:
  explicit TempDir(size_t bytes = 0) {
    // mkdtemp fills in the X's of this buffer in place; path_ copies the result before the buffer
    // goes out of scope.
    char name[] = "/tmp/outputfile_test-XXXXXX";
    path_ = mkdtemp(name);
    if (bytes > 0) {
      const std::string options = "size=" + std::to_string(bytes);
      mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
      // The folder still exists when mounting fails; why_ keeps the reason for the skipped test's
      // message.
      if (!mounted_) why_ = std::strerror(errno);
    }
  }
  ~TempDir() {
    // A lazy unmount first, so that rm removes the mount point folder itself rather than only what
    // the tmpfs held.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Listing() const {
    std::string out;
    // ls -A also shows dot files, so a hidden temporary would appear, but not . and ..; names come
    // one per line and sorted, as in "link\nreal\n".
    FILE* p = popen(("ls -A '" + path_ + "'").c_str(), "r");
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    return out;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // 0 when stat fails, so a missing file matches no expected mode.
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(OutputFileTest, SameFileFollowsLinks) {
  TempDir dir;
  WriteBytes(dir.File("a"), "a");
  WriteBytes(dir.File("b"), "a");  // equal contents, another file
  ASSERT_EQ(symlink("a", dir.File("soft").c_str()), 0);
  ASSERT_EQ(link(dir.File("a").c_str(), dir.File("hard").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  // The name with a NUL byte exists for neither stat nor ResolvedName, and its unchanged name
  // cannot equal a's resolved one, so it is a different file.
  const struct {
    std::string x, y;
    bool same;
  } cases[] = {
      {dir.File("a"), dir.File("a"), true},
      {dir.File("a"), dir.File("sub/../a"), true},
      {dir.File("a"), dir.File("soft"), true},
      {dir.File("hard"), dir.File("soft"), true},
      {dir.File("a"), dir.File("b"), false},
      {dir.File("missing"), dir.File("missing"), true},
      {dir.File("missing"), dir.File("sub/../missing"), true},
      {dir.File("missing"), dir.File("a"), false},
      {dir.File("a"), dir.File("a") + std::string("\0x", 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.x << " and " << c.y;
  }
  // Placetrace's outputs against its inputs: the truth file, the map, a video.
  const std::vector<std::string> outputs = {dir.File("new.tsv"), dir.File("soft"), dir.File("b"),
                                            dir.File("sub/../hard")};
  const std::vector<std::string> inputs = {dir.File("a"), dir.File("b"), dir.File("missing")};
  // Trace: new.tsv matches none of the inputs; soft leads to a (input 0); b is input 1;
  // sub/../hard has a's inode (input 0). That gives three pairs, in the order of the outputs.
  const std::vector<OutputInput> same = OutputsThatAreInputs(outputs, inputs);
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0].output, 1u);
  EXPECT_EQ(same[0].input, 0u);
  EXPECT_EQ(same[1].output, 2u);
  EXPECT_EQ(same[1].input, 1u);
  EXPECT_EQ(same[2].output, 3u);
  EXPECT_EQ(same[2].input, 0u);
  // Neither name exists, so the match comes from equal resolved names.
  EXPECT_EQ(OutputsThatAreInputs({dir.File("new.tsv")}, {dir.File("new.tsv")}).size(), 1u);
}

// An output is refused as an input when it names it, also before the input
// exists, through any spelling of its folder, a link to the folder or a link
// not yet leading anywhere; and a place map's side files are the map.
TEST(OutputFileTest, OutputsThatAreInputsByNameAndBesideMaps) {
  TempDir dir;
  WriteBytes(dir.File("M.map"), "map");
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(".", dir.File("here").c_str()), 0);
  ASSERT_EQ(symlink("future.map", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(symlink("M.map", dir.File("maplink").c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative names now resolve against sub, so "../nm.map" names the same file as dir/nm.map.
  ASSERT_EQ(chdir(dir.File("sub").c_str()), 0);
  // maplink-wal matches through the side files beside the given name, and M.map-wal through those
  // beside the file the link leads to; M.map-walrus is no side file.
  const struct {
    std::string output, input;
    bool map, same;
  } cases[] = {
      {"../nm.map", dir.File("nm.map"), true, true},  // --report nm.map, not made yet
      {"nm.map", "./nm.map", false, true},
      {dir.File("sub/../nm.map"), dir.File("here/nm.map"), false, true},
      {dir.File("dangling"), dir.File("future.map"), false, true},
      {"../M.map-wal", dir.File("M.map"), true, true},
      {dir.File("M.map-shm"), "../M.map", true, true},
      {dir.File("here/M.map-journal"), dir.File("M.map"), true, true},
      {dir.File("M.map-wal"), dir.File("maplink"), true, true},  // beside the real map
      {dir.File("maplink-wal"), dir.File("maplink"), true, true},
      {dir.File("M.map-wal"), dir.File("M.map"), false, false},  // not a map: another file
      {dir.File("M.map-walrus"), dir.File("M.map"), true, false},
      {dir.File("nm.map"), dir.File("nm.mapx"), true, false},
      {dir.File("none/x"), dir.File("none/x"), false, true},  // no folder: the names as given
      {dir.File("none/x"), dir.File("none/y"), false, false},
  };
  for (const auto& c : cases) {
    // Each case is one output against one input, and any pair returned means a match.
    const bool same = !OutputsThatAreInputs({c.output}, {c.input}, {c.map}).empty();
    EXPECT_EQ(same, c.same) << c.output << " and " << c.input << (c.map ? " (a map)" : "");
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(MapSideFiles("a.map"),
            (std::vector<std::string>{"a.map-wal", "a.map-shm", "a.map-journal"}));
  // Indices: only the map among the inputs has side files.
  const std::vector<OutputInput> pairs =
      OutputsThatAreInputs({dir.File("t.tsv-wal"), dir.File("M.map-wal")},
                           {dir.File("t.tsv"), dir.File("M.map")}, {false, true});
  // t.tsv-wal is refused nowhere: input 0 is not marked a map, so it has no side files.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].output, 1u);
  EXPECT_EQ(pairs[0].input, 1u);
}

// Names that are no file to write are refused at once (a pipe is never
// opened, which would wait for a reader); the standard streams and the null
// device are taken by name.
TEST(OutputFileTest, AcceptableOutputRefusesWhatIsNoFile) {
  TempDir dir;
  WriteBytes(dir.File("file"), "x");
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", dir.File("fifolink").c_str()), 0);
  ASSERT_EQ(symlink("file", dir.File("filelink").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.File("nulllink").c_str()), 0);
  const struct {
    std::string name;
    const char* why;  // nullptr: acceptable
  } cases[] = {
      {dir.File("file"), nullptr},
      {dir.File("filelink"), nullptr},
      {dir.File("new.html"), nullptr},
      {"/dev/null", nullptr},
      {"/dev/stdout", nullptr},
      {"/dev/stderr", nullptr},
      {"/proc/self/fd/1", nullptr},
      {"/proc/self/fd/2", nullptr},
      {dir.File("folder"), "is a folder, not a file"},
      {dir.File("fifo"), "is a pipe (FIFO), not a file"},
      {dir.File("fifolink"), "is a pipe (FIFO), not a file"},
      {"/dev/zero", "is a device, not a file"},
      {dir.File("nulllink"), "is a device, not a file"},
      {dir.File("file") + std::string("\0x", 2), "cannot be written: the name contains a NUL byte"},
  };
  for (const auto& c : cases) {
    std::string why;
    const bool ok = AcceptableOutput(c.name, &why);
    if (c.why == nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(ok) << c.name;
      // rfind at position 0 tests for a prefix, so a message may go on past the expected words, as
      // the pipe's does.
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
    }
  }
}

TEST(OutputFileTest, ReplaceFileWritesWholeOrLeavesWhatWasThere) {
  // With mask 022 a new file's mode is 0666 & ~022 = 0644; the old mask comes back at the end.
  const mode_t mask = umask(022);
  std::string error;
  {
    SCOPED_TRACE("a new file gets the user's mode");
    TempDir dir;
    ASSERT_TRUE(ReplaceFile(dir.File("out"), "new", &error)) << error;
    EXPECT_EQ(ReadBytes(dir.File("out")), "new");
    EXPECT_EQ(Mode(dir.File("out")) & 07777, 0644u);
    EXPECT_EQ(dir.Listing(), "out\n");
  }
  {
    SCOPED_TRACE("an existing file keeps its permission bits");
    TempDir dir;
    // Longer old contents would show any tail a write in place left behind.
    WriteBytes(dir.File("out"), "old contents, longer than the new");
    // 0604 differs from the 0644 that the umask would give, so the check shows the bits were kept.
    ASSERT_EQ(chmod(dir.File("out").c_str(), 0604), 0);
    ASSERT_TRUE(ReplaceFile(dir.File("out"), "new", &error)) << error;
    EXPECT_EQ(ReadBytes(dir.File("out")), "new");
    EXPECT_EQ(Mode(dir.File("out")) & 07777, 0604u);
    EXPECT_EQ(dir.Listing(), "out\n");
  }
  {
    SCOPED_TRACE("a symbolic link stays and its file is replaced");
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
    WriteBytes(dir.File("real/out"), "old");
    ASSERT_EQ(symlink("real/out", dir.File("link").c_str()), 0);
    ASSERT_TRUE(ReplaceFile(dir.File("link"), "new", &error)) << error;
    EXPECT_TRUE(S_ISLNK([&] {
      struct stat st;
      lstat(dir.File("link").c_str(), &st);
      return st.st_mode;
    }()));
    EXPECT_EQ(ReadBytes(dir.File("real/out")), "new");
    // The link is still listed, and no temporary file appears beside it.
    EXPECT_EQ(dir.Listing(), "link\nreal\n");
  }
  {
    SCOPED_TRACE("a device is written, not replaced");
    // /dev/null takes the path that opens and writes directly; it is still a character device
    // afterwards.
    ASSERT_TRUE(ReplaceFile("/dev/null", "new", &error)) << error;
    EXPECT_TRUE(S_ISCHR(Mode("/dev/null")));
  }
  {
    SCOPED_TRACE("refusals leave nothing");
    TempDir dir;
    EXPECT_FALSE(ReplaceFile(dir.File("missing/out"), "new", &error));
    // The folder does not exist, so the write fails with ENOENT's message.
    EXPECT_EQ(error, "cannot be written: No such file or directory");
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
    EXPECT_FALSE(ReplaceFile(dir.File("folder"), "new", &error));
    EXPECT_EQ(error, "is a directory, not a file");
    EXPECT_FALSE(ReplaceFile(dir.File("out") + std::string("\0x", 2), "new", &error));
    EXPECT_EQ(error, "cannot be written: the name contains a NUL byte");
    // Only the folder made above remains: none of the three refusals left a file.
    EXPECT_EQ(dir.Listing(), "folder\n");
  }
  {
    SCOPED_TRACE("a full disk leaves the old contents and no temporary file");
    // A 256 KiB tmpfs; the 300 KiB write cannot fit, so it fails with ENOSPC.
    TempDir disk(256 << 10);
    if (!disk.mounted()) {
      std::printf("full disk not tested: a small tmpfs cannot be mounted here (%s)\n",
                  disk.why().c_str());
    } else {
      WriteBytes(disk.File("out"), "old");
      const std::string big(300 << 10, 'x');
      EXPECT_FALSE(ReplaceFile(disk.File("out"), big, &error));
      EXPECT_EQ(error, "cannot be written: No space left on device");
      EXPECT_EQ(ReadBytes(disk.File("out")), "old");
      EXPECT_EQ(disk.Listing(), "out\n");
      // 100 KiB fits next to the old 3 bytes, so the failed attempt left no space taken.
      ASSERT_TRUE(ReplaceFile(disk.File("out"), std::string(100 << 10, 'y'), &error)) << error;
      EXPECT_EQ(ReadBytes(disk.File("out")).size(), 100u << 10);
      EXPECT_EQ(disk.Listing(), "out\n");
    }
  }
  umask(mask);
}

}  // namespace

}  // namespace placefinder
