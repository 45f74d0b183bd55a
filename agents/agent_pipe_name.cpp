/*
 * Hands each agent the lowest index still free for its connection number from one locked table,
 * and turns that index into the pipe name.
 */
#include "agents/agent_pipe_name.h"

#include <map>
#include <mutex>
#include <set>

namespace {

std::mutex g_lock;
std::map<std::string, std::set<int>> g_taken;  // connection number -> indexes held

// Search and insert happen under one lock, so two threads cannot take the same index. With 0 and 2
// held the result is 1: indexes given back are used again.
int TakeLowestFree(const std::string& connection) {
  std::lock_guard lock(g_lock);
  std::set<int>& taken = g_taken[connection];
  int index = 0;
  while (taken.count(index) != 0) ++index;
  taken.insert(index);
  return index;
}

void GiveBack(const std::string& connection, int index) {
  std::lock_guard lock(g_lock);
  const auto it = g_taken.find(connection);
  if (it == g_taken.end()) return;
  it->second.erase(index);
  // Without this the table would keep an empty set for every connection number ever served.
  if (it->second.empty()) g_taken.erase(it);
}

}  // namespace

AgentPipeName::~AgentPipeName() { Release(); }

const std::string& AgentPipeName::For(const std::string& connection) {
  if (!m_connection.empty() && m_connection == connection) return m_name;
  Release();
  if (connection.empty()) return m_name;
  m_index = TakeLowestFree(connection);
  m_connection = connection;
  m_name = m_index == 0 ? connection : connection + "_" + std::to_string(m_index);
  return m_name;
}

void AgentPipeName::Release() {
  if (m_connection.empty()) return;
  GiveBack(m_connection, m_index);
  m_connection.clear();
  m_name.clear();
  m_index = 0;
}
