/*
 * Collects debug output in one of two ways, chosen at compile time. On Windows a reader thread
 * copies each message from the shared buffer into a string guarded by a mutex, and the calling
 * thread waits on a condition variable until its own marker arrives. Elsewhere an environment
 * variable names a file, which is read back on request.
 */
#include "support/debug_output_capture.h"

#include "platform/base/environment.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#endif

namespace testing_support {

#ifdef _WIN32

// The debug-output buffer's protocol: the monitor signals "buffer ready"; a writer (inside
// OutputDebugStringA) puts its process id and text into the shared buffer and signals "data
// ready". Text() sends a marker of its own and waits for it, so everything sent before has been
// read.
class DebugOutputCapture::Monitor {
 public:
  // The view is mapped from the handle initialised just before it, so the member order matters.
  // The reader starts only when all it waits on or reads exists.
  Monitor()
      : m_bufferReady(::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY")),
        m_dataReady(::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY")),
        m_mapping(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "DBWIN_BUFFER")),
        m_view(m_mapping ? static_cast<const char*>(::MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, kSize)) : nullptr),
        m_stop(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    if (m_bufferReady && m_dataReady && m_view && m_stop) m_reader = std::thread([this] { Read(); });
  }
  // The reader must be joined before the view is unmapped and the handles closed, as it uses them
  // until it stops.
  ~Monitor() {
    if (m_stop) ::SetEvent(m_stop);
    if (m_reader.joinable()) m_reader.join();
    if (m_view) ::UnmapViewOfFile(m_view);
    for (HANDLE h : {m_bufferReady, m_dataReady, m_mapping, m_stop}) {
      if (h) ::CloseHandle(h);
    }
  }
  std::string Text() {
    const std::string marker = "\x01 capture marker " + std::to_string(++m_markers);
    ::OutputDebugStringA(marker.c_str());
    std::unique_lock lock(m_lock);
    // Waiting releases the lock so that the reader can append. After 10 seconds without the
    // marker, the text collected so far is returned.
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_text.find(marker) != std::string::npos; });
    const auto at = m_text.find(marker);
    if (at != std::string::npos) m_text.erase(at, marker.size());
    return m_text;
  }
  void Clear() {
    // Draining first keeps messages already sent from turning up after the clear.
    Text();
    std::lock_guard lock(m_lock);
    m_text.clear();
  }

 private:
  static constexpr DWORD kSize = 4096;

  void Read() {
    // The stop event comes first because the lowest index wins when both are signalled.
    const HANDLE waits[] = {m_stop, m_dataReady};
    for (;;) {
      ::SetEvent(m_bufferReady);
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      // The text follows the writer's process id, which leaves 4096 - 4 = 4092 bytes for it. The
      // length is bounded by that in case no terminator is found.
      const char* text = m_view + sizeof(DWORD);
      // Held to the end of the pass, so the text is copied before the buffer is offered to the
      // next writer.
      std::lock_guard lock(m_lock);
      m_text.append(text, ::strnlen(text, kSize - sizeof(DWORD)));
      m_changed.notify_all();
    }
  }

  HANDLE m_bufferReady;
  HANDLE m_dataReady;
  HANDLE m_mapping;
  const char* m_view;
  HANDLE m_stop;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_text;
  int m_markers = 0;
  std::thread m_reader;
};

DebugOutputCapture::DebugOutputCapture(const std::filesystem::path& file)
    : m_file(file), m_monitor(std::make_unique<Monitor>()) {}
// Defaulted here, where Monitor is complete, as unique_ptr needs for deleting it.
DebugOutputCapture::~DebugOutputCapture() = default;
std::string DebugOutputCapture::Text() { return m_monitor->Text(); }
void DebugOutputCapture::Clear() { m_monitor->Clear(); }

#else

// Empty, but it gives unique_ptr a complete type; the pointer stays null here.
class DebugOutputCapture::Monitor {};

DebugOutputCapture::DebugOutputCapture(const std::filesystem::path& file) : m_file(file) {
  platform::SetEnvironmentVariable("QUILLON_DEBUG_OUTPUT", m_file.string().c_str());
}
DebugOutputCapture::~DebugOutputCapture() { platform::SetEnvironmentVariable("QUILLON_DEBUG_OUTPUT", nullptr); }
std::string DebugOutputCapture::Text() { return ReadFile(m_file); }
void DebugOutputCapture::Clear() {
  std::error_code ec;
  // The error code overload keeps a file that does not exist yet from throwing.
  std::filesystem::remove(m_file, ec);
}

#endif

}  // namespace testing_support
