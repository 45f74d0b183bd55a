// Reads a minidump with dbghelp's own MiniDumpReadDumpStream, so that our dumps are checked by a
// reader we did not write: the thread list, the exception and the memory list (and the module list
// when there is one) must be found and make sense. Prints what it read; exits 0 when all is sane,
// 1 on the first fault, 2 when the file cannot be read.
#include <windows.h>

#include <dbghelp.h>

#include <cstdio>
#include <memory>

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct ViewUnmapper {
  void operator()(void* view) const { UnmapViewOfFile(view); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
using UniqueView = std::unique_ptr<void, ViewUnmapper>;

// Prints every verdict and hands it back, so that a caller can add it to its own result.
bool Check(bool condition, const char* what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAIL", what);
  return condition;
}

// Subtracts instead of adding, so that a huge rva or size cannot wrap around; the first test keeps
// the subtraction from going below zero. In a file of 100 bytes, rva 90 with size 10 passes and
// size 11 does not.
bool InsideFile(ULONG64 rva, ULONG64 size, ULONG64 fileSize) { return rva <= fileSize && size <= fileSize - rva; }

// The stream of `type` when it lies in the file, or null (the reason printed).
void* ReadStream(void* base, ULONG type, ULONG64 fileSize, ULONG& size) {
  MINIDUMP_DIRECTORY* entry = nullptr;
  void* stream = nullptr;
  // On success both pointers lead into the mapped view, so they are valid only while it is mapped.
  if (!MiniDumpReadDumpStream(base, type, &entry, &stream, &size)) {
    std::printf("stream %lu: not found (error %lu)\n", type, GetLastError());
    return nullptr;
  }
  std::printf("stream %lu: %lu bytes at %#lx\n", type, size, static_cast<unsigned long>(entry->Location.Rva));
  return Check(InsideFile(entry->Location.Rva, size, fileSize), "the stream lies in the file") ? stream : nullptr;
}

// Takes the thread id that CheckException read, so that call has to come first.
bool CheckThreads(void* base, ULONG64 fileSize, ULONG32 exceptionThread) {
  ULONG size = 0;
  const auto* list = static_cast<MINIDUMP_THREAD_LIST*>(ReadStream(base, ThreadListStream, fileSize, size));
  if (!Check(list != nullptr, "thread list")) return false;
  bool ok = Check(list->NumberOfThreads >= 1, "at least one thread");
  // The count comes from the file, so it is held against the stream's size before Threads is
  // indexed: with 48 bytes per thread, three threads need 4 + 144 = 148.
  ok &= Check(sizeof(ULONG32) + list->NumberOfThreads * sizeof(MINIDUMP_THREAD) <= size, "threads fit the stream");
  bool found = false;
  // Having ok in the condition ends the loop after the first thread with a bad range.
  for (ULONG32 i = 0; ok && i < list->NumberOfThreads; ++i) {
    const MINIDUMP_THREAD& t = list->Threads[i];
    std::printf("thread %lu: stack %#llx, %lu bytes at %#lx; context %lu bytes at %#lx\n",
                static_cast<unsigned long>(t.ThreadId), t.Stack.StartOfMemoryRange,
                static_cast<unsigned long>(t.Stack.Memory.DataSize), static_cast<unsigned long>(t.Stack.Memory.Rva),
                static_cast<unsigned long>(t.ThreadContext.DataSize), static_cast<unsigned long>(t.ThreadContext.Rva));
    ok &= Check(InsideFile(t.Stack.Memory.Rva, t.Stack.Memory.DataSize, fileSize), "the stack lies in the file");
    ok &= Check(InsideFile(t.ThreadContext.Rva, t.ThreadContext.DataSize, fileSize), "the context lies in the file");
    found |= t.ThreadId == exceptionThread;
  }
  return ok && Check(found, "the exception's thread is in the thread list");
}

bool CheckException(void* base, ULONG64 fileSize, ULONG32& threadId) {
  ULONG size = 0;
  const auto* e = static_cast<MINIDUMP_EXCEPTION_STREAM*>(ReadStream(base, ExceptionStream, fileSize, size));
  // The size test is reached only with a stream present, and it comes before the first read of a
  // field. When this check fails, threadId stays as the caller set it.
  if (!Check(e != nullptr && size >= sizeof *e, "exception stream")) return false;
  threadId = e->ThreadId;
  std::printf("exception: thread %lu, code %#lx, flags %#lx, address %#llx\n", static_cast<unsigned long>(e->ThreadId),
              static_cast<unsigned long>(e->ExceptionRecord.ExceptionCode),
              static_cast<unsigned long>(e->ExceptionRecord.ExceptionFlags), e->ExceptionRecord.ExceptionAddress);
  bool ok = Check(e->ExceptionRecord.ExceptionCode != 0, "exception code is not zero");
  ok &= Check(e->ExceptionRecord.NumberParameters <= EXCEPTION_MAXIMUM_PARAMETERS, "exception parameters fit");
  // A single & and not &&, so this check runs and prints even when an earlier one failed.
  return ok & Check(InsideFile(e->ThreadContext.Rva, e->ThreadContext.DataSize, fileSize), "its context lies in the file");
}

// Nothing demands at least one range: an empty list passes.
bool CheckMemory(void* base, ULONG64 fileSize) {
  ULONG size = 0;
  const auto* list = static_cast<MINIDUMP_MEMORY_LIST*>(ReadStream(base, MemoryListStream, fileSize, size));
  if (!Check(list != nullptr, "memory list")) return false;
  bool ok = Check(sizeof(ULONG32) + list->NumberOfMemoryRanges * sizeof(MINIDUMP_MEMORY_DESCRIPTOR) <= size,
                  "ranges fit the stream");
  for (ULONG32 i = 0; ok && i < list->NumberOfMemoryRanges; ++i) {
    const MINIDUMP_MEMORY_DESCRIPTOR& m = list->MemoryRanges[i];
    std::printf("memory: %#llx, %lu bytes at %#lx\n", m.StartOfMemoryRange,
                static_cast<unsigned long>(m.Memory.DataSize), static_cast<unsigned long>(m.Memory.Rva));
    ok &= Check(InsideFile(m.Memory.Rva, m.Memory.DataSize, fileSize), "the range lies in the file");
  }
  return ok;
}

// Optional: the writer may leave the module list out.
bool CheckModules(void* base, ULONG64 fileSize) {
  MINIDUMP_DIRECTORY* entry = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  // Asks dbghelp directly, because ReadStream would report a missing stream, and here that is a
  // pass.
  if (!MiniDumpReadDumpStream(base, ModuleListStream, &entry, &stream, &size)) return true;
  const auto* list = static_cast<MINIDUMP_MODULE_LIST*>(stream);
  bool ok = Check(sizeof(ULONG32) + list->NumberOfModules * sizeof(MINIDUMP_MODULE) <= size, "modules fit the stream");
  for (ULONG32 i = 0; ok && i < list->NumberOfModules; ++i) {
    const MINIDUMP_MODULE& m = list->Modules[i];
    std::printf("module: %#llx, %lu bytes, name at %#lx\n", m.BaseOfImage, static_cast<unsigned long>(m.SizeOfImage),
                static_cast<unsigned long>(m.ModuleNameRva));
    // A minidump string starts with a 4-byte length; that field is what must lie in the file.
    ok &= Check(InsideFile(m.ModuleNameRva, sizeof(ULONG32), fileSize), "the module's name lies in the file");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_minidump FILE.dmp\n");
    return 2;
  }
  const UniqueHandle file(CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER fileSize{};
  // An empty file is turned away here, since Windows cannot map one.
  if (file.get() == INVALID_HANDLE_VALUE || !GetFileSizeEx(file.get(), &fileSize) || fileSize.QuadPart == 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  // File, mapping and view are declared in this order so that they are released in reverse: the
  // view is unmapped before its mapping and file are closed.
  const UniqueHandle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  // A failed mapping leaves the view null, so the one test below covers both. The final 0 maps the
  // whole file.
  const UniqueView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
  if (!view) {
    std::fprintf(stderr, "cannot map %s\n", argv[1]);
    return 2;
  }
  const auto size = static_cast<ULONG64>(fileSize.QuadPart);
  const auto* header = static_cast<const MINIDUMP_HEADER*>(view.get());
  std::printf("header: %lu streams, directory at %#lx\n", static_cast<unsigned long>(header->NumberOfStreams),
              static_cast<unsigned long>(header->StreamDirectoryRva));
  // dbghelp walks this directory to find each stream, so the other checks mean nothing unless it
  // lies in the file: hence the early exit.
  if (!Check(InsideFile(header->StreamDirectoryRva, header->NumberOfStreams * sizeof(MINIDUMP_DIRECTORY), size),
             "the directory lies in the file")) {
    return 1;
  }
  ULONG32 exceptionThread = 0;
  // The exception goes first because the thread check needs its thread id. With &= the later
  // checks still run after a failure, so one run prints the verdicts of all four.
  bool ok = CheckException(view.get(), size, exceptionThread);
  ok &= CheckThreads(view.get(), size, exceptionThread);
  ok &= CheckMemory(view.get(), size);
  ok &= CheckModules(view.get(), size);
  return ok ? 0 : 1;
}
