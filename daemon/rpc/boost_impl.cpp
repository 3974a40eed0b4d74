// The one translation unit that compiles Asio's and Beast's implementation
// (separate compilation): every other unit sees only their declarations.
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
// Unmasking and the UTF-8 check run over every received byte: at this level
// their loops become vector code. (The whole unit at this level crashes GCC 12.)
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.ipp>
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#pragma GCC pop_options

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
