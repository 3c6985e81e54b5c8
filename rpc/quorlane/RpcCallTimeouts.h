#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>

namespace quorlane {

class RpcAsyncResult;

// Where a call sits in the time-out list of its io_service; guarded by that list's mutex.
struct RpcTimeoutLink {
    RpcAsyncResult* previous = nullptr;
    RpcAsyncResult* next = nullptr;
    boost::posix_time::ptime deadline;
    // The list holds the call until its time-out ran or it left the list.
    std::shared_ptr<RpcAsyncResult> held;
};

// The time-outs of the calls of one io_service: one list ordered by deadline under one timer, so a
// call neither creates nor cancels a timer. The timer is set again only for a deadline sooner than
// the one it waits for; when it fires it times out every call that is due and waits for the next.
// While the list is empty, the timer's wait does not count as work of the io_service: run() ends
// as it did when the last call's own timer was cancelled.
class RpcCallTimeouts : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;

    explicit RpcCallTimeouts(boost::asio::io_service& ioService);
    ~RpcCallTimeouts() override;

    void add(const std::shared_ptr<RpcAsyncResult>& result, boost::posix_time::ptime deadline);
    // The list's reference to result (null when it was not listed). The caller drops it once it is
    // done with result.
    std::shared_ptr<RpcAsyncResult> remove(RpcAsyncResult& result);

private:
    void shutdown() override;
    void unlink(RpcTimeoutLink& link);
    void arm(boost::posix_time::ptime deadline);
    void onExpired(const boost::system::error_code& error);
    // The wait's unit of work, handed back while the list is empty, and taken again.
    void lendWork();
    void reclaimWork();

    boost::asio::io_service& m_ioService;
    boost::mutex m_mutex;
    RpcAsyncResult* m_first;
    RpcAsyncResult* m_last;
    boost::asio::deadline_timer m_timer;
    // The deadline the timer waits for; not_a_date_time while it waits for none.
    boost::posix_time::ptime m_armedFor;
    bool m_workLent;
    bool m_shutDown;
};

}  // namespace quorlane
