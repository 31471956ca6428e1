#include "desktop/shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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

// One thread that runs its work in order.
class Lane final : public TaskRunner {
  public:
    void post(std::function<void()> work) override {
        boost::asio::post(pool_, [work = std::move(work)] { run_guarded(work); });
    }
    void stop() {
        pool_.stop();
        pool_.join();
    }

  private:
    boost::asio::thread_pool pool_{1};
};

// A pool whose threads come and go with the work: a piece of work that finds no idle thread gets
// a new one (up to `limit`; beyond it, it waits for the first thread to come free), and a thread
// idle for `keep` ends. Threads that ended are joined by the next post or by the destructor.
class BlockingPool final : public TaskRunner {
  public:
    BlockingPool(unsigned limit, std::chrono::milliseconds keep) : limit_(limit), keep_(keep) {}
    ~BlockingPool() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
        // Nothing adds a thread once stopping_ is set.
        for (auto& thread : threads_)
            thread.join();
    }

    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        join_ended_locked();
        queue_.push_back(std::move(work));
        if (queue_.size() > idle_ && live_ < limit_) {
            try {
                threads_.emplace_back([this] { serve(); });
                ++live_;
            } catch (const std::system_error& e) {
                // The system has no thread to give: the work waits for one of the pool's own.
                log_line(std::string("[kivo] no thread for blocking work: ") + e.what());
            }
        }
        wake_.notify_one();
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!queue_.empty()) {
                std::function<void()> work = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                run_guarded(work);
                work = nullptr;  // its captures go before the lock is taken again
                lock.lock();
                continue;
            }
            if (stopping_)
                break;
            ++idle_;
            const bool woken =
                wake_.wait_for(lock, keep_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken)
                break;
        }
        --live_;
        ended_.push_back(std::this_thread::get_id());
    }

    // A thread in ended_ has left serve() and needs the lock no more, so joining it here is quick.
    void join_ended_locked() {
        for (const auto id : ended_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == id) {
                    it->join();
                    threads_.erase(it);
                    break;
                }
            }
        }
        ended_.clear();
    }

    const unsigned limit_;
    const std::chrono::milliseconds keep_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    unsigned live_ = 0;  // threads inside serve()
    unsigned idle_ = 0;  // of those, the ones waiting for work
    bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
    Impl(unsigned blocking_limit, std::chrono::milliseconds blocking_keep)
        : blocking(blocking_limit, blocking_keep) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    IoRunner tasks{io};
    std::vector<std::thread> workers;
    BlockingPool blocking;
    Lane recording;
    Lane sign_in;
    Lane notices;
    Lane capture_store;
};

Runtime::Runtime(unsigned workers, unsigned blocking_limit, std::chrono::milliseconds blocking_keep)
    : impl_(std::make_unique<Impl>(blocking_limit, blocking_keep)) {
    for (unsigned i = 0; i < workers; ++i)
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers)
        worker.join();
    for (Lane* lane : {&impl_->recording, &impl_->sign_in, &impl_->notices, &impl_->capture_store})
        lane->stop();
    // The blocking pool stops as impl_ goes.
}

TaskRunner& Runtime::tasks() {
    return impl_->tasks;
}
TaskRunner& Runtime::blocking_pool() {
    return impl_->blocking;
}
TaskRunner& Runtime::recording_lane() {
    return impl_->recording;
}
TaskRunner& Runtime::sign_in_lane() {
    return impl_->sign_in;
}
TaskRunner& Runtime::notices_lane() {
    return impl_->notices;
}
TaskRunner& Runtime::capture_store_lane() {
    return impl_->capture_store;
}
TaskRunners Runtime::runners() {
    return {tasks(), blocking_pool(), recording_lane(), sign_in_lane(), capture_store_lane()};
}

boost::asio::io_context& runtime_io_context(Runtime& runtime) {
    return runtime.impl().io;
}

}  // namespace kivo::shell
