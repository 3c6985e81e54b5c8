#pragma once

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "debug/OSW_debug.h"
#include "quorlane/RpcDeferredResponse.h"
#include "quorlane/RpcServiceProcessor.h"

namespace telsg {

// Runs the transactions of one service one at a time, in order of arrival, on the event loop.
// A request the same client already has waiting is refused, and so is every client's request
// while kMaxWaiting transactions wait. The service's own transactions, opened in answer to a
// setting or an event, are never refused by the bound: a peer filling the queue cannot make the
// service drop them. At most one of each (client id and name) waits: the newest, at the end, takes
// the place of the one waiting (which never starts), so that it never runs before an opposite one
// opened earlier (a disconnect before a connect). (An own transaction used to be merged only into
// the same one waiting last of its kind, so alternating ones were never bounded.) Every
// transaction carries a failure answer: when its start closure or a guarded completion throws,
// the request gets that answer and the transaction is closed, so the queue never stays busy
// because of a fault. A guarded completion runs only while its own transaction runs: the late
// answer of a transaction that was cut is dropped.
template <class Processor>
class RpcTransactionQueue {
public:
    using Start = std::function<void()>;
    using Fail = std::function<void()>;
    // Transactions waiting behind the running one; far above what a head unit queues (a few
    // clients, each with at most one of every method).
    static constexpr std::size_t kMaxWaiting = 256;

    RpcTransactionQueue(boost::asio::io_service& ioService, Processor& processor, std::string name)
        : m_ioService(ioService),
          m_processor(processor),
          m_name(std::move(name)),
          m_alive(std::make_shared<char>(0)) {}
    RpcTransactionQueue(const RpcTransactionQueue&) = delete;
    RpcTransactionQueue& operator=(const RpcTransactionQueue&) = delete;

    // A client's request. false: refused, start never runs.
    bool openTransaction(int16_t clientID, const std::string& name, Start start, Fail fail) {
        return open(clientID, name, std::move(start), std::move(fail), true);
    }

    // The service's own transaction, under a fixed client id and name; the same one waiting is
    // dropped unstarted. Never refused but after the shutdown (false).
    bool openOwnTransaction(int16_t clientID, const std::string& name, Start start, Fail fail) {
        return open(clientID, name, std::move(start), std::move(fail), false);
    }

    // Drops the service's own transactions of clientID and name that wait; they never start.
    std::size_t cancelOwnTransactions(int16_t clientID, const std::string& name) {
        std::size_t before = m_transactions.size();
        m_transactions.erase(std::remove_if(m_transactions.begin(), m_transactions.end(),
                                            [&](const Element& e) {
                                                return e.own && e.clientID == clientID && e.name == name;
                                            }),
                             m_transactions.end());
        std::size_t cancelled = before - m_transactions.size();
        if (cancelled > 0) {
            OSW_debugOut(1, "%s: cancelled transaction %s for client %d", m_name.c_str(), name.c_str(),
                         clientID);
        }
        return cancelled;
    }

    // Without a client: never refused.
    void openTransaction(Start start, Fail fail) {
        if (m_dropped) {
            return;
        }
        Element element{-1, std::string(), std::move(start), std::move(fail), ++m_lastSerial, false};
        if (!m_transactionInProgress) {
            begin(std::move(element));
            return;
        }
        m_transactions.push_back(std::move(element));
        OSW_debugOut(1, "%s: %s", m_name.c_str(), "enqueued service transaction");
    }

    // Ends the running transaction and starts the next waiting one.
    void closeTransaction() {
        if (m_dropped) {
            return;  // a completion arriving after the shutdown dropped its transaction
        }
        OSW_ASSERT(m_transactionInProgress);
        m_running = 0;
        m_runningFail = nullptr;
        if (m_transactions.empty()) {
            m_transactionInProgress.reset();
            OSW_debugOut(1, "%s: %s", m_name.c_str(), "no more pending service transactions");
            return;
        }
        Element next = std::move(m_transactions.front());
        m_transactions.pop_front();
        if (!next.own) {
            m_waitingRequests.erase(Request(next.clientID, next.name));
        }
        OSW_debugOut(1, "%s: %s", m_name.c_str(), "start queued service transaction");
        post(std::move(next));
    }

