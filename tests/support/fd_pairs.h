// Connected socket pairs for tests that read and write without a network.
#pragma once

#include <vector>

#include "platform/base/fd.h"

namespace testing_support {

// A connected pair of stream sockets (platform::CreateSocketPair: local sockets on POSIX, a
// loopback connection on Windows); both invalid when it could not be made.
struct SocketPair {
  SocketPair();
  platform::UniqueFd a, b;
};

// `count` pairs; empty when one could not be made.
std::vector<SocketPair> MakeSocketPairs(std::size_t count);

}  // namespace testing_support
