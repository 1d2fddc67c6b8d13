#include "core/fd_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "support/error_of.hpp"

namespace ovik::core {
namespace {

// A pipe takes a megabyte only in pieces, as its reader drains it: every byte still arrives,
// in order.
TEST(FdWrite, AllOfABufferLargerThanAPipeArrives) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::uint8_t> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        std::uint8_t buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    });
    EXPECT_EQ(fd_write_all(fds[1], bytes), 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, bytes);
}

// A descriptor open for reading takes nothing: its errno, and the closing form closes it and
// throws the system's text.
TEST(FdWrite, AFailureIsItsErrnoAndTheClosingFormClosesFirst) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(fd_write_all(ro, bytes), EBADF);
    EXPECT_EQ(fd_write_all(ro, {}), 0);  // nothing to write is no failure
    EXPECT_EQ(test::error_of([&] { fd_write_all_or_close(ro, bytes); }), os_error_text(EBADF));
    EXPECT_EQ(::fcntl(ro, F_GETFD), -1);
}

}  // namespace
}  // namespace ovik::core
