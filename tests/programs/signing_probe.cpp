// Stands in for the signing and key products in tests, installed under their file names
// (VRQSIGORB.exe, VRQSIGORBSI.exe, ...): process names are compared, so it must be a native program.
//
// With no argument it is a companion program: it runs until it is ended (at most two minutes, so
// a lost one does not linger).
//
// With one argument, the pipe name, it is a client. "<its own path>.mode" may say how it behaves:
//   late MS     wait MS milliseconds before opening the pipe
//   never       never open the pipe (runs like a companion)
//   answers N   exit after N answers
//   silent      take one request and exit without answering it
//   stay        once the service closes the pipe, stay (as a document window does) until ended
// It answers every request with the request plus "echo": "ok" and "pid": its pid, except that a
// request whose "funcname" is "NotJson" gets the answer "not json" and one whose "answer" member
// is a string gets that string as its answer.
#include <json/json.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "pipes/named_pipe_ex.h"
#include "platform/sync/cancel.h"

namespace {

void Linger() {
  for (int i = 0; i < 120; ++i) ::sleep(1);
}

std::string Answer(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value request;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors) || !request.isObject()) {
    return "not json";
  }
  if (request["funcname"].isString() && request["funcname"].asString() == "NotJson") return "not json";
  if (request["answer"].isString()) return request["answer"].asString();
  request["echo"] = "ok";
  request["pid"] = static_cast<Json::Int>(::getpid());
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, request);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Linger();
    return 0;
  }
  std::string mode;
  long value = 0;
  std::ifstream(std::string(argv[0]) + ".mode") >> mode >> value;
  if (mode == "never") {
    Linger();
    return 0;
  }
  if (mode == "late") ::usleep(static_cast<useconds_t>(value) * 1000);

  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeEx pipe;
  if (pipe.Create(argv[1], NamedPipeEx::kClientMode) != 0) return 1;
  pipe.SetIoTimeoutMs(120 * 1000);
  for (long answered = 0; mode != "answers" || answered < value; ++answered) {
    std::string request;
    if (pipe.Recv(request) != 0) {  // the service closed the pipe
      if (mode == "stay") Linger();
      return 0;
    }
    if (mode == "silent") return 0;
    const std::string answer = Answer(request);
    if (pipe.Send(answer.data(), answer.size()) != 0) return 1;
  }
  return 0;
}
