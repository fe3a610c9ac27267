#include "platform/digest.hpp"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/sha.h>
#endif

#include <algorithm>

namespace lf::platform::digest {

#if defined(__APPLE__)

// CommonCrypto takes 32-bit lengths: longer input goes in pieces.
namespace {
constexpr std::size_t piece = std::size_t{1} << 30;
}

Sha1 sha1(std::string_view bytes) {
  CC_SHA1_CTX ctx;
  CC_SHA1_Init(&ctx);
  do {
    const std::size_t n = std::min(bytes.size(), piece);
    CC_SHA1_Update(&ctx, bytes.data(), static_cast<CC_LONG>(n));
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  Sha1 out;
  CC_SHA1_Final(out.data(), &ctx);
  return out;
}

Sha256 sha256(std::string_view bytes) {
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  do {
    const std::size_t n = std::min(bytes.size(), piece);
    CC_SHA256_Update(&ctx, bytes.data(), static_cast<CC_LONG>(n));
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  Sha256 out;
  CC_SHA256_Final(out.data(), &ctx);
  return out;
}

#else

Sha1 sha1(std::string_view bytes) {
  Sha1 out;
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Sha256 sha256(std::string_view bytes) {
  Sha256 out;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

#endif

}  // namespace lf::platform::digest
