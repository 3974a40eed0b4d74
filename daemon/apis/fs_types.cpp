#include "apis/fs_types.h"

#include "util/utf8.h"

namespace wox::apis {

namespace {
constexpr std::string_view kIOErrorNames[] = {"FileNotFound", "PermissionDenied",
                                              "FileAlreadyExists", "FileHashMismatch", "Other"};
}  // namespace

std::string_view io_error_kind_name(IOError::Kind kind) {
    return kIOErrorNames[static_cast<std::size_t>(kind)];
}

void to_json(Json& out, const WoxGreeting& greeting) {
    out = Json{
        {"woxId", util::lossy_utf8(greeting.wox_id)},
        {"hostName", util::lossy_utf8(greeting.host_name)},
        {"caseSensitivity", greeting.case_sensitivity},
        {"os", greeting.os},
        {"roots", greeting.roots},
    };
}

void to_json(Json& out, const FileAttributes& a) {
    out = Json{{"length", a.length}, {"lastModified", a.last_modified}};
    const std::pair<const char*, bool> flags[] = {
        {"isDirectory", a.is_directory}, {"isSpecial", a.is_special},
        {"isSymlink", a.is_symlink},     {"isReadonly", a.is_readonly},
        {"isHidden", a.is_hidden},       {"caseSensitivity", a.case_sensitivity},
    };
    for (const auto& [name, set] : flags)
        if (set) out[name] = true;
}

void to_json(Json& out, const FileInfo& info) {
    out = Json{{"name", util::lossy_utf8(info.name)}};
    if (info.is_directory) out["isDirectory"] = true;
    if (info.attributes) out["attributes"] = *info.attributes;
    if (info.content_sha1) out["contentSha1"] = *info.content_sha1;
}

void to_json(Json& out, const DetectedCharset& charset) {
    switch (charset.kind) {
        case DetectedCharset::Kind::Binary: out = Json{{"type", "Binary"}}; break;
        case DetectedCharset::Kind::Charset:
            out = Json{{"type", "Charset"}, {"name", charset.charset}};
            break;
        case DetectedCharset::Kind::Unknown:
            out = Json{{"type", "Unknown"}, {"fallbackCharset", charset.charset}};
            break;
    }
}

void to_json(Json& out, const IOError& error) {
    out = Json{{"type", io_error_kind_name(error.kind)},
               {"message", util::lossy_utf8(error.message)}};
    if (error.kind == IOError::Kind::FileHashMismatch) out["actualHash"] = error.actual_hash;
}

}  // namespace wox::apis
