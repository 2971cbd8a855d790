// Writing whole files and replacing them atomically: the new content or the
// old one, never a part, and no temporary file left behind.
#include "base/files.h"

#include "support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::base::FileOps;
using zul::base::replace_file;
using zul::base::ReplaceOptions;
using zul::testing::TempRoot;

// Lists a folder without "." and "..", to show leftover temporary files. The order is whatever
// readdir gives, and a folder that cannot be opened looks empty.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    }
    ::closedir(d);
    return out;
}

TEST(WriteAll, WritesMoreThanOnePipeBufferInPieces) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Shrinks the pipe to about one page, so that the 200000 bytes cannot fit and write_all has to
    // go on after the pipe has filled.
    ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, 4096) > 0, true);
    const std::string data(200000, 'x');
    std::string got;
    // The reader drains the pipe while the writer is still writing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never runs the rest of the test program; its status
    // carries the result of write_all.
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(zul::base::write_all(fds[1], data) ? 0 : 1);
    }
    ::close(fds[1]);
    char buf[8192];
    ssize_t n;
    // read returns 0 only when no writing end is open, which is why the parent closed its own copy
    // first.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // Waiting comes after the draining: a child blocked on a full pipe would never exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsAFailedWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(zul::base::write_all(fds[0], "x")); // the reading end
    ::close(fds[0]);
    ::close(fds[1]);
}

// Gives each test an empty folder d in a fresh root. The members depend on their order: dir is
// built from root and path from dir.
class ReplaceFile : public ::testing::Test {
  protected:
    TempRoot root;
    std::string dir = root.path() + "/d";
    std::string path = dir + "/f.txt";

    void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0); }
    // A missing file reads as "<missing>", which keeps it apart from an empty one.
    std::string content() const { return root.read("/d/f.txt").value_or("<missing>"); }
};

