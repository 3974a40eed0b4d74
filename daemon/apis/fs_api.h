// The file-system service "orchard.api.FsApi": its provider with the table of
// its twenty methods. Each call works on its own copy of the service state
// (the instance identifier and the daemon-wide temporary directories).
#pragma once

#include <memory>
#include <string_view>

#include "apis/temp_dirs.h"
#include "rpc/service.h"
#include "util/uid.h"

namespace wox::apis {

inline constexpr std::string_view kFsApiName = "orchard.api.FsApi";

struct FsState {
    util::Uid instance;
    std::shared_ptr<TempDirs> temp_dirs;
};

class FsApi final : public rpc::ServiceProvider {
public:
    FsApi(util::Uid instance, std::shared_ptr<TempDirs> temp_dirs);

    util::Result<rpc::MethodFuture> dispatch(rpc::MethodCall& call) override;

private:
    FsState state_;
};

}  // namespace wox::apis
