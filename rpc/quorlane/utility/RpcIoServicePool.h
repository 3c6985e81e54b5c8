#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorlane {
namespace utility {

// A fixed number of io_services, each run by one worker thread of its own.
class RpcIoServicePool {
public:
    // 0 threads are taken as 1.
    explicit RpcIoServicePool(uint32_t threadCount);
    ~RpcIoServicePool();
    RpcIoServicePool(const RpcIoServicePool&) = delete;
    RpcIoServicePool& operator=(const RpcIoServicePool&) = delete;

    // Starts the workers; a non-zero priority becomes their scheduling priority.
    void startThreads(int priority);
    // The io_service with the lowest use count (the pool's reference counts), first of equals.
    std::shared_ptr<boost::asio::io_service> getMinUsedIoService();
    // The first io_service.
    std::shared_ptr<boost::asio::io_service> getDefaultIoService();
    void changeWorkerThreadsPriority(int priority);
    // Lets queued handlers finish, joins the workers and releases the io_services.
    // Must not be called from a worker (boost::thread_resource_error).
    void stopThreads();
    uint32_t getThreadCount() const { return m_threadCount; }

private:
    void workerThreadFunc(uint32_t index);

    std::atomic<bool> m_stopped;
    std::vector<std::shared_ptr<boost::asio::io_service>> m_ioServices;
    std::vector<std::shared_ptr<boost::asio::io_service::work>> m_works;
    uint32_t m_threadCount;
    std::vector<std::unique_ptr<boost::thread>> m_threads;
};

}  // namespace utility
}  // namespace quorlane
