// The request dispatcher: turns one page request (JSON text in the service's code page) into one
// reply. Runs on the connection's own thread with the connection's registry; keeps nothing between
// calls and takes no locks.
#pragma once

#include <json/json.h>

#include <string>

#include "agents/agent_registry.h"
#include "protocol/result_codes.h"

// SubHandler results besides 0 and the error numbers of its replies.
inline constexpr int kSubHandlerNoReply = kResultNoReply;

// Handles `request` for the connection whose socket handle is `socketHandle`. Returns 0 (reply
// built), 8195 (nothing to send; `reply` untouched) or the error code of the error reply written
// to `reply` (4097, 4098, 8196, 8197, 8202, 8204).
int SubHandler(const std::string& request, long long socketHandle, AgentRegistry& registry, std::string& reply);
