#include "desktop/shell/runtime.h"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "desktop/shell/capture_log.h"
#include "desktop/shell/runtime_asio.h"

namespace kivo::shell {

namespace {

// No exception crosses a thread boundary: work that throws is logged and dropped here (command
// bodies catch their own and answer; this is the last guard).
void run_guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        log_line(std::string("[kivo] background work failed: ") + e.what());
    } catch (...) {
        log_line("[kivo] background work failed with an unknown error");
    }
}

class IoRunner final : public TaskRunner {
  public:
    explicit IoRunner(boost::asio::io_context& io) : io_(io) {}
    void post(std::function<void()> work) override {
        boost::asio::post(io_, [work = std::move(work)] { run_guarded(work); });
    }

  private:
    boost::asio::io_context& io_;
};

class PoolRunner final : public TaskRunner {
  public:
    explicit PoolRunner(boost::asio::thread_pool& pool) : pool_(pool) {}
    void post(std::function<void()> work) override {
        boost::asio::post(pool_, [work = std::move(work)] { run_guarded(work); });
    }

  private:
    boost::asio::thread_pool& pool_;
};

}  // namespace

struct Runtime::Impl {
    explicit Impl(unsigned blocking_threads) : pool(blocking_threads) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    boost::asio::thread_pool pool;
    IoRunner tasks{io};
    PoolRunner blocking{pool};
    std::vector<std::thread> workers;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
    for (unsigned i = 0; i < workers; ++i)
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers)
        worker.join();
    impl_->pool.stop();
    impl_->pool.join();
}

TaskRunner& Runtime::tasks() {
    return impl_->tasks;
}
TaskRunner& Runtime::blocking_pool() {
    return impl_->blocking;
}

boost::asio::io_context& runtime_io_context(Runtime& runtime) {
    return runtime.impl().io;
}
boost::asio::thread_pool& runtime_blocking_pool(Runtime& runtime) {
    return runtime.impl().pool;
}

}  // namespace kivo::shell
