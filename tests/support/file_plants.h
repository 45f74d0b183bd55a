// What another program or user may put in a shared folder, made with the system's own calls: the
// tests of code that must not be led astray by it.
#pragma once

#include <filesystem>

namespace testing_support {

// A symbolic link `link` to `target` (a folder link when `folder`). False where the system or
// the test's rights do not allow one.
bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder);

// Hands the file to another user (POSIX: nobody, which needs root; Windows: the local service
// account as its owner). False where the test's rights do not allow it.
bool GiveToAnotherUser(const std::filesystem::path& file);

}  // namespace testing_support
