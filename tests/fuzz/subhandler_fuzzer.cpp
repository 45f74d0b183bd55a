// Fuzzes the request dispatcher: any bytes as a request, and any bytes as the agent's answer, must
// give a reply or a clean error, never a crash or a hang. The input is split at its first zero
// byte: the request before it, the answer after it. The agent is a stand-in that is already
// started, so no program runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agents/agent_registry.h"
#include "agents/product_paths.h"
#include "dispatch/subhandler.h"
#include "protocol/json_text.h"

namespace {

class AnsweringAgent : public AgentInterface {
 public:
  explicit AnsweringAgent(const std::string& answer) : m_answer(answer) {}
  std::string NamedPipeProcess(const std::string&, const std::string&) override { return m_answer; }
  void AgentKill() override {}
  const char* GetAgentDirName() const override { return "FUZZ"; }
  bool GetIntigrityState() const override { return true; }
  void SetIntigrityState(bool) override {}

 private:
  const std::string& m_answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    SetServiceDirectoryForTesting("/nonexistent/quillon-fuzz/Quillon");
    return true;
  }();
  (void)once;
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(text, 0, size);
  const std::size_t split = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : size;
  const std::string request(text, split);
  const std::string answer = split < size ? std::string(text + split + 1, size - split - 1) : "{}";

  AgentRegistry registry(std::nullopt, {{"FUZZ", [&answer](UserLauncher&) { return std::make_unique<AnsweringAgent>(answer); }},
                          {"VELLUMO_DEFAULT", [&answer](UserLauncher&) { return std::make_unique<AnsweringAgent>(answer); }}});
  std::string reply = "unset";
  const int result = SubHandler(request, 1234, registry, reply);
  if (result != kSubHandlerNoReply && reply == "unset") __builtin_trap();
  if (result != kSubHandlerNoReply) {
    // Every reply is a JSON object the service's own reader takes back.
    Json::Value value;
    if (!ParseJsonText(reply, value) || !value.isObject()) __builtin_trap();
  }
  return 0;
}
