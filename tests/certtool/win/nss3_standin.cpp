// A stand-in for the nss3.dll of an installed Firefox, which cannot be installed here. It exports
// the NSS functions Rootplant calls and writes each call, with its arguments, as one line to
// nss_calls.txt beside itself: "NAME|arg|arg...". Its "database" is the profile folder itself: an
// imported certificate is the file standin-<nickname>.der there, so that a later run (uninstall)
// finds what an earlier one put in. Not NSS: only what the records need.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certtool/nss_api.h"

namespace {

using namespace nss;

// The open profile's folder, set by NSS_Initialize and cleared by NSS_Shutdown. The stored files
// are found through it, so one profile can be open at a time.
std::string g_configDir;
// This handle and the next are made-up addresses that must never be dereferenced. They are only
// compared, so that the record can tell whether the caller passed back what it was given.
Slot* const kSlot = reinterpret_cast<Slot*>(0x5107);
CertDb* const kCertDb = reinterpret_cast<CertDb*>(0xCDB);
constexpr std::uint32_t kTrustedCa = 0x10 | 0x08;  // CERTDB_TRUSTED_CA | CERTDB_VALID_CA

// Looks up the module by the address of this function, which gives the DLL and not the program
// that loaded it. The reference count is left alone, so there is no handle to free.
std::string OwnFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&OwnFolder), &self);
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\'));
}

// The stream is a temporary that opens, appends and closes within the statement, so each line has
// left the process's buffers before the recorded call goes on.
void Record(const std::string& line) {
  std::ofstream(OwnFolder() + "\\nss_calls.txt", std::ios::app) << line << "\n";
}

std::string Hex(const unsigned char* data, unsigned int size) {
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", data[i]);
    hex += two;
  }
  return hex;
}

const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

std::string StoredFile(const std::string& nickname) { return g_configDir + "\\standin-" + nickname + ".der"; }

// The certificate owns both arrays. Pair it with FreeCertificate, which releases them before the
// struct.
Certificate* NewCertificate(const std::vector<unsigned char>& der, const std::string& nickname) {
  auto* cert = new Certificate{};
  cert->derCert.len = static_cast<unsigned int>(der.size());
  cert->derCert.data = new unsigned char[der.size()];
  std::memcpy(cert->derCert.data, der.data(), der.size());
  cert->subjectName = new char[nickname.size() + 1];  // the stand-in keeps the nickname here
  std::strcpy(cert->subjectName, nickname.c_str());
  return cert;
}

