// The name of one agent's pipe on its connection. Agents name their pipes after the connection
// number; two agents of one connection (two signing products, say) would then want the same
// name, and a one-instance pipe cannot share it. So the first agent of a connection number that
// asks gets the number itself and each further agent "<number>_<k>" (k = 1, 2, ...): every pipe
// has a name of its own, and its program still gets that name as its only argument. A name is
// held until its agent goes, so a connection whose number is reused while the agents of the one
// before still live gets other names too.
//
// Thread-safe: the names of all connections are kept in one process-wide table.
#pragma once

#include <string>

class AgentPipeName {
 public:
  AgentPipeName() = default;
  ~AgentPipeName();  // gives the name back
  AgentPipeName(const AgentPipeName&) = delete;
  AgentPipeName& operator=(const AgentPipeName&) = delete;

  // This agent's pipe name on `connection`: taken at the first call, the same on every later
  // call with that connection number.
  const std::string& For(const std::string& connection);

 private:
  void Release();

  std::string m_connection;  // empty while no name is held
  int m_index = 0;           // 0: the number itself; k: "<number>_<k>"
  std::string m_name;
};
