/*
 * Checks the readers, the copy helpers and WriteFd against known data. ReadInPieces drives any
 * reader until it returns 0, and the tests compare what came back with what went in. The sizes
 * exceed the helpers' buffers, so that loops run more than once.
 */
#include "platform/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace io {
namespace {

// Reads in pieces of n bytes; the end must come as 0 once every byte was given.
template <class R>
std::string ReadInPieces(R& r, size_t n) {
  std::string out;
  // n may be at most 8, the size of this buffer.
  char buf[8];
  // Bounds the loop, so a reader that gives no end fails the test instead of hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    auto got = r.Read(buf, n);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got == 0) return out;
    EXPECT_LE(*got, n);
    out.append(buf, *got);
  }
  ADD_FAILURE() << "no end of stream";
  return out;
}

TEST(Readers, GiveEveryByteThenTheEnd) {
  // The length is given because the literal holds a zero byte, where the plain constructor would
  // stop.
  const std::string data("binary\0bytes, with a zero", 25);
  for (size_t n : {1, 3, 8}) {
    StringReader owned(data);
    EXPECT_EQ(ReadInPieces(owned, n), data) << n;
    ViewReader view(data);
    EXPECT_EQ(ReadInPieces(view, n), data) << n;
  }
  ViewReader empty("");
  EXPECT_EQ(ReadInPieces(empty, 8), "");
}

TEST(Readers, ReadAllCopyAndReadAtMost) {
  std::string big(200 * 1024 + 7, 'x');
  // One odd byte shows pieces that were swapped or repeated.
  big[12345] = 'y';
  ViewReader r(big);
  EXPECT_EQ(*ReadAll(r), big);
  ViewReader src(big);
  StringWriter w;
  EXPECT_EQ(*Copy(w, src), static_cast<int64_t>(big.size()));
  EXPECT_EQ(w.s, big);
  ViewReader limited(big);
  EXPECT_EQ(*ReadAtMost(limited, 10), big.substr(0, 10));
  auto rest = limited.Read(w.s.data(), 1);
  EXPECT_EQ(*rest, 0u) << "the bytes past the limit are read and dropped";
}

// Everything reaches the file, however the system splits it; a descriptor that cannot be
// written names itself and counts nothing.
TEST(WriteFd, WritesAllOrNamesTheFailure) {
  char name[] = "/tmp/io-writefd-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  size_t written = 0;
  EXPECT_FALSE(WriteFd(fd, big, "big", &written));
  EXPECT_EQ(written, big.size());
  ::close(fd);
  std::string back;
  {
    int in = ::open(name, O_RDONLY);
    ASSERT_GE(in, 0);
    char buf[65536];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
    // Writing to a read-only descriptor fails with EBADF, and the count left by the first write
    // must drop to 0.
    core::Error err = WriteFd(in, "z", "read-only", &written);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write read-only: Bad file descriptor");
    EXPECT_EQ(written, 0u);
    ::close(in);
  }
  ::unlink(name);
  EXPECT_TRUE(back == big);
}

}  // namespace
}  // namespace io
