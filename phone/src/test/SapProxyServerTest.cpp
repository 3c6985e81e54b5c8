// The SIM access client: its interface over the service socket and the data socket driven by a
// small client that speaks SAP messages, toward the simulated phone's SIM.
#include "phone/src/SapProxyServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "phone/src/BtAdapter.h"
#include "phone/src/test/TestPhone.h"
#include "proxies/SapServerProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SimPhone.h"
#include "simulator/btkit/SimSap.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"
#include "util/SysPath.h"

namespace {

using namespace std::chrono_literals;
using tarn::armi::ErrorCode;
using Bytes = std::vector<uint8_t>;

using phonetest::kPhone;

// A SAP message: header, then one parameter per (id, value), values padded to 4 bytes.
Bytes message(uint8_t id, const std::vector<std::pair<uint8_t, Bytes>>& parameters) {
    // The length takes two bytes, high byte first, and counts the value without its padding. The
    // id 0x00 with one parameter 0x00 of value 01 00 gives 00 01 00 00, then 00 00 00 02, then 01
    // 00 00 00.
    Bytes out{id, static_cast<uint8_t>(parameters.size()), 0, 0};
    for (const auto& [pid, value] : parameters) {
        out.insert(out.end(),
                   {pid, 0, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
        out.insert(out.end(), value.begin(), value.end());
        // The outer remainder keeps an aligned value from getting four extra bytes: a length of 7
        // adds one zero, a length of 4 adds none.
        out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
    }
    return out;
}

const Bytes kConnectReq = message(0x00, {{0x00, {0x01, 0x00}}});
const Bytes kConnectResp = message(0x01, {{0x01, {0x00}}});
const Bytes kStatusInd = message(0x11, {{0x08, {0x01}}});

Bytes apdu(const Bytes& command) {
    return message(0x05, {{0x04, command}});
}
Bytes apduResp(const Bytes& response) {
    return message(0x06, {{0x02, {0x00}}, {0x05, response}});
}

// The modem side's end of the data socket.
class DataClient {
public:
    ~DataClient() { close(); }
    bool connect() {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const std::string path = util::sysPath(SapProxyServer::kDataSocketPath);
        // The structure was zeroed and one byte is held back, so the path stays terminated even
        // when it is cut.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool send(const Bytes& bytes) {
        return ::write(m_fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // Takes what has arrived, without waiting.
    Bytes& received() {
        // Bytes pile up in m_received over several calls, and the reference lets a test clear them
        // between exchanges. The loop ends when nothing is waiting and also when the server has
        // closed, so a caller cannot tell the two apart.
        uint8_t buffer[2048];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            m_received.insert(m_received.end(), buffer, buffer + n);
        }
        return m_received;
    }

private:
    int m_fd = -1;
    Bytes m_received;
};

// Runs the adapter, the server and the proxy on the single m_io, which moves only while ask, until
// or runUntil drives it. The fixture is the proxy's listener and records link changes in
// m_connection in the order they arrive. m_io is declared first because the other members hold on
// to it and must be destroyed before it.
class SapProxyServerTest : public ::testing::Test, public SapServerProxy::ServiceListener {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::PhoneDesc phone;
        phone.address = kPhone.toBdAddr();
        btkit::setPhone(phone);
        ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        ASSERT_TRUE(m_server.activate());
        ASSERT_TRUE(m_server.start());
        m_server.startSapDataServer();
        ASSERT_TRUE(m_proxy.open());
        m_proxy.addServiceListener(this);
    }
    void TearDown() override {
        m_server.stop();
        m_server.deactivate();
        m_adapter.deactivate();
        btkit::reset();
    }
    void onServiceEvent(const util::Event& event) override {
        if (const auto* c = dynamic_cast<const bt::ConnectionEvent*>(&event)) {
            m_connection.push_back(c->getEventId() == bt::ConnectionEvents::Connected ? "connected"
                                                                                      : "disconnected");
            EXPECT_EQ(c->getParcels().get<bt::BtProfile>("profile"), bt::BtProfile::SAP);
            EXPECT_EQ(c->getParcels().get<bt::BtAddress>("btaddr"), kPhone);
        }
    }
    // Turns an asynchronous proxy call into a plain one: send gets the callback to pass on, and
    // the loop runs until it is called or 10 seconds pass. A timeout is recorded as a failure and
    // gives a default value, since a fatal assertion cannot be used in a function that returns
    // something.
    template <class R, class Send>
    R ask(Send send) {
        std::optional<R> got;
        send([&](const R& result, const ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            got = result;
        });
        EXPECT_TRUE(testkit::runUntil(
            m_io, [&] { return got.has_value(); }, 10s));
        return got.value_or(R{});
    }
    bool until(const std::function<bool()>& done) { return testkit::runUntil(m_io, done, 10s); }
    // The call itself answers only pending; the link is up when the connected event arrives. The
    // wait ends as soon as m_connection has an entry, so it must be empty on entry. A fatal
    // failure leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void open() {
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.createServiceLink(kPhone.toString(), done); }),
                  util::Status::pending);
        ASSERT_TRUE(until([&] { return !m_connection.empty(); }));
        ASSERT_EQ(m_connection.back(), "connected");
    }
    std::vector<std::size_t> packetSizes() {
        std::vector<std::size_t> sizes;
        for (const auto& p : btkit::sapPackets()) {
            sizes.push_back(p.size());
        }
        return sizes;
    }

    tarn::armi::IoService m_io;
    ph::BtAdapter m_adapter{m_io, "/data/"};
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, SapServerInterface::socketPath};
    SapProxyServer m_server{m_acceptor, m_io};
    SapServerProxy m_proxy{m_io, "SapServer"};
    std::vector<std::string> m_connection;
};

