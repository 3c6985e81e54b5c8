// kelvane's phonebook and message servers on the simulated module, through real client
// stubs: the SIM phonebook of 120 entries pulled as a listing in blocks of 50, a paused pull
// when the SIM leaves, and messages listed, pulled, pushed, deleted and notified. Every XML
// text is parsed with pugixml.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "hf/map/MapEvent.h"
#include "hf/pbap/PbapEvent.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/MapServerProxy.h"
#include "proxies/PbapServerProxy.h"

namespace {

using namespace std::chrono_literals;
using nadtest::Recorder;

// The tests drive kelvane's phonebook and message servers through client proxies and read the
// outcome from recorded events. A request is answered through `ask` with a status, where `pending`
// means that the result follows as events; a Recorder attached to the proxy collects them while
// `io` runs. The static helpers pick text, readiness or counts out of that record, and they cast
// without a check, so E must be the event type of the recorded proxy. Tests clear the record
// between steps so that a count or search covers one operation.
class KelvaneServers : public nadtest::KelvaneModem {
protected:
    // gtest constructs the fixture before it calls SetUp, so the arguments are in place by then.
    // With 120 entries a full listing needs blocks of 50, 50 and 20.
    KelvaneServers() { extraModemArgs = {"--phonebook", "120"}; }

    // Joins the "data" bytes of the events with id 0 in order of arrival, since one document may
    // be spread over many events. With a name, only the parts of that name count; without a match
    // the result is empty.
    template <class E>
    static std::string dataText(const std::vector<std::shared_ptr<util::Event>>& events,
                                const char* name = nullptr) {
        std::string text;
        for (const auto& e : events) {
            const auto& event = static_cast<const E&>(*e);
            if (event.getEventId() != 0) {
                continue;
            }
            // The "name" parcel is read only when the caller filters by it, so a phonebook listing
            // is collected without asking for one. The comparison is by content, as the left side
            // is a std::string.
            if (name != nullptr && event.getParcels().template get<std::string>("name") != name) {
                continue;
            }
            const auto& bytes = event.getParcels().template get<std::vector<unsigned char>>("data");
            text.append(bytes.begin(), bytes.end());
        }
        return text;
    }

    // The books' readiness as the phonebookReady events reported it, in their order.
    static std::vector<bool> phonebookReadiness(const std::vector<std::shared_ptr<util::Event>>& events) {
        std::vector<bool> readiness;
        for (const auto& e : events) {
            const auto& event = static_cast<const pbap::PbapEvent&>(*e);
            // Other events are skipped but the order is kept: ready, data, not ready gives {true,
            // false}.
            if (event.getEventId() == pbap::PbapEvents::phonebookReady) {
                readiness.push_back(event.getParcels().get<bool>("ready"));
            }
        }
        return readiness;
    }

