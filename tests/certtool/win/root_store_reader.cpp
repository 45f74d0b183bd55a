// The local machine's ROOT store as the test sees it, through CryptoAPI:
//   root_store_reader list          one line per certificate: "<SHA-1 thumbprint>|<subject>"
//                                   (the subject in the reversed X.500 form)
//   root_store_reader add FILE.der  adds a certificate as a new one (it fails if it is there)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct StoreClose {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct ContextFree {
  void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

// Opens the store only if it exists and otherwise gives null, with the reason in GetLastError.
StorePtr OpenRoot() {
  return StorePtr(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT"));
}

std::string Thumbprint(PCCERT_CONTEXT context) {
  // A SHA-1 hash has 20 bytes, printed as 40 upper-case digits.
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "?";
  std::string hex;
  for (DWORD i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", hash[i]);
    hex += two;
  }
  return hex;
}

int List() {
  const StorePtr store = OpenRoot();
  if (!store) return static_cast<int>(GetLastError());
  // Declared after the store, so that it is released before the store closes.
  ContextPtr current;
  // The call frees the context passed in, so release() gives up ownership first; keeping it in
  // current would free it twice. The loop ends with current empty.
  while (PCCERT_CONTEXT next = CertEnumCertificatesInStore(store.get(), current.release())) {
    current.reset(next);
    char subject[512];
    // The reverse flag puts the last encoded entry first, so a name encoded C, O, CN is printed
    // CN, O, C.
    CertNameToStrA(X509_ASN_ENCODING, &next->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                   subject, sizeof subject);
    std::printf("%s|%s\n", Thumbprint(next).c_str(), subject);
  }
  return 0;
}

int Add(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const StorePtr store = OpenRoot();
  if (!store) return static_cast<int>(GetLastError());
  // CERT_STORE_ADD_NEW refuses a certificate that is already there; the error then becomes the
  // exit code, which on Windows keeps all 32 bits.
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_NEW, nullptr)) {
    return static_cast<int>(GetLastError());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "list") return List();
  if (command == "add" && argc > 2) return Add(argv[2]);
  std::fprintf(stderr, "usage: root_store_reader list | add FILE.der\n");
  return 2;
}
