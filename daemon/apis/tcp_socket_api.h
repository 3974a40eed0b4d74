// The TCP service "orchard.api.TCPSocketApi": accept opens a listening port
// on the loopback interface and hands every connection made to it to the
// client as a Socket (a pair of byte streams); connect joins a connection to
// a loopback port with two byte streams the client supplies. The provider
// holds nothing; the connections live in tasks that end with their streams.
#pragma once

#include <string_view>

#include "rpc/service.h"

namespace wox::apis {

inline constexpr std::string_view kTcpSocketApiName = "orchard.api.TCPSocketApi";

class TCPSocketApi final : public rpc::ServiceProvider {
public:
    util::Result<rpc::MethodFuture> dispatch(rpc::MethodCall& call) override;
};

}  // namespace wox::apis
