/*
 * Turns a failed request into an error reply by looking the failure up in constant tables of
 * numbers and UTF-8 messages. The texts are converted to the code page in one pass on first use
 * and kept in arrays parallel to the tables, so one index serves both a row and its converted
 * text. A caller either marks its own reply with SetErrorMembers or takes a finished text from
 * SystemErrorReply, which goes the same way. Updater exit codes have their own table, whose lookup
 * may find nothing.
 */
#include "protocol/reply_errors.h"

#include <array>
#include <string_view>

#include "platform/text/codepage.h"
#include "protocol/result_codes.h"

namespace {

struct ErrorRow {
  DispatchError error;
  int errnum;
  const char8_t* message;
};

// The array size must equal the number of rows: a spare slot would hold a null message, which
// ToCodePage cannot measure.
constexpr std::array<ErrorRow, 12> kErrors = {{
    {DispatchError::kNotJson, 4097, u8"문자열 데이터를 JSON 형식의 데이터로 변환하는데 실패하였습니다."},
    {DispatchError::kNoProductCode, kResultMissingMember, u8"입력 데이터가 비어 있습니다.(productcode)"},
    {DispatchError::kNoFuncName, kResultMissingMember, u8"입력 데이터가 비어 있습니다.(funcname)"},
    {DispatchError::kUnknownProduct, kResultUnknownProduct,
     u8"제품코드가 올바르지 않습니다.\n제품코드를 올바르게 입력하시거나 최신버전의 클라이언트를\n설치해주시기 바랍니다."},
    {DispatchError::kNoDirName, kResultMissingMember, u8"에이전트 설치 디렉토리명이 설정되지 않았습니다."},
    {DispatchError::kNoDirPath, kResultMissingMember, u8"에이전트 설치 디렉토리 경로가 설정되지 않았습니다."},
    {DispatchError::kNoVersion, 8205, u8"제품의 설치 버전 정보가 없습니다. 제품을 설치해주시기 바랍니다."},
    {DispatchError::kBadUpdaterValue, 8202,
     u8"Patchwell 설정 데이터를 잘못 입력하셨습니다.(사용 : used or 미사용 : unused)"},
    {DispatchError::kNoSetupUrl, 4103, u8"입력 매개변수가 없습니다. 다시 확인해 주시기 바랍니다.(setupurl)"},
    {DispatchError::kNoAgentVersion, 4103, u8"입력 매개변수가 없습니다. 다시 확인해 주시기 바랍니다.(agentversion)"},
    {DispatchError::kUpdaterNotStarted, 4098, u8"Patchwell 구동에 실패하였습니다."},
    {DispatchError::kNoAgentAnswer, kResultAgentNoAnswer, u8"에이전트와의 통신이 원활하지 않습니다.\n다시 시도해 주시기 바랍니다."},
}};

struct ExitRow {
  int exitCode;
  const char8_t* message;
};

constexpr std::array<ExitRow, 5> kExitMessages = {{
    {0x1100, u8"제품의 무결성검증에 실패하였습니다."},
    {0x1300, u8"설치 파일 다운로드에 실패하였습니다."},
    {0x1400, u8"설치 파일 검증에 실패하였습니다."},
    {0x1500, u8"설치 파일 검증에 실패하였습니다."},
    {0x1600, u8"설치 파일 검증에 실패하였습니다."},
}};

std::string ToCodePage(const char8_t* utf8) {
  return platform::Utf8ToCodePage(std::string_view(reinterpret_cast<const char*>(utf8)));
}

// Keeps the order and length of `rows`, so an index found in the table is also the index of its
// converted text.
template <typename Rows>
std::array<std::string, std::tuple_size_v<Rows>> ConvertAll(const Rows& rows) {
  std::array<std::string, std::tuple_size_v<Rows>> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = ToCodePage(rows[i].message);
  return out;
}

std::size_t IndexOf(DispatchError error) {
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    if (kErrors[i].error == error) return i;
  }
  // An enumerator added without a row would be answered as row 0, that is with 4097 and the
  // kNotJson text.
  return 0;  // every enumerator has a row
}

}  // namespace

int ErrorNumber(DispatchError error) { return kErrors[IndexOf(error)].errnum; }

const std::string& ErrorMessage(DispatchError error) {
  // A local static is initialised once even when several threads call first together, and the
  // returned reference stays valid for as long as the array lives.
  static const auto converted = ConvertAll(kErrors);
  return converted[IndexOf(error)];
}

const std::string* UpdaterExitMessage(int exitCode) {
  static const auto converted = ConvertAll(kExitMessages);
  for (std::size_t i = 0; i < kExitMessages.size(); ++i) {
    // Codes match exactly: 0x1400 gives the third message, while 0x1401 falls through to null.
    if (kExitMessages[i].exitCode == exitCode) return &converted[i];
  }
  return nullptr;
}

void SetErrorMembers(ReplyObject& reply, std::string_view funcname, int errnum, const std::string* errmsg) {
  reply.Set("funcname", funcname);
  reply.Set("result", -1);
  reply.Set("errnum", errnum);
  // With a null `errmsg`, an "errmsg" already in the reply stays, since nothing here removes
  // members.
  if (errmsg != nullptr) reply.Set("errmsg", *errmsg);
}

void SetErrorMembers(ReplyObject& reply, DispatchError error, std::string_view funcname) {
  SetErrorMembers(reply, funcname, ErrorNumber(error), &ErrorMessage(error));
}

// For kNoVersion the text holds errmsg, errnum 8205, funcname "System" and result -1, in that
// order, because the writer sorts the keys.
std::string SystemErrorReply(DispatchError error) {
  ReplyObject reply;
  SetErrorMembers(reply, error);
  return reply.WriteStyled();
}
