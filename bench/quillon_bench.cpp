// Micro-benchmarks of the service's hot paths: the pipe cipher, one pipe exchange with an agent,
// WebSocket frames out and in, the dispatcher's error reply and the styled JSON writer.
//
// Everything runs in this process on a private temporary folder (its own AppData without
// set_log.ini, so logging is off, and its own pipe dir). Figures depend on the machine; nothing
// here judges them.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_registry.h"
#include "config/settings.h"
#include "dispatch/subhandler.h"
#include "log/log.h"
#include "pipes/base64.h"
#include "pipes/named_pipe_cm.h"
#include "pipes/win_aes.h"
#include "platform/sync/cancel.h"
#include "platform/base/fd.h"
#include "platform/net/socket.h"
#include "protocol/json_text.h"
#include "websocket/connection.h"
#include "websocket/frames.h"
#include "websocket/message_reader.h"
#include "platform/base/environment.h"

namespace {

namespace fs = std::filesystem;

// The private folder of this run; removed when the program ends.
fs::path g_root;

// A request text of `size` bytes shaped like a page request: JSON with a long data member.
std::string RequestOfSize(std::size_t size) {
  const std::string head = R"({"systemcode":"bench","productcode":"ZQHTML_DEFAULT","funcname":"Sign","data":")";
  const std::string tail = "\"}";
  std::string text = head;
  const std::size_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  for (std::size_t i = 0; i < fill; ++i) text += static_cast<char>('a' + i % 26);
  return text + tail;
}

void InitCipher(WinAES& aes) {
  const std::string phrase = "bench pass phrase";
  if (aes.InitAES() != 0 || aes.GenSymKeyAES(phrase.data(), phrase.size()) != 0) std::abort();
}

// ---------------------------------------------------------------------------------------------
// The pipe cipher: one message enciphered to base64 text and deciphered back.

