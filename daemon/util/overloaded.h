// A visitor made of lambdas, one per alternative of a variant.
#pragma once

namespace wox::util {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers that do not yet deduce aggregate templates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace wox::util
