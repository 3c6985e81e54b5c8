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
    // A size of 0 would keep a non-empty object from moving on: next() would answer with continue
    // events and no data.
    void setChunk(std::size_t size) { m_chunk = size; }
    std::size_t chunk() const { return m_chunk; }
    // Loop thread: a new object; its first chunk follows the call's answer.
    void start(const std::string& object) {
        m_object = object;
        m_pos = 0;
        ++m_streams;
        // Posted rather than called, so the handler that pulls the object can return its answer
        // first. The loop holds a bare this, so the streamer has to outlive what it posted.
        asio::post(m_loop.io(), [this] { next(); });
    }
    // Sends the chunk at m_pos and then says whether more is to come. An object of 9000 bytes in
    // chunks of 4000 gives 4000 and continue, 4000 and continue, 1000 and complete; one of 8000
    // ends with its second chunk, with no empty one after it.
    void next() {
        // One past the end means no stream, so a continueOper that comes after the last chunk or
        // after stop() brings no event.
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
        // An empty object comes straight here: n is 0, no data event is sent, and complete follows
        // alone.
        if (m_pos >= m_object.size()) {
            m_pos = m_object.size() + 1;
            m_fake.broadcast(Event(Event::complete));
        } else {
            m_fake.broadcast(Event(Event::continueEv));
        }
    }
    int streams() const { return m_streams; }
    // Whether an object is still being streamed; stop() ends it where it is.
    bool active() const { return m_pos <= m_object.size(); }
    void stop() { m_pos = m_object.size() + 1; }
    // Lets the owner add parcels to a data event before it is sent; the default does nothing, so
    // next() can call it unchecked.
    std::function<void(Event&)> extra = [](Event&) {};

private:
    testkit::LoopThread& m_loop;
    Fake& m_fake;
    std::string m_object;
    // Position 1 lies past the end of the empty m_object, so active() is false at first; with 0, a
    // continueOper before the first pull would send a complete event.
    std::size_t m_pos = 1;  // nothing streamed yet
    std::size_t m_chunk = 4000;
    int m_streams = 0;
};

// A pull call finds its object by name, starts the stream and answers pending; the first chunk
// follows by itself, and a later one waits for its continueOper. Tests may script other rules on
// fake and go back with restoreRules().
class PbapGateway {
public:
    using I = PbapServerInterface;
    using Fake = testkit::FakeService<I>;