void FreeCertificate(Certificate* cert) {
  delete[] cert->derCert.data;
  delete[] cert->subjectName;
  delete cert;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The list is a ring through its own head: with no entries, next and prev point back to the head,
// and a walk ends when it meets the head again.
CertList* NewList() {
  auto* list = new CertList{};
  list->list.next = list->list.prev = &list->list;
  return list;
}

void Append(CertList* list, Certificate* cert) {
  auto* node = new CertListNode{};
  node->cert = cert;
  node->links.prev = list->list.prev;
  node->links.next = &list->list;
  // The old last node is reached through prev, so this has to happen before the next line
  // overwrites it.
  list->list.prev->next = &node->links;
  list->list.prev = &node->links;
}

// Every stored certificate of the open profile.
CertList* ListStored() {
  CertList* list = NewList();
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((g_configDir + "\\standin-*.der").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return list;
  do {
    std::string name = found.cFileName;
    // Strips the 8 characters of standin- and the 4 of .der: standin-Acme.der has 16, which leaves
    // the 4 of Acme.
    name = name.substr(8, name.size() - 8 - 4);
    Append(list, NewCertificate(ReadFile(StoredFile(name)), name));
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return list;
}

}  // namespace

extern "C" {

__declspec(dllexport) SECStatus NSS_Initialize(const char* dir, const char* cert, const char* key, const char* secmod,
                                               std::uint32_t flags) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", flags);
  Record(std::string("NSS_Initialize|") + Text(dir) + "|" + Text(cert) + "|" + Text(key) + "|" + Text(secmod) + "|" + hex);
  g_configDir = Text(dir);
  return GetFileAttributesA(dir) != INVALID_FILE_ATTRIBUTES ? kSuccess : -1;
}

__declspec(dllexport) SECStatus NSS_Shutdown() {
  Record("NSS_Shutdown");
  g_configDir.clear();
  return kSuccess;
}

__declspec(dllexport) Slot* PK11_GetInternalKeySlot() { return kSlot; }
__declspec(dllexport) void PK11_FreeSlot(Slot*) { Record("PK11_FreeSlot"); }
__declspec(dllexport) PRBool PK11_NeedUserInit(Slot*) { return 0; }
__declspec(dllexport) SECStatus PK11_InitPin(Slot*, const char*, const char*) { return kSuccess; }

__declspec(dllexport) SECStatus PK11_Authenticate(Slot* slot, PRBool loadCerts, void* cx) {
  Record(std::string("PK11_Authenticate|") + (slot == kSlot ? "internal" : "other") + "|" + std::to_string(loadCerts) +
         "|" + (cx == nullptr ? "null" : "set"));
  return kSuccess;
}

// Accepts only data that starts with 0x30, the DER tag of a SEQUENCE, and looks no further. The
// bytes are copied, so the caller keeps its buffer.
__declspec(dllexport) Certificate* CERT_DecodeCertFromPackage(char* buffer, int length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  Record("CERT_DecodeCertFromPackage|" + Hex(bytes, static_cast<unsigned int>(length)));
  if (length <= 0 || bytes[0] != 0x30) return nullptr;
  return NewCertificate(std::vector<unsigned char>(bytes, bytes + length), "");
}

// For single certificates only: one that sits in a list is freed by CERT_DestroyCertList, and
// doing both would free it twice.
__declspec(dllexport) void CERT_DestroyCertificate(Certificate* cert) { FreeCertificate(cert); }

// Notes whether the caller cleared the struct first, because only the SSL field is written here
// and the other two keep what they held.
__declspec(dllexport) SECStatus CERT_DecodeTrustString(Trust* trust, const char* text) {
  Record(std::string("CERT_DecodeTrustString|") + Text(text) + "|" +
         (trust->sslFlags == 0 && trust->emailFlags == 0 && trust->objectSigningFlags == 0 ? "zeroed" : "dirty"));
  if (text == nullptr || std::strcmp(text, "C,,") != 0) return -1;  // the only one the stand-in knows
  trust->sslFlags = kTrustedCa;
  return kSuccess;
}

// The file is named after the nickname, so a second import under the same one replaces the first.
__declspec(dllexport) SECStatus PK11_ImportCert(Slot* slot, Certificate* cert, ObjectHandle key, const char* nickname,
                                                PRBool includeTrust) {
  Record(std::string("PK11_ImportCert|") + (slot == kSlot ? "internal" : "other") + "|" + std::to_string(key) + "|" +
         Text(nickname) + "|" + std::to_string(includeTrust));
  std::ofstream(StoredFile(Text(nickname)), std::ios::binary)
      .write(reinterpret_cast<const char*>(cert->derCert.data), cert->derCert.len);
  return kSuccess;
}

__declspec(dllexport) CertDb* CERT_GetDefaultCertDB() { return kCertDb; }

// Only records. After C,, on a cleared struct the line ends in 0x18,0x0,0x0, since 0x10 | 0x08 is
// 0x18.
__declspec(dllexport) SECStatus CERT_ChangeCertTrust(CertDb* db, Certificate*, Trust* trust) {
  char flags[64];
  std::snprintf(flags, sizeof flags, "0x%x,0x%x,0x%x", trust->sslFlags, trust->emailFlags, trust->objectSigningFlags);
  Record(std::string("CERT_ChangeCertTrust|") + (db == kCertDb ? "default" : "other") + "|" + flags);
  return kSuccess;
}

// Null when nothing is stored, where PK11_ListCertsInSlot gives an empty list instead. A hit is a
// list of exactly one, as a nickname is one file.
__declspec(dllexport) CertList* PK11_FindCertsFromNickname(const char* nickname, void*) {
  Record(std::string("PK11_FindCertsFromNickname|") + Text(nickname));
  const std::string path = StoredFile(Text(nickname));
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  CertList* list = NewList();
  Append(list, NewCertificate(ReadFile(path), Text(nickname)));
  return list;
}

__declspec(dllexport) CertList* PK11_ListCertsInSlot(Slot*) {
  Record("PK11_ListCertsInSlot");
  return ListStored();
}

__declspec(dllexport) void CERT_DestroyCertList(CertList* list) {
  for (ListLinks* link = list->list.next; link != &list->list;) {
    // The cast relies on links being the first member of CertListNode. The step to the next link
    // comes before the delete, since the link lives inside the node.
    auto* node = reinterpret_cast<CertListNode*>(link);
    link = link->next;
    FreeCertificate(node->cert);
    delete node;
  }
  delete list;
}

// Relies on subjectName holding the nickname, as it does in certificates from the find and list
// calls. Only the file goes; the caller still has to free the certificate.
__declspec(dllexport) SECStatus SEC_DeletePermCertificate(Certificate* cert) {
  Record(std::string("SEC_DeletePermCertificate|") + cert->subjectName);
  return DeleteFileA(StoredFile(cert->subjectName).c_str()) ? kSuccess : -1;
}

__declspec(dllexport) PRErrorCode PR_GetError() { return -8000; }
__declspec(dllexport) const char* PR_ErrorToName(PRErrorCode) { return "STANDIN_ERROR"; }
__declspec(dllexport) const char* PR_ErrorToString(PRErrorCode, std::uint32_t) { return "stand-in failure"; }

}  // extern "C"
