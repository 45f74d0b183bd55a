/*
 * Runs any number of viewer programs for one connection, each behind its own pipe. A StartAgent
 * request goes through CreateNamePipe, which launches a viewer, and the reply carries the pipe's
 * name; later requests give that name as ReaderCode and Forward looks the pipe up by it. A failed
 * exchange drops just that viewer's pipe, so its code stops working while the others go on.
 */
#include "agents/pdf_reader_agent.h"

#include <json/json.h>

#include "agents/product_paths.h"
#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "process/launch.h"
#include "protocol/request_memory.h"
#include "protocol/json_text.h"

namespace {

constexpr PdfReaderKind kDefault = {"KXLUM", "KX_LumAgent.exe", "reader_default_"};
constexpr PdfReaderKind kPrint = {"KXLUM_PRINT", "KX_LumAgent_print.exe", "reader_print"};
constexpr PdfReaderKind kMosaro = {"KXLUM_XPQ", "KX_LumAgent_t.exe", "reader_mosaro"};

// Names must stay below this: 255 characters pass, 256 are refused.
constexpr std::size_t kPipeNameBufferSize = 256;

}  // namespace

CPDFReaderAgent::CPDFReaderAgent(UserLauncher& launcher) : PdfReaderAgent(kDefault, launcher) {}
CPDFReaderAgent_Print::CPDFReaderAgent_Print(UserLauncher& launcher) : PdfReaderAgent(kPrint, launcher) {}
CPDFReaderAgent_mosaro::CPDFReaderAgent_mosaro(UserLauncher& launcher) : PdfReaderAgent(kMosaro, launcher) {}

PdfReaderAgent::PdfReaderAgent(const PdfReaderKind& kind, UserLauncher& launcher)
    : m_kind(kind), m_launcher(launcher) {}
PdfReaderAgent::~PdfReaderAgent() { CloseAll(); }

void PdfReaderAgent::CloseAll() {
  for (auto& [name, pipe] : m_pipeMap) pipe->Close();
  m_pipeMap.clear();
}

void PdfReaderAgent::AgentKill() {
  if (m_pipeCount > 0) CloseAll();
}

std::string PdfReaderAgent::NamedPipeProcess(const std::string& connection, const std::string& request) {
  JsonRequest parsed(request);
  if (!parsed.IsJson()) {
    WriteLog("JSON Parsing Fail");
    return {};
  }
  return ProcessParsedRequest(connection, parsed);
}

std::string PdfReaderAgent::ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
  std::string funcname;
  request.GetStringMember("FuncName", funcname);
  if (funcname == "StartAgent") {
    std::string pipeName;
    if (CreateNamePipe(connection, pipeName) != 1) {
      WriteLog("CreateNamePipe Fail");
      return {};
    }
    return MakeStartAgentReply(pipeName);
  }
  std::string readerCode;
  if (request.GetStringMember("ReaderCode", readerCode) != 0) return {};
  return Forward(readerCode, request.Text());
}

std::string PdfReaderAgent::Forward(const std::string& readerCode, const std::string& request) {
  const auto it = m_pipeMap.find(readerCode);
  if (it == m_pipeMap.end()) return {};
  NamedPipeCM& pipe = *it->second;
  const int sent = pipe.Send(request.data(), request.size());
  // Done before the result is looked at, so a failed Send frees the text as well; nothing below
  // reads `request`.
  ReleaseRequestText();
  if (sent == -1 || pipe.Recv() == -1) {
    RemovePipe(readerCode);
    return {};
  }
  // The answer is copied out before ClearRecvData and, being built from a C string, ends at the
  // first zero byte.
  const char* data = pipe.GetRecvData();
  std::string answer = data != nullptr ? data : "";
  pipe.ClearRecvData();
  return answer;
}

int PdfReaderAgent::CreateNamePipe(const std::string& connection, std::string& pipeName) {
  const std::string programPath = GetAgentProgramPath(m_kind.dirName, m_kind.programName);
  // With connection "7" and no viewer started yet, the default kind gives "reader_default_7_0" and
  // the print kind, whose prefix has no trailing underscore, "reader_print7_0".
  std::string name = logging::Format("%s%s_%d", m_kind.pipePrefix, connection.c_str(), m_pipeCount);
  if (name.size() >= kPipeNameBufferSize) return -1;

  // Held locally until the viewer has connected: each early return below destroys it and leaves
  // the map and the count alone.
  auto pipe = std::make_unique<NamedPipeCM>();
  if (pipe->Create(name, NamedPipeCM::kServerMode) != 0) return -1;
  if (const auto user = m_launcher.PageUser()) pipe->SetPeerUid(*user);
  LaunchedProgram launched;
  if (m_launcher.ExcuteAsUserLaunched(programPath, name, launched) != 0) return -1;
  pipe->SetPeerUid(launched.uid);
  if (pipe->Connect() == -1) return -1;
  m_launcher.AgentConnected(launched);  // the viewer decides itself when to exit

  m_integrity = true;
  pipeName = name;
  m_pipeMap[name] = std::move(pipe);
  // Raised only on success, so a failed start leaves its number to the next attempt.
  ++m_pipeCount;
  return 1;
}

void PdfReaderAgent::RemovePipe(const std::string& pipeName) {
  if (pipeName.empty()) return;
  const auto it = m_pipeMap.find(pipeName);
  if (it == m_pipeMap.end()) return;
  it->second->Close();
  m_pipeMap.erase(it);
}

std::string PdfReaderAgent::MakeStartAgentReply(const std::string& pipeName) {
  Json::Value reply(Json::objectValue);
  reply["ReaderCode"] = pipeName;
  reply["FuncName"] = "StartAgent";
  reply["Result"] = "1";
  return WriteStyledJson(reply);
}