TEST_F(SapProxyServerTest, ApduReachesTheSimAndTheAnswerComesBack) {
    DataClient modem;
    ASSERT_TRUE(modem.connect());
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(modem.send(kConnectReq));
    // One request brings two messages back to back, 12 bytes each, so the wait is for 24 bytes.
    Bytes expected = kConnectResp;
    expected.insert(expected.end(), kStatusInd.begin(), kStatusInd.end());
    ASSERT_TRUE(until([&] { return modem.received().size() >= expected.size(); }));
    EXPECT_EQ(modem.received(), expected);
    modem.received().clear();

    // Selects the file that the next command reads; the read names no file of its own.
    ASSERT_TRUE(modem.send(apdu({0x00, 0xA4, 0x08, 0x04, 0x02, 0x2F, 0xE2})));
    const Bytes selected = apduResp({0x90, 0x00});
    ASSERT_TRUE(until([&] { return modem.received().size() >= selected.size(); }));
    EXPECT_EQ(modem.received(), selected);
    modem.received().clear();
    ASSERT_TRUE(modem.send(apdu({0x00, 0xB0, 0x00, 0x00, 0x0A})));
    // The ten bytes asked for with 0x0A, followed by the status 90 00.
    const Bytes iccid = apduResp({0x98, 0x94, 0x20, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0, 0x90, 0x00});
    ASSERT_TRUE(until([&] { return modem.received().size() >= iccid.size(); }));
    EXPECT_EQ(modem.received(), iccid);

    // The phone ends the connection: the modem side learns it over the interface only.
    btkit::sapPhoneCloses();
    ASSERT_TRUE(until([&] { return m_connection.size() == 2; }));
    EXPECT_EQ(m_connection.back(), "disconnected");
}

TEST_F(SapProxyServerTest, LongMessageGoesInPiecesOfTheFrame) {
    btkit::setSapFrameSize(128);
    oswtest::LogCapture log;
    DataClient modem;
    ASSERT_TRUE(modem.connect());
    ASSERT_NO_FATAL_FAILURE(open());
    // With 4 bytes of message header and 4 of parameter header this makes 300 bytes; 292 is a
    // multiple of 4, so nothing is padded.
    Bytes command(292, 0x11);
    command[1] = 0xA4;
    const Bytes request = apdu(command);
    ASSERT_EQ(request.size(), 300u);
    ASSERT_TRUE(modem.send(request));
    const Bytes answer = apduResp({0x90, 0x00});
    ASSERT_TRUE(until([&] { return modem.received().size() >= answer.size(); }));
    EXPECT_EQ(modem.received(), answer);
    // Each packet carries one byte less than the frame size of 128: 127 + 127 + 46 = 300.
    EXPECT_EQ(packetSizes(), (std::vector<std::size_t>{127, 127, 46}));
    // An open channel has the kit's handler.
    EXPECT_FALSE(log.contains("no callback set"));
    ASSERT_EQ(btkit::sapReceived().size(), 1u);
    EXPECT_EQ(btkit::sapReceived()[0], request);
}

