// The platform layer's one file reader, one write loop and one non-blocking switch.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sync/cancel.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/files/own_file.h"
#include "platform/net/socket.h"
#include "platform/process/process.h"
#include "support/fd_pairs.h"
#include "support/temp_dir.h"

namespace {

using platform::BeyondLimit;
using platform::UniqueFd;
using testing_support::TempDir;

// Each case checks three things: the returned code, the text, and that the thread's last error is
// untouched. The code comes back only as the return value.
TEST(ReadFileBounded, LimitsAndFailures) {
  TempDir dir;
  const std::string small = (dir / "small").string();
  // The temporary stream closes at the end of the statement, so the ten bytes are in the file
  // before it is read.
  std::ofstream(small) << "0123456789";
  std::ofstream(dir / "empty").flush();
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    BeyondLimit beyond;
    std::uint32_t code;
    std::string text;
  };
  // The limit is inclusive: ten bytes fit a limit of 10. With a limit of 9 kRefuse gives an error
  // and no text at all, while kCut with a limit of 4 succeeds with the first four bytes.
  const Case cases[] = {
      {"fits", small, 10, BeyondLimit::kRefuse, 0, "0123456789"},
      {"cut", small, 4, BeyondLimit::kCut, 0, "0123"},
      {"refused", small, 9, BeyondLimit::kRefuse, platform::kErrorInvalidData, ""},
      {"empty", (dir / "empty").string(), 10, BeyondLimit::kRefuse, 0, ""},
      {"missing", (dir / "missing").string(), 10, BeyondLimit::kCut, platform::kErrorFileNotFound, ""},
#ifdef _WIN32
      {"folder", dir.path().string(), 10, BeyondLimit::kCut, platform::kErrorAccessDenied, ""},
#else
      {"folder", dir.path().string(), 10, BeyondLimit::kCut, platform::ErrorFromErrno(EISDIR), ""},
#endif
  };
  for (const auto& c : cases) {
    // Old content must go in every case, also when the read fails or the file is empty.
    std::string out = "left over";
    platform::SetLastError(1234);
    EXPECT_EQ(platform::ReadFileBounded(c.path, out, c.limit, c.beyond), c.code) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    EXPECT_EQ(platform::GetLastError(), 1234u) << c.name << ": a lookup leaves the last error alone";
  }
}

// Covers both forms of WriteAll: the short one, which tells only success, and the one with a
// deadline, which returns an error code and reports the bytes written through its last argument.
TEST(WriteAll, WholeTextToFilesAndSockets) {
  TempDir dir;
  const std::string big(300 * 1024, 'q');  // more than a socket buffer takes at once
  {
    // The folder's descriptor has to stay open while the file is opened relative to it; the block
    // closes both before the size is checked.
    const UniqueFd folder = platform::OpenFolderBelow(dir.str(), {}, false);
    const UniqueFd file = platform::OpenOwnFileForAppend(folder.get(), "out");
    ASSERT_TRUE(platform::WriteAll(file.get(), big.data(), big.size()));
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), big.size());

  testing_support::SocketPair pair;
  UniqueFd& writer = pair.a;
  UniqueFd& reader = pair.b;
  ASSERT_TRUE(writer && reader);
  // On a non-blocking socket a full buffer fails the write at once, so WriteAll itself has to wait
  // for room and go on from where it stopped.
  ASSERT_TRUE(platform::SetNonBlocking(writer.get(), true));
  std::string got;
  // The reader must run before the write starts: with nobody reading, the text would not fit and
  // the write would last until its deadline.
  std::thread drain([&] {
    char buf[7];  // small reads, so the writer meets a full buffer again and again
    for (long n; (n = platform::SocketRecv(reader.get(), buf, sizeof buf, false)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::size_t done = 0;
  EXPECT_EQ(platform::WriteAll(writer.get(), big.data(), big.size(), platform::Deadline(30000), done), 0u);
  EXPECT_EQ(done, big.size());
  // Closing the writer is what ends the reader's loop; without it the join would never return. The
  // text is compared only after the join, as the thread appends to it until then.
  writer.reset();
  drain.join();
  EXPECT_EQ(got, big);
}

TEST(WriteAll, FullSocketEndsAtTheDeadlineAndAGonePeerIsNoSignal) {
  testing_support::SocketPair pair;
  UniqueFd& writer = pair.a;
  UniqueFd& reader = pair.b;
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(platform::SetNonBlocking(writer.get(), true));
  const std::string big(4 << 20, 'x');  // nobody reads: the buffer fills
  std::size_t done = 0;
  EXPECT_EQ(platform::WriteAll(writer.get(), big.data(), big.size(), platform::Deadline(100), done),
            platform::kErrorWaitTimeout);
  // Part of the 4 MiB went into the buffer before it filled, and the count is reported although
  // the call failed.
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());

  reader.reset();  // the peer goes: an error, not SIGPIPE
  const std::uint32_t code = platform::WriteAll(writer.get(), big.data(), big.size(), platform::Deadline(100), done);
#ifdef _WIN32
  // The peer's end was closed with bytes unread: the connection is reset (or aborted).
  EXPECT_TRUE(code == platform::kWsaEconnreset || code == platform::kWsaEconnaborted) << code;
#else
  EXPECT_EQ(code, platform::ErrorFromErrno(EPIPE));
#endif
  // Unlike ReadFileBounded, a failed write also leaves its code as the last error.
  EXPECT_EQ(platform::GetLastError(), code);
}

// Descriptor flags and wait statuses are POSIX's own.
#ifndef _WIN32
TEST(SetNonBlocking, SwitchesBothWaysAndReportsABadDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Both ends get their owners at once, so a failed assertion below still closes them.
  UniqueFd a(fds[0]), b(fds[1]);
  ASSERT_TRUE(platform::SetNonBlocking(a.get(), true));
  EXPECT_NE(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(platform::SetNonBlocking(a.get(), false));
  EXPECT_EQ(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);
  // The same bad descriptor is reported differently by domain: as a socket error by default, as an
  // invalid handle when the caller says it is a file.
  EXPECT_FALSE(platform::SetNonBlocking(-1, true));
  EXPECT_EQ(platform::GetLastError(), platform::ErrorFromErrno(EBADF, platform::ErrnoDomain::kSocket));
  EXPECT_FALSE(platform::SetNonBlocking(-1, true, platform::ErrnoDomain::kFile));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

// A wait status holds the exit code in its second byte and the ending signal in the low bits: 3 <<
// 8 is an exit with 3. A child ended by SIGKILL, signal 9, reads as 128 + 9 = 137 both ways.
TEST(WaitStatus, ShellReadingAndTheSystemsExitCodes) {
  struct Case {
    int status;
    int shell;
    std::int32_t system;
  };
  // The two readings differ for 0x11 and 0x16, which the system reading gives as 0x1100 and
  // 0x1600; 0x12 lies between them and stays as it is.
  const Case cases[] = {
      {0, 0, 0},
      {3 << 8, 3, 3},
      {0x11 << 8, 0x11, 0x1100},  // the updater's codes are read shifted back
      {0x16 << 8, 0x16, 0x1600},
      {0x12 << 8, 0x12, 0x12},
      {SIGKILL, 128 + SIGKILL, 128 + SIGKILL},
      {0x137f, -1, platform::kExitCodeUnknown},  // stopped, not ended
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ShellExitStatus(c.status), c.shell) << std::hex << c.status;
    EXPECT_EQ(platform::ExitCodeFromWaitStatus(c.status), c.system) << std::hex << c.status;
  }
}
#endif

}  // namespace