TEST_F(ReplaceFile, NewFileAndReplacementWithTheModeAsked) {
    std::string error;
    ASSERT_TRUE(replace_file(path, "one\n", &error)) << error;
    EXPECT_EQ(content(), "one\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The second call replaces a 0644 file and asks for 0600, so the mode must come from the
    // options and not from the old file.
    ReplaceOptions options;
    options.mode = 0600;
    options.sync = true;
    ASSERT_TRUE(replace_file(path, "two\n", &error, options)) << error;
    EXPECT_EQ(content(), "two\n");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
}

TEST_F(ReplaceFile, MissingFolderSaysWhatFailed) {
    std::string error;
    EXPECT_FALSE(replace_file(dir + "/none/f.txt", "x", &error));
    // rfind with position 0 tests for a prefix. The name goes on after the last dot, since the
    // file created first is the temporary one beside the target.
    EXPECT_EQ(error.rfind("cannot create " + dir + "/none/f.txt.", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

TEST_F(ReplaceFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporaryOne) {
    // A folder in the way of the rename.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(replace_file(path, "new", &error));
    // rename cannot put a file over a folder, so the call fails after the temporary file was
    // written; the listing below shows that it was removed.
    EXPECT_EQ(error.rfind("cannot rename to " + path + ": ", 0), 0u) << error;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// File calls whose temporary file cannot be written: the descriptor handed
// back is read-only.
int read_only_temp(char *path_template) {
    const int fd = ::mkstemp(path_template);
    if (fd < 0) return -1;
    ::close(fd);
    // mkstemp has created the file and filled in its name, so reopening that name read-only gives
    // a valid descriptor on which every write of data fails.
    return ::open(path_template, O_RDONLY);
}
// Kept at namespace scope because the table holds plain functions, which have no state of their
// own; the test resets it before use.
int count_unlinks = 0;
int counting_unlink(const char *p) {
    ++count_unlinks;
    return ::unlink(p);
}
int plain_rename(const char *from, const char *to) { return ::rename(from, to); }
// open is variadic, so it takes this wrapper to give it the fixed parameters of the table's entry.
int plain_open(const char *p, int flags, mode_t mode) { return ::open(p, flags, mode); }
int plain_sync(int fd) { return ::fsync(fd); }

// A file-operations table that records each call in order: the temporary
// file and the directory by role, so that the order of syncs shows.
struct Recorder {
    std::vector<std::string> calls;
    int temp_fd = -1;
    int dir_fd = -1;
    int dir_sync_error = 0; // errno for the directory's sync, 0: it works
};
// Shared by the recording functions below, and replaced by a fresh one before each case.
Recorder recorder;
int recording_temp(char *t) {
    recorder.temp_fd = ::mkostemp(t, O_CLOEXEC);
    recorder.calls.emplace_back("make_temp");
    return recorder.temp_fd;
}
int recording_rename(const char *from, const char *to) {
    recorder.calls.emplace_back("rename");
    return ::rename(from, to);
}
int recording_unlink(const char *p) {
    recorder.calls.emplace_back("unlink");
    return ::unlink(p);
}
int recording_open(const char *p, int flags, mode_t mode) {
    recorder.dir_fd = ::open(p, flags, mode);
    // Forgets the temporary file's number. If that file was 5 and the directory gets 5 as well, a
    // sync of 5 must be recorded as the directory's.
    recorder.temp_fd = -1;
    recorder.calls.emplace_back(std::string("open ") + p +
                                ((flags & O_DIRECTORY) != 0 ? " as a directory" : ""));
    return recorder.dir_fd;
}
int recording_sync(int fd) {
    // The directory is opened once the file is closed: it may get the
    // file's old number.
    const bool dir = fd == recorder.dir_fd;
    recorder.calls.emplace_back(dir                      ? "sync the directory"
                                : fd == recorder.temp_fd ? "sync the file"
                                                         : "sync another descriptor");
    // Fails without calling fsync, with errno set as a real failure would leave it, because the
    // caller builds its result from errno.
    if (dir && recorder.dir_sync_error != 0) {
        errno = recorder.dir_sync_error;
        return -1;
    }
    return ::fsync(fd);
}
constexpr FileOps kRecordingOps{recording_temp, recording_rename, recording_unlink, recording_open,
                                recording_sync};

// Each case runs one replacement through the recording table and compares the whole call list, so
// a missing, extra or misplaced call fails it. EINVAL from the directory's sync still counts as
// success, EIO does not. No list holds "unlink", since after the rename there is no temporary file
// to remove.
TEST_F(ReplaceFile, ASyncedReplacementSyncsTheFileThenItsDirectoryAfterTheRename) {
    struct Case {
        const char *what;
        bool sync;
        int dir_sync_error;
        bool replaced;
        std::vector<std::string> calls;
    };
    const std::string open_dir = "open " + dir + " as a directory";
    const std::vector<Case> cases = {
        {"no sync asked", false, 0, true, {"make_temp", "rename"}},
        {"synced",
         true,
         0,
         true,
         {"make_temp", "sync the file", "rename", open_dir, "sync the directory"}},
        {"a file system that cannot sync directories",
         true,
         EINVAL,
         true,
         {"make_temp", "sync the file", "rename", open_dir, "sync the directory"}},
        {"the directory's sync fails",
         true,
         EIO,
         false,
         {"make_temp", "sync the file", "rename", open_dir, "sync the directory"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset must come before the error is set, or it would wipe it; it also drops the
        // previous case's calls and descriptors.
        recorder = Recorder{};
        recorder.dir_sync_error = c.dir_sync_error;
        ReplaceOptions options;
        options.sync = c.sync;
        options.ops = &kRecordingOps;
        std::string error;
        // The case's name is the content written, so each case leaves a different text and a file
        // left from the case before would show.
        EXPECT_EQ(replace_file(path, c.what, &error, options), c.replaced) << error;
        EXPECT_EQ(recorder.calls, c.calls);
        if (!c.replaced) {
            EXPECT_EQ(error, "cannot sync the directory " + dir + ": " + std::strerror(EIO));
        }
        // The new file is in place either way; only its survival is unsure.
        EXPECT_EQ(content(), c.what);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
    }
}

TEST_F(ReplaceFile, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
    ASSERT_TRUE(replace_file(path, "old", nullptr));
    // The entries go by position: make the temporary file, rename, unlink, open, sync. Only the
    // first is made to fail the write; the unlink is real but counted.
    const FileOps ops{read_only_temp, plain_rename, counting_unlink, plain_open, plain_sync};
    ReplaceOptions options;
    options.ops = &ops;
    count_unlinks = 0;
    std::string error;
    EXPECT_FALSE(replace_file(path, "new", &error, options));
    EXPECT_EQ(error.rfind("cannot write " + path + ".", 0), 0u) << error;
    // Exactly one unlink: the temporary file is removed through the table, and the old file is not
    // touched.
    EXPECT_EQ(count_unlinks, 1);
    EXPECT_EQ(content(), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
}

// Nothing to write is not a failure: the file must exist with no content, which content() tells
// from a missing one.
TEST_F(ReplaceFile, EmptyContentGivesAnEmptyFile) {
    ASSERT_TRUE(replace_file(path, "", nullptr));
    EXPECT_EQ(content(), "");
}

} // namespace
