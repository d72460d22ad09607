// SHA-1 over OpenSSL 3's EVP interface.
#include "foundation/cx_sha1.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/belog.h"
#include "foundation/status.h"

CC_SHA1_CTX::~CC_SHA1_CTX() { EVP_MD_CTX_free(md); }

static int fail(CC_SHA1_CTX *ctx) {
  ctx->failed = true;
  return kVKStatusFailed;
}

int CC_SHA1_Init(CC_SHA1_CTX *ctx) {
  if (ctx == nullptr) return kVKStatusFailed;
  EVP_MD_CTX_free(ctx->md);
  ctx->failed = false;
  ctx->md = EVP_MD_CTX_new();
  if (ctx->md == nullptr) {
    trace_report("%s: Couldnt acquire context\n", "CC_SHA1_Init");
    return fail(ctx);
  }
  if (EVP_DigestInit_ex(ctx->md, EVP_sha1(), nullptr) != 1) {
    trace_report("%s: Couldnt create hash", "CC_SHA1_Init");
    return fail(ctx);
  }
  return 0;
}

int CC_SHA1_Update(CC_SHA1_CTX *ctx, const void *data, size_t length) {
  if (ctx == nullptr) return kVKStatusFailed;
  if (ctx->failed || ctx->md == nullptr || (data == nullptr && length > 0)) return fail(ctx);
  if (EVP_DigestUpdate(ctx->md, data, length) != 1) {
    trace_report("%s: Couldnt hash data\n", "CC_SHA1_Update");
    return fail(ctx);
  }
  return 0;
}

int CC_SHA1_Final(uint8_t digest[CC_SHA1_DIGEST_LENGTH], CC_SHA1_CTX *ctx) {
  if (digest != nullptr) std::memset(digest, 0, CC_SHA1_DIGEST_LENGTH);
  if (ctx == nullptr || digest == nullptr) return kVKStatusFailed;
  int rc = 0;
  unsigned int n = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  if (ctx->failed || ctx->md == nullptr) {
    rc = kVKStatusFailed;
  } else if (EVP_DigestFinal_ex(ctx->md, md, &n) != 1 || n != CC_SHA1_DIGEST_LENGTH) {
    trace_report("%s: Couldnt get hash param\n", "CC_SHA1_Final");
    rc = kVKStatusFailed;
  } else {
    std::memcpy(digest, md, CC_SHA1_DIGEST_LENGTH);
  }
  EVP_MD_CTX_free(ctx->md);
  ctx->md = nullptr;
  ctx->failed = rc != 0;
  return rc;
}

int cx_sha1(const void *data, size_t length, uint8_t digest[CC_SHA1_DIGEST_LENGTH]) {
  CC_SHA1_CTX ctx;
  if (CC_SHA1_Init(&ctx) != 0) {
    if (digest != nullptr) std::memset(digest, 0, CC_SHA1_DIGEST_LENGTH);
    return kVKStatusFailed;
  }
  CC_SHA1_Update(&ctx, data, length);
  return CC_SHA1_Final(digest, &ctx);
}
