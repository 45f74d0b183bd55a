/*
 * Turns a page's request into either a start of the signing client or a forwarded message, over a
 * pipe that is kept between requests. ProcessParsedRequest makes the pipe object, and
 * AnswerRequest then picks RunStartPipe or the derived class's Forward. A successful start records
 * the client's id and sets m_integrity; ForwardFailed closes the pipe and zeroes the id, and the
 * next StartAgent request opens the pipe again. Started companions wait in m_companions until a
 * later one replaces them.
 */
#include "agents/signing_agent.h"

#include <atomic>

#include "agents/product_paths.h"
#include "protocol/json_text.h"
#include "log/log.h"
#include "pipes/named_pipe_ex.h"
#include "platform/sync/cancel.h"
#include "process/process_lookup.h"

namespace {

constexpr const char* kSessionFunctions[] = {
    "DKRVSessionRequestWithSignature",
    "DKRVSessionEncrypt",
    "DKRVSessionDecrypt",
    "DKRVSessionDestroy",
};

constexpr int kDefaultStartLimitMs = 60 * 1000;
constexpr int kPollIntervalMs = 10;

// One limit for the whole process; it is atomic because each agent runs on its own connection's
// thread.
std::atomic<int> g_startLimitMs{kDefaultStartLimitMs};

}  // namespace

std::string LoggedPipeText(const std::string& text) { return std::to_string(text.size()) + " bytes"; }

SigningAgent::SigningAgent(const SigningProduct& product, UserLauncher& launcher)
    : m_product(product), m_launcher(launcher) {}

SigningAgent::~SigningAgent() {
  if (m_product.destroyLine != nullptr) WriteLog("%s", m_product.destroyLine);
  // Only one of the two EndClient calls runs: the flag decides whether the client is ended before
  // or after the pipe is dropped.
  if (m_product.endsClientBeforePipe) EndClient();
  m_pipe.reset();
  if (!m_product.endsClientBeforePipe) EndClient();
}

int SigningAgent::StartLimitMs() { return g_startLimitMs.load(); }
void SigningAgent::SetStartLimitForTesting(int ms) { g_startLimitMs = ms; }

std::string SigningAgent::ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
  if (connection.empty() || request.Text().empty()) return {};
  const std::string& pipeName = m_pipeName.For(connection);
  // OpenPipe keeps the object even when Create fails, so this branch is not taken again on the
  // next request. From then on a StartAgent request is what retries Create, in AnswerRequest.
  if (!m_pipe && !OpenPipe(pipeName)) return {};
  return AnswerRequest(pipeName, request);
}

void SigningAgent::AgentKill() {
  if (m_product.killLine != nullptr) WriteLog("%s", m_product.killLine);
  EndClient();
  ClosePipe();
}

int SigningAgent::ClassifyRequest(JsonRequest& request, std::string& funcname) {
  // Cleared first so that the caller's old text cannot pass for this request's function; a request
  // without a name then counts as one to forward.
  funcname.clear();
  if (!request.IsJson()) return kNotJson;
  request.GetStringMember("funcname", funcname);
  WriteLog("FuncName : %s", funcname.c_str());
  return funcname == "StartAgent" ? kStartRequest : kForwardRequest;
}

bool SigningAgent::IsSessionFunction(const std::string& funcname) {
  for (const char* name : kSessionFunctions) {
    if (funcname == name) return true;
  }
  return false;
}

void SigningAgent::GetAgentPaths(std::string* clientPath, std::string* companionPath) const {
  if (clientPath != nullptr) *clientPath = GetAgentProgramPath(m_product.dirName, m_product.clientName);
  if (companionPath != nullptr) *companionPath = GetAgentProgramPath(m_product.dirName, m_product.companionName);
}

bool SigningAgent::StartSessionCompanion(const std::string& funcname, const std::string& companionPath) {
  if (!IsSessionFunction(funcname)) return true;

  CompanionRecord record;
  LaunchedProgram launched;
  // Companions are not ended with the connection: the next one replaces them.
  if (m_launcher.ExcuteAsUserEx(companionPath, "", record.info, launched, UserLauncher::Lifetime::kOutlivesConnection) !=
      0) {
    WriteLog("ExcuteAsUser Fail");
    return false;
  }
  // Only the handle is moved out of `launched`; its uid is still needed below.
  record.process = std::move(launched.process);
  const auto newId = record.info.dwProcessId;
  WriteLog("%s Count = %d", m_product.companionStem, CountProcessByName(m_product.companionName));
  m_companions.push_back(std::move(record));
  WriteLog("Queue Count = %d", static_cast<int>(m_companions.size()));
  WriteLog("ExcuteProcID = %d", static_cast<int>(newId));
  // The result is ignored on purpose: a cancelled wait is merely shorter, and the replacement
  // below still has to happen.
  platform::SleepCancellable(platform::Deadline(kPollIntervalMs));

  // The queue cannot be empty, as the new record was just pushed. If companion 100 is queued and
  // 200 has just started, the front is 100: it is ended and popped, and 200 stays. On a
  // connection's first start the front is the new companion itself, so the ids match and the other
  // branch runs.
  CompanionRecord& oldest = m_companions.front();
  if (oldest.info.hProcess != 0 && oldest.info.dwProcessId != newId) {
    WriteLog("Process Not Null");
    oldest.process.Terminate();
    m_companions.pop_front();
  } else {
    WriteLog("Process NULL");
    // The front record's id tells which process to spare, and the uid limits the search to the new
    // companion's user.
    KillOtherProcessByName(m_product.companionName, static_cast<int>(oldest.info.dwProcessId), launched.uid);
  }
  return true;
}

