#pragma once
// The shared asynchronous runtime: a few threads running one Asio io_context for task commands and
// network work, and a thread pool for blocking work. Asio itself stays out of this header; code
// that needs the io_context includes desktop/shell/runtime_asio.h.

#include <memory>

#include "desktop/shell/dispatcher.h"

namespace kivo::shell {

class Runtime {
  public:
    Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();  // stops both; work still queued is dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskRunner& tasks();
    TaskRunner& blocking_pool();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::shell
