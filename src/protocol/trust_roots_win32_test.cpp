// The system's root store reaches the TLS client's trust (run under Wine
// here, whose root store holds the host's CA certificates).
#include "protocol/trust_roots.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ridover::protocol {
namespace {

TEST(TrustRootsWin32, EveryRootOfTheSystemStoreIsTrusted) {
  std::vector<X509*> roots;
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(system, nullptr);
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) roots.push_back(x);
  }
  ::CertCloseStore(system, 0);
  if (roots.empty()) GTEST_SKIP() << "the system's root store is empty here";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // OpenSSL alone trusts nothing here.
  STACK_OF(X509)* none = X509_STORE_get1_all_certs(store);
  EXPECT_EQ(none ? sk_X509_num(none) : 0, 0);
  sk_X509_pop_free(none, X509_free);
  TrustSystemRoots(ctx);
  STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(store);
  ASSERT_NE(trusted, nullptr);
  size_t found = 0;
  for (X509* x : roots) {
    for (int i = 0; i < sk_X509_num(trusted); ++i) {
      if (X509_cmp(x, sk_X509_value(trusted, i)) == 0) {
        ++found;
        break;
      }
    }
  }
  EXPECT_EQ(found, roots.size());
  sk_X509_pop_free(trusted, X509_free);
  for (X509* x : roots) X509_free(x);
  SSL_CTX_free(ctx);
}

constexpr char kPlantedName[] = "ridover planted root";

// A self-signed CA certificate named kPlantedName, in PEM.
std::string plantedRoot() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  auto* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kPlantedName), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// The helper, in a process of its own so that nothing before it started
// OpenSSL: starts it as the agent does, makes a client context with the
// agent's trust, and writes down what the planted files changed.
TEST(TrustRootsWin32Helper, ReportWhatOpenSSLTook) {
  const char* report = std::getenv("RIDOVER_TEST_REPORT");
  if (report == nullptr) GTEST_SKIP() << "helper process only";
  InitOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  TrustSystemRoots(ctx);
  bool planted = false;
  STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; trusted && i < sk_X509_num(trusted); ++i) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(trusted, i)), NID_commonName, cn, sizeof cn);
    planted = planted || std::string(cn) == kPlantedName;
  }
  sk_X509_pop_free(trusted, X509_free);
  std::ofstream(std::filesystem::path(report), std::ios::binary)
      << "max=" << SSL_CTX_get_max_proto_version(ctx) << " planted=" << planted;
  SSL_CTX_free(ctx);
}

// The library's built-in folder is a path of the build machine, which on
// Windows names a folder on the current drive that any local user may make
// (Wine takes it for the host's path). A CA certificate and an openssl.cnf
// planted where the library would look change nothing: the CA is not trusted
// and the configuration (here one that would cap TLS at 1.1) is not read.
TEST(TrustRootsWin32, FilesPlantedInTheLibrarysBuiltInFolderAreNeitherTrustedNorRead) {
  InitOpenSSL();
  namespace stdfs = std::filesystem;
  const stdfs::path certFile = X509_get_default_cert_file();
  char* conf = CONF_get1_default_config_file();
  ASSERT_NE(conf, nullptr);
  const stdfs::path confFile = conf;
  OPENSSL_free(conf);
  if (stdfs::exists(certFile) || stdfs::exists(confFile))
    GTEST_SKIP() << "files are already there; left alone: " << certFile << " " << confFile;
  const stdfs::path folder = certFile.parent_path();
  stdfs::create_directories(folder);
  stdfs::create_directories(confFile.parent_path());
  std::ofstream(certFile, std::ios::binary) << plantedRoot();
  std::ofstream(confFile, std::ios::binary) << "openssl_conf = init\n"
                                               "[init]\nssl_conf = ssl\n"
                                               "[ssl]\nsystem_default = tls\n"
                                               "[tls]\nMaxProtocol = TLSv1.1\n";

  const stdfs::path report = stdfs::temp_directory_path() / ("ridover-trust-" + std::to_string(::GetCurrentProcessId()));
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=TrustRootsWin32Helper.ReportWhatOpenSSLTook";
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_REPORT", report.wstring().c_str());
  for (const wchar_t* v : {L"SSL_CERT_FILE", L"SSL_CERT_DIR", L"OPENSSL_CONF"}) ::SetEnvironmentVariableW(v, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"RIDOVER_TEST_REPORT", nullptr);
  if (started) {
    ::WaitForSingleObject(pi.hProcess, 120000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  std::ifstream in(report, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::error_code ec;
  stdfs::remove(report, ec);
  stdfs::remove(certFile, ec);
  stdfs::remove(confFile, ec);
  // The planted folders, up to the first that was not made here.
  for (stdfs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (!stdfs::remove(p, ec)) break;
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(got, "max=0 planted=0");
}

}  // namespace
}  // namespace ridover::protocol
