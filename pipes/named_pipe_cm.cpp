#include "pipes/named_pipe_cm.h"

#include "platform/local_pipe.h"

NamedPipeCM::NamedPipeCM() = default;
NamedPipeCM::~NamedPipeCM() = default;

int NamedPipeCM::Create(const std::string&, int) { return -1; }
int NamedPipeCM::Connect() { return -1; }
int NamedPipeCM::Send(const void*, std::size_t) { return -1; }
int NamedPipeCM::Recv() { return -1; }
void NamedPipeCM::ClearRecvData() { m_recvData.reset(); }
void NamedPipeCM::Disconnect() {}
void NamedPipeCM::Close() { m_hPipe.reset(); }
bool NamedPipeCM::IsOpen() const { return static_cast<bool>(m_hPipe); }
bool NamedPipeCM::IsConnected() const { return m_hPipe && m_hPipe->IsConnected(); }
int NamedPipeCM::Fail(int) { return -1; }
int NamedPipeCM::ReceiveMessage(std::string&) { return -1; }
