/*
 * Runs a helper program as another user and takes the connection it makes back to the test. The
 * constructor does the whole handshake in order: copy the program, listen, launch it with the
 * port, accept, look up the owner. A step that fails records a test failure and leaves the peer
 * empty, which is how callers learn of it.
 */
#include "support/browser_connection.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "platform/net/socket.h"

namespace testing_support {

namespace fs = std::filesystem;

BrowserConnection::BrowserConnection(const std::string& dir, const std::string& name,
                                     const platform::UserToken& token, const std::vector<std::string>& environment) {
  const fs::path program = fs::path(dir) / name;
  fs::copy_file(fs::path(QUILLON_BINARY_DIR) / "tests" / "stand_in_browser", program,
                fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  m_listener = platform::CreateTcpSocket();
  if (!m_listener || !platform::BindLoopback(m_listener.get(), 0) || !platform::ListenMaxBacklog(m_listener.get())) {
    ADD_FAILURE() << "no listener for the stand-in browser";
    return;
  }
  // The listener is already open here, so the child can connect as soon as it starts, even before
  // the accept below.
  const std::string port = std::to_string(platform::LocalPort(m_listener.get()));
  EXPECT_EQ(platform::LaunchProcess(token, program.string(), port, environment, m_process), 0u) << program;
  // Bounds the wait to 20 seconds, since an accept alone could block forever if the child died
  // early.
  pollfd p{m_listener.get(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) {
    ADD_FAILURE() << "the stand-in browser never connected";
    return;
  }
  m_accepted = platform::AcceptConnection(m_listener.get());
  if (m_accepted) m_peer = platform::FindLoopbackPeerOwner(m_accepted.get());
  EXPECT_TRUE(m_peer.has_value()) << "the owner of the stand-in's connection was not found";
}

BrowserConnection::~BrowserConnection() {
  if (!m_process.valid()) return;
  // The accepted socket is a member and closes only after this body, so the connection outlasts
  // the process.
  m_process.Terminate();
  m_process.Wait(10000);
  m_process.ExitCode();  // returns once it has been reaped
}

platform::UserToken AccountToken(std::uint32_t uid) {
  platform::UserToken token;
  token.uid = uid;
  EXPECT_EQ(platform::CompleteUserToken(token), 0u) << "uid " << uid;
  return token;
}

}  // namespace testing_support
