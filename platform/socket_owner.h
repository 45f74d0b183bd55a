// Temporary stand-in for the shared declaration of the connection-owner lookup; replaced by the
// platform's own header when it lands.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The owner of the other end of an accepted TCP connection on the loopback interface, or nullopt.
std::optional<SocketOwner> FindLoopbackPeerOwner(int acceptedSocketFd);

}  // namespace platform
