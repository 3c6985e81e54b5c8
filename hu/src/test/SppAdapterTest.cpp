// The serial-port adapter over the stack kit's stand-in: its service record, the peer's
// connection and disconnection, the rings both ways, and an engine that answers every line of
// a packet at once.
#include "hu/src/spp/SppAdapter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hu/src/RdpCmdEvent.h"
#include "hu/src/RdpEngine.h"
#include "hu/src/spp/SppAdapterEvent.h"
#include "hu/src/test/KitLoop.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SppBridge.h"
#include "simulator/btkit/SppPeer.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

const BD_ADDR kLocalUnit = btkit::makeAddress(0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E);
const char* const kService = "Dev A";

// Keeps clones, because the event passed to onEvent() is a reference lent for the call, while the
// tests look at the events later.
struct Seen : util::EventEmitter::EventListener {
    void onEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::string text(std::size_t i) const {
        return events.at(i)->getClassName() + std::string(" ") + describe(i);
    }
    // Picks the text by the event's dynamic type; any other type gives an empty string, and an
    // index past the end throws from at().
    std::string describe(std::size_t i) const {
        if (auto* e = dynamic_cast<const SppAdapterEvent*>(events.at(i).get())) {
            return e->toString();
        }
        if (auto* e = dynamic_cast<const RdpCmdEvent*>(events.at(i).get())) {
            return e->toString();
        }
        return "";
    }
    std::vector<std::shared_ptr<util::Event>> events;
};

class SppAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
    }
    void TearDown() override {
        // The listener goes first: seen is declared after adapter and so destroyed before it, and
        // the link loss forced below should not be recorded.
        adapter.disconnect(&seen);
        // deactivate() is refused while a link is still up or going down, so the peer is dropped
        // and the state awaited before it is called.
        if (adapter.getConnectionState() != util::ConnectionState::disconnected) {
            btkit::sppPeerDisconnect(kService);
            spin([&] { return adapter.getConnectionState() == util::ConnectionState::disconnected; });
        }
        (void)adapter.deactivate();
        btkit::reset();
    }
    template <class Pred>
    bool spin(Pred pred) {
        return hutest::spinKit(io, pred, 5s);
    }
    void open() {
        ASSERT_EQ(adapter.activate(nullptr, kService, "RDP"), BT_STATUS_SUCCESS);
        // Listening starts before the port opens, so the first link event cannot be missed.
        adapter.connect(&seen, "test");
        ASSERT_EQ(adapter.open(), BT_STATUS_SUCCESS);
    }
    // Each successful call adds a Connected event to seen, which is why the event counts awaited
    // in the tests begin above the number of packets sent.
    void connectPeer() {
        ASSERT_TRUE(btkit::sppPeerConnect(kService, kLocalUnit));
        ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::connected; }));
    }
    std::string readAll() {
        std::string text;
        uint8_t buffer[64];
        uint32_t len;
        // len carries the buffer's size in and the bytes read out, so it is set anew each round. A
        // full 64-byte ring takes two rounds: 64 bytes, then 0, which ends the loop.
        do {
            len = sizeof buffer;
            EXPECT_EQ(adapter.readData(buffer, &len), 0);
            text.append(reinterpret_cast<char*>(buffer), len);
        } while (len > 0);
        return text;
    }

    tarn::armi::IoService io;
    // The receive ring holds 64 bytes and the send ring 32; the overflow and free-space checks
    // below depend on these sizes.
    SppAdapter adapter{64, 32};
    Seen seen;
};

