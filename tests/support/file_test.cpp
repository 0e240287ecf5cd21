/*
 * Runs the file helpers on a fresh temporary folder and checks results through the file system
 * itself: contents, mode bits, hard links and the names left in the folder. The reads are tried at
 * and just past their size bound and on kinds that could block. The writes and copies must replace
 * a file in one step or leave the old one whole, with no temporary name behind. Error texts are
 * compared exactly, so changing a message in the helpers breaks these tests.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "common/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void put(const fs::path& path, const std::string& text) { test::write_text(path, text); }
  // Uses lstat, so a symbolic link would report its own mode, not its target's. The mask drops the
  // file type bits and keeps the permission, set-id and sticky bits, so a plain 0600 file gives
  // 0600.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Directory order is unspecified, so the names are sorted before tests compare them with a fixed
  // list. Hidden files are listed too, which is how a leftover temporary file shows up.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir temp_{"tw-file"};
  // Refers to the path inside temp_, so temp_ must stay declared before it: members are
  // initialised in declaration order.
  const fs::path& dir_ = temp_.path();
};

TEST_F(FileTest, ReadsWholeFilesUpToTheBound) {
  put(dir_ / "four", "1234");
  // The bound is inclusive: four bytes pass with a limit of 4 and fail with 3. read_file_head
  // instead cuts the text at the limit and succeeds.
  EXPECT_EQ(*read_file(dir_ / "four", 4), "1234");
  EXPECT_EQ(*read_file(dir_ / "four", 100), "1234");
  auto over = read_file(dir_ / "four", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (dir_ / "four").string() + " is larger than 3 bytes");
  EXPECT_EQ(*read_file_head(dir_ / "four", 3), "123");

  put(dir_ / "empty", "");
  EXPECT_EQ(*read_file(dir_ / "empty", 0), "");
  auto missing = read_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Files whose size the system does not know ahead.
  auto comm = read_file_head("/proc/self/comm", 64);
  ASSERT_TRUE(comm) << comm.error();
  EXPECT_FALSE(comm->empty());
  std::string big(100000, 'x');
  put(dir_ / "big", big);
  EXPECT_EQ(*read_file(dir_ / "big", big.size()), big);
  EXPECT_FALSE(read_file(dir_ / "big", big.size() - 1));
}

// read_regular_file on a path, given up after 10 s: a read that blocks in
// open() on a FIFO is let go by a writer, and the test fails.
Result<std::string> read_regular_or_give_up(const fs::path& path, std::size_t max_bytes) {
  // The lambda holds references to the parameters, which stay valid because get() below waits for
  // it before this function returns. Launching asynchronously matters: a deferred task would never
  // start in wait_for.
  auto reading = std::async(std::launch::async, [&] { return read_regular_file(path, max_bytes); });
  if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading " << path << " blocked";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return reading.get();
}

TEST_F(FileTest, RegularFileReadRefusesOtherKindsWithoutBlocking) {
  put(dir_ / "four", "1234");
  EXPECT_EQ(*read_regular_file(dir_ / "four", 4), "1234");
  fs::create_symlink("four", dir_ / "link");
  EXPECT_EQ(*read_regular_file(dir_ / "link", 4), "1234");
  auto over = read_regular_file(dir_ / "four", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (dir_ / "four").string() + " is larger than 3 bytes");
  // 50 MB that are never read: the size alone refuses them.
  put(dir_ / "huge", "");
  // Extending with truncate gives a size of 52,428,800 bytes without writing them, against a limit
  // of 1,048,576.
  ASSERT_EQ(::truncate((dir_ / "huge").c_str(), 50 << 20), 0);
  auto huge = read_regular_file(dir_ / "huge", 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), (dir_ / "huge").string() + " is larger than 1048576 bytes");
  auto missing = read_regular_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: open() would block
  fs::create_directory(dir_ / "folder");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  // Strictly less, so at least one zero byte of the cleared address remains after the copied path
  // as its terminator.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding alone creates the socket's name in the folder; nothing has to listen for the kind
  // check.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  // Links are followed, so the link to the FIFO is refused for its target's kind, while the
  // message names the path that was asked for. /dev/zero has no end, so a reader that relied on
  // reaching end of file would not stop.
  for (const fs::path& path : {dir_ / "fifo", dir_ / "fifo-link", dir_ / "folder", dir_ / "socket",
                               fs::path("/dev/zero")}) {
    auto read = read_regular_or_give_up(path, 1 << 20);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), path.string() + " is not a regular file");
  }
  ::close(listener);
}

TEST_F(FileTest, KeptFileIsASecondNameOfTheFileAsItIs) {
  const fs::path file = dir_ / "settings.json";
  const fs::path kept = dir_ / "settings.json.invalid";
  put(file, "the user's bytes");
  ASSERT_TRUE(keep_file_as(file, kept));
  EXPECT_TRUE(fs::equivalent(file, kept));
  // The atomic write puts a new file under the name, so the kept name still leads to the old
  // bytes. A write in place would have changed both names, since they share one file.
  ASSERT_TRUE(write_file_atomic(file, "a save"));
  EXPECT_EQ(*read_file(kept, 100), "the user's bytes");

  // The newest kept file replaces the older one; keeping the same file twice
  // changes nothing. No temporary name stays behind.
  put(file, "newer bytes");
  ASSERT_TRUE(keep_file_as(file, kept));
  // Now both names already belong to one file. POSIX rename() does nothing in that case and leaves
  // its source name in place, so a temporary link would survive unless it is removed separately;
  // the names() check below would show it.
  ASSERT_TRUE(keep_file_as(file, kept));
  EXPECT_EQ(*read_file(kept, 100), "newer bytes");
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.json.invalid"}));

  // Kinds that cannot be read are kept too, without opening them.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A hard link needs no open, so a FIFO without a writer does not block here.
  ASSERT_TRUE(keep_file_as(file, kept));
  EXPECT_TRUE(fs::is_fifo(kept));

  struct Case {
    fs::path from;
    std::string error;
  } refused[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {dir_, dir_.string() + " is a folder"},
  };
  for (const auto& c : refused) {
    auto done = keep_file_as(c.from, dir_ / "kept");
    ASSERT_FALSE(done) << c.from;
    EXPECT_EQ(done.error(), c.error);
  }
  // A folder in the kept file's place: refused, nothing left behind.
  fs::create_directories(dir_ / "taken" / "inside");
  // The temporary name must also be cleaned up when the last step fails, which the listing after
  // this checks.
  auto onto_folder = keep_file_as(file, dir_ / "taken");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.json.invalid", "taken"}));
}

TEST_F(FileTest, AtomicWriteReplacesKeepsTheModeAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "first", 0600));
  EXPECT_EQ(*read_file(file, 100), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  // 0640 differs from the mode given at creation, so a write that reused the earlier 0600 would be
  // noticed. chmod also sets the bits regardless of the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(*read_file(file, 100), "second");
  EXPECT_EQ(mode_of(file), 0640u);  // the existing file's mode, not the default
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  // The temporary file sits beside its target, because a rename is atomic only within one file
  // system. The process id separates processes, and the rest of the name must differ between two
  // calls in one process. Calling rfind with position 0 tests for a prefix.
  const fs::path temp = temporary_path_for(file);
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_EQ(temp.filename().string().rfind(".settings.json." + std::to_string(::getpid()) + "-", 0),
            0u)
      << temp;
  EXPECT_NE(temporary_path_for(file), temp);
}

TEST_F(FileTest, FailedAtomicWriteKeepsTheOldFileWhole) {
  // A folder in the file's place: the rename fails after the bytes are written.
  fs::create_directory(dir_ / "taken");
  put(dir_ / "taken" / "inside", "kept");
  auto onto_folder = write_file_atomic(dir_ / "taken", "new");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(*read_file(dir_ / "taken" / "inside", 100), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  if (::geteuid() != 0) {  // root writes anywhere
    put(dir_ / "old", "old text");
    // Replacing a file needs write permission on its folder, not on the file. With 0500 no
    // temporary name can be created, so the old text is never touched. Permission is given back
    // afterwards so the folder can be changed again.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto refused = write_file_atomic(dir_ / "old", "new text");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(*read_file(dir_ / "old", 100), "old text");
  }
}

TEST_F(FileTest, AtomicCopyGivesTheModeAndKeepsTheOldFileOnFailure) {
  std::string bytes(200 * 1024, '\0');  // past one read, with NUL bytes
  // Multiples of 7 modulo 256 visit all 256 byte values before repeating (0, 7, 14 and so on), so
  // the 204,800 bytes include NUL, newline and values above 127.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  put(dir_ / "shipped", bytes);
  put(dir_ / "installed", "old");
  ASSERT_EQ(::chmod((dir_ / "installed").c_str(), 0600), 0);
  // The mode passed in wins over the 0600 of the existing file, unlike write_file_atomic, which
  // keeps the old mode.
  ASSERT_TRUE(copy_file_atomic(dir_ / "shipped", dir_ / "installed", 0755));
  EXPECT_EQ(*read_file(dir_ / "installed", bytes.size()), bytes);
  EXPECT_EQ(mode_of(dir_ / "installed"), 0755u);
  EXPECT_EQ(names(), (std::vector<std::string>{"installed", "shipped"}));

  auto missing = copy_file_atomic(dir_ / "gone", dir_ / "installed", 0755);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(*read_file(dir_ / "installed", bytes.size()), bytes);
  EXPECT_EQ(names(), (std::vector<std::string>{"installed", "shipped"}));
}

// A child that another thread starts while a copy is being written must not
// inherit the copy open for writing: an executable could then not be run
// ("Text file busy") for as long as that child lives.
TEST_F(FileTest, AtomicCopyHoldsNoDescriptorAChildWouldInherit) {
  // A FIFO as source freezes the copy half-way: the copier sees no end of file while the writer is
  // open, so its descriptors can be inspected.
  const fs::path fifo = dir_ / "source";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts as a failure, so success can only come from the copier's assignment. It is read only
  // after join(), which makes the access free of a race.
  Result<void> copied = fail("not run");
  std::thread copier([&] { copied = copy_file_atomic(fifo, dir_ / "copy", 0755); });
  // Opening for writing waits until the copier has opened the other end for reading.
  int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  // The copy is under way once it holds the source and its temporary file.
  auto open_files = [&] {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor may be closed between the listing and this call, so an error skips the entry.
      // The test's own end of the FIFO is left out by number, since it has the same target as the
      // copier's.
      fs::path target = fs::read_symlink(entry.path(), ec);
      int fd = std::stoi(entry.path().filename().string());
      if (!ec && fd != writer && target.parent_path() == dir_) fds.push_back(fd);
    }
    return fds;
  };
  std::vector<int> fds;
  // Polls for at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && fds.size() < 2; ++i) {
    fds = open_files();
    if (fds.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds.size(), 2u) << "the source and the temporary copy";
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  ::close(writer);
  // Closing the only writer above gives the copier its end of file. Joining before that would wait
  // forever.
  copier.join();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*read_file(dir_ / "copy", 100), "abc");
}

TEST_F(FileTest, PrivateFolderIsMadeNarrowedOrRefused) {
  // Neither a nor b exists yet, so the parents must be created as well.
  const fs::path made = dir_ / "a" / "b" / "private";
  ASSERT_TRUE(make_private_folder(made));
  EXPECT_EQ(mode_of(made), 0700u);
  ASSERT_TRUE(make_private_folder(made));  // again: fine

  const fs::path wide = dir_ / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  // The umask can remove bits from the mode given to mkdir, so chmod makes the folder really open
  // to all.
  ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
  ASSERT_TRUE(make_private_folder(wide));
  EXPECT_EQ(mode_of(wide), 0700u);

  const fs::path link = dir_ / "link";
  // The target is a folder that was just accepted, so only the link itself can be the reason for
  // the refusal.
  fs::create_directory_symlink(made, link);
  auto linked = make_private_folder(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), link.string() + " is not a folder");

  put(dir_ / "plain", "x");
  auto file = make_private_folder(dir_ / "plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (dir_ / "plain").string() + " is not a folder");

  // Only a privileged process can give a folder to another owner. Its mode is already 0700, which
  // leaves ownership as the one thing wrong.
  if (::geteuid() == 0) {
    const fs::path theirs = dir_ / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = make_private_folder(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), theirs.string() + " belongs to another user");
  }
}

}  // namespace
}  // namespace tw
