// Connected descriptor pairs for tests that read and write without a network.
#pragma once

#include <vector>

#include "platform/base/fd.h"

namespace testing_support {

// A connected pair of local stream sockets (close-on-exec); both invalid when it could not be made.
struct SocketPair {
  SocketPair();
  platform::UniqueFd a, b;
};

// A pipe's two ends (close-on-exec).
struct Pipe {
  platform::UniqueFd read, write;
};

// `count` pipes; empty when one could not be made.
std::vector<Pipe> MakePipes(std::size_t count);

}  // namespace testing_support