TEST_F(SppAdapterTest, PublishesTheServiceRecordOfDevA) {
    open();
    const auto record = btkit::sppRecord(kService);
    using Bytes = std::vector<uint8_t>;
    ASSERT_EQ(record.size(), 6u);
    // The channel is taken from the published record and put into the expected bytes, so the test
    // fixes where it stands but not which number the stack hands out.
    const uint8_t channel = record[1].value.back();
    EXPECT_NE(channel, 0xA5);
    const std::vector<std::pair<uint16_t, Bytes>> expected = {
        {0x0001,
         {0x35, 0x11, 0x1C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F,
          0x9B, 0x34, 0xFB}},
        {0x0004, {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel}},
        {0x0005, {0x35, 0x03, 0x19, 0x10, 0x02}},
        {0x0006, {0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}},
        {0x0009, {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02}},
        {0x0100, {0x25, 0x05, 'D', 'e', 'v', ' ', 'A', 0x00}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(record[i].id, expected[i].first);
        EXPECT_EQ(record[i].value, expected[i].second) << "attribute " << expected[i].first;
    }
}

TEST_F(SppAdapterTest, OwnServiceClassGoesIntoTheRecordAsWritten) {
    const uint8_t uuid[16] = {0x2a, 0x60, 0xe3, 0xb2, 0xb8, 0x67, 0x11, 0xe5,
                              0x9a, 0x25, 0x8f, 0x33, 0x3f, 0x2b, 0xc1, 0xa9};
    ASSERT_EQ(adapter.activate(uuid, "QX APD", "RHP"), BT_STATUS_SUCCESS);
    ASSERT_EQ(adapter.open(), BT_STATUS_SUCCESS);
    const auto record = btkit::sppRecord("QX APD");
    ASSERT_EQ(record.size(), 6u);
    // The first three bytes stand before the UUID in the attribute's value; the remaining 16 must
    // equal the caller's array in the same byte order.
    EXPECT_EQ(std::vector<uint8_t>(record[0].value.begin() + 3, record[0].value.end()),
              std::vector<uint8_t>(uuid, uuid + 16));
}

TEST_F(SppAdapterTest, NothingWorksBeforeActivation) {
    EXPECT_EQ(adapter.getFreeSpace4WriteData(), 0u);
    uint8_t byte = 'x';
    uint32_t len = 1;
    EXPECT_EQ(adapter.writeData(&byte, &len), 1);
    // A refused write also sets the length to 0, so a caller that looks at the length alone does
    // not take the byte for sent.
    EXPECT_EQ(len, 0u);
    len = 1;
    EXPECT_EQ(adapter.readData(&byte, &len), 1);
    EXPECT_EQ(adapter.open(), 1);
    EXPECT_EQ(adapter.close(), 1);
    EXPECT_EQ(adapter.deactivate(), 1);
    // A static function, so it needs no activated adapter; a code it has no name for gives UNKNOWN
    // rather than null.
    EXPECT_STREQ(SppAdapter::discReason(133), "PROTOCOL_ERROR");
    EXPECT_STREQ(SppAdapter::discReason(7), "UNKNOWN");
}

TEST_F(SppAdapterTest, PeerComesAndGoesWithItsAddress) {
    open();
    connectPeer();
    btkit::sppPeerDisconnect(kService);
    ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::disconnected; }));
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.describe(0), "id [Connected], btaddr[00:1A:2B:3C:4D:5E]");
    EXPECT_EQ(seen.describe(1), "id [Disconnected], btaddr[00:1A:2B:3C:4D:5E]");
    // The port listens again.
    connectPeer();
}

TEST_F(SppAdapterTest, BytesTravelBothWaysThroughTheRings) {
    open();
    connectPeer();
    btkit::sppPeerSend(kService, "AT+RDIA\r");
    // Two events: Connected from connectPeer(), then DataToRead for this packet.
    ASSERT_TRUE(spin([&] { return seen.events.size() == 2; }));
    EXPECT_EQ(seen.describe(1), "id [DataToRead]");
    EXPECT_EQ(readAll(), "AT+RDIA\r");
    EXPECT_EQ(adapter.bytesRead(), 8u);

    const std::string text = "\r\nOK\r\n";
    uint32_t len = static_cast<uint32_t>(text.size());
    EXPECT_EQ(adapter.getFreeSpace4WriteData(), 32u);
    ASSERT_EQ(adapter.writeData(reinterpret_cast<const uint8_t*>(text.data()), &len), 0);
    EXPECT_EQ(len, text.size());
    ASSERT_TRUE(spin([&] { return btkit::sppPeerReceived(kService) == text; }));
    // The six bytes have left the ring once the peer has them, so the whole 32 bytes are free
    // again.
    EXPECT_EQ(adapter.getFreeSpace4WriteData(), 32u);

    // More than the receive ring holds: the rest is dropped, the ring keeps what fits.
    btkit::sppPeerSend(kService, std::string(100, 'z'));
    ASSERT_TRUE(spin([&] { return seen.events.size() == 3; }));
    // The ring was emptied by the earlier readAll(), so 64 of the 100 bytes fit and 36 are lost.
    EXPECT_EQ(readAll(), std::string(64, 'z'));

    // Buffers cleared for a new peer hold nothing of the old one.
    btkit::sppPeerSend(kService, "stale");
    ASSERT_TRUE(spin([&] { return seen.events.size() == 4; }));
    adapter.clearRxBuffer();
    // DataToRead was already signalled for these bytes, so a reader must accept that a read after
    // the signal can yield nothing.
    EXPECT_EQ(readAll(), "");
}

