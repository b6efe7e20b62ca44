/*
 * Computes SHA-256 through libcrypto's EVP interface: each Sha256 owns one digest context, which
 * is created and initialised at construction and freed at destruction.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include "base/hex.h"

namespace zevu {

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &n);
  // n receives the digest length, 32 bytes for SHA-256, so hexLower returns 64 digits.
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

}  // namespace zevu