    // Answers a void request, then closes.
    void closeTransaction(void (Processor::*responder)(quorlane::RpcDeferredResponse),
                          const quorlane::RpcDeferredResponse& deferred, const std::string& methodName) {
        OSW_debugOut(1, "%s::%s %s ()", m_name.c_str(), methodName.c_str(),
                     ("respondTo_" + methodName).c_str());
        (m_processor.*responder)(deferred);
        closeTransaction();
    }

    // Answers with a value described by valueText, then closes.
    template <class T>
    void closeTransaction(void (Processor::*responder)(quorlane::RpcDeferredResponse, const T&),
                          const quorlane::RpcDeferredResponse& deferred, const T& value,
                          const std::string& methodName, const std::string& valueText) {
        logAnswer(methodName, valueText);
        (m_processor.*responder)(deferred, value);
        closeTransaction();
    }

    void closeTransaction(void (Processor::*responder)(quorlane::RpcDeferredResponse, bool),
                          const quorlane::RpcDeferredResponse& deferred, bool value,
                          const std::string& methodName, const std::string& valueText) {
        logAnswer(methodName, valueText);
        (m_processor.*responder)(deferred, value);
        closeTransaction();
    }

    // Answers with a declared exception, then closes.
    template <class E>
    void closeTransaction(void (Processor::*responder)(quorlane::RpcDeferredResponse, const E&),
                          const quorlane::RpcDeferredResponse& deferred, const E& exception,
                          const std::string& methodName) {
        logAnswer(methodName, exception.toString());
        (m_processor.*responder)(deferred, exception);
        closeTransaction();
    }

    // The failure answer of a request: its declared exception, logged like a closing answer.
    template <class E>
    Fail failureAnswer(void (Processor::*responder)(quorlane::RpcDeferredResponse, const E&),
                       const quorlane::RpcDeferredResponse& deferred, const E& exception,
                       const std::string& methodName) {
        Processor* processor = &m_processor;
        std::string name = m_name;
        return [processor, responder, deferred, exception, methodName, name] {
            OSW_debugOut(1, "%s::%s %s ( %s )", name.c_str(), methodName.c_str(),
                         ("respondTo_" + methodName).c_str(), exception.toString().c_str());
            (processor->*responder)(deferred, exception);
        };
    }

    // Wraps a completion of the running transaction (call it while that transaction runs). The
    // completion runs only while that transaction still runs: a late one, of a transaction that was
    // cut, failed or dropped, is logged and dropped, so it never answers or closes the next one. An
    // exception leaving the completion answers the request with its failure answer and closes the
    // transaction, unless the transaction was already closed.
    template <class F>
    auto guard(F completion) {
        std::weak_ptr<char> alive = m_alive;
        uint64_t serial = m_running;
        return [this, alive, serial, completion = std::move(completion)](auto&&... args) mutable {
            if (alive.expired()) {
                return;
            }
            if (serial == 0 || serial != m_running) {
                OSW_ERROR("%s: completion after its transaction ended, dropped", m_name.c_str());
                return;
            }
            try {
                completion(std::forward<decltype(args)>(args)...);
            } catch (const std::exception& error) {
                if (!alive.expired())
                    fault(serial, error.what());
            } catch (...) {
                if (!alive.expired())
                    fault(serial, "unknown exception");
            }
        };
    }

    // At shutdown: drops the waiting transactions and the running one unanswered, and with them the
    // queue's hold on its service (else a transaction still running keeps the service alive forever).
    void dropTransactions() {
        m_dropped = true;
        m_transactions.clear();
        m_waitingRequests.clear();
        m_running = 0;
        m_runningFail = nullptr;
        std::shared_ptr<quorlane::RpcServiceProcessor> held = std::move(m_transactionInProgress);
    }

