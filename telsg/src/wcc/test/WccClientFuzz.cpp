// The WCC client against a peer on TCP whose every move the input chooses: modem events (also in
// bursts), requests (also floods), garbage, reading stopped and resumed, the connection dropped.
// A fresh client, loop and peer for each input; the loop runs on this thread, one handler at a time.
// After every handler: no more than 16 KB wait for the peer (a link past it is dropped, and only
// then), and no request of the peer is acted on after a read ended with more than 1 KB waiting,
// until no more than 1 KB waits. Whenever the peer has read all: on each link the statuses it
// received are the ones the client sent, repeats aside, and of every other kind of frame it
// received a part of those sent, in order, the last one last (waiting frames are coalesced).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadEvents.h"
#include "proxies/WlanConfProxy.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "telsg/src/wcc/WccClient.h"
#include "telsg/src/wcc/WccFrame.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"

namespace {

using Events = nad::ConnectionEvents;
constexpr std::size_t kMaxActions = 32;
constexpr std::size_t kReadPause = 1024;
constexpr std::size_t kMaxBacklog = 16 * 1024;
const uint8_t kStatuses[] = {0, 1, 2, 3, 4, 9, 13, 15, 17, 18, 19};
const std::string kNotRead = "WCC peer does not read: ";

[[noreturn]] void fail(const std::string& what, const std::vector<std::string>& played) {
    std::fprintf(stderr, "WCC client fuzz: %s\nactions:", what.c_str());
    for (const auto& a : played) {
        std::fprintf(stderr, " [%s]", a.c_str());
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

// The frames the client sent (its log) and those the peer received, per link.
struct Link {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    bool ended = false;
};

class Harness {
public:
    Harness() {
        OSW_debugSetTestSink(&Harness::onLine, this);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int small = 4096;  // the client's writes back up soon when the peer stops reading
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("no listening socket", m_played);
        }
        m_client = std::make_unique<WccClient>(m_io, m_nad, m_wlan, m_userRequest, m_noService);
        WccParams params;
        params.wccProtocolUsage = true;
        params.dpdKeepAliveFailedProbes = 3;
        params.dpdKeepAliveInterval = 7;
        params.dpdKeepAliveTime = 11;
        m_client->setSocketConnection("127.0.0.1", std::to_string(ntohs(address.sin_port)), params);
        m_client->onWlanServiceEvent(WlanConfInterface::Connected);
        awaitLink();
    }
    ~Harness() {
        m_client->stopSocketConnection();
        m_io.poll();
        m_client.reset();
        closePeer();
        ::close(m_listen);
        OSW_debugSetTestSink(nullptr, nullptr);
    }

    void play(uint8_t op, uint8_t arg) {
        switch (op % 13) {
            case 0:
                status(kStatuses[arg % sizeof(kStatuses)]);
                break;
            case 1:  // a burst of changes: many status frames once connected (home and roaming)
                for (int i = 0; i < (arg / 2 + 1) * 32; ++i) {
                    status(i % 2 == 0 ? 2 : arg % 2 == 0 ? 13 : 1);
                }
                break;
            case 2:
                event(Events::EventIdInternetConnectionNetworkType, [arg](util::ParcelCollection& p) {
                    p.add<nad::InternetConnectionNetworkType>("networkType") =
                        static_cast<nad::InternetConnectionNetworkType>(arg % 10);
                });
                break;
            case 3:
                event(arg & 1 ? Events::EventIdInternetConnectionDataVolumeRoamingPackageStatus
                              : Events::EventIdInternetConnectionDataVolumePackageStatus,
                      [arg](util::ParcelCollection& p) {
                          p.add<nad::InternetDataVolumePackageStatus>("status") =
                              static_cast<nad::InternetDataVolumePackageStatus>(arg / 2 % 3);
                      });
                break;
            case 4:
                event(Events::EventIdInternetConnectionDnsConfiguration, [arg](util::ParcelCollection& p) {
                    p.add<uint32_t>("primaryDnsServer") = arg % 4 == 0 ? 0 : 0x0a000000u + arg;
                    p.add<uint32_t>("secondaryDnsServer") = arg % 3 == 0 ? 0 : 0x0a000100u + arg;
                });
                break;
            case 5:
                event(Events::EventIdInternetConnectionSignalStrength,
                      [arg](util::ParcelCollection& p) { p.add<uint32_t>("signalStrength") = arg % 6; });
                break;
            case 6:
                event(Events::EventIdInternetAccessPointChanged,
                      [arg](util::ParcelCollection& p) { p.add<uint16_t>("mnc") = arg & 1; });
                break;
            case 7:
                event(Events::EventIdSimIdReady, [](util::ParcelCollection&) {});
                break;
            case 8: {  // a few requests in one write
                std::string bytes;
                for (int i = 0; i <= arg % 16; ++i) {
                    bytes += request((arg >> (i % 8)) & 1 ? 2 : 1);
                }
                send(bytes);
                break;
            }
            case 9: {  // a flood of requests, as much as the connection takes
                std::string bytes;
                while (bytes.size() < static_cast<std::size_t>(arg % 32 + 1) * 256) {
                    bytes += request(arg & 1 ? 2 : 1) + request(1);
                }
                send(bytes);
                break;
            }
            case 10:
                m_reading = (arg & 1) != 0;
                break;
            case 11:
                send(std::string(arg % 32, static_cast<char>(arg)) + "PAS" +
                     std::string(1, static_cast<char>(arg)));
                break;
            case 12:
                if ((arg & 7) == 7) {
                    closePeer();  // the client sees its link end and connects again
                    awaitLink();
                } else {
                    m_reading = true;
                    quiesce();
                }
                break;
        }
        pump();
    }

    void finish() {
        m_reading = true;
        quiesce();
    }

    std::vector<std::string> m_played;

private:
    static void onLine(OSW_debugKind, const char* text, void* user) {
        static_cast<Harness*>(user)->m_lines.emplace_back(text);
    }
    static std::string request(uint8_t value) {
        return wcc::encodeFrame(wcc::ConnectionRequest, std::string(1, static_cast<char>(value)));
    }

    void status(uint8_t value) {
        event(Events::EventIdInternetConnectionStatus, [value](util::ParcelCollection& p) {
            p.add<nad::InternetConnectionStatus>("status") =
                static_cast<nad::InternetConnectionStatus>(value);
        });
    }
    template <class F>
    void event(Events::EventId id, F fill) {
        nad::ConnectionEvent ev(id);
        fill(ev.getParcels());
        m_client->onServiceEvent(ev);
        afterHandler();
    }
    void send(const std::string& bytes) {
        if (m_peer >= 0) {
            ssize_t n = ::send(m_peer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)n;  // what does not fit is not sent
        }
    }

    // The log since the last look: frames sent, requests acted on, links begun and dropped.
    void readLog() {
        for (const std::string& line : m_lines) {
            const std::string sent = "sendWccData() ";
            if (line.compare(0, sent.size(), sent) == 0) {
                m_links[m_link].sent.push_back(line.substr(sent.size()));
            } else if (line.find("WCC frame<- InternetGatewayConnectionRequest") != std::string::npos) {
                ++m_requests;
            } else if (line.find("WCC client connected") != std::string::npos) {
                ++m_link;
            } else if (line.find("WCC read error") != std::string::npos ||
                       line.find("WCC write error") != std::string::npos) {
                m_links[m_link].ended = true;  // what waited for the peer is gone with it
            } else if (const auto at = line.find(kNotRead); at != std::string::npos) {
                const std::size_t waiting = std::strtoul(line.c_str() + at + kNotRead.size(), nullptr, 10);
                if (waiting <= kMaxBacklog) {
                    fail("link dropped with " + std::to_string(waiting) + " bytes waiting", m_played);
                }
            }
        }
        m_lines.clear();
    }

    // The checks after every handler of the client.
    void afterHandler() {
        const std::size_t before = m_requests;
        readLog();
        const std::size_t backlog = m_client->outputBacklog();
        if (backlog > kMaxBacklog) {
            fail(std::to_string(backlog) + " bytes wait for the peer", m_played);
        }
        if (m_requests > before) {
            if (m_paused) {
                fail("requests acted on while more than 1 KB waited since a read", m_played);
            }
            m_paused = backlog > kReadPause;
        }
        if (backlog <= kReadPause) {
            m_paused = false;
        }
    }

    // Runs every ready handler, one at a time, reading for the peer when it reads.
    void pump() {
        for (int round = 0; round < 100000; ++round) {
            bool any = m_io.poll_one() > 0;
            if (any) {
                afterHandler();
            }
            any = peerReads() || any;
            if (!any) {
                return;
            }
        }
        fail("the loop never comes to rest", m_played);
    }

    bool peerReads() {
        if (m_link > m_peerLink) {
            takeLink();
        }
        if (!m_reading || m_peer < 0) {
            return false;
        }
        char buffer[512];
        bool any = false;
        for (;;) {
            ssize_t n = ::recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0) {
                closePeer();  // the client dropped the link
            }
            if (n <= 0) {
                return any;
            }
            any = true;
            for (const wcc::Frame& frame : m_reader.push(buffer, static_cast<std::size_t>(n))) {
                m_links[m_peerLink].received.push_back(WccClient::toStringWcc(frame.type, frame.payload));
            }
        }
    }

    // Until the client has nothing left to send and the peer has read all of it; then the frames
    // of the link are compared.
    void quiesce() {
        for (int round = 0; round < 5000; ++round) {
            pump();
            int unsent = 0;
            if (m_clientFd >= 0) {
                // not yet acknowledged: a segment sent may still wait for the kernel's receive
                // processing, which a loaded machine defers; once acknowledged it is the peer's
                ::ioctl(m_clientFd, SIOCOUTQ, &unsent);
            }
            if (m_client->outputBacklog() == 0 && unsent == 0 && !peerReads()) {
                compare();
                return;
            }
            pollfd readable{m_peer, POLLIN, 0};
            ::poll(&readable, 1, 1);
        }
        fail("the peer never gets what the client sends", m_played);
    }

    void compare() {
        const Link& link = m_links[m_link];
        if (m_link != m_peerLink || link.ended) {
            return;  // the link changed meanwhile
        }
        auto kind = [](const std::string& text) { return text.substr(0, text.find(':')); };
        const std::string statusKind =
            kind(WccClient::toStringWcc(wcc::ConnectionStatus, std::string(1, '\0')));
        std::map<std::string, std::vector<std::string>> sent;
        std::map<std::string, std::vector<std::string>> received;
        for (const auto& text : link.sent) {
            auto& list = sent[kind(text)];
            if (kind(text) != statusKind || list.empty() || list.back() != text) {
                list.push_back(text);
            }
        }
        for (const auto& text : link.received) {
            auto& list = received[kind(text)];
            if (kind(text) != statusKind || list.empty() || list.back() != text) {
                list.push_back(text);
            }
        }
        for (const auto& [what, got] : received) {
            const auto& wanted = sent[what];
            if (what == statusKind) {
                if (got != wanted) {
                    std::string lists = "the statuses received are not those sent\nsent:";
                    for (const auto& text : link.sent) {
                        lists += " [" + text + "]";
                    }
                    lists += "\nreceived:";
                    for (const auto& text : link.received) {
                        lists += " [" + text + "]";
                    }
                    fail(lists, m_played);
                }
                continue;
            }
            std::size_t at = 0;
            for (const auto& text : got) {
                while (at < wanted.size() && wanted[at] != text) {
                    ++at;
                }
                if (at == wanted.size()) {
                    fail("\"" + text + "\" received out of order or never sent", m_played);
                }
                ++at;
            }
            if (got.back() != wanted.back()) {
                fail("the last " + what + " sent never arrived", m_played);
            }
        }
        for (const auto& [what, wanted] : sent) {
            if (!wanted.empty() && received[what].empty()) {
                fail(what + " sent, none received", m_played);
            }
        }
    }

    // The client connects (again): the peer takes the connection.
    void awaitLink() {
        const int link = m_link;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            m_io.run_one_for(std::chrono::milliseconds(1));
            readLog();
            if (m_link > link && takeLink()) {
                pump();
                return;
            }
        }
        fail("the client never connects", m_played);
    }
    // The connection of the client's newest link (an attempt it gave up is closed at its end).
    bool takeLink() {
        for (int fd; (fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            closePeer();
            m_peer = fd;
        }
        const int client = m_peer >= 0 ? clientEnd(m_peer) : -1;
        if (client < 0 || !m_client->linkUp()) {
            return false;
        }
        m_clientFd = client;
        m_peerLink = m_link;
        m_reader.clear();
        return true;
    }
    // The client's own socket, found by the address it connects from.
    static int clientEnd(int peer) {
        sockaddr_in far{};
        socklen_t length = sizeof(far);
        ::getpeername(peer, reinterpret_cast<sockaddr*>(&far), &length);
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_in near{};
            length = sizeof(near);
            if (fd != peer && ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &length) == 0 &&
                near.sin_family == AF_INET && near.sin_port == far.sin_port &&
                near.sin_addr.s_addr == far.sin_addr.s_addr) {
                return fd;
            }
        }
        return -1;
    }
    void closePeer() {
        if (m_peer >= 0) {
            ::close(m_peer);
            m_peer = -1;
            m_clientFd = -1;
        }
    }

    util::ScopedTimeScale m_scale{0.004};  // the client's 2 s wait before it connects in 8 ms
    boost::asio::io_service m_io;
    boost::asio::io_service::work m_work{m_io};
    std::shared_ptr<NadAdapterProxy> m_nad = std::make_shared<NadAdapterProxy>(m_io, "NadAdapter");
    std::shared_ptr<WlanConfProxy> m_wlan = std::make_shared<WlanConfProxy>(m_io);
    std::shared_ptr<TelSGServiceImpl> m_noService;
    bool m_userRequest = false;
    std::unique_ptr<WccClient> m_client;
    int m_listen = -1;
    int m_peer = -1;
    int m_clientFd = -1;
    bool m_reading = true;
    wcc::FrameReader m_reader;
    std::vector<std::string> m_lines;  // the log lines not yet looked at
    std::map<int, Link> m_links;
    int m_link = 0;      // the client's current link, as its log tells
    int m_peerLink = 0;  // the link of the peer's connection
    std::size_t m_requests = 0;
    bool m_paused = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = (testkit::enterFuzzRoot("brisklet_wcc_client_fuzz"), true);
    (void)rooted;
    Harness harness;
    for (size_t at = 0; at + 1 < size && at / 2 < kMaxActions; at += 2) {
        harness.m_played.push_back(std::to_string(data[at] % 13) + ":" + std::to_string(data[at + 1]));
        harness.play(data[at], data[at + 1]);
    }
    harness.finish();
    return 0;
}
