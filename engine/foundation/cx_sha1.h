// SHA-1 digests through OpenSSL, for identifiers that must be stable (the machine
// identifier), not for security.
//
// A failing step is reported and poisons the context: every later step fails too, so a
// caller never takes uninitialised bytes for a digest.
#pragma once

#include <cstddef>
#include <cstdint>

enum { CC_SHA1_DIGEST_LENGTH = 20 };

struct evp_md_ctx_st;

struct CC_SHA1_CTX {
  evp_md_ctx_st *md = nullptr;
  bool failed = false;

  CC_SHA1_CTX() = default;
  ~CC_SHA1_CTX();
  CC_SHA1_CTX(const CC_SHA1_CTX &) = delete;
  CC_SHA1_CTX &operator=(const CC_SHA1_CTX &) = delete;
};

// Each returns 0, or -1 when this or an earlier step failed. Final zero-fills the digest on
// failure and ends the context either way.
int CC_SHA1_Init(CC_SHA1_CTX *ctx);
int CC_SHA1_Update(CC_SHA1_CTX *ctx, const void *data, size_t length);
int CC_SHA1_Final(uint8_t digest[CC_SHA1_DIGEST_LENGTH], CC_SHA1_CTX *ctx);

// One-shot digest. 0 or -1.
int cx_sha1(const void *data, size_t length, uint8_t digest[CC_SHA1_DIGEST_LENGTH]);
