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

#include <cstdio>
#include <string>

#include "pipes/named_pipe_cm.h"
#include "platform/cancel.h"
#include "platform/heap.h"
#include "protocol/json_text.h"

namespace {

// The service's own reading (jsoncpp's Reader, with a fast path for plain JSON): the service has
// read every request it relays the same way.
bool ParseJson(const std::string& text, Json::Value& value) { return ParseJsonText(text, value) && value.isObject(); }

std::string FunctionName(const Json::Value& request) {
  for (const char* key : {"FuncName", "funcname"}) {
    const Json::Value& name = request[key];
    if (name.isString()) return name.asString();
  }
  return {};
}

// Compact, with the code page's bytes passed through as they are; the service reads the answer
// and renders it again for the page.
std::string Render(const Json::Value& value) { return WriteCompactJson(value); }

std::string Answer(const std::string& requestText) {
  Json::Value request;
  if (!ParseJson(requestText, request)) {
    Json::Value error;
    error["agent"] = "example";
    error["result"] = -1;
    return Render(error);
  }
  if (FunctionName(request) == "noreturn") return "noreturn";
  request["echo"] = "ok";
  request["agent"] = "example";
  return Render(request);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PIPE_NAME\n", argv[0]);
    return 2;
  }
  // Each request passes through a few buffers of its size: keep them for the next one.
  platform::KeepFreedHeapForReuse(platform::kKeptHeapBytes);
  // Nothing but the service ends this program's waits (it closes the pipe).
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeCM pipe;
  if (pipe.Create(argv[1], NamedPipeCM::kClientMode) != 0) return 1;
  pipe.SetIoTimeoutMs(-1);  // requests come when the page sends them; the service ends the pipe

  while (pipe.Recv() == 0) {
    const std::string request = pipe.GetRecvData();
    pipe.ClearRecvData();
    const std::string answer = Answer(request);
    if (pipe.Send(answer.data(), answer.size()) != 0) return 1;
  }
  return 0;  // the service closed the pipe
}