TEST_F(SppAdapterTest, CloseWhileConnectedDisconnectsThroughTheKit) {
    open();
    connectPeer();
    // With a peer connected, closing just starts the disconnection and returns busy. The state
    // stays at disconnecting, and deactivate() returns 1, until the kit has reported the end of
    // the link.
    EXPECT_EQ(adapter.close(), BT_STATUS_BUSY);
    EXPECT_EQ(adapter.getConnectionState(), util::ConnectionState::disconnecting);
    EXPECT_EQ(adapter.deactivate(), 1);
    ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::disconnected; }));
    EXPECT_FALSE(btkit::sppPeerConnected(kService));
    EXPECT_EQ(adapter.deactivate(), 0);
    // Deactivation withdraws the service record, and a peer can no longer connect to the service.
    EXPECT_TRUE(btkit::sppRecord(kService).empty());
    EXPECT_FALSE(btkit::sppPeerConnect(kService, kLocalUnit));
}

TEST_F(SppAdapterTest, BridgedClientIsThePeer) {
    // The variable has to be set before open() and is removed right after it, so later tests in
    // this process do not get a bridge. Its address is the one the Connected event reports below.
    ASSERT_EQ(::setenv("TARN_SIM_RDP", "00:1A:2B:3C:4D:5E", 1), 0);
    (void)testkit::prepare(btkit::kHuRdpBridgePath);
    open();
    ::unsetenv("TARN_SIM_RDP");
    const std::string path = util::sysPath(btkit::kHuRdpBridgePath);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::connected; }));
    EXPECT_EQ(seen.describe(0), "id [Connected], btaddr[00:1A:2B:3C:4D:5E]");

    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    std::string received;
    // A stream may deliver the line in pieces, so each pass of the predicate appends what has
    // arrived so far.
    ASSERT_TRUE(spin([&] {
        received += readAll();
        return received == "AT\r";
    }));
    const std::string text = "\r\nOK\r\n";
    uint32_t len = static_cast<uint32_t>(text.size());
    ASSERT_EQ(adapter.writeData(reinterpret_cast<const uint8_t*>(text.data()), &len), 0);
    // The descriptor is blocking, so the test waits until the bytes have got through before it
    // reads.
    ASSERT_TRUE(spin([&] { return btkit::sppPeerReceived(kService) == text; }));
    // Zeroed and larger than the six bytes expected, so the text read into it is terminated when
    // it becomes a string.
    char buffer[16] = {};
    ASSERT_EQ(::read(fd, buffer, sizeof buffer), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(std::string(buffer), text);

    // The unit drops the link: the client's connection ends.
    EXPECT_EQ(adapter.close(), BT_STATUS_BUSY);
    ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::disconnected; }));
    // A read of 0 is the end of the stream: the client sees the dropped link as a closed
    // connection.
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
    ::close(fd);
    btkit::stopSppBridge();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(SppAdapterTest, LinesAreReadOnlyAfterTheLinkChangesBeforeThem) {
    open();
    RdpEngine engine(io, adapter, adapter);
    std::vector<std::string> order;
    // Listens to the adapter after the engine, as a dispatcher does, and handles link changes on
    // the loop.
    struct LinkWatcher : util::EventEmitter::EventListener {
        LinkWatcher(tarn::armi::IoService& io, std::vector<std::string>& order) : io(io), order(order) {}
        void onEvent(const util::Event& event) override {
            const auto id = static_cast<const SppAdapterEvent&>(event).getEventId();
            if (id != SppAdapterEvents::DataToRead) {
                // Posted rather than recorded at once, so that order shows when the loop gets to
                // the link change and can be compared with the lines the engine reads.
                tarn::armi::net::post(
                    io, [this, id] { order.push_back(id == SppAdapterEvents::Connected ? "up" : "down"); });
            }
        }
        tarn::armi::IoService& io;
        std::vector<std::string>& order;
    } watcher(io, order);
    struct Lines : util::EventEmitter::EventListener {
        explicit Lines(std::vector<std::string>& order) : order(order) {}
        void onEvent(const util::Event& event) override {
            order.push_back(static_cast<const RdpCmdEvent&>(event).getEventIdAsStr());
        }
        std::vector<std::string>& order;
    } lines(order);
    adapter.connect(&watcher, "watcher");
    engine.connect(&lines, "lines");
    connectPeer();
    // The first "up" has to be through the loop before the lag is staged, or it would mix with the
    // changes queued below.
    ASSERT_TRUE(spin([&] { return order.size() == 1; }));

    // The loop lags behind the stack: the old peer's line, the link change and the new peer's
    // line are all there before the loop runs.
    btkit::sppPeerSend(kService, "AT\r");
    btkit::sppPeerDisconnect(kService);
    // Pumps the kit alone until it has nothing left to run. The io loop stands still meanwhile, so
    // whatever the adapter and the watcher post to it piles up.
    while (btkit::pump() > 0) {
    }
    ASSERT_TRUE(btkit::sppPeerConnect(kService, kLocalUnit));
    btkit::sppPeerSend(kService, "AT+RDIA\r");
    while (btkit::pump() > 0) {
    }
    ASSERT_TRUE(spin([&] { return order.size() == 5; }));
    // The old peer's "AT" is reported after the new peer's "up", since the link changes were
    // queued before the loop ran; both lines survive and keep their order.
    EXPECT_EQ(order, (std::vector<std::string>{"up", "down", "up", "Test", "ReportDiagInfo"}));
    // Both listeners are locals declared after the engine, so they are destroyed before it and
    // before the adapter, and have to be taken off first.
    engine.disconnect(&lines);
    adapter.disconnect(&watcher);
}