    // Counts over the whole record, so a caller that wants only new events clears the record first
    // or compares with an earlier count.
    template <class E>
    static int count(const std::vector<std::shared_ptr<util::Event>>& events, int id) {
        int n = 0;
        for (const auto& e : events) {
            n += static_cast<const E&>(*e).getEventId() == id ? 1 : 0;
        }
        return n;
    }
};

TEST_F(KelvaneServers, PhonebookListingOf120EntriesComesInBlocksOf50) {
    PbapServerProxy pbap(io, "Pbap", PbapServerInterface::nadServiceSocketPath);
    Recorder<PbapServerProxy> events;
    // Attached before `open()`, so that no event of the new connection is missed.
    pbap.addServiceListener(&events);
    ASSERT_TRUE(pbap.open());
    // Asks again until the answer is true: one question may take 10 s, the whole wait 180 s.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return ask<bool>([&](auto done) { pbap.isPhonebookReady(done); }, 10s); }, 180s))
        << kelvane.output();
    EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.createServiceLink("00:11:22:33:44:55", done); }),
              util::Status::success);
    // Drops what came before the pull. From here on the counts are cumulative, which the loop
    // below relies on.
    events.events.clear();

    pbap::PullVcardListingParams params;
    params.folder = "telecom/pb";
    // Above the 120 entries, so the limit does not shorten the listing.
    params.max = 500;
    EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.pullVcardListing(params, done); }),
              util::Status::pending);
    // Number of continue events already answered with `continueOper`.
    int continues = 0;
    while (count<pbap::PbapEvent>(events.events, pbap::PbapEvents::complete) == 0) {
        ASSERT_TRUE(testkit::runUntil(
            io,
            [&] {
                // Compared with `continues`, not with 0: an event already answered stays in the
                // record and would end the wait at once. Aborted ends it too, so a failed load
                // shows here without running into the 60 s.
                return count<pbap::PbapEvent>(events.events, pbap::PbapEvents::continueEv) > continues ||
                       count<pbap::PbapEvent>(events.events, pbap::PbapEvents::complete) > 0 ||
                       count<pbap::PbapEvent>(events.events, pbap::PbapEvents::aborted) > 0;
            },
            60s))
            << kelvane.output();
        // Leaves the test on an abort; the loop condition looks only for complete and would
        // otherwise keep going.
        ASSERT_EQ(count<pbap::PbapEvent>(events.events, pbap::PbapEvents::aborted), 0) << kelvane.output();
        if (count<pbap::PbapEvent>(events.events, pbap::PbapEvents::continueEv) > continues) {
            ++continues;
            // A block holds at most 50 entries.
            EXPECT_LE(count<pbap::PbapEvent>(events.events, pbap::PbapEvents::data), 1 + 50 * continues);
            // The success answers the continue itself; the next block arrives as further events.
            EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.continueOper(done); }), util::Status::success);
        }
    }
    // Pauses come after 50 and after 100 entries; the remaining 20 end in complete, not in another
    // continue.
    EXPECT_EQ(continues, 2);
    // Parsed only now, because a single block is not a whole XML document.
    std::string xml = dataText<pbap::PbapEvent>(events.events);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<std::string> names;
    // A missing root gives a null node in pugixml, so the loop then runs zero times and the size
    // check fails.
    for (const auto& card : doc.child("vCard-listing").children("card")) {
        names.push_back(card.attribute("name").value());
    }
    ASSERT_EQ(names.size(), 120u);
    // Children come in document order, so the size with the first and last name shows that the
    // blocks were joined in sequence.
    EXPECT_EQ(names.front(), "Contact 001");
    EXPECT_EQ(names.back(), "Contact 120");
    // The recorder is a local object, so it is detached before it goes out of scope.
    pbap.removeServiceListener(&events);
}

// The library frees a paused load with the books when the SIM goes: the load ends as aborted,
// and a later continue has nothing to resume.
TEST_F(KelvaneServers, PausedLoadEndsAbortedWhenTheSimLeavesAndContinueAfterItIsHarmless) {
    PbapServerProxy pbap(io, "Pbap", PbapServerInterface::nadServiceSocketPath);
    Recorder<PbapServerProxy> events;
    pbap.addServiceListener(&events);
    ASSERT_TRUE(pbap.open());
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return ask<bool>([&](auto done) { pbap.isPhonebookReady(done); }, 10s); }, 180s))
        << kelvane.output();
    pbap::PullVcardListingParams params;
    params.folder = "telecom/pb";
    // More than one block of 50, so the load has to pause.
    params.max = 500;
    EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.pullVcardListing(params, done); }),
              util::Status::pending);
    // The continue event is left unanswered on purpose: the load stays paused while the SIM is
    // removed.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count<pbap::PbapEvent>(events.events, pbap::PbapEvents::continueEv) > 0; }, 60s))
        << kelvane.output();

    // The books go (the call lists report first), then the new card's books come.
    auto notReady = [](const std::vector<bool>& readiness) {
        // Returns an iterator into the caller's vector, which must therefore be a named object
        // that outlives the result.
        return std::find(readiness.begin(), readiness.end(), false);
    };
    ASSERT_EQ(control("sim remove"), "OK");
    // The new card goes in only after a not-ready report has been seen, so removal and insertion
    // are observed as two separate changes.
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            const auto readiness = phonebookReadiness(events.events);
            return notReady(readiness) != readiness.end();
        },
        60s))
        << kelvane.output();
    ASSERT_EQ(control("sim insert"), "OK");
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            const auto readiness = phonebookReadiness(events.events);
            // Searches for true only from the first false on, so that readiness from before the
            // removal does not count: {true, false, false} keeps waiting, {true, false, false,
            // true} ends the wait. Without a false the range is empty and nothing is found.
            return std::find(notReady(readiness), readiness.end(), true) != readiness.end();
        },
        180s))
        << kelvane.output();

    // Success although no load is paused any more. The counts below show one abort and no
    // complete, so the call neither resumed the load nor ended it a second time.
    EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.continueOper(done); }), util::Status::success);
    ASSERT_EQ(count<pbap::PbapEvent>(events.events, pbap::PbapEvents::aborted), 1) << kelvane.output();
    for (const auto& e : events.events) {
        const auto& event = static_cast<const pbap::PbapEvent&>(*e);
        if (event.getEventId() == pbap::PbapEvents::aborted) {
            EXPECT_EQ(event.getParcels().get<pbap::OperId>("oper"), pbap::OperId::pullVcardListing);
        }
    }
    EXPECT_EQ(count<pbap::PbapEvent>(events.events, pbap::PbapEvents::complete), 0);
    EXPECT_TRUE(kelvane.running()) << kelvane.output();
    // A new pull runs on the new books.
    events.events.clear();
    // With a maximum of 0 the pull is expected to reach complete with no `continueOper` in
    // between.
    params.max = 0;
    EXPECT_EQ(ask<util::Status>([&](auto done) { pbap.pullVcardListing(params, done); }),
              util::Status::pending);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count<pbap::PbapEvent>(events.events, pbap::PbapEvents::complete) > 0; }, 60s))
        << kelvane.output();
    pbap.removeServiceListener(&events);
}

