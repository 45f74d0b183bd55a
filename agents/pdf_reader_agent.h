// The document-viewer agents. Each "StartAgent" starts one more viewer program with a pipe of its
// own; the pipe's name is the reader code the page gets back and names in its later requests,
// which are forwarded over that pipe. The three classes differ only in their PdfReaderKind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agents/agent_interface.h"

class NamedPipeCM;
class UserLauncher;

struct PdfReaderKind {
  const char* dirName;      // folder word below the product base folder
  const char* programName;  // the viewer program in that folder
  const char* pipePrefix;   // reader codes are <prefix><connection>_<count>
};

class PdfReaderAgent : public AgentInterface {
 public:
  ~PdfReaderAgent() override;

  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override;
  std::string ProcessParsedRequest(const std::string& connection, JsonRequest& request) override;
  void AgentKill() override;
  const char* GetAgentDirName() const override { return m_kind.dirName; }
  bool GetIntigrityState() const override { return m_integrity; }
  void SetIntigrityState(bool state) override { m_integrity = state; }

  // Starts one viewer and registers its pipe: 1 with `pipeName` set, or -1 (nothing registered,
  // m_pipeCount unchanged).
  int CreateNamePipe(const std::string& connection, std::string& pipeName);
  // Closes and forgets one viewer's pipe.
  void RemovePipe(const std::string& pipeName);
  static std::string MakeStartAgentReply(const std::string& pipeName);

  std::size_t PipeCountInMap() const { return m_pipeMap.size(); }
  std::int32_t PipesStarted() const { return m_pipeCount; }

 protected:
  PdfReaderAgent(const PdfReaderKind& kind, UserLauncher& launcher);

 private:
  std::string Forward(const std::string& readerCode, const std::string& request);
  void CloseAll();

  bool m_integrity = false;
  std::map<std::string, std::unique_ptr<NamedPipeCM>> m_pipeMap;  // connected viewers by reader code
  std::int32_t m_pipeCount = 0;  // viewers started so far; never reset, so codes stay unique
  const PdfReaderKind& m_kind;
  UserLauncher& m_launcher;  // the connection's
};

// "KXLUM_DEFAULT"
class CPDFReaderAgent final : public PdfReaderAgent {
 public:
  explicit CPDFReaderAgent(UserLauncher& launcher);
};

// "KXLUM_PRINT"
class CPDFReaderAgent_Print final : public PdfReaderAgent {
 public:
  explicit CPDFReaderAgent_Print(UserLauncher& launcher);
};

// "KXLUM_MOSARO"
class CPDFReaderAgent_mosaro final : public PdfReaderAgent {
 public:
  explicit CPDFReaderAgent_mosaro(UserLauncher& launcher);
};