    // The name of the first waiting transaction; empty when none waits.
    std::string nextWaiting() const {
        return m_transactions.empty() ? std::string() : m_transactions.front().name;
    }
    bool busy() const { return static_cast<bool>(m_transactionInProgress); }
    std::size_t waiting() const { return m_transactions.size(); }

private:
    using Request = std::pair<int16_t, std::string>;  // client and method

    struct Element {
        int16_t clientID;
        std::string name;
        Start start;
        Fail fail;
        uint64_t serial;
        bool own;  // the service's own transaction
    };

    bool open(int16_t clientID, const std::string& name, Start start, Fail fail, bool clientRequest) {
        if (m_dropped) {
            return false;
        }
        if (!m_transactionInProgress) {
            begin(Element{clientID, name, std::move(start), std::move(fail), ++m_lastSerial, !clientRequest});
            return true;
        }
        if (!clientRequest && cancelOwnTransactions(clientID, name) > 0) {
            OSW_debugOut(1, "%s: transaction %s for client %d replaced by a newer one", m_name.c_str(),
                         name.c_str(), clientID);
        }
        bool refused = clientRequest && (m_transactions.size() >= kMaxWaiting ||
                                         !m_waitingRequests.emplace(clientID, name).second);
        if (refused) {
            OSW_debugOut(1, "%s: failed to enqueue transaction %s for client %d", m_name.c_str(),
                         name.c_str(), clientID);
            return false;
        }
        m_transactions.push_back(
            Element{clientID, name, std::move(start), std::move(fail), ++m_lastSerial, !clientRequest});
        OSW_debugOut(1, "%s: enqueued transaction %s for client %d", m_name.c_str(), name.c_str(), clientID);
        return true;
    }

    void begin(Element element) {
        OSW_ASSERT(m_transactions.size() == 0);
        m_transactionInProgress = m_processor.shared_from_this();
        OSW_debugOut(1, "%s: %s", m_name.c_str(), "start service transaction");
        post(std::move(element));
    }

    void post(Element element) {
        std::weak_ptr<char> alive = m_alive;
        m_ioService.post([this, alive, element = std::move(element)]() mutable {
            if (alive.expired())
                return;
            run(std::move(element));
        });
    }

    void run(Element element) {
        if (m_dropped) {
            return;
        }
        m_running = element.serial;
        m_runningFail = std::move(element.fail);
        try {
            element.start();
        } catch (const std::exception& error) {
            fault(element.serial, error.what());
        } catch (...) {
            fault(element.serial, "unknown exception");
        }
    }

    void fault(uint64_t serial, const char* what) {
        if (serial == 0 || serial != m_running) {
            OSW_ERROR("%s: error after the transaction ended: %s", m_name.c_str(), what);
            return;
        }
        OSW_ERROR("%s: transaction failed: %s", m_name.c_str(), what);
        Fail fail = std::move(m_runningFail);
        if (fail) {
            try {
                fail();
            } catch (const std::exception& error) {
                OSW_ERROR("%s: failure answer not sent: %s", m_name.c_str(), error.what());
            }
        }
        closeTransaction();
    }

    void logAnswer(const std::string& methodName, const std::string& valueText) {
        OSW_debugOut(1, "%s::%s %s ( %s )", m_name.c_str(), methodName.c_str(),
                     ("respondTo_" + methodName).c_str(), valueText.c_str());
    }

    boost::asio::io_service& m_ioService;
    Processor& m_processor;
    std::string m_name;
    std::deque<Element> m_transactions;
    std::set<Request> m_waitingRequests;  // the client requests among m_transactions
    std::shared_ptr<quorlane::RpcServiceProcessor> m_transactionInProgress;
    uint64_t m_lastSerial = 0;
    uint64_t m_running = 0;  // serial of the transaction whose start has run and that is not closed
    Fail m_runningFail;
    bool m_dropped = false;         // shut down: nothing starts or closes any more
    std::shared_ptr<char> m_alive;  // expires with the queue: late closures do nothing
};

}  // namespace telsg
