#include "tools/pki/pki.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/format.hpp"

namespace ridover::pki {
namespace {

namespace fs = std::filesystem;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Error sslFail(std::string_view what) { return NewError("%s: %s", what, opensslError()); }

Result<KeyPtr> newKey(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Fail(sslFail("generating an RSA key"));
  return key;
}

Error addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return sslFail(Format("building extension %s", value));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return sslFail("adding an extension");
  return {};
}

struct CertProfile {
  std::string commonName;
  bool ca = false;
  const char* keyUsage = nullptr;
  const char* extKeyUsage = nullptr;
  const char* subjectAltName = nullptr;
};

// Signs a certificate for `key` described by `profile`; a CA certificate signs
// itself when `issuer` is null.
Result<CertPtr> makeCert(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  if (!cert) return Fail(sslFail("allocating a certificate"));
  X509_set_version(cert.get(), 2);

  // A random positive 159-bit serial, so two PKIs never share serials.
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(sslFail("drawing a serial"));
  raw[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return Fail(sslFail("setting the serial"));
  }
  BN_free(bn);

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(sslFail("setting the public key"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Ridover test"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return Fail(sslFail("setting the issuer"));

  if (auto err = addExt(cert.get(), signer, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"))
    return Fail(err);
  if (auto err = addExt(cert.get(), signer, NID_subject_key_identifier, "hash")) return Fail(err);
  if (auto err = addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) return Fail(err);
  if (profile.keyUsage != nullptr)
    if (auto err = addExt(cert.get(), signer, NID_key_usage, profile.keyUsage)) return Fail(err);
  if (profile.extKeyUsage != nullptr)
    if (auto err = addExt(cert.get(), signer, NID_ext_key_usage, profile.extKeyUsage)) return Fail(err);
  if (profile.subjectAltName != nullptr)
    if (auto err = addExt(cert.get(), signer, NID_subject_alt_name, profile.subjectAltName)) return Fail(err);

  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
    return Fail(sslFail("signing the certificate"));
  return cert;
}

Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return Fail(Error::New("reading a memory BIO"));
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(sslFail("encoding a certificate"));
  return bioText(bio.get());
}

// PKCS#8, unencrypted: the form the agent's bootstrap key file holds.
Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(sslFail("encoding a private key"));
  return bioText(bio.get());
}

Result<CertPtr> loadCert(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return Fail(NewError("opening %s: %s", path.string(), opensslError()));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(sslFail(Format("reading %s", path.string())));
  return cert;
}

Result<KeyPtr> loadKey(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return Fail(NewError("opening %s: %s", path.string(), opensslError()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(sslFail(Format("reading %s", path.string())));
  return key;
}

Error writePair(const fs::path& certPath, X509* cert, const fs::path& keyPath, EVP_PKEY* key) {
  auto c = certPem(cert);
  if (!c) return c.error();
  auto k = keyPem(key);
  if (!k) return k.error();
  if (auto err = WriteReplacing(keyPath, *k, 0600)) return err;
  return WriteReplacing(certPath, *c, 0644);
}

}  // namespace

Result<Paths> Generate(const fs::path& dir, int keyBits, int bootstrapKeyBits) {
  if (keyBits < kDefaultKeyBits)
    return Fail(NewError("RSA keys of %d bits are too weak; use %d or more", keyBits, kDefaultKeyBits));
  if (bootstrapKeyBits < kMinBootstrapKeyBits)
    return Fail(NewError("bootstrap RSA keys of %d bits are too weak; use %d or more", bootstrapKeyBits,
                         kMinBootstrapKeyBits));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(NewError("creating %s: %s", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  Paths p{dir};

  auto caKey = newKey(keyBits);
  if (!caKey) return Fail(caKey.error());
  auto ca = makeCert({.commonName = "Ridover test CA", .ca = true, .keyUsage = "critical,keyCertSign,cRLSign"},
                     caKey->get(), nullptr, nullptr);
  if (!ca) return Fail(ca.error());

  auto serverKey = newKey(keyBits);
  if (!serverKey) return Fail(serverKey.error());
  auto server = makeCert({.commonName = "localhost",
                          .keyUsage = "critical,digitalSignature,keyEncipherment",
                          .extKeyUsage = "serverAuth",
                          .subjectAltName = "IP:127.0.0.1,DNS:localhost"},
                         serverKey->get(), ca->get(), caKey->get());
  if (!server) return Fail(server.error());

  auto bootKey = newKey(bootstrapKeyBits);
  if (!bootKey) return Fail(bootKey.error());
  auto boot = makeCert({.commonName = "Ridover bootstrap",
                        .keyUsage = "critical,digitalSignature,keyEncipherment",
                        .extKeyUsage = "clientAuth"},
                       bootKey->get(), ca->get(), caKey->get());
  if (!boot) return Fail(boot.error());

  if (auto err = writePair(p.caCert(), ca->get(), p.caKey(), caKey->get())) return Fail(err);
  if (auto err = writePair(p.serverCert(), server->get(), p.serverKey(), serverKey->get())) return Fail(err);
  if (auto err = writePair(p.bootstrapCert(), boot->get(), p.bootstrapKey(), bootKey->get())) return Fail(err);
  return p;
}

Result<Paths> Ensure(const fs::path& dir, int keyBits, int bootstrapKeyBits) {
  Paths p{dir};
  for (const fs::path& f : {p.caCert(), p.caKey(), p.serverCert(), p.serverKey(), p.bootstrapCert(), p.bootstrapKey()}) {
    if (!fs::exists(f)) return Generate(dir, keyBits, bootstrapKeyBits);
  }
  return p;
}

Result<Pair> IssueClient(const Paths& paths, const std::string& commonName, int keyBits) {
  auto ca = loadCert(paths.caCert());
  if (!ca) return Fail(ca.error());
  auto caKey = loadKey(paths.caKey());
  if (!caKey) return Fail(caKey.error());
  auto key = newKey(keyBits);
  if (!key) return Fail(key.error());
  auto cert = makeCert({.commonName = commonName,
                        .keyUsage = "critical,digitalSignature,keyEncipherment",
                        .extKeyUsage = "clientAuth"},
                       key->get(), ca->get(), caKey->get());
  if (!cert) return Fail(cert.error());
  Pair out;
  auto c = certPem(cert->get());
  if (!c) return Fail(c.error());
  auto k = keyPem(key->get());
  if (!k) return Fail(k.error());
  out.certPem = std::move(*c);
  out.keyPem = std::move(*k);
  return out;
}

Error WriteReplacing(const fs::path& path, std::string_view content, mode_t mode) {
  // A name of its own per writer: two writers of the same file each finish
  // their copy, and the renames replace one good copy with another.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += Format(".%d.%d.tmp", static_cast<int64_t>(::getpid()), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return NewError("creating %s: %s", tmp.string(), std::strerror(errno));
  auto fail = [&](const char* what) {
    Error err = NewError("%s %s: %s", what, tmp.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flushing");
  const int closing = ::close(fd);
  fd = -1;
  if (closing != 0) return fail("closing");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("renaming");
  return {};
}

}  // namespace ridover::pki
