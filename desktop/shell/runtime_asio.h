#pragma once
// The Asio object behind the shared runtime, for code that runs network work or timers on it.

#include <boost/asio/io_context.hpp>

#include "desktop/shell/runtime.h"

namespace kivo::shell {

boost::asio::io_context& runtime_io_context(Runtime& runtime);

}  // namespace kivo::shell
