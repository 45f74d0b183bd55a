// A stand-in for a browser holding a page's connection: a program named like a browser, run as a
// given user with a given environment, that connects to a listener of the test and holds the
// connection. peer() is what the service finds on its end of such a connection: the user whose
// programs the connection may start, and the socket through which the browser's process and its
// session are found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/process/process.h"
#include "platform/process/session.h"
#include "platform/net/socket_owner.h"

namespace testing_support {

class BrowserConnection {
 public:
  // Copies the stand-in browser into `dir` as `name` and starts it as `token` with `environment`.
  BrowserConnection(const std::string& dir, const std::string& name, const platform::UserToken& token,
                    const std::vector<std::string>& environment);
  ~BrowserConnection();  // ends the stand-in
  BrowserConnection(const BrowserConnection&) = delete;
  BrowserConnection& operator=(const BrowserConnection&) = delete;

  // Whether the stand-in runs, holds its connection and its owner was found.
  bool connected() const { return m_peer.has_value(); }
  const std::optional<platform::SocketOwner>& peer() const { return m_peer; }
  platform::ProcessId pid() const { return m_process.pid(); }

 private:
  platform::ProcessHandle m_process;
  platform::UniqueFd m_listener;
  platform::UniqueFd m_accepted;
  std::optional<platform::SocketOwner> m_peer;
};

// The account of `uid` (name, home, groups) as a launch would take it on.
platform::UserToken AccountToken(std::uint32_t uid);

}  // namespace testing_support
