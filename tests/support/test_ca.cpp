/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. The constructor
 * makes a P-256 key and a self-signed certificate and keeps both; issueServerCertificate makes a
 * new key and leaf on each call and signs the leaf with the kept key. Both take the common fields
 * from newCertificate, add their extensions with addExtension and sign last, because the signature
 * covers everything set before it. Failing to make a key or to sign fails the current test and
 * gives an empty result.
 */
#include "tests/support/test_ca.h"

#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {

struct TestCa::Key {
  EVP_PKEY* pkey = nullptr;
};

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminating null, so they are copied by length before
  // the caller frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string certToPem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return bioText(bio.get());
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets a value refer to the certificates: "hash" is computed from cert's public key
  // and "keyid" is copied from issuer's subject key identifier. So cert needs its key, and the CA
  // its identifier, before these are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subject cn and key, valid from an hour ago for a day.
X509Ptr newCertificate(const std::string& cn, EVP_PKEY* key, long serial) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // The certificate takes its own reference to the key, so the caller still owns and frees its
  // one.
  X509_set_pubkey(cert.get(), key);
  // This points at the name inside the certificate, so the entry added below changes the
  // certificate itself and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(std::string commonName) : key_(new Key) {
  key_->pkey = EVP_EC_gen("P-256");
  if (key_->pkey == nullptr) {
    ADD_FAILURE() << "cannot make the test CA key";
    return;
  }
  X509Ptr cert = newCertificate(commonName, key_->pkey, 1);
  if (!cert) {
    ADD_FAILURE() << "cannot make the test CA certificate";
    return;
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  const bool ok = addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
                  X509_sign(cert.get(), key_->pkey, EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot sign the test CA certificate";
    return;
  }
  certPem_ = certToPem(cert.get());
  // Only a signed certificate gets this far, so a null cert_ tells issueServerCertificate that the
  // CA is unusable. From here the destructor owns it.
  cert_ = cert.release();
}

TestCa::TestCa(TestCa&& other) noexcept
    : certPem_(std::move(other.certPem_)), key_(other.key_), cert_(other.cert_) {
  // Both pointers are cleared so that the moved-from object's destructor does not free what this
  // one now owns.
  other.key_ = nullptr;
  other.cert_ = nullptr;
}

// Swapping hands this object's old key and certificate to other, whose destructor frees them.
TestCa& TestCa::operator=(TestCa&& other) noexcept {
  std::swap(certPem_, other.certPem_);
  std::swap(key_, other.key_);
  std::swap(cert_, other.cert_);
  return *this;
}

TestCa::~TestCa() {
  if (cert_ != nullptr) X509_free(static_cast<X509*>(cert_));
  if (key_ != nullptr) {
    // pkey is null when key generation failed, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key_->pkey);
    delete key_;
  }
}

ServerCertificate TestCa::issueServerCertificate(std::vector<std::string> dnsNames,
                                                 std::vector<std::string> ipAddresses) const {
  // Shared by all TestCa objects in the process and raised before use: the first leaf gets 101,
  // the next 102, none of them the CA's own serial 1.
  static long serial = 100;
  if (cert_ == nullptr) {
    ADD_FAILURE() << "the test CA was not made";
    return {};
  }
  auto* caCert = static_cast<X509*>(cert_);
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    ADD_FAILURE() << "cannot make a server key";
    return {};
  }
  const std::string cn = dnsNames.empty() ? std::string("test server") : dnsNames.front();
  X509Ptr cert = newCertificate(cn, key.get(), ++serial);
  if (!cert) {
    ADD_FAILURE() << "cannot make a server certificate";
    return {};
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert));
  std::string san;
  for (const std::string& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  bool ok = addExtension(cert.get(), caCert, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(cert.get(), caCert, NID_key_usage, "critical,digitalSignature") &&
            addExtension(cert.get(), caCert, NID_ext_key_usage, "serverAuth") &&
            addExtension(cert.get(), caCert, NID_authority_key_identifier, "keyid");
  // With both lists empty there is nothing to name, so the extension is left out.
  if (ok && !san.empty()) ok = addExtension(cert.get(), caCert, NID_subject_alt_name, san);
  ok = ok && X509_sign(cert.get(), key_->pkey, EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot sign a server certificate";
    return {};
  }
  return ServerCertificate{certToPem(cert.get()), keyToPem(key.get())};
}

}  // namespace testing_support
