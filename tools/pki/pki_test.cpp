#include "tools/pki/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ridover::pki {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509* loadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

EVP_PKEY* loadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// Verifies `leaf` against `ca` for the given purpose; returns the verify error (0 = fine).
int verify(X509* ca, X509* leaf, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  int rc = X509_verify_cert(ctx);
  int err = rc == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  if (rc != 1 && err == 0) err = -1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return err;
}

class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ridover-pki-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PkiTest, GeneratedChainVerifiesForItsRoles) {
  auto p = Generate(dir_ / "pki");
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  X509* ca = loadCert(slurp(p->caCert()));
  X509* server = loadCert(slurp(p->serverCert()));
  X509* boot = loadCert(slurp(p->bootstrapCert()));
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(boot, nullptr);

  EXPECT_EQ(verify(ca, server, X509_PURPOSE_SSL_SERVER), 0);
  EXPECT_EQ(verify(ca, boot, X509_PURPOSE_SSL_CLIENT), 0);
  // Roles are not interchangeable.
  EXPECT_NE(verify(ca, boot, X509_PURPOSE_SSL_SERVER), 0);

  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(server, "example.org", 0, 0, nullptr), 1);

  // Each key matches its certificate and is at least 2048-bit RSA.
  struct Case {
    X509* cert;
    fs::path key;
  } cases[] = {{ca, p->caKey()}, {server, p->serverKey()}, {boot, p->bootstrapKey()}};
  for (const auto& c : cases) {
    std::string pem = slurp(c.key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << c.key;  // PKCS#8
    EVP_PKEY* k = loadKey(pem);
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
    EXPECT_GE(EVP_PKEY_get_bits(k), 2048);
    EXPECT_EQ(X509_check_private_key(c.cert, k), 1) << c.key;
    EVP_PKEY_free(k);
    struct stat st {};
    ASSERT_EQ(::stat(c.key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.key;
  }
  struct stat st {};
  ASSERT_EQ(::stat(p->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  X509_free(ca);
  X509_free(server);
  X509_free(boot);
}

TEST_F(PkiTest, EnsureKeepsAWholePkiAndRemakesABrokenOne) {
  auto first = Ensure(dir_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::string ca1 = slurp(first->caCert());

  auto again = Ensure(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slurp(again->caCert()), ca1);

  fs::remove(first->bootstrapKey());
  auto remade = Ensure(dir_);
  ASSERT_TRUE(remade.has_value());
  EXPECT_NE(slurp(remade->caCert()), ca1);
  EXPECT_TRUE(fs::exists(remade->bootstrapKey()));
}

TEST_F(PkiTest, IssuedClientsChainToTheCaOnly) {
  auto p = Generate(dir_ / "a");
  auto other = Generate(dir_ / "b");
  ASSERT_TRUE(p.has_value() && other.has_value());
  auto pair = IssueClient(*p, "account alice");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();

  X509* ca = loadCert(slurp(p->caCert()));
  X509* otherCa = loadCert(slurp(other->caCert()));
  X509* leaf = loadCert(pair->certPem);
  EVP_PKEY* key = loadKey(pair->keyPem);
  ASSERT_TRUE(ca && otherCa && leaf && key);
  EXPECT_EQ(verify(ca, leaf, X509_PURPOSE_SSL_CLIENT), 0);
  EXPECT_NE(verify(otherCa, leaf, X509_PURPOSE_SSL_CLIENT), 0);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  EVP_PKEY_free(key);
  X509_free(leaf);
  X509_free(otherCa);
  X509_free(ca);
}

TEST_F(PkiTest, WeakKeysAreRefused) {
  struct Case {
    int keyBits;
    int bootstrapKeyBits;
  } cases[] = {{1024, 2048}, {1024, 1024}, {2048, 512}, {2048, 1023}};
  for (const auto& c : cases) {
    auto p = Generate(dir_, c.keyBits, c.bootstrapKeyBits);
    ASSERT_FALSE(p.has_value()) << c.keyBits << "/" << c.bootstrapKeyBits;
    EXPECT_NE(p.error().Message().find("too weak"), std::string::npos) << p.error().Message();
    EXPECT_FALSE(fs::exists(dir_ / kCaKey));
  }
}

TEST_F(PkiTest, BootstrapPairCanBeTheServersOwn1024Bits) {
  auto p = Generate(dir_, kDefaultKeyBits, kMinBootstrapKeyBits);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  X509* ca = loadCert(slurp(p->caCert()));
  X509* boot = loadCert(slurp(p->bootstrapCert()));
  ASSERT_TRUE(ca && boot);
  EVP_PKEY* bootKey = loadKey(slurp(p->bootstrapKey()));
  EVP_PKEY* caKey = loadKey(slurp(p->caKey()));
  EVP_PKEY* serverKey = loadKey(slurp(p->serverKey()));
  ASSERT_TRUE(bootKey && caKey && serverKey);
  EXPECT_EQ(EVP_PKEY_get_bits(bootKey), 1024);
  EXPECT_EQ(X509_check_private_key(boot, bootKey), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(caKey), 2048);
  EXPECT_EQ(EVP_PKEY_get_bits(serverKey), 2048);
  EXPECT_EQ(verify(ca, boot, X509_PURPOSE_SSL_CLIENT), 0);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(bootKey);
  X509_free(boot);
  X509_free(ca);
}

}  // namespace
}  // namespace ridover::pki
