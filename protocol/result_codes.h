// The request protocol's result codes that more than one layer sees: the dispatcher and the agents
// produce them, the WebSocket session acts on them. Defined here once.
#pragma once

inline constexpr int kResultNoReply = 8195;            // 0x2003: the agent answered "noreturn"; send nothing
inline constexpr int kResultUnknownProduct = 8196;     // 0x2004: no agent for the product code
inline constexpr int kResultAgentNoAnswer = 8197;      // 0x2005: the agent gave no answer
inline constexpr int kResultBadAgentArguments = 8198;  // 0x2006: empty product code, connection or request
inline constexpr int kResultMissingMember = 8204;      // 0x200C: a request member is absent or empty
