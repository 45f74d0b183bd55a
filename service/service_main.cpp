/*
 * Runs the service from its registration to its stop. ServiceMain registers the control handler,
 * reports the service running, prepares the server and then repeats serving cycles. Each cycle
 * runs three accept threads and ends for all of them once the first returns. The handler and the
 * serving loop meet through the reported service state: the handler changes it, and the loop reads
 * it between cycles to go on, sleep or leave.
 */
#include "service/service_main.h"

#include <array>
#include <atomic>
#include <chrono>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thread>

#include "dispatch/dispatch_connection_handler.h"
#include "log/log.h"
#include "platform/base/descriptor_limit.h"
#include "platform/base/error.h"
#include "platform/base/heap.h"
#include "platform/service/service_host.h"
#include "platform/service/service_manager.h"
#include "websocket/accept_thread.h"
#include "websocket/websocket_server.h"

namespace {

// Set by ServiceMain before its first status report; the control handler's reports go through it
// as well.
platform::ServiceStatusHandle g_statusHandle = 0;

// A cycle that ends on a failure sooner than this after its start waits the rest of it before the
// next one, so that a port that stays unavailable does not spin the serving loop.
constexpr auto kMinCycleSpacing = std::chrono::milliseconds(1000);

// Called at the start of each cycle; OpenSSL performs each part once, so later calls change
// nothing.
void InitialiseTls() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// A cycle that failed after 300 ms waits up to 700 ms more; one that lasted a second or longer
// restarts at once.
void PaceRestart(std::chrono::steady_clock::time_point cycleStart) {
  const auto elapsed = std::chrono::steady_clock::now() - cycleStart;
  if (elapsed >= kMinCycleSpacing) return;
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(kMinCycleSpacing - elapsed);
  const std::uint32_t state = InterrogateServiceState().value_or(platform::kServiceRunning);
  // Waiting on the state rather than sleeping lets a stop or pause cut the rest short. If the
  // state cannot be read, running is assumed.
  platform::WaitForServiceStateChange(state, static_cast<int>(rest.count()));
}

// Serving loop: a new cycle whenever one ends, until the service is stopped. While paused no new
// cycle starts; the loop sleeps until the state changes.
void ServingLoop() {
  for (;;) {
    // A failed interrogation gives an empty optional, which equals neither state below, so the
    // loop goes on to serve.
    const auto state = InterrogateServiceState();
    if (state == platform::kServiceStopped) return;
    if (state == platform::kServicePaused) {
      platform::WaitForServiceStateChange(platform::kServicePaused, -1);
      continue;
    }
    const auto cycleStart = std::chrono::steady_clock::now();
    // A cycle that ends with 0 is followed by the next without a wait.
    if (RunServingCycle() != 0) PaceRestart(cycleStart);
  }
}

}  // namespace

std::uint32_t ReportServiceStatus(std::uint32_t state) { return platform::SetServiceStatus(g_statusHandle, state); }

std::optional<std::uint32_t> InterrogateServiceState() { return platform::InterrogateOwnService(); }

std::uint32_t QueryServiceState(std::uint32_t& state) { return platform::QueryServiceStateByName(kServiceName, state); }

void ServiceMain() {
  g_statusHandle = platform::RegisterServiceCtrlHandlerEx(kServiceName, ServiceHandler, nullptr);
  if (g_statusHandle == 0) return;
  ReportServiceStatus(platform::kServiceStartPending);
  ReportServiceStatus(platform::kServiceRunning);
  // Must come before ServingLoop, so that the factory is in place when the first accept thread
  // starts.
  TheServer().SetConnectionHandlerFactory(MakeDispatchConnectionHandler);
  // A limit that cannot be raised is only logged; the service runs with the one it has.
  if (platform::RaiseDescriptorLimit() < 0) WriteLog("RLIMIT_NOFILE Raise Fail");
  platform::KeepFreedHeapForReuse(platform::kKeptHeapBytes);
  ServingLoop();
  TheServer().JoinClientThreads();
}

std::uint32_t ServiceHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case platform::kControlStop:
      ReportServiceStatus(platform::kServiceStopPending);
      // Stopped is reported before Stop() is called, so that the loop already sees it when the
      // cycle ends. The other way round, the loop could start one more cycle.
      ReportServiceStatus(platform::kServiceStopped);
      TheServer().Stop();
      break;
    // Only the state changes here: the handler does not tell a running cycle to end, and the pause
    // takes hold in the loop before the next one.
    case platform::kControlPause:
      ReportServiceStatus(platform::kServicePausePending);
      ReportServiceStatus(platform::kServicePaused);
      break;
    case platform::kControlContinue:
      ReportServiceStatus(platform::kServiceContinuePending);
      ReportServiceStatus(platform::kServiceRunning);
      break;
    default:
      break;
  }
  return 0;
}

// Returns 0 or the error of the setup or of the accept thread that ended first; a value other than
// 0 makes the loop pace its restart.
int RunServingCycle() {
  InitialiseTls();
  WebSocketServer& server = TheServer();
  platform::Event anyEnded;
  // Without its events a cycle could never be told to end; the loop tries again a second later.
  const std::uint32_t eventError = anyEnded.valid() ? server.BeginCycle() : platform::GetLastError();
  if (eventError != 0) {
    WriteLog("CreateEvent ERROR = %d", static_cast<int>(eventError));
    return static_cast<int>(eventError);
  }

  using AcceptFunction = int (*)(WebSocketServer&);
  constexpr std::array<AcceptFunction, 3> kAcceptThreads = {AcceptThread, AcceptThread_SSL, AcceptThread_FSP};
  // -1 means that no accept thread has ended yet.
  std::atomic<int> firstEnded{-1};
  std::array<int, 3> results{};
  std::array<std::thread, 3> threads;
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value because the loop changes it; the other locals are captured by
    // reference, so they must outlive the threads.
    threads[static_cast<std::size_t>(i)] = std::thread([&, i] {
      results[static_cast<std::size_t>(i)] = kAcceptThreads[static_cast<std::size_t>(i)](server);
      int none = -1;
      // The exchange succeeds only while the value is -1, so later threads cannot replace the
      // first index. The result is stored before it and the event set after it, so the woken
      // waiter finds both ready.
      firstEnded.compare_exchange_strong(none, i);
      anyEnded.Set();
    });
  }
  anyEnded.Wait(-1);
  const int index = firstEnded.load();
  WriteLog("AcceptThread Signal = %d", index);

  // Tells the remaining accept threads that the cycle is over; without it the joins below could
  // wait forever.
  server.CycleEndEvent()->Set();
  // Needed before returning: the threads use this function's locals, and destroying a joinable
  // std::thread ends the program.
  for (auto& t : threads) t.join();
  server.ReleaseClientThreads();
  // Only the first result counts. If AcceptThread_SSL ends first with 5, the index is 1 and the
  // cycle returns 5, whatever the other two return.
  return results[static_cast<std::size_t>(index)];
}
