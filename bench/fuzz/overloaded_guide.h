// Included ahead of the message sources when clang 14 compiles them: that
// compiler does not yet deduce the arguments of an aggregate template, so the
// visitor helper of those sources gets its deduction guide here.
#pragma once

namespace wox::rpc {
namespace {
template <class... Ts>
struct Overloaded;
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace
}  // namespace wox::rpc