TEST(SppOsTest, WaitEndsWhenResumedOrTimedOut) {
    SppOsDev os{};
    os.waitFd = -1;
    ASSERT_EQ(SPPOS_devOsInit(&os), BT_STATUS_SUCCESS);
    // Nothing has resumed the device yet, so the wait runs out its 10 ms and reports failure.
    EXPECT_EQ(SPPOS_Wait(&os, 10), BT_STATUS_FAILED);
    SPPOS_Resume(&os);
    // A resume that came before the wait is remembered and ends it with success. It counts once:
    // the next wait, with no time to spend, fails.
    EXPECT_EQ(SPPOS_Wait(&os, 1000), BT_STATUS_SUCCESS);
    EXPECT_EQ(SPPOS_Wait(&os, 0), BT_STATUS_FAILED);
    // The lock is recursive.
    SPPOS_LockDev(&os);
    EXPECT_EQ(SPPOS_Ioctl(&os, 0, nullptr), BT_STATUS_SUCCESS);
    SPPOS_UnlockDev(&os);
    EXPECT_EQ(SPPOS_devOsdeinit(&os), BT_STATUS_SUCCESS);
    EXPECT_EQ(os.waitFd, -1);
}

TEST_F(SppAdapterTest, EngineAnswersEveryLineOfAPacketAtOnce) {
    open();
    RdpEngine engine(io, adapter, adapter);
    struct Answering : util::EventEmitter::EventListener {
        explicit Answering(RdpEngine& e) : engine(e) {}
        void onEvent(const util::Event& event) override {
            ids.push_back(static_cast<const RdpCmdEvent&>(event).getEventId());
            EXPECT_EQ(event.getSender(), &engine);
            // Answers from inside the callback, so the engine is asked to send while it is still
            // working through the packet that held the line.
            engine.getRespondent().sendInstantRespOk();
        }
        RdpEngine& engine;
        std::vector<int> ids;
    } answering(engine);
    engine.connect(&answering, "test");
    connectPeer();
    // Holds one whole line and the start of another: just the first is answered, and "AT+RD" is
    // kept for the next packet.
    btkit::sppPeerSend(kService, "AT\rAT+RD");
    ASSERT_TRUE(spin([&] { return btkit::sppPeerReceived(kService) == "\r\nOK\r\n"; }));
    // "IA" completes the kept part to "AT+RDIA" and a third line follows, so this packet yields
    // two commands.
    btkit::sppPeerSend(kService, "IA\rAT+RINR\r");
    ASSERT_TRUE(spin([&] { return answering.ids.size() == 3; }));
    EXPECT_EQ(answering.ids,
              (std::vector<int>{RdpCmdEvents::Test, RdpCmdEvents::ReportDiagInfo, RdpCmdEvents::Inquiry}));
    // Three answers of six bytes each, "\r\nOK\r\n", make 18.
    ASSERT_TRUE(spin([&] { return btkit::sppPeerReceived(kService).size() == 18; }));

    // An unfinished line of a peer that left is not continued by the next one.
    btkit::sppPeerSend(kService, "AT+RD");
    // Connected and three DataToRead events; waiting for the last one makes sure the fragment has
    // reached the adapter before the peer leaves.
    ASSERT_TRUE(spin([&] { return seen.events.size() == 4; }));
    btkit::sppPeerDisconnect(kService);
    ASSERT_TRUE(spin([&] { return adapter.getConnectionState() == util::ConnectionState::disconnected; }));
    connectPeer();
    btkit::sppPeerSend(kService, "LR\rAT\r");
    ASSERT_TRUE(spin([&] { return answering.ids.size() == 5; }));
    // Joined to the old fragment the line would read "AT+RDLR"; on its own "LR" is no command, and
    // the Error event shows that the fragment was discarded.
    EXPECT_EQ(answering.ids[3], RdpCmdEvents::Error);
    EXPECT_EQ(answering.ids[4], RdpCmdEvents::Test);
    engine.disconnect(&answering);
}

}  // namespace
