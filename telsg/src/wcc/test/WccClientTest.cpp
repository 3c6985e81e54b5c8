// The WCC client against the fake WCC peer over TCP: framing of the byte stream, the status
// mirror, reconnection and the keep-alive options.
#include "telsg/src/wcc/WccClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "debug/OSW_debugTest.h"
#include "simulator/wcc/FakeWccPeer.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "util/TimeScale.h"

namespace {

using Events = nad::ConnectionEvents;
using Frames = std::vector<std::pair<uint8_t, std::string>>;

std::string byte(uint8_t value) {
    return std::string(1, static_cast<char>(value));
}

std::pair<uint8_t, std::string> status(uint8_t value) {
    return {wcc::ConnectionStatus, byte(value)};
}

class WccClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_thread = std::thread([this] { m_io.run(); });
        nad = std::make_shared<NadAdapterProxy>(m_io, "NadAdapter");
        wlan = std::make_shared<WlanConfProxy>(m_io);
        params.wccProtocolUsage = true;
        params.dpdKeepAliveFailedProbes = 3;
        params.dpdKeepAliveInterval = 7;
        params.dpdKeepAliveTime = 11;
        onLoop([this] {
            client = std::make_unique<WccClient>(m_io, nad, wlan, userRequest, noService);
            client->setSocketConnection("127.0.0.1", std::to_string(peer.port()), params);
            client->onWlanServiceEvent(WlanConfInterface::Connected);
        });
        ASSERT_NO_FATAL_FAILURE(waitForLink(1));
    }
    // The peer accepted the connection and the client has taken it up.
    void waitForLink(int connection) {
        ASSERT_TRUE(peer.waitForConnections(connection));
        bool up = false;
        for (int i = 0; i < 2000 && !up; ++i) {
            onLoop([&] { up = client->linkUp(); });
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_TRUE(up);
    }
    void TearDown() override {
        onLoop([this] {
            client->stopSocketConnection();
            client.reset();
            nad.reset();
            wlan.reset();
        });
        m_work.reset();
        m_thread.join();
    }

    template <class F>
    void onLoop(F body) {
        std::promise<void> done;
        m_io.post([&] {
            body();
            done.set_value();
        });
        done.get_future().get();
    }

    void event(Events::EventId id, const std::function<void(util::ParcelCollection&)>& fill) {
        onLoop([&] {
            nad::ConnectionEvent ev(id);
            fill(ev.getParcels());
            client->onServiceEvent(ev);
        });
    }
    void modemStatus(uint8_t value) {
        event(Events::EventIdInternetConnectionStatus, [value](util::ParcelCollection& p) {
            p.add<nad::InternetConnectionStatus>("status") =
                static_cast<nad::InternetConnectionStatus>(value);
        });
    }
    void dns(uint32_t primary, uint32_t secondary) {
        event(Events::EventIdInternetConnectionDnsConfiguration, [=](util::ParcelCollection& p) {
            p.add<uint32_t>("primaryDnsServer") = primary;
            p.add<uint32_t>("secondaryDnsServer") = secondary;
        });
    }

    // The frames of one connection, after waiting until at least count arrived in all.
    Frames received(std::size_t count, int connection = 1) {
        EXPECT_TRUE(peer.waitForFrames(count)) << "frames so far: " << peer.frames().size();
        Frames out;
        for (const auto& f : peer.frames()) {
            if (f.connection == connection) {
                out.emplace_back(f.type, f.payload);
            }
        }
        return out;
    }

    util::ScopedTimeScale m_scale{0.01};  // 2 s reconnection in 20 ms
    boost::asio::io_service m_io;
    std::unique_ptr<boost::asio::io_service::work> m_work =
        std::make_unique<boost::asio::io_service::work>(m_io);
    std::thread m_thread;
    wccsim::FakeWccPeer peer;
    std::shared_ptr<NadAdapterProxy> nad;
    std::shared_ptr<WlanConfProxy> wlan;
    std::shared_ptr<TelSGServiceImpl> noService;
    bool userRequest = false;
    WccParams params;
    std::unique_ptr<WccClient> client;
};

