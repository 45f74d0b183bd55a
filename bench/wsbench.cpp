// wsbench: a native WebSocket load client for the service's workloads (see bench/README.md).
//
//   wsbench --port P [--tls] [--origin O] --message-file F [--setup-message-file S]
//           [--conns N] [--requests M] [--warmup K]          round trips: N connections at once
//   wsbench ... --handshakes N                              N new connections one after another,
//                                                           each: connect, TLS, upgrade, 1 request
//   wsbench ... --conns N --hold-ms T                       N connections open at once, each after
//                                                           one request; prints "held" and holds T ms
//
// One thread per connection, blocking sockets with TCP_NODELAY, one unfragmented masked text
// frame per request. Any text reply counts; a connection that fails or a reply that does not come
// is an error. Output: one line of key=value fields (rates over all connections, latencies per
// round trip or per whole connection, nearest-rank percentiles). Exit 0 when every request was
// answered, 1 otherwise, 2 on bad usage.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The numeric fields also select the mode: a positive handshakes count wins, then holdMs of zero
// or more, and otherwise round trips run. That is why holdMs starts at -1, since a hold of 0 ms is
// a valid request.
struct Options {
  int port = 0;
  bool tls = false;
  std::string origin = "https://localhost";
  std::string message;
  std::string setupMessage;
  int conns = 1;
  int requests = 1000;
  int warmup = 0;
  int handshakes = 0;
  int holdMs = -1;
};

// Deleters that let unique_ptr release the OpenSSL objects with the library's own free functions.
struct CtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };

// One client connection: a blocking socket, optionally under TLS.
class Connection {
 public:
  // A null ctx means plain TCP, and this is the only place that decides it. Afterwards Write, Fill
  // and Close just test m_ssl. SSL_set_fd does not hand over ownership of the descriptor, so m_fd
  // must stay open as long as the SSL object is in use.
  bool Open(const Options& o, SSL_CTX* ctx) {
    m_fd = platform::ConnectLoopback(static_cast<std::uint16_t>(o.port));
    if (!m_fd) return false;
    platform::SetNoDelay(m_fd.get());
    if (ctx) {
      m_ssl.reset(SSL_new(ctx));
      if (!m_ssl || SSL_set_fd(m_ssl.get(), m_fd.get()) != 1 || SSL_connect(m_ssl.get()) != 1) return false;
    }
    return Upgrade(o.origin);
  }

  // Sends one request and waits for one text message back.
  bool RoundTrip(const std::string& frame) {
    if (!Write(frame.data(), frame.size())) return false;
    return ReadTextMessage();
  }

  // Order matters here: the WebSocket close frame has to go out while TLS is still up, and the TLS
  // shutdown needs the descriptor that m_fd releases last. Write's result is ignored because the
  // connection is ending anyway, and the peer's own close frame is not awaited.
  void Close() {
    // 0x88 is a final frame with the close opcode, and 0x80 sets the mask bit with a payload
    // length of zero. The four mask bytes must still follow, as client frames are masked.
    static const unsigned char kClose[] = {0x88, 0x80, 0, 0, 0, 0};
    Write(kClose, sizeof kClose);
    if (m_ssl) SSL_shutdown(m_ssl.get());
    m_ssl.reset();
    m_fd.reset();
  }

