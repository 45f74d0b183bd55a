#include "pipes/win_aes.h"

#include "platform/error.h"

struct WinAES::Provider {};
struct WinAES::Key {};

void WinAES::ProviderDeleter::operator()(Provider* p) const { delete p; }
void WinAES::KeyDeleter::operator()(Key* k) const { delete k; }

WinAES::WinAES() = default;
WinAES::~WinAES() { ReleaseAES(); }

std::uint32_t WinAES::InitAES() { return platform::kNteFail; }
std::uint32_t WinAES::GenSymKeyAES(const void*, std::size_t) { return platform::kNteFail; }
std::uint32_t WinAES::EncryptAES(const void*, std::size_t, std::string& text) {
  text.clear();
  return platform::kNteFail;
}
std::uint32_t WinAES::DecryptAES(const char*, std::size_t, std::string& plain) {
  plain.clear();
  return platform::kNteFail;
}
std::uint32_t WinAES::ReleaseAES() {
  m_key.reset();
  m_provider.reset();
  return 0;
}

const std::string& WinAES::InitAESFailedMessage() { static const std::string s; return s; }
const std::string& WinAES::GenSymKeyAESFailedMessage() { static const std::string s; return s; }
const std::string& WinAES::EncryptAESFailedMessage() { static const std::string s; return s; }
const std::string& WinAES::DecryptAESFailedMessage() { static const std::string s; return s; }
