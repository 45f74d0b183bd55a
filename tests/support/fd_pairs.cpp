/*
 * Each SocketPair connects itself on construction, so sizing the vector makes the whole batch
 * before any is checked.
 */
#include "support/fd_pairs.h"

#include "platform/net/socket.h"

namespace testing_support {

SocketPair::SocketPair() { platform::CreateSocketPair(a, b); }

std::vector<SocketPair> MakeSocketPairs(std::size_t count) {
  std::vector<SocketPair> pairs(count);
  for (const auto& p : pairs) {
    if (!p.a || !p.b) return {};
  }
  return pairs;
}

}  // namespace testing_support
