#include "util/util.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace util {
namespace {

// Words come out of a buffer of the kernel's cryptographic output, so that a string costs a
// getrandom(2) call only once every 64 draws. Each thread has its own buffer, so no two
// threads are ever handed the same bytes. (A forked child inherits its parent's unused bytes;
// quillgate never forks.)
struct DrawBuffer {
  unsigned char bytes[512];
  std::size_t next = sizeof bytes;
};
thread_local DrawBuffer buffer;

void refill(DrawBuffer& b) {
  std::size_t filled = 0;
  while (filled < sizeof b.bytes) {
    const ssize_t got = getrandom(b.bytes + filled, sizeof b.bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  b.next = 0;
}

std::int64_t systemDraw() {
  std::uint64_t word;
  if (buffer.next + sizeof word > sizeof buffer.bytes) {
    refill(buffer);
  }
  std::memcpy(&word, buffer.bytes + buffer.next, sizeof word);
  buffer.next += sizeof word;
  return static_cast<std::int64_t>(word >> 1);
}

}  // namespace

std::string RandomString(std::int64_t n) { return RandomString(n, systemDraw); }

}  // namespace util