// One step: a modem status ("s" and the value), a peer request ("C", "D") or the telephone
// service's outcome of it ("o" and the status), and the status frames that step alone makes the
// unit send. The last status of each case is the link's real state.
struct Step {
    std::string action;
    std::vector<uint8_t> sent;
};
struct MirrorCase {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(WccClientTest, StatusMirrorAndConnectionRequests) {
    const MirrorCase cases[] = {
        {"first report after connecting is 0, then idle", {{"s2", {0}}, {"s0", {}}, {"s2", {}}}},
        {"connect while disconnected, modem connects", {{"s0", {0}}, {"C", {3}}, {"s3", {}}, {"s2", {2}}}},
        {"connect while connecting fails", {{"s0", {0}}, {"C", {3}}, {"s4", {4}}}},
        {"connect while connected", {{"s2", {0}}, {"C", {3, 2}}}},
        {"connect without network", {{"s19", {0}}, {"C", {3, 4}}}},
        {"connected link lost", {{"s0", {0}}, {"C", {3}}, {"s2", {2}}, {"s0", {1, 0}}}},
        {"roaming then disconnecting", {{"s0", {0}}, {"C", {3}}, {"s13", {13}}, {"s1", {1}}, {"s0", {0}}}},
        {"connection not permitted", {{"s0", {0}}, {"C", {3}}, {"s18", {9}}}},
        {"disconnect while disconnecting", {{"s1", {0}}, {"D", {1}}}},
        {"disconnect without network", {{"s19", {0}}, {"D", {1, 0}}}},
        {"disconnect while connected", {{"s2", {0}}, {"D", {1}}, {"s1", {}}, {"s0", {0}}}},
        // Every final state of a pending request reaches the peer.
        {"connect fails in the PPP configuration", {{"s0", {0}}, {"C", {3}}, {"s3", {}}, {"s7", {7}}}},
        {"connect fails without dial tone, modem idle after",
         {{"s0", {0}}, {"C", {3}}, {"s5", {5}}, {"s0", {}}}},
        {"connect while connecting fails in authentication", {{"s3", {0}}, {"C", {3}}, {"s8", {8}}}},
        {"connect while disconnecting: modem 0, 3, 2",
         {{"s0", {0}},
          {"C", {3}},
          {"s2", {2}},
          {"D", {1}},
          {"s1", {}},
          {"C", {3}},
          {"s0", {4}},
          {"s3", {3}},
          {"s2", {2}}}},
        {"disconnect fails, modem stays connected",
         {{"s0", {0}}, {"C", {3}}, {"s2", {2}}, {"D", {1}}, {"s2", {2}}}},
        {"disconnect ends in a failure state",
         {{"s0", {0}}, {"C", {3}}, {"s2", {2}}, {"D", {1}}, {"s1", {}}, {"s7", {0}}}},
        {"disconnect while connecting", {{"s3", {0}}, {"D", {1}}, {"s0", {0}}}},
        {"connect refused by the service", {{"s0", {0}}, {"C", {3}}, {"o4", {4}}, {"s0", {}}}},
    };
    int connection = 1;
    for (const MirrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (connection > 1) {
            // Each case on a fresh link: the unit starts again from "nothing reported".
            peer.drop();
            ASSERT_NO_FATAL_FAILURE(waitForLink(connection));
        }
        std::vector<uint8_t> expected;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.action);
            if (step.action == "C" || step.action == "D") {
                ASSERT_TRUE(peer.sendRaw(wccsim::FakeWccPeer::request(step.action == "C" ? 1 : 2)));
                if (step.sent.empty()) {
                    continue;
                }
            } else if (step.action[0] == 'o') {
                const auto outcome = static_cast<uint8_t>(std::stoi(step.action.substr(1)));
                onLoop([&] { client->reportRequestOutcome(outcome); });
            } else {
                modemStatus(static_cast<uint8_t>(std::stoi(step.action.substr(1))));
            }
            expected.insert(expected.end(), step.sent.begin(), step.sent.end());
            std::vector<uint8_t> got;
            for (int attempt = 0; attempt < 1000 && got.size() < expected.size(); ++attempt) {
                got.clear();
                for (const auto& [type, payload] : received(0, connection)) {
                    if (type == wcc::ConnectionStatus) {
                        got.push_back(static_cast<uint8_t>(payload[0]));
                    }
                }
                if (got.size() < expected.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            EXPECT_EQ(got, expected);
        }
        std::string lastRequest;
        for (const Step& step : c.steps) {
            if (step.action == "C" || step.action == "D") {
                lastRequest = step.action;
            }
        }
        EXPECT_EQ(userRequest, lastRequest == "D");
        ++connection;
    }
}

TEST_F(WccClientTest, ConnectWhileConnectedSendsSignalAndDnsAtOnce) {
    modemStatus(2);
    dns(0x0A000001, 0);  // no secondary: the primary is sent twice
    ASSERT_EQ(received(1), (Frames{status(0)}));
    ASSERT_TRUE(peer.sendRaw(wccsim::FakeWccPeer::request(1)));
    Frames frames = received(5);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1], status(3));
    EXPECT_EQ(frames[2], status(2));
    EXPECT_EQ(frames[3].first, wcc::SignalStrength);
    EXPECT_EQ(frames[4],
              (std::pair<uint8_t, std::string>(wcc::DnsServers, std::string("\x0A\0\0\x01\x0A\0\0\x01", 8))));
}

