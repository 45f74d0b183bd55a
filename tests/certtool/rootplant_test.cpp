/*
 * Holds the certificate tool's parts against sources that do not share their code: the DER file in
 * the build tree, certificates made on the spot with OpenSSL, and the C library's calendar. The
 * subject and dump name tests call plain functions and need no set-up. The store tests work
 * through a fixture that redirects the anchors folder and the update command by environment
 * variables, then read the folder itself to see what the store did. There the order is Open, then
 * adds, lists or deletes, then Close, whose result reports how the update command ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <time.h>

#include "certtool/authority.h"
#include "certtool/bin_data.h"
#include "certtool/crash_dump.h"
#include "platform/trust/cert_store.h"
#include "platform/files/resource.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kAuthoritySubject[] = "CN=OrvixSolutions LocalCA, OU=OpsDesk, O=OrvixSolutions, C=KR";

std::vector<unsigned char> BuildAuthorityDer() {
  const std::string text = ReadFile(std::filesystem::path(QUILLON_BINARY_DIR) / "certs/quillon-ca.der");
  return {text.begin(), text.end()};
}

// A small self-signed certificate with the subject entries given (first entry first in the
// encoding; entries with the same set number share one RDN).
struct NameEntry {
  const char* field;
  const char* value;
  // Negative or zero starts a new RDN; a positive number joins the RDN of the entry before it. So
  // OU one with 0 and OU two with 1 end up in the same RDN.
  int set = -1;
};
std::vector<unsigned char> MakeCertificate(const std::vector<NameEntry>& subject) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This points into the certificate, so the entries added below change its subject in place. The
  // issuer is set from it only after the loop, because the name is copied at that moment.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& e : subject) {
    X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(e.value), -1, -1,
                               e.set < 0 ? 0 : (e.set == 0 ? 0 : -1));
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // The first call only measures. The second writes and moves the pointer it is given past the
  // end, hence the separate p.
  const int size = i2d_X509(cert.get(), nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

TEST(RootplantBinData, LoadsTheAuthorityAndNothingElse) {
  CBinData data;
  EXPECT_EQ(data.data(), nullptr);
  EXPECT_EQ(data.length(), 0u);
  ASSERT_TRUE(data.LoadFromResource());
  const std::vector<unsigned char> expected = BuildAuthorityDer();
  EXPECT_EQ(std::vector<unsigned char>(data.bytes().begin(), data.bytes().end()), expected);
  ASSERT_TRUE(data.LoadFromResource());  // a second load replaces the first copy
  EXPECT_EQ(data.length(), expected.size());
  // The tool carries the authority's certificate only, never the service's server bundle.
  EXPECT_FALSE(platform::FindResource("BIN", 101).has_value());
}

// The rows pin the text form: commas, quotes and outer spaces force quotation marks, an inner
// quote is doubled, ST is written S, emailAddress is written E, and an unknown type appears by its
// number after OID. Within a shared RDN the order is reversed too, so one, two becomes OU=two +
// OU=one.
TEST(RootplantSubject, ReversedX500Form) {
  EXPECT_EQ(platform::CertSubjectToX500Reversed(BuildAuthorityDer()), kAuthoritySubject);
  struct Case {
    std::vector<NameEntry> subject;
    std::string expected;
  } cases[] = {
      {{{"C", "KR"}, {"ST", "Seoul"}, {"CN", "plain"}}, "CN=plain, S=Seoul, C=KR"},
      {{{"O", "Acme, Inc."}, {"CN", "say \"hi\""}}, "CN=\"say \"\"hi\"\"\", O=\"Acme, Inc.\""},
      {{{"CN", " padded "}}, "CN=\" padded \""},
      {{{"emailAddress", "a@b.example"}, {"CN", "x"}}, "CN=x, E=a@b.example"},
      {{{"1.2.3.4", "odd"}}, "OID.1.2.3.4=odd"},
      {{{"O", "first"}, {"OU", "one", 0}, {"OU", "two", 1}}, "OU=two + OU=one, O=first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CertSubjectToX500Reversed(MakeCertificate(c.subject)), c.expected) << c.expected;
  }
  EXPECT_EQ(platform::CertSubjectToX500Reversed(std::vector<unsigned char>{1, 2, 3}), "");
}

// Each certificate made here gets a fresh key, so a match can only come from the subject. A
// missing OU, the opposite order of entries or one extra character at the end must each break it;
// letter case must not.
TEST(RootplantSubject, AuthorityIsKnownBySubjectInAnyLetterCase) {
  EXPECT_TRUE(IsAuthorityCertificate(BuildAuthorityDer()));
  struct Case {
    std::vector<NameEntry> subject;
    bool authority;
  } cases[] = {
      {{{"C", "KR"}, {"O", "OrvixSolutions"}, {"OU", "OpsDesk"}, {"CN", "OrvixSolutions LocalCA"}}, true},
      {{{"C", "kr"}, {"O", "ORVIXSOLUTIONS"}, {"OU", "opsdesk"}, {"CN", "orvixsolutions localca"}}, true},
      {{{"C", "KR"}, {"O", "OrvixSolutions"}, {"CN", "OrvixSolutions LocalCA"}}, false},
      {{{"CN", "OrvixSolutions LocalCA"}, {"OU", "OpsDesk"}, {"O", "OrvixSolutions"}, {"C", "KR"}}, false},
      {{{"C", "KR"}, {"O", "OrvixSolutions"}, {"OU", "OpsDesk"}, {"CN", "OrvixSolutions LocalCA2"}}, false},
  };
  for (const auto& c : cases) {
    const auto der = MakeCertificate(c.subject);
    EXPECT_EQ(IsAuthorityCertificate(der), c.authority) << platform::CertSubjectToX500Reversed(der);
  }
  EXPECT_FALSE(IsAuthorityCertificate(std::vector<unsigned char>{0x30, 0x00}));
}

// The part after the folder takes 29 characters: a slash, Rootplant_ (10), the 14 digits and .dmp.
// A folder of 230 therefore reaches exactly 259 and is accepted, while 231 gives 260 and is
// refused.
TEST(RootplantCrashDump, FileNameUsesLocalTimeWithLeadingZeros) {
  EXPECT_EQ(CrashDumpFileName("/var/dump", {2025, 3, 2, 9, 5, 3, 0}), "/var/dump/Rootplant_20250302090503.dmp");
  EXPECT_EQ(CrashDumpFileName(std::string(240, 'd'), {2025, 3, 2, 9, 5, 3, 0}), "");  // past 259 characters
  EXPECT_EQ(CrashDumpFileName(std::string(230, 'd'), {2025, 3, 2, 9, 5, 3, 0}).size(), 259u);  // the longest
  EXPECT_EQ(CrashDumpFileName(std::string(231, 'd'), {2025, 3, 2, 9, 5, 3, 0}), "");
}

// The crash name's calendar arithmetic against the C library's, across leap days, century years
// and zone offsets on both sides of UTC (with minutes), so that the shift can cross a day, month
// or year boundary.
TEST(RootplantCrashDump, CivilTimeAgreesWithTheCLibrary) {
  const std::int32_t offsets[] = {-12 * 3600, -(3 * 3600 + 30 * 60), 0, 5 * 3600 + 45 * 60, 14 * 3600};
  // The step is a week plus 5:01:01, so the time of day drifts from one sample to the next instead
  // of repeating.
  for (std::int64_t t = 0; t < 4102444800; t += 86400 * 7 + 3600 * 5 + 61) {  // 1970 to 2100
    for (const std::int32_t offset : offsets) {
      // Besides the sample itself, its day's first second and the last second of the day before,
      // where an error of one shows up.
      for (const std::int64_t instant : {t, t - t % 86400, t - t % 86400 - 1}) {
        // Shifted times before 1970 are skipped here; the fixed checks after the loop cover that
        // side.
        if (instant + offset < 0) continue;
        const time_t shifted = static_cast<time_t>(instant + offset);
        tm expected{};
        ASSERT_NE(::gmtime_r(&shifted, &expected), nullptr);
        const platform::LocalTime got = platform::CivilTime(instant, offset, 7);
        ASSERT_EQ(got.year, expected.tm_year + 1900) << instant << " " << offset;
        ASSERT_EQ(got.month, expected.tm_mon + 1) << instant << " " << offset;
        ASSERT_EQ(got.day, expected.tm_mday) << instant << " " << offset;
        ASSERT_EQ(got.hour * 3600 + got.minute * 60 + got.second,
                  expected.tm_hour * 3600 + expected.tm_min * 60 + expected.tm_sec)
            << instant << " " << offset;
        ASSERT_EQ(got.millisecond, 7);
      }
    }
  }
  EXPECT_EQ(platform::CivilTime(951782400, 0).day, 29);  // 2000-02-29
  // Division has to round down, not toward zero: -1 is 1969-12-31 23:59:59, where truncation would
  // stay on day 0 with a second of -1.
  EXPECT_EQ(platform::CivilTime(-1, 0).year, 1969);      // before 1970
  EXPECT_EQ(platform::CivilTime(-1, 0).second, 59);
}

// The anchors folder in a temporary root; the update command appends a line to a file.
class RootCertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(Anchors());
    ::setenv("ROOTPLANT_ANCHOR_DIR", Anchors().c_str(), 1);
    // The inner single quotes keep the path one word for the shell, and the outer double quotes
    // keep the script one argument. Every run adds one line, which Updates() counts.
    UseUpdateCommand("/bin/sh -c \"echo run >> '" + (m_root / "updates").string() + "'\"");
  }
  void TearDown() override {
    ::unsetenv("ROOTPLANT_ANCHOR_DIR");
    ::unsetenv("ROOTPLANT_UPDATE_COMMAND");
  }
  static void UseUpdateCommand(const std::string& command) { ::setenv("ROOTPLANT_UPDATE_COMMAND", command.c_str(), 1); }
  std::filesystem::path Anchors() const { return m_root / "anchors"; }
  int Updates() const {
    if (!std::filesystem::exists(m_root / "updates")) return 0;
    const std::string text = ReadFile(m_root / "updates");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Lists everything in the folder, so a temporary file left behind would fail a comparison.
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Anchors())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir m_root;
};

TEST_F(RootCertStoreTest, OpenNeedsAnExistingFolder) {
  // Constructed before the variable changes, so the test also requires Open to read the folder's
  // name at each call.
  platform::RootCertStore store;
  ::setenv("ROOTPLANT_ANCHOR_DIR", (m_root / "missing").c_str(), 1);
  EXPECT_EQ(store.Open(), 2u);
  WriteFile(m_root / "file", "x");
  ::setenv("ROOTPLANT_ANCHOR_DIR", (m_root / "file").c_str(), 1);
  EXPECT_EQ(store.Open(), 2u);
  ::setenv("ROOTPLANT_ANCHOR_DIR", (Anchors().string() + "/").c_str(), 1);
  EXPECT_EQ(store.Open(), 0u);
  EXPECT_EQ(store.folder(), Anchors().string());
}

// A repeated add succeeds, keeps the same file name and still counts as a change: two rounds, two
// runs of the update command.
TEST_F(RootCertStoreTest, AddingTwiceLeavesOneReadableCopy) {
  const std::vector<unsigned char> der = BuildAuthorityDer();
  for (int round = 0; round < 2; ++round) {
    platform::RootCertStore store;
    ASSERT_EQ(store.Open(), 0u);
    ASSERT_EQ(store.AddEncodedCertificate(der), 0u);
    EXPECT_EQ(store.Close(), 0u);
  }
  const std::string name = platform::CertThumbprint(der) + ".crt";
  // 40 characters of thumbprint and 4 of extension.
  EXPECT_EQ(name.size(), 44u);
  EXPECT_EQ(Files(), std::vector<std::string>{name});
  struct stat st {};
  ASSERT_EQ(::stat((Anchors() / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(Anchors() / name).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(Updates(), 2);

  platform::RootCertStore store;
  ASSERT_EQ(store.Open(), 0u);
  const auto certificates = store.Certificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].der, der);
}

TEST_F(RootCertStoreTest, RefusesWhatIsNotOneCertificate) {
  std::vector<unsigned char> der = BuildAuthorityDer();
  // Nothing at all, a SEQUENCE of the right length with meaningless content, and a certificate one
  // byte short. The last is copied before der grows below.
  const std::vector<unsigned char> cases[] = {{}, {0x30, 0x03, 1, 2, 3}, std::vector<unsigned char>(der.begin(), der.end() - 1)};
  der.push_back(0);  // trailing bytes after the certificate
  platform::RootCertStore store;
  ASSERT_EQ(store.Open(), 0u);
  for (const auto& bad : cases) EXPECT_EQ(store.AddEncodedCertificate(bad), 13u);
  EXPECT_EQ(store.AddEncodedCertificate(der), 13u);
  EXPECT_EQ(store.Close(), 0u);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Updates(), 0);  // nothing changed, nothing to update
}

TEST_F(RootCertStoreTest, ListsCertificateFilesInNameOrder) {
  const auto a = MakeCertificate({{"CN", "a"}});
  const auto b = MakeCertificate({{"CN", "b"}});
  WriteFile(Anchors() / "b.crt", std::string(b.begin(), b.end()));  // DER is read as well
  {
    // No Close here, yet the final count of two updates includes this add, so leaving the scope
    // has to be enough for the command to run.
    platform::RootCertStore store;
    ASSERT_EQ(store.Open(), 0u);
    ASSERT_EQ(store.AddEncodedCertificate(a), 0u);
  }
  std::filesystem::rename(Anchors() / (platform::CertThumbprint(a) + ".crt"), Anchors() / "a.crt");
  WriteFile(Anchors() / "c.pem", ReadFile(Anchors() / "a.crt"));  // not a store name
  WriteFile(Anchors() / "d.crt", "not a certificate");
  std::filesystem::create_directory(Anchors() / "e.crt");

  platform::RootCertStore store;
  ASSERT_EQ(store.Open(), 0u);
  const auto certificates = store.Certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].fileName, "a.crt");
  EXPECT_EQ(certificates[0].der, a);
  EXPECT_EQ(certificates[1].fileName, "b.crt");
  EXPECT_EQ(store.DeleteCertificate(certificates[0]), 0u);
  EXPECT_EQ(store.DeleteCertificate(certificates[0]), 2u);
  // No such file exists in the parent folder either, so 87 instead of 2 shows that the name is
  // refused before anything is looked up.
  EXPECT_EQ(store.DeleteCertificate({"../b.crt", {}}), 87u);
  EXPECT_EQ(store.Close(), 0u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"b.crt", "c.pem", "d.crt", "e.crt"}));
  EXPECT_EQ(Updates(), 2);  // the add and the delete
}

// Adding succeeds in every row; only Close carries the command's outcome. A failing program and
// one that cannot be found give different codes, and a bare name such as true is searched for in
// PATH.
TEST_F(RootCertStoreTest, UpdateCommandResults) {
  const struct {
    std::string command;
    std::uint32_t expected;
  } cases[] = {{"", 0}, {"/bin/true", 0}, {"/bin/false", 31}, {"/no/such/program", 2}, {"true --ignored", 0}};
  for (const auto& c : cases) {
    UseUpdateCommand(c.command);
    platform::RootCertStore store;
    ASSERT_EQ(store.Open(), 0u);
    ASSERT_EQ(store.AddEncodedCertificate(BuildAuthorityDer()), 0u);
    EXPECT_EQ(store.Close(), c.expected) << c.command;
  }
}

}  // namespace
