// Frames read from and written to real pipes, fed by a writer thread that
// closes its end when done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "framing/native_messaging.hpp"

// The largest single allocation, to show that an announced length is not
// allocated before its bytes arrive.
static std::atomic<std::size_t> largest_allocation{0};

// Replaces the global operator new for the whole test program. A failed exchange reloads seen, so
// the loop ends once this size is stored or another thread has stored one at least as large. Zero
// is raised to 1 because malloc(0) may return null, while new must not.
void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tabrelay {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Puts the length in front as four bytes, lowest first. It counts bytes, not characters: "é" in
// UTF-8 gives 2.
std::string frame(const std::string& text) {
  auto n = static_cast<std::uint32_t>(text.size());
  return bytes({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}) + text;
}

// A pipe whose write end is fed by a thread; the thread closes it after the
// last byte, so the reader sees a real end of input.
class FedPipe {
 public:
  explicit FedPipe(std::string data) {
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      std::size_t done = 0;
      // A write to a pipe may take just part of the data, and blocks while the pipe is full, so it
      // is repeated from where it stopped.
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // The read end is closed before the join: once nobody reads, a writer blocked on a full pipe
  // could keep the join waiting forever.
  ~FedPipe() {
    ::close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

struct ReadCase {
  const char* name;
  std::string input;
  std::vector<std::string> texts;  // frames read before the last outcome
  NativeRead::Kind last;
  std::string error;  // expected error text when the last outcome failed
};

TEST(NativeMessaging, ReadsFramesFromAPipe) {
  // Input that ends before or inside the four length bytes is an ordinary end; input that ends
  // inside the text is a failure. The bytes 00 00 00 05 read lowest first give 5 * 16777216 =
  // 83886080, above the limit of 4 * 16777216 = 67108864. Positions in the UTF-8 errors count from
  // the start of the text, so C0 after "ok" is at byte 2.
  const std::vector<ReadCase> cases = {
      {"closed before any byte", "", {}, NativeRead::Kind::EndOfInput, ""},
      {"two of four length bytes", bytes({5, 0}), {}, NativeRead::Kind::EndOfInput, ""},
      {"empty frame", bytes({0, 0, 0, 0}), {""}, NativeRead::Kind::EndOfInput, ""},
      {"hello, then a clean end",
       bytes({5, 0, 0, 0}) + "hello",
       {"hello"},
       NativeRead::Kind::EndOfInput,
       ""},
      {"two frames back to back",
       frame("{\"a\":1}") + frame("é"),
       {"{\"a\":1}", "é"},
       NativeRead::Kind::EndOfInput,
       ""},
      {"three of five bytes",
       bytes({5, 0, 0, 0}) + "hel",
       {},
       NativeRead::Kind::Failed,
       "end of input inside a native message: 3 of 5 bytes"},
      {"big-endian length announces 83886080, over the limit",
       bytes({0, 0, 0, 5}) + "hello",
       {},
       NativeRead::Kind::Failed,
       "native message of 83886080 bytes is over the limit of 67108864 bytes"},
      {"lone continuation byte",
       bytes({1, 0, 0, 0, 0x80}),
       {},
       NativeRead::Kind::Failed,
       "native message is not valid UTF-8: invalid sequence at byte 0"},
      {"overlong form after valid text",
       bytes({4, 0, 0, 0, 'o', 'k', 0xC0, 0x80}),
       {},
       NativeRead::Kind::Failed,
       "native message is not valid UTF-8: invalid sequence at byte 2"},
      {"surrogate",
       bytes({3, 0, 0, 0, 0xED, 0xA0, 0x80}),
       {},
       NativeRead::Kind::Failed,
       "native message is not valid UTF-8: invalid sequence at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe(c.input);
    std::vector<std::string> log;
    auto sink = [&](const std::string& line) { log.push_back(line); };
    std::vector<std::string> texts;
    NativeRead r = read_native_message(pipe.fd(), sink);
    while (r.is_text()) {
      texts.push_back(r.text);
      r = read_native_message(pipe.fd(), sink);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(r.kind, c.last);
    // A failure in these cases logs nothing, while an end of input logs exactly one line, even
    // when it cuts the length short.
    if (r.failed()) {
      EXPECT_EQ(r.text, c.error);
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(log, std::vector<std::string>{"unexpedted eof native read"});
    }
  }
}

TEST(NativeMessaging, AnnouncedLengthIsNotAllocatedUpFront) {
  // Announces 64 MiB and carries 100 KiB.
  FedPipe pipe(bytes({0x00, 0x00, 0x00, 0x04}) + std::string(100 * 1024, 'x'));
  // Reset after the pipe is built, because building the 100 KiB input is itself a large
  // allocation. The announced length equals the limit, so it is accepted and the read goes on
  // until the input ends after 102400 bytes.
  largest_allocation = 0;
  NativeRead r = read_native_message(pipe.fd());
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.text, "end of input inside a native message: 102400 of 67108864 bytes");
  // 1 MiB leaves room for a buffer that grows with the 100 KiB received, yet is far below the 64
  // MiB announced.
  EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
}

TEST(NativeMessaging, ALengthOverTheLimitIsRefusedBeforeAnyTextIsRead) {
  // The first length is 0x04000001, one byte over the limit; the second is the largest that four
  // bytes can hold, which a signed 32-bit reading would turn into -1.
  for (std::string length : {bytes({0x01, 0x00, 0x00, 0x04}), bytes({0xFF, 0xFF, 0xFF, 0xFF})}) {
    FedPipe pipe(length + "xyz");
    largest_allocation = 0;
    NativeRead r = read_native_message(pipe.fd());
    EXPECT_TRUE(r.failed());
    EXPECT_TRUE(r.text.starts_with("native message of ")) << r.text;
    EXPECT_TRUE(r.text.ends_with(" bytes is over the limit of 67108864 bytes")) << r.text;
    EXPECT_LT(largest_allocation.load(), std::size_t{4096});
  }
}

TEST(NativeMessaging, LargeFrameArrivesWholeThroughAPipe) {
  // Larger than a pipe's buffer, so the reader gets it in many pieces.
  std::string text;
  // The running number makes the pieces differ, so a lost, repeated or swapped part would show.
  // The frame after it arrives intact only if the reader stops exactly at the announced length.
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "{\"n\":" + std::to_string(i) + "}";
  FedPipe pipe(frame(text) + frame("next"));
  NativeRead r = read_native_message(pipe.fd());
  ASSERT_TRUE(r.is_text());
  EXPECT_EQ(r.text, text);
  r = read_native_message(pipe.fd());
  ASSERT_TRUE(r.is_text());
  EXPECT_EQ(r.text, "next");
}

TEST(NativeMessaging, ReadFailureIsAnErrorWithItsCause) {
  std::vector<std::string> log;
  // Descriptor -1 makes the first read fail with EBADF. The result names the step that failed; the
  // log line adds the symbolic error name instead.
  NativeRead r = read_native_message(-1, [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.text, "reading native message length: Bad file descriptor (os error 9)");
  EXPECT_EQ(log,
            std::vector<std::string>{"err native read Bad file descriptor (os error 9) (EBADF)"});
}

// Reads everything from `fd` until end of input.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(NativeMessaging, WritesFramesThatReadBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run alongside the writes: with nobody reading, the write of the big text
  // would block for good.
  std::thread reader([&] { received = drain(fds[0]); });
  std::string big(200 * 1024, 'b');  // more than the pipe holds at once
  for (const std::string& t : {std::string("hello"), std::string(), big}) {
    ASSERT_TRUE(write_native_message(t, fds[1]).ok());
  }
  ::close(fds[1]);
  // drain returns at end of input, which comes only after the write end has been closed; joining
  // before that close would hang.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, bytes({5, 0, 0, 0}) + "hello" + bytes({0, 0, 0, 0}) + frame(big));
  // 200 * 1024 = 204800 = 0x00032000, so the prefix of the last frame is 00 20 03 00. Spelled out
  // here because frame() on the line above computes it rather than states it.
  EXPECT_EQ(received.substr(received.size() - big.size() - 4, 4), bytes({0, 0x20, 0x03, 0}));
}

TEST(NativeMessaging, WriteToAClosedPipeFails) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE ignored, writing to a pipe that has no reader returns EPIPE (32); by default the
  // signal would end the test process.
  auto r = write_native_message("hello", fds[1]);
  ::close(fds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tabrelay
