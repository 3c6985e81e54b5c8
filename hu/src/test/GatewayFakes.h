// Phone-side and modem-side phonebook and message services for the routers' tests: fakes on
// the real sockets that answer the link and readiness calls and stream objects in chunks, one
// chunk per continueOper, as the gateways do.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hf/map/MapEvent.h"
#include "hf/pbap/PbapEvent.h"
#include "proxies/MapServerInterface.h"
#include "proxies/PbapServerInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"

namespace gwfake {

// Streams one object as data events, each followed by continue (or complete after the last).
template <class Fake, class Event>
class Streamer {
public:
    Streamer(testkit::LoopThread& loop, Fake& fake) : m_loop(loop), m_fake(fake) {}
    void setChunk(std::size_t size) { m_chunk = size; }
    std::size_t chunk() const { return m_chunk; }
    // Loop thread: a new object; its first chunk follows the call's answer.
    void start(const std::string& object) {
        m_object = object;
        m_pos = 0;
        ++m_streams;
        asio::post(m_loop.io(), [this] { next(); });
    }
    void next() {
        if (m_pos > m_object.size()) {
            return;
        }
        const std::size_t n = std::min(m_chunk, m_object.size() - m_pos);
        Event data(Event::data);
        data.getParcels().template add<std::vector<uint8_t>>("data") = std::vector<uint8_t>(
            m_object.begin() + static_cast<long>(m_pos), m_object.begin() + static_cast<long>(m_pos + n));
        extra(data);
        m_pos += n;
        if (n > 0) {
            m_fake.broadcast(data);
        }
        if (m_pos >= m_object.size()) {
            m_pos = m_object.size() + 1;
            m_fake.broadcast(Event(Event::complete));
        } else {
            m_fake.broadcast(Event(Event::continueEv));
        }
    }
    int streams() const { return m_streams; }
    std::function<void(Event&)> extra = [](Event&) {};

private:
    testkit::LoopThread& m_loop;
    Fake& m_fake;
    std::string m_object;
    std::size_t m_pos = 0;
    std::size_t m_chunk = 4000;
    int m_streams = 0;
};

class PbapGateway {
public:
    using I = PbapServerInterface;
    using Fake = testkit::FakeService<I>;

    PbapGateway(testkit::LoopThread& loop, const char* path) : fake(loop, path), stream(loop, fake) {
        fake.on("createServiceLink").reply(util::Status::success);
        fake.on("disconnectServiceLink").reply(util::Status::success);
        fake.on("getProfileFeatures").reply(I::FeaturesResult{util::Status::success, 0x0102, {}, {}});
        fake.on("areCalllistsReady").reply(true);
        fake.on("isPhonebookReady").reply(true);
        fake.on("setPhonebook")
            .reply(I::SetPhonebookResult{util::Status::success, pbap::EventId::complete,
                                         pbap::OperId::setPhonebook});
        fake.on("abortOper").reply(util::Status::success);
        fake.on("continueOper").answer([this](const testkit::FakeCall&) {
            asio::post(loopIo(), [this] { stream.next(); });
            return testkit::FakeReply::value(util::Status::success);
        });
        fake.on("pullPhonebook").answer([this](const testkit::FakeCall& call) {
            const auto p = call.arg<pbap::PullPbParams>();
            stream.start(objectFor(p.name));
            return testkit::FakeReply::value(util::Status::pending);
        });
        fake.on("pullVcardListing").answer([this](const testkit::FakeCall& call) {
            stream.start(objectFor(call.arg<pbap::PullVcardListingParams>().folder));
            return testkit::FakeReply::value(util::Status::pending);
        });
        fake.on("pullVcardEntry").answer([this](const testkit::FakeCall& call) {
            stream.start(objectFor(std::get<0>(call.arg<I::VcardEntryArgs>())));
            return testkit::FakeReply::value(util::Status::pending);
        });
        m_loop = &loop;
    }
    void setObject(const std::string& name, const std::string& object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_objects[name] = object;
    }
    std::string objectFor(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(name);
        return it == m_objects.end() ? std::string() : it->second;
    }
    tarn::armi::IoService& loopIo() { return m_loop->io(); }

    Fake fake;
    Streamer<Fake, pbap::PbapEvent> stream;

private:
    testkit::LoopThread* m_loop = nullptr;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_objects;
};

}  // namespace gwfake