 private:
  // Sends the HTTP upgrade request and succeeds only on a 101 status.
  bool Upgrade(const std::string& origin) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
        origin + "\r\n\r\n";
    if (!Write(request.data(), request.size())) return false;
    while (m_in.find("\r\n\r\n") == std::string::npos) {
      // The size is tested before each read, so a peer that never ends its headers is dropped once
      // more than 16384 bytes have piled up.
      if (m_in.size() > 16384 || !Fill()) return false;
    }
    const std::size_t end = m_in.find("\r\n\r\n") + 4;
    const bool switched = m_in.compare(0, 12, "HTTP/1.1 101") == 0;
    // Removes just the response headers. A read may already have pulled in the first frames behind
    // them, and those bytes must stay for ReadTextMessage, which starts at m_pos 0.
    m_in.erase(0, end);
    return switched;
  }

  // Loops because a send may take only part of the data. Zero or a negative result counts as
  // failure, so false can mean that a part was already sent and the stream is no longer usable.
  bool Write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const long n = m_ssl ? SSL_write(m_ssl.get(), p, static_cast<int>(size))
                           : platform::SocketSend(m_fd.get(), p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Appends one read's worth of bytes to m_in, blocking until something arrives. End of stream and
  // errors both give false.
  bool Fill() {
    char buffer[65536];
    const long n = m_ssl ? SSL_read(m_ssl.get(), buffer, sizeof buffer)
                         : platform::SocketRecv(m_fd.get(), buffer, sizeof buffer, false);
    if (n <= 0) return false;
    m_in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Makes at least size unread bytes available from m_pos on. Consumed bytes are dropped only when
  // more input is needed: with 10 bytes held, m_pos at 6 and 8 wanted, the first 6 go and reading
  // continues until 8 are there. Because m_pos can move back to 0, callers must index from m_pos
  // again after each call.
  bool Need(std::size_t size) {
    while (m_in.size() - m_pos < size) {
      if (m_pos > 0) {
        m_in.erase(0, m_pos);
        m_pos = 0;
      }
      if (!Fill()) return false;
    }
    return true;
  }

  // Skips frames until a final text or continuation frame ends a message.
  bool ReadTextMessage() {
    for (;;) {
      if (!Need(2)) return false;
      const auto b0 = static_cast<unsigned char>(m_in[m_pos]);
      const auto b1 = static_cast<unsigned char>(m_in[m_pos + 1]);
      std::size_t header = 2;
      // The low seven bits hold the length itself up to 125. The value 126 says a 2-byte length
      // follows, and 127 an 8-byte one, making headers of 4 and 10 bytes. The top bit, the mask
      // flag, is stripped and no mask is expected from a server.
      std::uint64_t length = b1 & 0x7F;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if (!Need(header)) return false;
      if (header > 2) {
        length = 0;
        // Extended lengths are big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(m_in[m_pos + i]);
      }
      if (!Need(header + length)) return false;
      // The whole frame is consumed before its opcode is looked at, so the next pass or the next
      // call begins on a frame boundary.
      m_pos += header + length;
      const int opcode = b0 & 0x0F;
      // A close frame means no reply will come. Other control frames fall through the test below
      // and are skipped without an answer.
      if (opcode == 0x8) return false;
      if ((b0 & 0x80) && (opcode == 0x1 || opcode == 0x0)) return true;
    }
  }

  // m_fd is declared before m_ssl so that, when Close was never called, the SSL object is
  // destroyed first and the descriptor after it. In m_in, the bytes before m_pos are already
  // consumed.
  platform::UniqueFd m_fd;
  std::unique_ptr<SSL, SslFree> m_ssl;
  std::string m_in;
  std::size_t m_pos = 0;
};

// Builds one final text frame with the shortest length form that fits. A 200-byte text becomes
// 0x81, 0xFE, 0x00, 0xC8, four mask bytes and the masked payload, 208 bytes in all. Callers that
// reuse the result send the same mask every time, which keeps masking out of the timed loop.
std::string MaskedFrame(const std::string& text) {
  std::string frame(1, '\x81');
  const std::uint64_t n = text.size();
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += '\xFE';
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += '\xFF';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// One per connection thread, written by that thread alone. The main thread reads it only after a
// latch or a join, so it needs no lock.
struct Result {
  std::vector<double> latenciesUs;
  int ok = 0;
  int errors = 0;
};

// Adding just under 1 and truncating rounds the rank up: for 5 values and p = 50, 2.5 becomes
// 3.499999, rank 3, the middle value. Sorts v in place, and Report relies on that order.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, p / 100.0 * static_cast<double>(v.size()) + 0.999999));
  return v[std::min(rank, v.size()) - 1];
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A start line all connection threads wait at, so the timed part runs with all of them open.
using Barrier = std::latch;

void RoundTripConnection(const Options& o, SSL_CTX* ctx, Barrier& ready, Barrier& done, Result& r) {
  Connection c;
  const std::string frame = MaskedFrame(o.message);
  bool good = c.Open(o, ctx) && (o.setupMessage.empty() || c.RoundTrip(MaskedFrame(o.setupMessage)));
  for (int i = 0; good && i < o.warmup; ++i) good = c.RoundTrip(frame);
  // A connection that failed must still arrive at both latches, or the main thread and the other
  // connections would wait forever.
  ready.arrive_and_wait();
  r.latenciesUs.reserve(static_cast<std::size_t>(o.requests));
  for (int i = 0; good && i < o.requests; ++i) {
    const auto start = Clock::now();
    good = c.RoundTrip(frame);
    if (good) {
      r.latenciesUs.push_back(MicrosSince(start));
      ++r.ok;
    }
  }
  // Everything not answered counts as an error: a failure after 400 of 1000 requests gives 600.
  if (!good) r.errors = o.requests - r.ok;
  // Waiting here keeps the connection open until the others have finished, and leaves closing out
  // of the measured time.
  done.arrive_and_wait();
  c.Close();
}

void HeldConnection(const Options& o, SSL_CTX* ctx, Barrier& ready, Barrier& release, Result& r) {
  Connection c;
  // The clock starts before Open, so this latency covers connect, TLS, upgrade and the first
  // reply. The setup message is not sent in this mode.
  const auto start = Clock::now();
  const bool opened = c.Open(o, ctx);
  const bool good = opened && c.RoundTrip(MaskedFrame(o.message));
  if (!good) std::fprintf(stderr, "connection failed: %s\n", opened ? "no reply" : "connect, TLS or upgrade");
  if (good) {
    r.latenciesUs.push_back(MicrosSince(start));
    ++r.ok;
  } else {
    ++r.errors;
  }
  // The result must be complete before this arrival, because RunHeld reads it as soon as the latch
  // opens, while this thread is still holding its connection.
  ready.arrive_and_wait();
  release.arrive_and_wait();
  c.Close();
}

void Report(const char* mode, const Options& o, std::vector<Result>& results, double secs, const char* rateName,
            int ops) {
  Result all;
  for (auto& r : results) {
    all.ok += r.ok;
    all.errors += r.errors;
    all.latenciesUs.insert(all.latenciesUs.end(), r.latenciesUs.begin(), r.latenciesUs.end());
  }
  const double p50 = Percentile(all.latenciesUs, 50);
  const double p99 = Percentile(all.latenciesUs, 99);
  // The Percentile calls above left the vector sorted, so its last element is the largest.
  const double max = all.latenciesUs.empty() ? 0 : all.latenciesUs.back();
  std::printf("wsbench mode=%s transport=%s size=%zu conns=%d ok=%d errors=%d secs=%.3f %s=%.1f p50_us=%.1f "
              "p99_us=%.1f max_us=%.1f ops=%d\n",
              mode, o.tls ? "wss" : "ws", o.message.size(), o.conns, all.ok, all.errors, secs, rateName,
              secs > 0 ? all.ok / secs : 0.0, p50, p99, max, ops);
  std::fflush(stdout);
}

int RunRoundTrips(const Options& o, SSL_CTX* ctx) {
  std::vector<Result> results(static_cast<std::size_t>(o.conns));
  // The extra count is for the main thread, which thereby takes its start and end times when the
  // last connection arrives.
  Barrier ready(o.conns + 1);
  Barrier done(o.conns + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back(RoundTripConnection, std::cref(o), ctx, std::ref(ready), std::ref(done),
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  done.arrive_and_wait();
  const double secs = MicrosSince(start) / 1e6;
  for (auto& t : threads) t.join();
  // The ops figure also counts warmup and setup messages, unlike the rate: 10 connections with
  // 1000 requests, 100 warmups and a setup message give 11010.
  Report("rtt", o, results, secs, "rt_per_s", o.conns * (o.requests + o.warmup + (o.setupMessage.empty() ? 0 : 1)));
  for (const auto& r : results) {
    if (r.errors > 0 || r.ok != o.requests) return 1;
  }
  return 0;
}

int RunHandshakes(const Options& o, SSL_CTX* ctx) {
  std::vector<Result> results(1);
  const std::string frame = MaskedFrame(o.message);
  const auto start = Clock::now();
  for (int i = 0; i < o.handshakes; ++i) {
    const auto begin = Clock::now();
    Connection c;
    if (c.Open(o, ctx) && c.RoundTrip(frame)) {
      c.Close();
      // Recorded after Close, so each latency spans the whole life of a connection, including its
      // shutdown.
      results[0].latenciesUs.push_back(MicrosSince(begin));
      ++results[0].ok;
    } else {
      ++results[0].errors;
    }
  }
  const double secs = MicrosSince(start) / 1e6;
  Report("handshake", o, results, secs, "conn_per_s", o.handshakes);
  return results[0].errors == 0 ? 0 : 1;
}

int RunHeld(const Options& o, SSL_CTX* ctx) {
  std::vector<Result> results(static_cast<std::size_t>(o.conns));
  Barrier ready(o.conns + 1);
  Barrier release(o.conns + 1);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back(HeldConnection, std::cref(o), ctx, std::ref(ready), std::ref(release),
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  ready.arrive_and_wait();
  // Taken before the hold, so the rate reflects only how fast the connections were opened and
  // answered.
  const double secs = MicrosSince(start) / 1e6;
  int ok = 0;
  for (const auto& r : results) ok += r.ok;
  std::printf("held conns=%d ok=%d\n", o.conns, ok);
  // Flushed at once so that a reader on a pipe sees the line while the connections are still open.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
  release.arrive_and_wait();
  for (auto& t : threads) t.join();
  Report("held", o, results, secs, "conn_per_s", o.conns);
  return ok == o.conns ? 0 : 1;
}

bool ReadWholeFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Accepts a whole decimal number from 0 to 100000000, so "12x" and an empty string are refused.
// The upper bound also catches strtol's overflow result and keeps the cast to int exact.
bool ParseInt(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 100000000) return false;
  out = static_cast<int>(v);
  return true;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      o.tls = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool good = true;
    if (a == "--port") good = ParseInt(v, o.port);
    else if (a == "--origin") o.origin = v;
    else if (a == "--message-file") good = ReadWholeFile(v, o.message);
    else if (a == "--setup-message-file") good = ReadWholeFile(v, o.setupMessage);
    else if (a == "--conns") good = ParseInt(v, o.conns);
    else if (a == "--requests") good = ParseInt(v, o.requests);
    else if (a == "--warmup") good = ParseInt(v, o.warmup);
    else if (a == "--handshakes") good = ParseInt(v, o.handshakes);
    else if (a == "--hold-ms") good = ParseInt(v, o.holdMs);
    else good = false;
    if (!good) return false;
  }
  // An empty message is refused here, which covers both a missing --message-file and an empty
  // file.
  return o.port > 0 && o.port < 65536 && o.conns > 0 && !o.message.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: wsbench --port P [--tls] [--origin O] --message-file F [--setup-message-file S]\n"
                 "               [--conns N] [--requests M] [--warmup K] | [--handshakes N] | [--hold-ms T]\n");
    return 2;
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  if (o.tls) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return 1;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // a measurement, not a trust decision
    // Nothing here hands a saved session to a new connection either, so each one pays for a full
    // TLS handshake.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  if (o.handshakes > 0) return RunHandshakes(o, ctx.get());
  if (o.holdMs >= 0) return RunHeld(o, ctx.get());
  return RunRoundTrips(o, ctx.get());
}
