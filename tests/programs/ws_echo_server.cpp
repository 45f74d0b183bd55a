// Serves the three WebSocket ports with a handler that echoes every message (as the dispatcher
// would see it, in the code page) until its standard input ends. For the end-to-end tests with
// outside clients. Arguments: the allowed origins (comma separated), then optionally the ports to
// bind for 51631, 52075 and 45876.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "websocket/websocket_server.h"
#include "websocket/accept_thread.h"

namespace {

class EchoHandler : public ConnectionHandler {
 public:
  int SubHandler(const std::string& request, long long, std::string& reply) override {
    reply = request;
    return 0;
  }
  std::string ErrorReply(int) override { return {}; }
  void KillAll() override {}
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_echo_server ORIGINS [WS_PORT TLS_PORT POLICY_PORT]\n");
    return 2;
  }
  config::Settings settings = config::GetSettings();
  settings.allowedOrigins = Split(argv[1]);
  config::SetSettingsForTesting(settings);

  const int logical[3] = {kWebSocketPort, kWebSocketTlsPort, kPolicyPort};
  WebSocketServer server;
  server.BeginCycle();
  server.SetConnectionHandlerFactory([](const ConnectionPeer&) { return std::make_unique<EchoHandler>(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    const int bind = argc >= 5 ? std::stoi(argv[2 + i]) : logical[i];
    threads.emplace_back([&server, port = logical[i], bind] {
      if (RunAcceptThread(server, port, static_cast<std::uint16_t>(bind)) != 0) std::fprintf(stderr, "listener %d failed\n", bind);
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  for (auto& t : threads) t.join();
  server.JoinClientThreads();
  return 0;
}