std::string SigningAgent::AnswerRequest(const std::string& pipeName, JsonRequest& request) {
  std::string funcname;
  switch (ClassifyRequest(request, funcname)) {
    case kStartRequest: {
      WriteLog("%s", m_product.startLine);
      // After a failed exchange the pipe is closed: a client started now needs a new one.
      if (!m_pipe->IsOpen() && !OpenPipe(pipeName)) return {};
      // The reply is a copy of the request with "result" added, so the page gets its own members
      // back. A client that fails to start is still answered this way, while a pipe that cannot be
      // made gives an empty string.
      Json::Value reply = request.Tree();
      reply["result"] = StartPipe(pipeName) == -1 ? -1 : 0;
      return WriteStyledJson(reply);
    }
    case kForwardRequest:
      WriteLog("%s", m_product.forwardLine);
      return Forward(request.Text(), funcname);
    default:
      return {};
  }
}

bool SigningAgent::OpenPipe(const std::string& pipeName) {
  if (!m_pipe) m_pipe = std::make_unique<NamedPipeEx>();
  m_product.logPipeCreation(pipeName);
  return m_pipe->Create(pipeName, NamedPipeEx::kServerMode) == 0;
}

int SigningAgent::RunStartPipe(const std::string& pipeName, const char* function) {
  std::string clientPath;
  GetAgentPaths(&clientPath, nullptr);
  WriteLog("AgentFilePath : %s", clientPath.c_str());
  // Taken before the launch, so the time spent starting the client counts too. With the default
  // 60000 ms and waits of 10 ms there are at most about 6000 polls.
  const platform::Deadline deadline(StartLimitMs());
  bool started = false;
  ProcessInformation info;
  LaunchedProgram launched;
  for (;;) {
    if (deadline.Expired()) {
      WriteLog("NamedPipe Connceted Timeout 60 seconds");
      return -1;
    }
    if (function != nullptr) {
      WriteLog("[%s] [NamedPipe Connect before [isConnected=%s]", function, started ? "TRUE" : "FALSE");
    }
    if (!started) {
      WriteLog("StartAgent ExcuteAsUser Start");
      // Set before the launch because the client may try to connect as soon as it runs. Once the
      // start has succeeded, the uid it really runs as replaces this one.
      if (const auto user = m_launcher.PageUser()) m_pipe->SetPeerUid(*user);
      if (function != nullptr) WriteLog("ExcuteAsUser [%s]", clientPath.c_str());
      const int result = m_launcher.ExcuteAsUserEx(clientPath, pipeName, info, launched);
      if (result != 0) {
        WriteLog("StartAgent ExcuteAsUser Error = %d", result);
        return -1;
      }
      if (function != nullptr) WriteLog("StartAgent ExcuteAsUser Return = %d", 0);
      m_pipe->SetPeerUid(launched.uid);
      // Later rounds only poll the pipe; without this flag each of them would launch another
      // client.
      started = true;
    }
    // Any result other than 0 counts as "not yet" and is tried again until the deadline passes or
    // the wait is cancelled.
    const std::uint32_t connected = m_pipe->Connect();
    if (connected == 0) break;
    if (function != nullptr) {
      WriteLog("[%s] [NamedPipe Connect after [isConnected=%d]", function, static_cast<int>(connected));
    }
    // Waits until the nearer of the two deadlines: with 4 ms left it sleeps 4 ms, not 10, and the
    // check at the top of the loop then ends the start.
    if (!platform::SleepCancellable(platform::Deadline::Earlier(platform::Deadline(kPollIntervalMs), deadline))) {
      WriteLog("NamedPipe Connect cancelled: the connection or the service is ending");
      return -1;
    }
  }
  m_launcher.AgentConnected(launched);
  WriteLog("SetIntigrityState true");
  SetIntigrityState(true);
  m_clientProcessId = static_cast<std::int32_t>(info.dwProcessId);
  WriteLog("Pipe Client ProcessID : %ld", static_cast<long>(m_clientProcessId));
  return 0;
}

void SigningAgent::ClosePipe() {
  // AgentKill may come before any request has made the pipe object.
  if (m_pipe) m_pipe->Close();
}

void SigningAgent::EndClient() { KillProcessById(m_clientProcessId, m_product.clientName); }

void SigningAgent::ForwardFailed(ForwardFailure code) {
  ClosePipe();
  // With 0 here, later checks and EndClient no longer use the id of the client whose exchange
  // failed.
  m_clientProcessId = 0;
  switch (code) {
    case kSendFailed: WriteLog("Pipe Send Fail = %d", static_cast<int>(code)); break;
    case kRecvFailed: WriteLog("Pipe Recv Fail = %d", static_cast<int>(code)); break;
    case kNoClient: WriteLog("StartAgent Start Fail = %d", static_cast<int>(code)); break;
    case kNoCompanion:  // the start's "ExcuteAsUser Fail" is logged in any case
      if (m_product.logsCompanionFailure) WriteLog("%s Start Fail = %d", m_product.companionStem, static_cast<int>(code));
      break;
  }
}