TEST_F(WccClientTest, FramesSplitOrJoinedAreAllFoundAndOthersIgnored) {
    modemStatus(0);
    ASSERT_EQ(received(1), (Frames{status(0)}));
    // A DISCONNECT in three pieces, with bytes before its marker.
    for (const char* piece : {"xyPA", "SS\x02", "\x01"}) {
        ASSERT_TRUE(peer.sendRaw(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(peer.sendRaw(byte(2)));
    EXPECT_EQ(received(2), (Frames{status(0), status(1)}));
    EXPECT_TRUE(userRequest);
    // Ignored: a length of 3, a frame of type 2; then CONNECT and DISCONNECT in one write.
    ASSERT_TRUE(peer.sendRaw(std::string("PASS\x03\x01\x01\x01", 8) + std::string("PASS\x02\x02\x01", 7) +
                             wccsim::FakeWccPeer::request(1) + wccsim::FakeWccPeer::request(2)));
    EXPECT_EQ(received(4), (Frames{status(0), status(1), status(3), status(1)}));
}

TEST_F(WccClientTest, ReconnectsAfterEveryLossAndDropsTheOldLinksBytes) {
    modemStatus(0);
    ASSERT_EQ(received(1), (Frames{status(0)}));
    // Half a frame, then the link ends: nothing of it may combine with the next link's bytes.
    ASSERT_TRUE(peer.sendRaw(std::string("PASS\x02", 5)));
    peer.drop();
    ASSERT_NO_FATAL_FAILURE(waitForLink(2));
    ASSERT_TRUE(peer.sendRaw(std::string("\x01\x02", 2) + wccsim::FakeWccPeer::request(1)));
    ASSERT_TRUE(peer.sendRaw(wccsim::FakeWccPeer::request(2)));
    EXPECT_EQ(received(3, 2), (Frames{status(3), status(1)}));
    peer.drop();
    ASSERT_NO_FATAL_FAILURE(waitForLink(3));
    // The first report on a new link is 0, whatever the modem's state.
    modemStatus(2);
    EXPECT_EQ(received(4, 3), (Frames{status(0)}));
}

TEST_F(WccClientTest, WlanDisconnectedTakesTheLinkDownAndConnectedBringsItBack) {
    modemStatus(0);
    ASSERT_EQ(received(1), (Frames{status(0)}));
    onLoop([this] { client->onWlanServiceEvent(WlanConfInterface::Disconnected); });
    for (int i = 0; i < 2000 && peer.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(peer.connected());
    onLoop([this] { client->onWlanServiceEvent(WlanConfInterface::Connected); });
    ASSERT_NO_FATAL_FAILURE(waitForLink(2));
    // What was reported stays: an unchanged status sends nothing, a CONNECT is answered.
    modemStatus(0);
    ASSERT_TRUE(peer.sendRaw(wccsim::FakeWccPeer::request(1)));
    EXPECT_EQ(received(2, 2), (Frames{status(3)}));
}

// A peer that sends half a megabyte of requests and does not read the answers cannot make the client
// hold them: what waits for the peer stays bounded, and when it reads again it learns the status.
TEST_F(WccClientTest, PeerThatDoesNotReadCannotMakeTheClientHoldUnboundedOutput) {
    struct Flood {
        const char* name;
        std::string requests;
    };
    const Flood floods[] = {
        {"disconnect requests", wccsim::FakeWccPeer::request(2)},
        {"connect and disconnect requests",
         wccsim::FakeWccPeer::request(1) + wccsim::FakeWccPeer::request(2)},
    };
    modemStatus(0);
    ASSERT_EQ(received(1), (Frames{status(0)}));
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        peer.setReading(false);
        std::string chunk;
        while (chunk.size() < 32 * 1024) {
            chunk += flood.requests;
        }
        const int fd = peer.connectionFd();
        ASSERT_GE(fd, 0);
        std::size_t sent = 0;
        std::size_t largest = 0;
        while (sent < 512 * 1024) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 200) <= 0) {
                break;  // the client has stopped reading
            }
            const std::size_t at = sent % chunk.size();
            ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
            onLoop([&] { largest = std::max(largest, client->outputBacklog()); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        onLoop([&] { largest = std::max(largest, client->outputBacklog()); });
        EXPECT_GE(sent, 128u * 1024) << "the flood was too small to tell";
        EXPECT_LE(largest, 16u * 1024) << "after " << sent << " bytes of requests";
        peer.setReading(true);
        // The link is still the first; the last request was a DISCONNECT.
        bool settled = false;
        for (int i = 0; i < 2000 && !settled; ++i) {
            std::size_t backlog = 1;
            onLoop([&] { backlog = client->outputBacklog(); });
            const auto frames = peer.frames();
            settled = backlog == 0 && !frames.empty() && frames.back().connection == 1 &&
                      frames.back().type == wcc::ConnectionStatus && frames.back().payload == byte(1);
            if (!settled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_TRUE(settled);
        EXPECT_EQ(peer.connections(), 1);
        peer.clearFrames();
    }
}

// A peer that never answers the connection attempt costs one bounded attempt, then a new one.
TEST_F(WccClientTest, ConnectAttemptToASilentPeerTimesOut) {
    // A listener whose only backlog place is taken: further connection attempts get no answer.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

    oswtest::LogCapture log;
    std::unique_ptr<WccClient> silent;
    onLoop([&] {
        silent = std::make_unique<WccClient>(m_io, nad, wlan, userRequest, noService);
        silent->setSocketConnection("127.0.0.1", std::to_string(ntohs(sa.sin_port)), params);
        silent->onWlanServiceEvent(WlanConfInterface::Connected);
    });
    // 10 s at the test's time scale, not the system's two minutes of SYN retries.
    EXPECT_TRUE(log.waitFor("WCC connect error", -1, std::chrono::seconds(3)));
    EXPECT_TRUE(log.waitFor("WCC client reconnect", -1, std::chrono::seconds(3)));
    onLoop([&] {
        silent->stopSocketConnection();
        silent.reset();
    });
    ::close(filler);
    ::close(listener);
}

// A port text that is not a number from 1 to 65535 is refused, not wrapped onto another port.
TEST_F(WccClientTest, PortTextOutsideTheRangeIsRefused) {
    wccsim::FakeWccPeer other;
    const uint16_t port = other.port();
    const std::string refused[] = {std::to_string(port + 65536), std::to_string(port + 131072),
                                   "-" + std::to_string(65536 - port), std::to_string(port) + "x", ""};
    std::vector<std::unique_ptr<WccClient>> clients;
    auto start = [&](const std::string& text) {
        onLoop([&] {
            clients.push_back(std::make_unique<WccClient>(m_io, nad, wlan, userRequest, noService));
            clients.back()->setSocketConnection("127.0.0.1", text, params);
            clients.back()->onWlanServiceEvent(WlanConfInterface::Connected);
        });
    };
    for (const std::string& text : refused) {
        start(text);
    }
    // Ten connection delays at the test's time scale.
    EXPECT_FALSE(other.waitForConnections(1, std::chrono::milliseconds(300)));
    start(" " + std::to_string(port));
    EXPECT_TRUE(other.waitForConnections(1));
    onLoop([&] {
        for (auto& c : clients) {
            c->stopSocketConnection();
        }
        clients.clear();
    });
}

// The endpoint changes only when host and port are both valid: a bad value keeps the endpoint
// there was, and without any valid one the client does not connect at all (and says so once).
TEST_F(WccClientTest, EndpointChangesOnlyWithAValidHostAndPort) {
    struct Case {
        const char* what;
        bool firstIsKnown;  // a valid endpoint (the first peer) is given before the bad value
        std::string host;   // the bad value's host and port ("second": the second peer's port)
        std::string port;
    };
    const Case cases[] = {
        {"host with a trailing space", false, "127.0.0.1 ", "second"},
        {"unspecified host", false, "0.0.0.0", "second"},
        {"port that is no number", false, "127.0.0.1", "x"},
        {"host with a trailing space after a valid endpoint", true, "127.0.0.1 ", "second"},
        {"host that is a name after a valid endpoint", true, "localhost", "second"},
        {"port out of range after a valid endpoint", true, "127.0.0.1", "70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wccsim::FakeWccPeer first;
        wccsim::FakeWccPeer second;
        oswtest::LogCapture log;
        std::unique_ptr<WccClient> client;
        onLoop([&] {
            client = std::make_unique<WccClient>(m_io, nad, wlan, userRequest, noService);
            if (c.firstIsKnown) {
                client->setSocketConnection("127.0.0.1", std::to_string(first.port()), params);
            }
            client->setSocketConnection(c.host, c.port == "second" ? std::to_string(second.port()) : c.port,
                                        params);
            client->onWlanServiceEvent(WlanConfInterface::Connected);
        });
        if (c.firstIsKnown) {
            EXPECT_TRUE(first.waitForConnections(1));
        } else {
            EXPECT_TRUE(log.waitFor("WCC no valid peer endpoint", -1, std::chrono::seconds(3)));
            // Another chance to connect: still nothing, and no second line.
            onLoop([&] { client->onWlanServiceEvent(WlanConfInterface::Connected); });
        }
        // Ten connection delays at the test's time scale.
        EXPECT_FALSE(second.waitForConnections(1, std::chrono::milliseconds(300)));
        const auto texts = log.texts();
        auto lines = [&texts](const std::string& part) {
            return std::count_if(texts.begin(), texts.end(),
                                 [&part](const std::string& t) { return t.find(part) != std::string::npos; });
        };
        EXPECT_EQ(lines("WCC exception - endpoint"), 1);
        if (!c.firstIsKnown) {
            EXPECT_EQ(lines("WCC no valid peer endpoint"), 1);
            EXPECT_EQ(lines("WCC start async_connect"), 0);
        }
        onLoop([&] {
            client->stopSocketConnection();
            client.reset();
        });
    }
}

// The client's own socket toward the peer, found among the process's descriptors.
std::optional<int> clientSocket(uint16_t peerPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == peerPort) {
            return fd;
        }
    }
    return std::nullopt;
}

TEST_F(WccClientTest, KeepAliveOptionsComeFromTheVariantCoding) {
    auto fd = clientSocket(peer.port());
    ASSERT_TRUE(fd.has_value());
    struct Expect {
        int level;
        int name;
        int value;
    };
    for (const Expect& e : {Expect{SOL_SOCKET, SO_KEEPALIVE, 1}, Expect{IPPROTO_TCP, TCP_KEEPIDLE, 11},
                            Expect{IPPROTO_TCP, TCP_KEEPCNT, 3}, Expect{IPPROTO_TCP, TCP_KEEPINTVL, 7}}) {
        int value = -1;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(*fd, e.level, e.name, &value, &len), 0);
        EXPECT_EQ(value, e.value) << "option " << e.name;
    }
}

TEST(WccClientText, FrameTextsForTheLog) {
    EXPECT_EQ(WccClient::toStringWcc(wcc::DnsServers, std::string("\x0A\0\0\x01\xC0\xA8\x01\xFE", 8)),
              "WCC frame-> DNS PRIMARY: 10.0.0.1 DNS SECONDARY: 192.168.1.254");
    EXPECT_EQ(WccClient::toStringWcc(wcc::ConnectionStatus, byte(255)),
              "WCC frame-> Connection status: UNKNOWN");
    EXPECT_EQ(WccClient::toStringWcc(wcc::SignalStrength, byte(9)), "WCC frame-> Signal strength:");
    EXPECT_EQ(WccClient::toStringWcc(wcc::DataVolumePackageStatus, byte(2)),
              "WCC frame-> Data volume package status: CONSUMED");
}

}  // namespace