void BM_WinAesRoundTrip(benchmark::State& state) {
  WinAES aes;
  InitCipher(aes);
  const std::string message = RequestOfSize(static_cast<std::size_t>(state.range(0)));
  std::string text;
  std::string plain;
  for (auto _ : state) {
    if (aes.EncryptAES(message.data(), message.size(), text) != 0) state.SkipWithError("EncryptAES failed");
    if (aes.DecryptAES(text.data(), text.size(), plain) != 0) state.SkipWithError("DecryptAES failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WinAesRoundTrip)->Arg(200)->Arg(4096)->Arg(64 * 1024);

// The pipe's own use of the cipher (pipe_channel's Send and Receive without the socket): a message
// enciphered in pieces and gathered into one text, and that text fed back in the reader's 64 KiB
// pieces. Bytes processed count the message, as `openssl speed` counts its input
// (bench/cipher_speed.sh sets the two side by side).
bool GatherText(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
  return true;
}

void BM_PipeEncipher(benchmark::State& state) {
  WinAES aes;
  InitCipher(aes);
  const std::string message = RequestOfSize(static_cast<std::size_t>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    text.reserve(WinAES::EncryptedTextLength(message.size()));
    if (aes.EncryptAESInPieces(message.data(), message.size(), GatherText, &text) != 0) {
      state.SkipWithError("EncryptAESInPieces failed");
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PipeEncipher)->Arg(200)->Arg(64 * 1024);

void BM_PipeDecipher(benchmark::State& state) {
  WinAES sender;
  WinAES aes;
  InitCipher(sender);
  InitCipher(aes);
  const std::string message = RequestOfSize(static_cast<std::size_t>(state.range(0)));
  std::string text;
  sender.EncryptAES(message.data(), message.size(), text);
  constexpr std::size_t kReadPiece = 64 * 1024;
  std::string plain;
  for (auto _ : state) {
    WinAES::PieceDecryptor decryptor(aes, text.size());
    for (std::size_t at = 0; at < text.size(); at += kReadPiece) {
      decryptor.Feed(text.data() + at, std::min(kReadPiece, text.size() - at));
    }
    if (decryptor.Finish(plain) != 0) state.SkipWithError("PieceDecryptor failed");
    benchmark::DoNotOptimize(plain.data());
  }
  if (plain != message) state.SkipWithError("the message did not come back");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PipeDecipher)->Arg(200)->Arg(64 * 1024);

// The cipher's text alone: bytes to base64 and back (bytes processed count the binary side).
std::vector<unsigned char> BinaryOfSize(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return bytes;
}

using EncodeFunction = std::string (*)(const unsigned char*, std::size_t);
using DecodeFunction = bool (*)(const char*, std::size_t, std::vector<unsigned char>&);

// `encode` is base64::Encode, or base64::EncodePortable: what processors without the vector
// steps run.
template <EncodeFunction encode>
void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = BinaryOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = encode(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Base64Encode, base64::Encode)->Arg(200)->Arg(64 * 1024);
BENCHMARK_TEMPLATE(BM_Base64Encode, base64::EncodeSsse3)->Arg(200)->Arg(64 * 1024);
BENCHMARK_TEMPLATE(BM_Base64Encode, base64::EncodePortable)->Arg(200)->Arg(64 * 1024);

template <DecodeFunction decode>
void BM_Base64Decode(benchmark::State& state) {
  const auto bytes = BinaryOfSize(static_cast<std::size_t>(state.range(0)));
  const std::string text = base64::Encode(bytes.data(), bytes.size());
  std::vector<unsigned char> out;
  for (auto _ : state) {
    if (!decode(text.data(), text.size(), out)) state.SkipWithError("decode refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Base64Decode, base64::Decode)->Arg(200)->Arg(64 * 1024);
BENCHMARK_TEMPLATE(BM_Base64Decode, base64::DecodeSsse3)->Arg(200)->Arg(64 * 1024);
BENCHMARK_TEMPLATE(BM_Base64Decode, base64::DecodePortable)->Arg(200)->Arg(64 * 1024);

// ---------------------------------------------------------------------------------------------
// One exchange on a real pipe: the service's server end sends a request, an agent thread on the
// client end receives it and answers with the same text, the server end receives the answer.

void BM_PipeRoundTrip(benchmark::State& state) {
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  static std::atomic<int> s_counter{0};
  const std::string name = "bench" + std::to_string(::getpid()) + "_" + std::to_string(s_counter++);
  NamedPipeCM server;
  NamedPipeCM client;
  if (server.Create(name, NamedPipeCM::kServerMode) != 0 || client.Create(name, NamedPipeCM::kClientMode) != 0 ||
      server.Connect() != 0) {
    state.SkipWithError("the pipe did not open");
    return;
  }
  // The agent: answers every request with its own text until the server end goes away.
  std::thread agent([&client] {
    platform::ScopedCancelWatch agentNoCancel(platform::kNoCancel);
    while (client.Recv() == 0) {
      const std::string text = client.GetRecvData();
      if (client.Send(text.data(), text.size()) != 0) break;
    }
    client.Close();
  });
  const std::string request = RequestOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (server.Send(request.data(), request.size()) != 0 || server.Recv() != 0) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(server.GetRecvData());
  }
  server.Close();  // the agent's Recv fails and its thread ends
  agent.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_PipeRoundTrip)->Arg(200)->Arg(4096)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// WebSocket frames over a socket pair.

// A non-blocking server side of a socket pair, as an accepted connection is, and its peer.
struct FramePair {
  ClientConnection connection;
  platform::UniqueFd peer;

  FramePair() {
    if (!platform::CreateSocketPair(connection.socket, peer) ||
        !platform::SetNonBlocking(connection.socket.get(), true)) {
      std::abort();
    }
  }
  Transport transport() const { return connection.transport(); }
};

std::string PayloadOfSize(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A final, masked text frame as a page sends it.
std::string ClientTextFrame(const std::string& payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame(1, static_cast<char>(0x81));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// Server_Send of one text frame; a reader thread on the peer drains the bytes as a page would.
void BM_FrameSend(benchmark::State& state) {
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  FramePair pair;
  std::thread drain([fd = pair.peer.get()] {
    char buffer[64 * 1024];
    while (platform::SocketRecv(fd, buffer, sizeof buffer, false) > 0) {
    }
  });
  const std::string payload = PayloadOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (Server_Send(pair.transport(), payload.data(), payload.size()) != 0) {
      state.SkipWithError("Server_Send failed");
      break;
    }
  }
  pair.connection.socket.reset();  // the drain thread sees the end of the stream
  drain.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameSend)->Arg(125)->Arg(4096)->Arg(64 * 1024)->UseRealTime();

// One page message read: frame header, payload, unmasking and conversion to the code page, fed
// to the reader in the reads it asks for (no socket: the reader does no input of its own).
void BM_FrameRead(benchmark::State& state) {
  const std::string payload = PayloadOfSize(static_cast<std::size_t>(state.range(0)));
  const std::string frame = ClientTextFrame(payload);
  Rfc6455Reader reader(false, BudgetShare());
  for (auto _ : state) {
    ReadEvent event = ReadEvent::kNeedMore;
    for (std::size_t at = 0; at < frame.size() && event == ReadEvent::kNeedMore;) {
      std::size_t used = 0;
      event = reader.Feed(std::string_view(frame).substr(at, reader.Wanted()), used);
      at += used;
    }
    if (event != ReadEvent::kMessage) {
      state.SkipWithError("the frame was not read whole");
      break;
    }
    benchmark::DoNotOptimize(reader.Message().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameRead)->Arg(125)->Arg(4096)->Arg(64 * 1024)->UseRealTime();

// The conversion of a page's UTF-8 text to the code page, part of every message read above.
void BM_Utf8ToAnsi(benchmark::State& state) {
  const std::string payload = PayloadOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = Utf8ToAnsi(payload);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Utf8ToAnsi)->Arg(125)->Arg(4096)->Arg(64 * 1024);

// ---------------------------------------------------------------------------------------------
// The dispatcher and its JSON text.

// A request for a product code the service does not serve: parsed, checked, answered with the
// 8196 error reply (Korean message in the code page) in the styled layout.
void BM_SubHandlerUnknownProduct(benchmark::State& state) {
  AgentRegistry registry(std::nullopt);
  const std::string request =
      R"({"systemcode":"bench","productcode":"NOSUCH_DEFAULT","funcname":"Sign","data":"0123456789"})";
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    if (SubHandler(request, 1234, registry, reply) != AgentRegistry::kUnknownProduct) {
      state.SkipWithError("unexpected SubHandler result");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_SubHandlerUnknownProduct);

// A relayed reply as the dispatcher renders it: the agent's answer members plus its own.
Json::Value TypicalReply() {
  Json::Value value(Json::objectValue);
  value["systemcode"] = "bench";
  value["productcode"] = "ZQHTML_DEFAULT";
  value["funcname"] = "Echo";
  value["result"] = 0;
  value["echo"] = "ok";
  value["agent"] = "example";
  value["id"] = "c17-r42";
  value["text"] = "\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4 \"quoted\"\n";  // CP949 bytes, escapes
  value["data"] = PayloadOfSize(512);
  return value;
}

void BM_WriteStyledJson(benchmark::State& state) {
  const Json::Value value = TypicalReply();
  for (auto _ : state) {
    std::string text = WriteStyledJson(value);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteStyledJson);

// The relayed reply of a request with one long data member (Arg: its size in bytes), in the
// styled layout (the page's reply) or the compact one (an agent's answer).
template <std::string (*write)(const Json::Value&)>
void BM_WriteJsonLarge(benchmark::State& state) {
  Json::Value value = TypicalReply();
  value["data"] = PayloadOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = write(value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_WriteJsonLarge, WriteStyledJson)->Arg(64 * 1024);
// The compact writer, against jsoncpp's StreamWriter into a string stream (below), which the
// example agent used before.
BENCHMARK_TEMPLATE(BM_WriteJsonLarge, WriteCompactJson)->Arg(512)->Arg(64 * 1024);

void BM_WriteCompactJsonCppStream(benchmark::State& state) {
  Json::Value value = TypicalReply();
  value["data"] = PayloadOfSize(static_cast<std::size_t>(state.range(0)));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  for (auto _ : state) {
    std::ostringstream out;
    writer->write(value, &out);
    std::string text = out.str();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteCompactJsonCppStream)->Arg(512)->Arg(64 * 1024);

void BM_ParseJsonText(benchmark::State& state) {
  const std::string text = WriteStyledJson(TypicalReply());
  for (auto _ : state) {
    Json::Value value;
    if (!ParseJsonText(text, value)) {
      state.SkipWithError("the text did not parse");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseJsonText);

// Reads `text` with `parse` once per iteration; the bytes per second count the text.
template <typename Parse>
void ParseEachIteration(benchmark::State& state, const std::string& text, Parse parse) {
  for (auto _ : state) {
    Json::Value value;
    if (!parse(text, value)) {
      state.SkipWithError("the text did not parse");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A page's request as the dispatcher and the agent read it (Arg: its size in bytes): the service's
// reading, and jsoncpp's Reader alone for comparison.
void BM_ParseRequest(benchmark::State& state) {
  ParseEachIteration(state, RequestOfSize(static_cast<std::size_t>(state.range(0))), ParseJsonText);
}
BENCHMARK(BM_ParseRequest)->Arg(200)->Arg(64 * 1024);

void BM_ParseRequestJsonCppReader(benchmark::State& state) {
  ParseEachIteration(state, RequestOfSize(static_cast<std::size_t>(state.range(0))),
                     [](const std::string& text, Json::Value& value) { return Json::Reader().parse(text, value, true); });
}
BENCHMARK(BM_ParseRequestJsonCppReader)->Arg(200)->Arg(64 * 1024);

// A request in the code page (CP949 bytes are no UTF-8): the text takes the Reader after the fast
// reading refuses it, so this is the cost of a refusal on top of the Reader's.
void BM_ParseRequestCodePage(benchmark::State& state) {
  std::string text = RequestOfSize(static_cast<std::size_t>(state.range(0)));
  text.replace(text.size() - 6, 4, "\xb1\xb8\xb5\xbf");
  ParseEachIteration(state, text, ParseJsonText);
}
BENCHMARK(BM_ParseRequestCodePage)->Arg(200)->Arg(64 * 1024);

// One log line while logging is off: the service writes such lines all along its hot paths (one
// per 512-byte part of a frame's payload, several per request), and each looks for set_log.ini.
void BM_WriteLogOff(benchmark::State& state) {
  for (auto _ : state) WriteLog("CompleteRecvData_Recv : %d", 512);
}
BENCHMARK(BM_WriteLogOff);

// A private AppData (no set_log.ini: logging off) and pipe dir for this run.
bool PrepareRoot() {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  g_root = pattern;
  platform::SetEnvironmentVariable("AppData", (g_root / "AppData").c_str());
  ::unsetenv("QUILLON_PIPE_DIR");  // client ends use the PipeDir setting below
  config::Settings settings = config::DefaultSettings();
  settings.pipeDir = (g_root / "pipe").string();
  config::SetSettingsForTesting(settings);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PrepareRoot()) {
    std::perror("quillon_bench: temporary folder");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  int result = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    result = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return result;
}
