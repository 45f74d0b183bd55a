// The debugger output follows the environment for ordinary writes; the crash handlers' writes go
// to the target copied at their installation, from whichever thread crashes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/debug_output.h"
#include "platform/base/environment.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

constexpr const char* kTarget = "QUILLON_DEBUG_OUTPUT";

TEST(DebugOutput, CrashWritesGoWhereTheTargetWasAtPreparation) {
  TempDir dir;
  const std::string prepared = (dir / "prepared").string();
  const std::string later = (dir / "later").string();
  platform::SetEnvironmentVariable(kTarget, prepared.c_str());
  platform::PrepareDebugOutputForCrash();
  platform::SetEnvironmentVariable(kTarget, later.c_str());

  platform::OutputDebugString("ordinary\n");
  platform::OutputDebugStringAtCrash("crash here\n");
  std::thread([] { platform::OutputDebugStringAtCrash("crash elsewhere\n"); }).join();
  EXPECT_EQ(ReadFile(later), "ordinary\n");
  EXPECT_EQ(ReadFile(prepared), "crash here\ncrash elsewhere\n");

  platform::SetEnvironmentVariable(kTarget, nullptr);
  EXPECT_FALSE(platform::DebugOutputWanted());
  platform::PrepareDebugOutputForCrash();  // no target: nothing is written anywhere
  platform::OutputDebugStringAtCrash("lost\n");
  EXPECT_EQ(ReadFile(prepared), "crash here\ncrash elsewhere\n");
}

}  // namespace
