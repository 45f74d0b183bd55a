// An example signing client: the peer of the signing agents' one-instance pipe (NamedPipeEx).
//
// The service creates the pipe, then starts this program in the user's desktop session with one
// argument, the pipe name, and QUILLON_PIPE_DIR in its environment; it polls the pipe until the
// program has opened it, for 60 seconds at most. The program then answers each request with
// exactly one message until the service closes the pipe. The pipe has one instance: open it once
// and keep it; a second client of the same name is not taken.
//
// Here every JSON request comes back as it was, plus "signed": "example" (replace Answer() with
// the product's own work); a request that is not JSON gets {"result": -1}.
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pipes/named_pipe_ex.h"
#include "platform/process/program_arguments.h"
#include "platform/sync/cancel.h"

namespace {

std::string Answer(const std::string& requestText) {
  Json::CharReaderBuilder reader;
  const std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  Json::Value request;
  std::string errors;
  const bool parsed = parser->parse(requestText.data(), requestText.data() + requestText.size(), &request, &errors);
  Json::Value answer(Json::objectValue);
  if (parsed && request.isObject()) {
    answer = request;
    answer["signed"] = "example";
  } else {
    answer["result"] = -1;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;  // pass the code page's bytes through as they are
  return Json::writeString(writer, answer);
}

}  // namespace

int main(int argc, char** argv) {
  // The service gives the pipe name as the one argument (on Windows, the whole command line).
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: %s PIPE_NAME\n", argv[0]);
    return 2;
  }
  // Nothing but the service ends this program's waits (it closes the pipe).
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeEx pipe;
  if (pipe.Create(args.front(), NamedPipeEx::kClientMode) != 0) return 1;
  pipe.SetIoTimeoutMs(-1);  // requests come when the page sends them; the service ends the pipe

  for (;;) {
    std::string request;  // Recv appends: start each message with an empty string
    if (pipe.Recv(request) != 0) return 0;  // the service closed the pipe
    const std::string answer = Answer(request);
    if (pipe.Send(answer.data(), answer.size()) != 0) return 1;
  }
}
