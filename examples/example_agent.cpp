// An example agent program: the smallest useful peer of the service's agent pipes.
//
// The service starts the program in the user's desktop session with one argument, the pipe name,
// and QUILLON_PIPE_DIR in its environment. The program opens the client end of that pipe, then
// answers each request with exactly one message until the service closes the pipe:
//   - a request whose function ("FuncName" or "funcname") is "noreturn" gets the answer "noreturn",
//     which tells the service to send nothing back to the page;
//   - any other JSON request comes back as it was, plus "echo": "ok" and "agent": "example";
//   - a request that is not JSON gets {"agent": "example", "result": -1}.
// Replace Answer() with the product's own work.
#include <json/json.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "pipes/named_pipe_cm.h"
#include "platform/process/program_arguments.h"
#include "platform/sync/cancel.h"
#include "platform/base/heap.h"
#include "protocol/json_request.h"
#include "protocol/json_text.h"
#include "protocol/reply_object.h"

namespace {

// The most members a request may have to be answered without a value tree.
constexpr std::size_t kMostPlainMembers = 64;

std::string FunctionName(JsonRequest& request) {
  std::string name;
  if (request.GetStringMember("FuncName", name) != 0) request.GetStringMember("funcname", name);
  return name;
}

// Compact, with the code page's bytes passed through as they are; the service reads the answer
// and renders it again for the page.
std::string Answer(const std::string& requestText) {
  // The service's own reading of the text, as it read the request before relaying it.
  JsonRequest request(requestText);
  if (!request.IsObject()) {
    ReplyObject error;
    error.Set("agent", "example");
    error.Set("result", -1);
    return error.WriteCompact();
  }
  if (FunctionName(request) == "noreturn") return "noreturn";
  // A request of texts, numbers and the like is answered member by member; one with nested
  // values (or very many members) through its value tree.
  ReplyObject plain;
  if (request.SetPlainMembers(plain, kMostPlainMembers)) {
    plain.Set("echo", "ok");
    plain.Set("agent", "example");
    return plain.WriteCompact();
  }
  Json::Value tree = request.TakeTree();
  tree["echo"] = "ok";
  tree["agent"] = "example";
  return WriteCompactJson(tree);
}

}  // namespace

int main(int argc, char** argv) {
  // The service gives the pipe name as the one argument (on Windows, the whole command line).
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: %s PIPE_NAME\n", argv[0]);
    return 2;
  }
  // Each request passes through a few buffers of its size: keep them for the next one.
  platform::KeepFreedHeapForReuse(platform::kKeptHeapBytes);
  // Nothing but the service ends this program's waits (it closes the pipe).
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeCM pipe;
  if (pipe.Create(args.front(), NamedPipeCM::kClientMode) != 0) return 1;
  pipe.SetIoTimeoutMs(-1);  // requests come when the page sends them; the service ends the pipe

  while (pipe.Recv() == 0) {
    const std::string request = pipe.TakeRecvData();
    const std::string answer = Answer(request);
    if (pipe.Send(answer.data(), answer.size()) != 0) return 1;
  }
  return 0;  // the service closed the pipe
}
