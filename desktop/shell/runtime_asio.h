#pragma once
// The Asio objects behind the shared runtime, for code that runs network work or timers on it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/shell/runtime.h"

namespace kivo::shell {

boost::asio::io_context& runtime_io_context(Runtime& runtime);
boost::asio::thread_pool& runtime_blocking_pool(Runtime& runtime);

}  // namespace kivo::shell
