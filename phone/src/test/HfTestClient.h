// A client of the hands-free gateway interface for tests: every broadcast and reply it receives,
// in order, as one line of text.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "hf/HfGwEvent.h"
#include "proxies/HfAudioGatewayProxy.h"

namespace hftest {

using tarn::armi::ErrorCode;
using I = HfAudioGatewayInterface;

// Every broadcast and reply the client receives, in order, as text.
class Client : public HfAudioGatewayProxy::ServiceListener {
public:
    // Registers this object as the listener by raw pointer, so a client must stay at the same
    // address for as long as its stub can deliver events.
    explicit Client(asio::io_service& io) : stub(io, "HfAudioGateway", I::phoneServiceSocketPath) {
        stub.addServiceListener(this);
    }
    void onServiceEvent(const util::Event& event) override { log.push_back(describe(event)); }

    // An event of neither known type yields an empty string. onServiceEvent still logs it, so it
    // takes up an index and counts towards what next() waits for.
    static std::string describe(const util::Event& event) {
        std::ostringstream out;
        if (const auto* c = dynamic_cast<const bt::ConnectionEvent*>(&event)) {
            // Any connection event id other than Connected is written as "disconnected". The
            // profile appears as its enum number.
            out << (c->getEventId() == bt::ConnectionEvents::Connected ? "connected" : "disconnected")
                << " profile " << static_cast<int>(c->getParcels().get<bt::BtProfile>("profile"));
        } else if (const auto* h = dynamic_cast<const hf::HfGwEvent*>(&event)) {
            const auto& p = h->getParcels();
            // The "hf " prefix is what replyAfter() uses to tell a broadcast from a reply, so the
            // two must change together.
            out << "hf " << h->getEventId();
            switch (h->getEventId()) {
                case hf::HfGwEvents::indValue: {
                    auto v = p.get<hf::HfGwIndicatorValue>("indval");
                    out << " " << hf::toString(v.getIndicator()) << "=" << int(v.getValue());
                    break;
                }
                case hf::HfGwEvents::waitNotify:
                    // Streamed as it is, an unsigned char would print as a character. The int()
                    // makes classmap 1 and type 145 read "1,145,".
                    out << " " << int(p.get<unsigned char>("classmap")) << ","
                        << int(p.get<unsigned char>("type")) << "," << p.get<std::string>("number");
                    break;
                case hf::HfGwEvents::callerIdNotify:
                    out << " " << int(p.get<unsigned char>("type")) << "," << p.get<std::string>("number");
                    break;
                case hf::HfGwEvents::microphoneValue:
                case hf::HfGwEvents::speakerValue:
                    out << " " << int(p.get<unsigned char>("value"));
                    break;
                case hf::HfGwEvents::voiceRecognitionState:
                case hf::HfGwEvents::inBandRingState:
                    // The stream has no boolalpha set, so the state prints as 1 or 0.
                    out << " " << p.get<bool>("state");
                    break;
                case hf::HfGwEvents::gwHfIndStatus:
                    out << " " << p.get<unsigned short>("ind") << "," << p.get<bool>("state");
                    break;
                // Other events are logged with their id alone and their parcels are left out.
                default:
                    break;
            }
        }
        return out.str();
    }

    // Closures that append the reply, as text, to the log.
    template <class R>
    I::Completion<R> reply(const char* name);

    HfAudioGatewayProxy stub;
    // Broadcasts and replies share this one list. A test notes its size before acting and passes
    // that as `from` to the helpers below.
    std::vector<std::string> log;
};

// The common start of the reply texts that carry a CME error: status, slash, error.
inline std::string head(util::Status s, hf::CmeError e) {
    return std::string(util::toString(s)) + "/" + hf::toString(e);
}

inline std::string text(const I::CmeResult& r) {
    return head(r.first, r.second);
}
inline std::string text(const I::TextResult& r) {
    return head(std::get<0>(r), std::get<1>(r)) + "/" + std::get<2>(r);
}
// Each call adds "/number:state", so an empty list leaves just the status and error.
inline std::string text(const I::CallListResult& r) {
    std::string out = head(std::get<0>(r), std::get<1>(r));
    for (const auto& item : std::get<2>(r)) {
        out += "/" + item.number + ":" + hf::toString(item.state);
    }
    return out;
}
inline std::string text(const I::SubscriberResult& r) {
    return head(std::get<0>(r), std::get<1>(r)) + "/" + std::get<2>(r) + "/" +
           std::to_string(std::get<3>(r)) + "/" + hf::toString(std::get<4>(r));
}
inline std::string text(const I::RespHoldResult& r) {
    return head(std::get<0>(r), std::get<1>(r)) + "/" + hf::toString(std::get<2>(r));
}
inline std::string text(const util::Status& s) {
    return util::toString(s);
}
// Gives the size of the second member, not its content: three elements end in "/3". Where a plain
// overload above fits equally well, overload resolution prefers that one.
template <class T>
inline std::string text(const std::pair<util::Status, T>& r) {
    return std::string(util::toString(r.first)) + "/" + std::to_string(r.second.size());
}

// Defined after the text() overloads because the call inside must find them by ordinary lookup;
// the result types do not bring this namespace into argument-dependent lookup. The closure keeps
// `this` and the bare `name` pointer, so the client and the string must outlive the call, as a
// literal does.
template <class R>
I::Completion<R> Client::reply(const char* name) {
    return [this, name](const R& r, const ErrorCode& ec) {
        // On a transport error the result is ignored and the entry is the name, "error" and the
        // code.
        log.push_back(std::string(name) + " " + (ec ? "error " + std::to_string(ec.value()) : text(r)));
    };
}

// The first reply (not a broadcast) in the client's log after `from`, running `io` for it.
inline std::string replyAfter(asio::io_service& io, Client& client, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // The log is scanned before the clock is checked, so a reply that came in the last time
        // slice is still returned.
        for (std::size_t i = from; i < client.log.size(); ++i) {
            // This tests the prefix only. A "connected" or "disconnected" entry also passes as a
            // reply, so `from` should lie beyond those.
            if (client.log[i].rfind("hf ", 0) != 0) {
                return client.log[i];
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return "(no reply)";
        }
        // An io_service that ran out of work stays stopped, and run_for() would then return at
        // once. restart() lets the next slice run handlers again.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

// The log entries after `from`, once `count` of them have come (or after 10 s).
inline std::vector<std::string> next(asio::io_service& io, Client& client, std::size_t from,
                                     std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.log.size() < from + count && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    // More than `count` entries may come back if several arrived in one slice. The min() keeps the
    // start inside the log when it is shorter than `from`, which gives an empty result.
    return std::vector<std::string>(client.log.begin() + std::min(from, client.log.size()), client.log.end());
}

}  // namespace hftest
