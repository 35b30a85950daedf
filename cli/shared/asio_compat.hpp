// The one place that knows where this Asio release keeps its coroutine helpers.
// Older releases (Debian's 1.22) have as_tuple under asio::experimental;
// newer ones promoted it to asio::as_tuple.
#pragma once

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>

#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
namespace tunnel::compat { using asio::as_tuple; }
#else
#include <asio/experimental/as_tuple.hpp>
namespace tunnel::compat { using asio::experimental::as_tuple; }
#endif

namespace tunnel {

// Completion token for coroutines that want errors as values:
// `auto [ec, n] = co_await socket.async_read_some(buf, useTuple);`
inline constexpr auto useTuple = compat::as_tuple(asio::use_awaitable);

template <class T = void>
using Task = asio::awaitable<T>;

using Socket = asio::ip::tcp::socket;
using Endpoint = asio::ip::tcp::endpoint;

}  // namespace tunnel
