/*
 * Exercises the system helpers against the real kernel and C library: error texts, descriptor
 * ownership, complete writes and warnings from several threads. The evidence comes from outside
 * the helpers, by asking the kernel about a descriptor or reading a pipe back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/warning.h"

namespace {

// F_GETFD changes nothing and fails on a closed number. The answer holds only while nothing else
// has opened a descriptor that reuses the number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OsError, GivesTheTextAloneOrWithTheNumber) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(base::os_error_with_code(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_with_code(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(base::os_error_text(123456), "Unknown error 123456");
}

TEST(Fd, ClosesOnceWhateverPathTheDescriptorTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::Fd a(raw);
    base::Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    base::Fd c;
    // Three owners have held the descriptor by now; only the last may close it when the block
    // ends.
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  base::Fd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  kept.reset();
  EXPECT_TRUE(is_open(raw));  // released: the owner no longer closes it
  kept.reset(raw);
  kept.reset();
  EXPECT_FALSE(is_open(raw));
}

TEST(Fd, WriteAllWritesEverythingOrTellsWhyNot) {
  int p[2];
  // Non-blocking, so that a full pipe gives EAGAIN instead of hanging the test.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  base::Fd reader(p[0]), writer(p[1]);
  const std::string bytes(1000, 'q');
  ASSERT_TRUE(base::write_all(writer.get(), bytes.data(), bytes.size()));
  std::string got(2000, '\0');
  EXPECT_EQ(::read(reader.get(), got.data(), got.size()), 1000);

  // A pipe that takes no more: false, and errno says so.
  const std::string big(1 << 20, 'q');
  // Cleared so that a stale value cannot satisfy the check below.
  errno = 0;
  EXPECT_FALSE(base::write_all(writer.get(), big.data(), big.size()));
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Warning, LinesFromManyThreadsArriveWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  // Twenty lines of 2011 bytes, newline included, make 40220 bytes. They must fit in the pipe, as
  // nothing reads it until the threads have finished; Linux gives 64 KiB by default.
  const std::string long_text(2000, 'x');
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) base::warn(std::to_string(t) + long_text);
      });
    for (auto& th : threads) th.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string all;
  char buffer[4096];
  // The read reports the end only once every write end is closed, which is why stderr is restored
  // and the pipe's end closed first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  std::istringstream lines(all);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Nine characters of prefix, one thread digit and the text; interleaved output would break
    // this length.
    ASSERT_EQ(line.size(), 9 + 1 + long_text.size());
    EXPECT_EQ(line.substr(0, 9), "warning: ");
    EXPECT_EQ(line.substr(10), long_text);
  }
  EXPECT_EQ(count, 20);
}

}  // namespace