    PbapGateway(testkit::LoopThread& loop, const char* path) : fake(loop, path), stream(loop, fake) {
        m_loop = &loop;
        restoreRules();
    }
    // The answers of a gateway that streams its objects, in place of any scripted ones.
    void restoreRules() {
        // The list has to name the methods given a rule below; one left out would keep what a test
        // scripted for it.
        for (const char* method : {"createServiceLink", "disconnectServiceLink", "getProfileFeatures",
                                   "areCalllistsReady", "isPhonebookReady", "setPhonebook", "abortOper",
                                   "continueOper", "pullPhonebook", "pullVcardListing", "pullVcardEntry"}) {
            fake.clearRules(method);
        }
        fake.on("createServiceLink").reply(util::Status::success);
        fake.on("disconnectServiceLink").reply(util::Status::success);
        fake.on("getProfileFeatures").reply(I::FeaturesResult{util::Status::success, 0x0102, {}, {}});
        fake.on("areCalllistsReady").reply(true);
        fake.on("isPhonebookReady").reply(true);
        fake.on("setPhonebook")
            .reply(I::SetPhonebookResult{util::Status::success, pbap::EventId::complete,
                                         pbap::OperId::setPhonebook});
        // Answers only: the stream keeps its position, so a test that wants no more chunks also
        // calls stream.stop().
        fake.on("abortOper").reply(util::Status::success);
        fake.on("continueOper").answer([this](const testkit::FakeCall&) {
            asio::post(loopIo(), [this] { stream.next(); });
            return testkit::FakeReply::value(util::Status::success);
        });
        fake.on("pullPhonebook").answer([this](const testkit::FakeCall& call) {
            const auto p = call.arg<pbap::PullPbParams>();
            // A name with no object set gives an empty string, so the pull still ends, with
            // complete and no data.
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
    }
    void setObject(const std::string& name, const std::string& object) {
        // Tests set objects from their own thread while the rules look them up on the loop thread,
        // hence the lock.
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

// Works as PbapGateway does, but the object names are built from the call: "folders", "listing:"
// and the folder name, "message:" and the first argument. setObject("message:42", body) thus
// serves getMessage for 42.
class MapGateway {
public:
    using I = MapServerInterface;
    using Fake = testkit::FakeService<I>;

    MapGateway(testkit::LoopThread& loop, const char* path)
        : fake(loop, path), stream(loop, fake), m_loop(loop) {
        // Marks streamed chunks as "other", which tells them from the "event" chunks of
        // sendReport() on the same broadcast.
        stream.extra = [](map::MapEvent& e) { e.getParcels().add<std::string>("name") = "other"; };
        restoreRules();
    }
    // The answers of a gateway that streams its objects, in place of any scripted ones.
    void restoreRules() {
        for (const char* method : {"createServiceLink", "disconnectServiceLink", "isReady", "setFolder",
                                   "abortOper", "pushMessageData", "continueOper", "getFolderListing",
                                   "getMessagesListing", "getMessage", "updateInbox", "registerNotification",
                                   "setMessageStatus", "pushMessage", "getMasInstanceInfo"}) {
            fake.clearRules(method);
        }
        fake.on("createServiceLink").reply(util::Status::success);
        fake.on("disconnectServiceLink").reply(util::Status::success);
        fake.on("isReady").reply(true);
        fake.on("setFolder")
            .reply(I::SetFolderResult{util::Status::success, map::EventId::complete, map::OperId::setFolder});
        fake.on("abortOper").reply(util::Status::success);
        fake.on("pushMessageData").reply(util::Status::success);
        fake.on("continueOper").answer([this](const testkit::FakeCall&) {
            asio::post(m_loop.io(), [this] { stream.next(); });
            return testkit::FakeReply::value(util::Status::success);
        });
        fake.on("getFolderListing").answer([this](const testkit::FakeCall&) { return streamed("folders"); });
        fake.on("getMessagesListing").answer([this](const testkit::FakeCall& call) {
            return streamed("listing:" + call.arg<map::GetMsgListingParams>().folderName);
        });
        fake.on("getMessage").answer([this](const testkit::FakeCall& call) {
            return streamed("message:" + std::get<0>(call.arg<I::GetMessageArgs>()));
        });
        for (const char* method : {"updateInbox", "registerNotification", "setMessageStatus"}) {
            fake.on(method).answer([this](const testkit::FakeCall&) { return completed({}); });
        }
        fake.on("pushMessage").answer([this](const testkit::FakeCall&) {
            map::MapEvent handle(map::MapEvents::MessageHandleRx);
            handle.getParcels().add<std::string>("msgHandle") = "20000100001";
            return completed({handle});
        });
        fake.on("getMasInstanceInfo").answer([this](const testkit::FakeCall&) {
            map::MapEvent info(map::MapEvents::MasInstanceInfoRx);
            info.getParcels().add<std::string>("instInfo") = std::string(250, 'i');
            return completed({info});
        });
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
    // An event report in chunks of its own.
    void sendReport(const std::string& report) {
        // Each call sends the whole report as one data event, with no continue or complete after
        // it. The running stream is not touched, so a test can place a report between two chunks
        // of an object.
        map::MapEvent e(map::MapEvents::data);
        e.getParcels().add<std::string>("name") = "event";
        e.getParcels().add<std::vector<uint8_t>>("data") = std::vector<uint8_t>(report.begin(), report.end());
        fake.broadcast(e);
    }
    // The side gives up the running operation with its response code.
    void abortWith(map::MapResponseCode code) {
        // The event names pullMessage as the operation whatever was asked for, and the stream
        // keeps its position; call stream.stop() too where a later continueOper must bring
        // nothing.
        map::MapEvent e(map::MapEvents::aborted);
        e.getParcels().add<map::OperId>("oper") = map::OperId::pullMessage;
        e.getParcels().add<map::MapResponseCode>("reason") = code;
        fake.broadcast(e);
    }

    Fake fake;
    Streamer<Fake, map::MapEvent> stream;

private:
    // Unlike in PbapGateway, an object that was not set leaves the call pending with no event at
    // all, while one set to an empty string ends with complete.
    testkit::FakeReply streamed(const std::string& name) {
        std::string object;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_objects.find(name);
            if (it == m_objects.end()) {
                return testkit::FakeReply::value(util::Status::pending);  // nothing follows
            }
            object = it->second;
        }
        stream.start(object);
        return testkit::FakeReply::value(util::Status::pending);
    }
    // For calls without a stream: the given events, then complete, posted so that pending is
    // answered first. The lambda keeps its own copy of the list, since the argument is gone by the
    // time it runs.
    testkit::FakeReply completed(std::vector<map::MapEvent> before) {
        asio::post(m_loop.io(), [this, before] {
            for (const auto& e : before) {
                fake.broadcast(e);
            }
            fake.broadcast(map::MapEvent(map::MapEvents::complete));
        });
        return testkit::FakeReply::value(util::Status::pending);
    }

    testkit::LoopThread& m_loop;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_objects;
};

}  // namespace gwfake
