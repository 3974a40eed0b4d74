#include "apis/fs_content.h"

#include "apis/fs_file.h"
#include "apis/sha1.h"

namespace wox::apis {

util::Result<Sha1Digest> sha1_of_file(const std::string& path) {
    auto file = FileHandle::open_read(path);
    if (!file) return std::move(file).error();
    Sha1 sha1;
    std::array<char, kReadPiece> buffer;
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        sha1.update(std::as_bytes(std::span(buffer).first(*n)));
    }
    return sha1.finish();
}

util::Result<util::CharsetVerdict> charset_of_file(const std::string& path) {
    auto file = FileHandle::open_read(path);
    if (!file) return std::move(file).error();
    auto st = file->metadata();
    if (!st) return std::move(st).error();
    const bool bounded = !S_ISREG(st->st_mode);
    util::CharsetDetector detector("UTF-8");
    std::array<char, kReadPiece> buffer;
    std::size_t total = 0;
    for (;;) {
        std::span<char> room(buffer);
        if (bounded) room = room.first(std::min(room.size(), kSpecialFileCharsetLimit - total));
        if (room.empty()) break;
        auto n = file->read_some(room);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        total += *n;
        if (detector.feed({buffer.data(), *n})) break;
    }
    return detector.finish();
}

DetectedCharset to_detected_charset(util::CharsetVerdict verdict) {
    using Kind = util::CharsetVerdict::Kind;
    switch (verdict.kind) {
        case Kind::Binary: return DetectedCharset::binary();
        case Kind::Named: return DetectedCharset::named(std::move(verdict.name));
        case Kind::Plain: return DetectedCharset::named("UTF-8");
        case Kind::Fallback: break;
    }
    return DetectedCharset::unknown(std::move(verdict.name));
}

}  // namespace wox::apis
