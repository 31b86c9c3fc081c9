#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace voruduv_studio::utils {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental SHA-256, for inputs too large to hold at once. Move-only; one thread at a time.
class Sha256 {
 public:
  Sha256();

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the hash; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace voruduv_studio::utils
