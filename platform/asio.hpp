// The one way into Asio's coroutine support. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, which g++ 12 rejects, so <utility> comes first here.
#pragma once

// clang-format off: the include sorter would move <utility> after the Asio headers.
#include <utility>
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lf {
namespace asio = boost::asio;
}  // namespace lf