// One message's handle links the steps: it is taken from the new-message report, found again in
// the listing, and then used to pull the message and change its status.
TEST_F(KelvaneServers, MessagesAreNotifiedListedPulledPushedAndDeleted) {
    MapServerProxy mapClient(io, "Map", MapServerInterface::nadServiceSocketPath);
    Recorder<MapServerProxy> events;
    mapClient.addServiceListener(&events);
    ASSERT_TRUE(mapClient.open());
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return ask<bool>([&](auto done) { mapClient.isReady(done); }, 10s); }, 180s))
        << kelvane.output();
    EXPECT_EQ(ask<util::Status>([&](auto done) { mapClient.registerNotification(true, done); }),
              util::Status::pending);

    // A delivered SMS is reported as a new message (once the module indicates new messages).
    ASSERT_TRUE(modem.waitForOutput("AT+CNMI=", 120s)) << kelvane.output();
    // Reports from before the delivery must not be taken for the one of this message.
    events.events.clear();
    // The "&" makes the text a test of XML escaping, as it has to survive in the parsed listing.
    ASSERT_EQ(control("deliver +4930555 Hello & welcome"), "OK");
    // Each report is a document of its own; the store may report other events first.
    auto newMessageReport = [&] {
        // Returns the first matching report, or an empty string while there is none, which the
        // waits use as their condition. The text search only selects a candidate; the type
        // attribute is checked after parsing.
        for (const auto& e : events.events) {
            const auto& event = static_cast<const map::MapEvent&>(*e);
            if (event.getEventId() == map::MapEvents::data &&
                event.getParcels().get<std::string>("name") == "event") {
                const auto& bytes = event.getParcels().get<std::vector<unsigned char>>("data");
                std::string text(bytes.begin(), bytes.end());
                if (text.find("NewMessage") != std::string::npos) {
                    return text;
                }
            }
        }
        return std::string();
    };
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !newMessageReport().empty(); }, 120s))
        << kelvane.output();
    std::string report = newMessageReport();
    pugi::xml_document reportDoc;
    ASSERT_TRUE(reportDoc.load_string(report.c_str())) << report;
    auto newMessage = reportDoc.child("MAP-event-report").child("event");
    EXPECT_STREQ(newMessage.attribute("type").value(), "NewMessage");
    // Copied into a string of its own, as `value()` points into memory that `reportDoc` owns. A
    // missing node or attribute would give an empty text here, not a crash.
    std::string handle = newMessage.attribute("handle").value();

    // A message that the module stores on the SIM and announces (+CMTI) is read and reported.
    events.events.clear();
    // `rfind` with position 0 finds only a match at the start, so the reply has to begin with "OK
    // 3" and may go on after it.
    ASSERT_EQ(control("sms class=2 +4930666 Kept on the card").rfind("OK 3", 0), 0u);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !newMessageReport().empty(); }, 30s))
        << kelvane.output();

    // Listed in the inbox and pulled.
    auto folder = ask<MapServerInterface::SetFolderResult>(
        [&](auto done) { mapClient.setFolder(MapServerInterface::SetFolderArgs("inbox", {}, false), done); });
    EXPECT_EQ(std::get<0>(folder), util::Status::success);
    events.events.clear();
    map::GetMsgListingParams listing;
    listing.maxListCount = 10;
    // Asks for the two attributes that are compared below; the handle is read from each entry
    // without being requested.
    listing.parameterMask = {map::MapParameterFlags::subject, map::MapParameterFlags::senderAddr};
    EXPECT_EQ(ask<util::Status>([&](auto done) { mapClient.getMessagesListing(listing, done); }),
              util::Status::pending);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count<map::MapEvent>(events.events, map::MapEvents::complete) > 0; }, 30s));
    // The name "other" keeps "event" reports, which may arrive in between, out of the listing's
    // XML.
    std::string xml = dataText<map::MapEvent>(events.events, "other");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    bool listed = false;
    bool announcedListed = false;
    for (const auto& msg : doc.child("MAP-msg-listing").children("msg")) {
        // Recognised by its subject, since its handle was not taken from the report. The "or"
        // keeps an earlier hit when later entries do not match.
        announcedListed =
            announcedListed || std::string(msg.attribute("subject").value()) == "Kept on the card";
        if (handle == msg.attribute("handle").value()) {
            listed = true;
            EXPECT_STREQ(msg.attribute("subject").value(), "Hello & welcome");
            EXPECT_STREQ(msg.attribute("sender_addressing").value(), "+4930555");
        }
    }
    EXPECT_TRUE(listed) << xml;
    EXPECT_TRUE(announcedListed) << xml;

    events.events.clear();
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  mapClient.getMessage(
                      MapServerInterface::GetMessageArgs(handle, false, map::CharsetFlags::utf8,
                                                         map::FractionReqFlags::none),
                      done);
              }),
              util::Status::pending);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count<map::MapEvent>(events.events, map::MapEvents::complete) > 0; }, 10s));
    // The pulled message is searched as plain text, not parsed as XML, so "&" has to appear in it
    // unescaped.
    EXPECT_NE(dataText<map::MapEvent>(events.events, "other").find("BEGIN:MSG\r\nHello & welcome\r\nEND:MSG"),
              std::string::npos);

    // Undelete keeps the message; delete removes it.
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  mapClient.setMessageStatus(
                      MapServerInterface::MessageStatusArgs(handle, map::SetMsgStatusFlags::deleted, false),
                      done);
              }),
              util::Status::failed);
    // Pending shows that the handle still leads to a message after the refused undelete.
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  mapClient.getMessage(
                      MapServerInterface::GetMessageArgs(handle, false, map::CharsetFlags::utf8,
                                                         map::FractionReqFlags::none),
                      done);
              }),
              util::Status::pending);
    // A handle that belongs to no message is refused at once with failed, not accepted as pending.
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  mapClient.setMessageStatus(
                      MapServerInterface::MessageStatusArgs("zz", map::SetMsgStatusFlags::read, true), done);
              }),
              util::Status::failed);
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  mapClient.setMessageStatus(
                      MapServerInterface::MessageStatusArgs(handle, map::SetMsgStatusFlags::deleted, true),
                      done);
              }),
              util::Status::pending);

    // A push to the outbox with two recipients stores two messages.
    ask<MapServerInterface::SetFolderResult>([&](auto done) {
        mapClient.setFolder(MapServerInterface::SetFolderArgs("outbox", {}, false), done);
    });
    // The adjacent literals form one string, so a source line break inside "BEGIN:" and "BENV"
    // leaves no trace; the line ends in the data are the written \r\n.
    std::string bmsg =
        "BEGIN:BMSG\r\nVERSION:1.0\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nTEL:+4930111\r\nEND:VCARD\r\nBEGIN:"
        "BENV\r\n"
        "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL:+4930222\r\nEND:VCARD\r\nBEGIN:BBODY\r\nLENGTH:20\r\nBEGIN:"
        "MSG\r\nSee "
        "you\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
    EXPECT_EQ(ask<util::Status>([&](auto done) {
                  // The message data goes first and is answered with success directly;
                  // `pushMessage` then starts the storing, whose result comes as events.
                  mapClient.pushMessageData(MapServerInterface::MessageDataArgs(
                                                std::vector<uint8_t>(bmsg.begin(), bmsg.end()), true),
                                            done);
              }),
              util::Status::success);
    // Cleared just before the push, so that complete events of the earlier listing and pull do not
    // satisfy the wait.
    events.events.clear();
    EXPECT_EQ(ask<util::Status>([&](auto done) { mapClient.pushMessage(map::PushMsgParams(), done); }),
              util::Status::pending);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return count<map::MapEvent>(events.events, map::MapEvents::complete) > 0; }, 10s))
        << kelvane.output();
    // One handle event for each stored message, counted once complete has arrived.
    EXPECT_EQ(count<map::MapEvent>(events.events, map::MapEvents::MessageHandleRx), 2);
    mapClient.removeServiceListener(&events);
}

}  // namespace
