// The message readers of the two framings, as parsers with no input or output of their own: the
// pump (the client session) reads at most Wanted() bytes from the connection and feeds them in;
// the reader says what they completed. Over RFC 6455 a whole message (fragments joined, unmasked
// and converted to the service's code page), a ping to answer, a close, or a protocol failure
// with the close status to send; over hixie-76 a whole message or the end of the connection.
//
// Wanted() keeps the reads the frame layer has always made, so that its log lines carry the same
// values: the header in its steps (over TLS one byte per read), the payload in passes of 512-byte
// reads, then one read of the rest less one byte, then single bytes for a rest below 11.
//
// A reader belongs to one connection and is used from its thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/message_budget.h"

// The largest message a page may send, all fragments together (the MaxMessageBytes setting). A
// frame that would take a message past it ends the connection before any of its payload is read.
std::uint64_t MaxMessageBytes();
inline constexpr int kPayloadChunk = 512;
inline constexpr std::size_t kHixieReadSize = 40960;

// Close statuses the service sends (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidText = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

// A page's close payload (unmasked): 0 when it may be answered with its own status (empty, or a
// status a peer may send followed by a UTF-8 reason), else the status to answer with: 1002 for a
// 1-byte payload or a status no peer may send (1005, 1006, 999, 5000, ...), 1007 for a reason
// that is not UTF-8.
std::uint16_t CloseFrameFault(std::string_view payload);

enum class ReadEvent {
  kNeedMore,  // feed more bytes
  kMessage,   // Message() holds a whole message
  kPing,      // ControlPayload() is to be sent back in a pong
  kClose,     // the page closes (RFC 6455: ControlPayload() holds its close payload, a valid one)
  kFail,      // the stream broke a rule or a limit; FailStatus() is the close status to send
};

// Which read the reader waits for; the pump's log lines for a read that would block depend on it.
enum class ReadPhase { kIdle, kHeader, kPayloadPass, kPayloadByte, kHixieType, kHixieText };

class Rfc6455Reader {
 public:
  // tls: the header is read one byte per read and its first two bytes are logged. `share`: the
  // budget of the connection's user, which the payload bytes take as they arrive.
  explicit Rfc6455Reader(bool tls = false, BudgetShare share = BudgetShare(&TheMessageBudget(), MessageBudget::kUnknownUser));

  std::size_t Wanted() const;
  // Takes bytes from the front of `data`, each step no more than it wants, until an event or the
  // end of `data`; `consumed` tells how many. After kFail the reader takes nothing more.
  ReadEvent Feed(std::string_view data, std::size_t& consumed);

  ReadPhase Phase() const;
  bool Busy() const;  // inside a frame or a fragmented message: a message is under way
  std::string& Message() { return m_message; }
  // The budget the last message holds (its size), handed to whoever keeps the message.
  BudgetShare TakeMessageShare();
  const std::string& ControlPayload() const { return m_control; }
  std::uint16_t FailStatus() const { return m_failStatus; }
  // The stream ended or failed inside a frame header: logs what the header read would have.
  void LogHeaderFailure() const;

 private:
  ReadEvent Step(std::string_view data, std::size_t& consumed);
  ReadEvent TakeHeader(std::string_view data, std::size_t& consumed);
  ReadEvent TakePayload(std::string_view data, std::size_t& consumed);
  bool CheckFirstBytes();
  ReadEvent HeaderComplete();
  void NextPass();
  ReadEvent FrameComplete();
  ReadEvent Fail(std::uint16_t status, const char* what);
  bool Refuse(const char* what);
  void ResetFrame();

  bool m_tls;
  std::uint64_t m_maxMessage;
  BudgetShare m_share;
  unsigned char m_header[14] = {};
  std::size_t m_headerHave = 0;
  std::size_t m_headerNeed = 2;
  bool m_inPayload = false;
  std::uint64_t m_length = 0;  // the frame's payload length
  std::uint64_t m_missing = 0;
  std::uint64_t m_passReads = 0;
  std::uint64_t m_passChunk = kPayloadChunk;
  std::string m_payload;
  std::string m_pending;  // the unmasked fragments of a message that has begun
  bool m_messageOpen = false;
  std::string m_message;
  std::string m_control;
  std::uint16_t m_failStatus = 0;
  bool m_failed = false;
};

class HixieReader {
 public:
  explicit HixieReader(BudgetShare share = BudgetShare(&TheMessageBudget(), MessageBudget::kUnknownUser));

  std::size_t Wanted() const { return m_inText ? kHixieReadSize : 1; }
  ReadEvent Feed(std::string_view data, std::size_t& consumed);
  ReadPhase Phase() const { return m_inText ? ReadPhase::kHixieText : ReadPhase::kHixieType; }
  bool Busy() const { return m_inText; }
  std::string& Message() { return m_message; }
  BudgetShare TakeMessageShare();

 private:
  std::uint64_t m_maxMessage;
  BudgetShare m_share;
  bool m_inText = false;
  std::string m_pending;
  std::string m_message;
  bool m_failed = false;
};

inline constexpr std::size_t kMaxRequestBytes = 1023;  // longer upgrade requests are refused

// Collects the upgrade request from the reads of a new connection, with no input or output of its
// own: whole once its headers have ended ("\r\n\r\n") and, for a hixie-76 request, its eight key
// bytes have followed; or once it can no longer be accepted (longer than kMaxRequestBytes, or a
// zero byte in its headers), so that the answer refuses it at once.
class UpgradeRequestReader {
 public:
  static constexpr std::size_t kReadSize = 512;
  bool Feed(std::string_view bytes);  // true when the request is whole (or refused)
  bool Complete() const { return m_complete; }
  const std::string& Text() const { return m_text; }

 private:
  bool m_complete = false;
  std::string m_text;
};

// UTF-8 to the service's code page (characters it lacks become '?'); ends at the first zero byte.
std::string Utf8ToAnsi(std::string_view text);
std::string Utf8ToAnsiTaking(std::string&& text);  // without a copy where the text stays as it is