TEST_F(SapProxyServerTest, FramesTooSmallForDataDropTheMessage) {
    // One byte of a frame is not available for data, so neither size leaves room for a single byte
    // of the message.
    for (uint16_t frame : {0, 1}) {
        SCOPED_TRACE(frame);
        btkit::setSapFrameSize(frame);
        DataClient modem;
        ASSERT_TRUE(modem.connect());
        // Without this, open would take the events of the previous round for its own.
        m_connection.clear();
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(modem.send(kConnectReq));
        ASSERT_TRUE(modem.send(kConnectReq));
        // That nothing is sent cannot be waited for, so the loop runs for the full time and its
        // result is ignored.
        testkit::runUntil(
            m_io, [] { return false; }, 200ms);
        EXPECT_TRUE(btkit::sapPackets().empty());
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.disconnectServiceLink(done); }),
                  util::Status::pending);
        ASSERT_TRUE(until([&] { return m_connection.size() == 2; }));
    }
}

TEST_F(SapProxyServerTest, MessagesBeforeTheOpenAreNeverSent) {
    DataClient modem;
    ASSERT_TRUE(modem.connect());
    // Closed: the message is read and dropped; the next one is read normally.
    ASSERT_TRUE(modem.send(kConnectReq));
    // Gives the server time to read the message while the link is still closed. If it were read
    // only after the open, it would go out to the phone.
    testkit::runUntil(
        m_io, [] { return false; }, 100ms);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(modem.send(kConnectReq));
    ASSERT_TRUE(until([&] { return !modem.received().empty(); }));
    EXPECT_EQ(btkit::sapReceived(), (std::vector<Bytes>{kConnectReq}));
}

TEST_F(SapProxyServerTest, NextClientGetsOnlyItsOwnAnswers) {
    {
        DataClient first;
        ASSERT_TRUE(first.connect());
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(first.send(kConnectReq));
        // The first client leaves before the SIM's answers come.
    }
    // What the first client wrote can still be read after it closed its end. Once the request has
    // reached the SIM, the next wait lets the answers come while no client is connected.
    ASSERT_TRUE(until([&] { return btkit::sapReceived().size() == 1; }));
    testkit::runUntil(
        m_io, [] { return false; }, 200ms);
    DataClient second;
    ASSERT_TRUE(second.connect());
    // No new connect request is needed: the link to the phone outlives the data client.
    ASSERT_TRUE(second.send(apdu({0x00, 0xF2, 0x00, 0x00, 0x00})));
    const Bytes status = apduResp({0x90, 0x00});
    ASSERT_TRUE(until([&] { return second.received().size() >= status.size(); }));
    // The first client's answers would be 24 bytes, enough to end the wait for 20 above. The extra
    // time lets stray bytes arrive before the exact comparison.
    testkit::runUntil(
        m_io, [] { return false; }, 100ms);
    EXPECT_EQ(second.received(), status);
}

TEST_F(SapProxyServerTest, DataSocketIsPrivateAndSniffNeedsTheLink) {
    struct stat st {};
    ASSERT_EQ(::stat(util::sysPath(SapProxyServer::kDataSocketPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Forgets the kit calls made so far, so that the checks below see only those of
    // disableSniffMode.
    btkit::clearCalls();
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.disableSniffMode(false, done); }),
              util::Status::noConnection);
    EXPECT_TRUE(btkit::calls("CMGR_SetSniffTimer").empty());
    ASSERT_NO_FATAL_FAILURE(open());
    // The argument says whether sniff mode is disabled: false sets the sniff timer and true clears
    // it.
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.disableSniffMode(false, done); }),
              util::Status::success);
    ASSERT_EQ(btkit::calls("CMGR_SetSniffTimer").size(), 1u);
    EXPECT_EQ(btkit::calls("CMGR_SetSniffTimer")[0].args,
              (std::vector<long long>{2048, 64, 352, 352, 10000}));
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.disableSniffMode(true, done); }),
              util::Status::success);
    EXPECT_EQ(btkit::calls("CMGR_ClearSniffTimer").size(), 1u);
}

}  // namespace
