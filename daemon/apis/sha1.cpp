#include "apis/sha1.h"

#include <memory>
#include <new>

#include <openssl/evp.h>

namespace wox::apis {

struct Sha1::Ctx {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1::Sha1() : ctx_(new Ctx) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha1(), nullptr) != 1) {
        delete ctx_;
        throw std::bad_alloc();
    }
}

Sha1::~Sha1() { delete ctx_; }

void Sha1::update(std::span<const std::byte> bytes) { EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()); }

std::array<std::uint8_t, 20> Sha1::finish() {
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &length);
    return digest;
}

}  // namespace wox::apis
