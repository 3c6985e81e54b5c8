/*
 * Runs a set of io_services, each on a worker thread of its own. startThreads gives each
 * io_service a work object, which keeps run() from returning while idle, and a thread that enters
 * workerThreadFunc. stopThreads removes the work objects, waits for the workers and empties the
 * pool. The getters return null before the first start and after a stop.
 */
#include "quorlane/utility/RpcIoServicePool.h"

#include <iostream>

#include "quorlane/utility/RpcThreadMonitoring.h"

namespace quorlane {
namespace utility {

namespace {
const char kWorkerName[] = "Quorlane::utility::RpcIoServicePool::workerThreadFunc";
const char kErrorPrefix[] = "RpcIOServicePool::workerThreadFunc::Error: ";
}  // namespace

RpcIoServicePool::RpcIoServicePool(uint32_t threadCount)
    : m_stopped(true), m_threadCount(threadCount == 0 ? 1 : threadCount) {}

RpcIoServicePool::~RpcIoServicePool() {
    if (!m_threads.empty()) {
        stopThreads();
    }
}

void RpcIoServicePool::startThreads(int priority) {
    m_stopped = false;
    // Reserving keeps m_ioServices from reallocating while workers already started read from it.
    m_ioServices.reserve(m_threadCount);
    m_works.reserve(m_threadCount);
    m_threads.reserve(m_threadCount);
    for (uint32_t i = 0; i < m_threadCount; ++i) {
        auto ioService = std::make_shared<boost::asio::io_service>();
        m_works.push_back(std::make_shared<boost::asio::io_service::work>(*ioService));
        // The io_service must be in the vector before its thread starts, because the worker looks
        // it up by index.
        m_ioServices.push_back(ioService);
        m_threads.emplace_back(new boost::thread([this, i] { workerThreadFunc(i); }));
        // Zero leaves the priority alone here, while changeWorkerThreadsPriority passes it on.
        if (priority != 0) {
            RpcThreadMonitoring::AdjustThreadPriority(m_threads.back()->native_handle(), priority);
        }
    }
}

std::shared_ptr<boost::asio::io_service> RpcIoServicePool::getMinUsedIoService() {
    size_t best = 0;
    for (size_t i = 1; i < m_ioServices.size(); ++i) {
        // Each shared_ptr held outside the pool raises the count, so the io_service with the
        // fewest holders wins.
        if (m_ioServices[i].use_count() < m_ioServices[best].use_count()) {
            best = i;
        }
    }
    return m_ioServices.empty() ? nullptr : m_ioServices[best];
}

std::shared_ptr<boost::asio::io_service> RpcIoServicePool::getDefaultIoService() {
    return m_ioServices.empty() ? nullptr : m_ioServices.front();
}

void RpcIoServicePool::changeWorkerThreadsPriority(int priority) {
    for (auto& thread : m_threads) {
        RpcThreadMonitoring::AdjustThreadPriority(thread->native_handle(), priority);
    }
}

void RpcIoServicePool::stopThreads() {
    // Set before the work objects go, since a worker whose run() returns while this is false calls
    // run() again.
    m_stopped = true;
    m_works.clear();
    for (auto& thread : m_threads) {
        // Workers use plain pointers, so they must have ended before m_ioServices is cleared.
        thread->join();
    }
    m_threads.clear();
    m_ioServices.clear();
}

void RpcIoServicePool::workerThreadFunc(uint32_t index) {
    RpcThreadMonitoring::monitorCurrentThread(kWorkerName);
    // A plain pointer, so the worker does not count as a user of its io_service.
    boost::asio::io_service* ioService = m_ioServices[index].get();
    // Runs at least once, so handlers queued before an early stopThreads still run.
    do {
        try {
            boost::system::error_code error;
            ioService->run(error);
            if (error) {
                std::cerr << kErrorPrefix << error.message() << std::endl;
            }
        } catch (const std::exception& e) {
            std::cerr << kErrorPrefix << e.what() << std::endl;
        }
    } while (!m_stopped);
}

}  // namespace utility
}  // namespace quorlane
