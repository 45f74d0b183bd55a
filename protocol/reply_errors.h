// The error replies of the request protocol: each way a request can fail, with its error number
// and its message in the service's code page (the Korean texts are CP949 bytes by default).
#pragma once

#include <string>
#include <string_view>

#include "protocol/reply_object.h"

enum class DispatchError {
  kNotJson,             // 4097: the request text is not a JSON object
  kNoProductCode,       // 8204
  kNoFuncName,          // 8204
  kUnknownProduct,      // 8196
  kNoDirName,           // 8204
  kNoDirPath,           // 8204
  kNoVersion,           // 8205: "SetPatchwell" without a readable version file
  kBadUpdaterValue,     // 8202
  kNoSetupUrl,          // 4103
  kNoAgentVersion,      // 4103
  kUpdaterNotStarted,   // 4098
  kNoAgentAnswer,       // 8197
};

int ErrorNumber(DispatchError error);
// The message, converted to the code page once, on first use.
const std::string& ErrorMessage(DispatchError error);

// The message for an updater exit code, or null for codes without one (-1 included).
const std::string* UpdaterExitMessage(int exitCode);

// Makes `reply` an error reply: "funcname", "result" -1, "errnum" and "errmsg" (left out when
// `errmsg` is null). Other members of `reply` stay.
void SetErrorMembers(ReplyObject& reply, std::string_view funcname, int errnum, const std::string* errmsg);
void SetErrorMembers(ReplyObject& reply, DispatchError error, std::string_view funcname = "System");

// The rendered "System" error reply of `error`, with no other members.
std::string SystemErrorReply(DispatchError error);
