// Reading a Base64 chunk as a service argument or a stream item, with the
// codec's own texts.
#pragma once

#include "rpc/read_rules.h"
#include "rpc/base64.h"

namespace wox::apis {

template <>
struct JsonReader<rpc::Base64> {
    static Result<rpc::Base64> read(const Json& value) {
        return rpc::Base64::deserialize(value);
    }
};

}  // namespace wox::apis
