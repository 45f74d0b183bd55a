// The records of the minidump file format that the crash writer produces, laid out as the format
// defines them: little-endian, packed to 4 bytes (so a 64-bit field may follow a 32-bit count
// directly). Each size is checked here, so a wrong field cannot shift the rest of a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::minidump {

inline constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t kVersion = 0xa793;

enum StreamType : std::uint32_t {
  kThreadListStream = 3,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kCommentStreamA = 10,
  kLinuxMapsStream = 0x47670009,
};

inline constexpr std::uint32_t kPlatformLinux = 0x8201;

#pragma pack(push, 4)

struct Header {
  std::uint32_t signature = kSignature;
  std::uint32_t version = kVersion;
  std::uint32_t numberOfStreams = 0;
  std::uint32_t streamDirectoryRva = 0;
  std::uint32_t checkSum = 0;
  std::uint32_t timeDateStamp = 0;
  std::uint64_t flags = 0;
};

struct LocationDescriptor {
  std::uint32_t dataSize = 0;
  std::uint32_t rva = 0;
};

struct Directory {
  std::uint32_t streamType = 0;
  LocationDescriptor location;
};

struct MemoryDescriptor {
  std::uint64_t startOfMemoryRange = 0;
  LocationDescriptor memory;
};

struct Thread {
  std::uint32_t threadId = 0;
  std::uint32_t suspendCount = 0;
  std::uint32_t priorityClass = 0;
  std::uint32_t priority = 0;
  std::uint64_t teb = 0;
  MemoryDescriptor stack;
  LocationDescriptor threadContext;
};

// One thread: the writer lists only the crashing thread.
struct ThreadList {
  std::uint32_t numberOfThreads = 0;
  Thread threads[1];
};

// One range: the crashing thread's stack.
struct MemoryList {
  std::uint32_t numberOfMemoryRanges = 0;
  MemoryDescriptor ranges[1];
};

struct Exception {
  std::uint32_t exceptionCode = 0;
  std::uint32_t exceptionFlags = 0;
  std::uint64_t exceptionRecord = 0;
  std::uint64_t exceptionAddress = 0;
  std::uint32_t numberParameters = 0;
  std::uint32_t unusedAlignment = 0;
  std::uint64_t exceptionInformation[15] = {};
};

struct ExceptionStream {
  std::uint32_t threadId = 0;
  std::uint32_t alignment = 0;
  Exception exceptionRecord;
  LocationDescriptor threadContext;
};

struct SystemInfo {
  std::uint16_t processorArchitecture = 0;
  std::uint16_t processorLevel = 0;
  std::uint16_t processorRevision = 0;
  std::uint8_t numberOfProcessors = 0;
  std::uint8_t productType = 0;
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;
  std::uint32_t csdVersionRva = 0;
  std::uint16_t suiteMask = 0;
  std::uint16_t reserved2 = 0;
  std::uint8_t cpu[24] = {};
};

// The AMD64 register context (CONTEXT); the debug-register and vector tails stay zero.
struct ContextAmd64 {
  std::uint64_t homes[6] = {};
  std::uint32_t contextFlags = 0;
  std::uint32_t mxCsr = 0;
  std::uint16_t segCs = 0, segDs = 0, segEs = 0, segFs = 0, segGs = 0, segSs = 0;
  std::uint32_t eflags = 0;
  std::uint64_t dr[6] = {};  // Dr0-Dr3, Dr6, Dr7
  std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0;
  std::uint8_t fltSave[512] = {};  // the FXSAVE image
  std::uint8_t vectorRegister[26 * 16] = {};
  std::uint64_t vectorControl = 0;
  std::uint64_t debugControl = 0;
  std::uint64_t lastBranchToRip = 0, lastBranchFromRip = 0, lastExceptionToRip = 0, lastExceptionFromRip = 0;
};

inline constexpr std::uint32_t kContextAmd64 = 0x100000;
inline constexpr std::uint32_t kContextAmd64Control = kContextAmd64 | 0x1;
inline constexpr std::uint32_t kContextAmd64Integer = kContextAmd64 | 0x2;
inline constexpr std::uint32_t kContextAmd64Segments = kContextAmd64 | 0x4;
inline constexpr std::uint32_t kContextAmd64FloatingPoint = kContextAmd64 | 0x8;

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(LocationDescriptor) == 8);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ThreadList) == 4 + 48);
static_assert(sizeof(MemoryList) == 4 + 16);
static_assert(sizeof(Exception) == 152);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rsp) == 152 && offsetof(ContextAmd64, rip) == 248);
static_assert(offsetof(ContextAmd64, fltSave) == 256);

}  // namespace platform::minidump
