/*
 * Lets a test drive the simulated modem with text lines over a Unix-domain socket, answering each
 * line with one that starts with OK or ERROR. start() binds the socket and launches run(), whose
 * single thread polls a wake pipe, the listener and the clients, and passes each complete line to
 * execute(). execute() acts on the call, SMS, network and packet models or on ModemSim itself; for
 * messages it builds a PDU with deliverPdu() and may route it through receive(). stop() wakes and
 * joins the thread before it closes the descriptors.
 */
#include "simulator/modem/ControlChannel.h"
#include "simulator/modem/NetworkModel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/PacketModel.h"
#include "simulator/modem/SmsModel.h"
#include "util/SysPath.h"

namespace modemsim {

namespace {

constexpr std::size_t kLineMax = 1024;

// UTF-8 to UTF-16 units; false for malformed input.
bool utf16(const std::string& text, std::vector<uint16_t>& out) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the sequence length. A stray continuation byte or 0xF8 and above
        // gives 0 and is refused, as is a sequence cut off by the end of the text.
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) {
            return false;
        }
        // The shifted mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        i += static_cast<std::size_t>(len);
        if (cp >= 0x10000) {
            // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
    }
    return true;
}

std::string hexByte(unsigned v) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%02X", v & 0xFF);
    return buf;
}

bool validNumber(const std::string& n) {
    // One to 20 digits must follow the optional plus, so an empty string and a lone "+" both fail.
    std::size_t start = !n.empty() && n[0] == '+' ? 1 : 0;
    return n.size() > start && n.size() - start <= 20 &&
           n.find_first_not_of("0123456789", start) == std::string::npos;
}

// "+CMT: ,<TPDU octets>" and the PDU (whose first octet is the empty service-centre address).
std::string cmtLine(const std::string& pdu) {
    // Two hex characters make an octet, and the service-centre octet is not counted: a PDU of 40
    // characters is announced as 19.
    return "+CMT: ," + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu;
}

}  // namespace

// Builds the PDU as hex text, or returns an empty string for malformed UTF-8, a text over 70
// UTF-16 units (140 octets) or a bad sender. A character outside the basic plane uses two of the
// 70 units.
std::string deliverPdu(const std::string& sender, const std::string& utf8Text, const std::string& timeStamp,
                       int messageClass) {
    std::vector<uint16_t> units;
    if (!utf16(utf8Text, units) || units.size() > 70 || !validNumber(sender)) {
        return "";
    }
    bool international = sender[0] == '+';
    std::string digits = international ? sender.substr(1) : sender;
    std::string pdu = "00";  // no service-centre address
    pdu += "04";             // SMS-DELIVER, no more messages
    // The length counts the digits only, without the plus and without the filler F.
    pdu += hexByte(static_cast<unsigned>(digits.size()));
    pdu += international ? "91" : "81";
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char lo = digits[i];
        // Digits go in pairs with the second one first, and F fills an odd end: 12345 becomes
        // 2143F5.
        char hi = i + 1 < digits.size() ? digits[i + 1] : 'F';
        pdu += hi;
        pdu += lo;
    }
    pdu += "00";  // protocol identifier
    // UCS2, with the message class when there is one (general coding group, 23.038 4).
    pdu +=
        messageClass >= 0 && messageClass <= 3 ? hexByte(0x18u | static_cast<unsigned>(messageClass)) : "08";
    // Inserted as it stands, so the caller must pass the 14 characters already in the PDU's
    // swapped-digit order.
    pdu += timeStamp;
    pdu += hexByte(static_cast<unsigned>(units.size() * 2));
    for (uint16_t u : units) {
        // High octet first; hexByte() masks its argument, so the second call yields the low octet.
        // The letter A becomes 0041.
        pdu += hexByte(u >> 8) + hexByte(u);
    }
    return pdu;
}

ControlChannel::ControlChannel(ModemSim& modem, std::shared_ptr<CallModel> calls,
                               std::shared_ptr<SmsModel> sms, std::shared_ptr<NetworkModel> network,
                               std::shared_ptr<PacketModel> packet)
    : m_modem(modem),
      m_calls(std::move(calls)),
      m_sms(std::move(sms)),
      m_network(std::move(network)),
      m_packet(std::move(packet)) {}

ControlChannel::~ControlChannel() {
    stop();
}

bool ControlChannel::start(const std::string& path) {
    m_path = util::sysPath(path);
    sockaddr_un addr{};
    // Refuses a path that would not fit with its terminating zero; snprintf() below would
    // otherwise cut it and bind another name.
    if (m_path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::error_code ec;
    // An error is ignored because bind() fails anyway when the directory is missing. The unlink()
    // that follows removes a socket file left by an earlier run, on which bind() would fail too.
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ec);
    ::unlink(m_path.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_path.c_str());
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 4) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Releases whatever was opened before the step that failed; the thread does not exist yet.
        stop();
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void ControlChannel::stop() {
    if (m_thread.joinable()) {
        // The byte makes the endless poll() in run() return. The join has to come before the
        // closing below, or the thread could go on using closed descriptors.
        char c = 0;
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        // Closed descriptors are set to -1, so a later stop(), such as the destructor's, does not
        // close them twice.
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
    }
}

void ControlChannel::run() {
    // fds and pending run in parallel: entry i of one belongs to entry i of the other. Slots 0 and
    // 1 are the wake pipe and the listener, whose pending strings stay empty, and clients start at
    // 2.
    std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    std::vector<std::string> pending(2);
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                pending.emplace_back();
            }
        }
        // A client accepted just above has no events yet and waits for the next poll(). The index
        // advances only when the entry stays, because erasing one moves the next client into its
        // place.
        for (std::size_t i = 2; i < fds.size();) {
            bool closed = false;
            if (fds[i].revents != 0) {
                char buf[256];
                ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                closed = n <= 0;
                if (n > 0) {
                    pending[i].append(buf, static_cast<std::size_t>(n));
                }
                std::size_t eol;
                // One read may bring several commands or only part of one, so whole lines are cut
                // off and the rest waits for more data. When the peer closes, an unfinished line
                // is dropped.
                while (!closed && (eol = pending[i].find('\n')) != std::string::npos) {
                    std::string line = pending[i].substr(0, eol);
                    pending[i].erase(0, eol + 1);
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    std::string answer = execute(line) + "\n";
                    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that
                    // would end the process. A failed or short send closes the client.
                    closed = ::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(answer.size());
                }
                // Checked after the whole lines are gone, so the limit applies to the unfinished
                // remainder only.
                if (pending[i].size() > kLineMax) {
                    closed = true;  // a line without an end: the peer is not speaking the protocol
                }
            }
            if (closed) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                pending.erase(pending.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
        ::close(fds[i].fd);
    }
}

// Takes a message the way the SMS model routes it: handed straight to the terminal, stored and
// announced, or only stored. The answer to a stored message carries its location, as in "OK 303".
std::string ControlChannel::receive(const std::string& pdu, int messageClass) {
    int location = 0;
    SmsModel::Route route;
    {
        // The lock covers the routing, the search for a free location and the storing, so the
        // location cannot be taken in between. It is released before the inject() calls below.
        std::lock_guard<std::mutex> lock(m_modem.mutex());
        route = m_sms->route(messageClass);
        if (route != SmsModel::Route::direct) {
            // Locations run from 301 to 300 plus the total, and the lowest free one is used: with
            // 301 and 302 occupied the message goes to 303.
            for (int k = 301; k < 301 + m_sms->total && location == 0; ++k) {
                if (m_sms->storage.count(k) == 0) {
                    location = k;
                }
            }
            if (location == 0) {
                return "ERROR storage full";
            }
            m_sms->storage[location] = SmsModel::Stored{0, pdu};
        }
    }
    switch (route) {
        case SmsModel::Route::direct:
            m_modem.inject(cmtLine(pdu));
            return "OK";
        case SmsModel::Route::announce:
            m_modem.inject("+CMTI: \"SM\"," + std::to_string(location));
            break;
        case SmsModel::Route::store:
            break;
    }
    return "OK " + std::to_string(location);
}

// Splits the line into its first word and the rest, with the blanks between them skipped. Each
// command checks its own arguments, and a line that matches none, an empty one included, falls
// through to the last return.
std::string ControlChannel::execute(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    auto index = [&rest](int& out) {
        try {
            out = std::stoi(rest);
            // The range matches the indexes CallModel hands out. stoi() throws on an empty or
            // non-numeric argument, which the catch turns into a refusal.
            return out >= 1 && out <= 7;
        } catch (const std::exception&) {
            return false;
        }
    };
    int i = 0;
    if (word == "ring") {
        if (!validNumber(rest)) {
            return "ERROR bad number";
        }
        int call = m_calls->incoming(rest);
        return call != 0 ? "OK " + std::to_string(call) : "ERROR no free call index";
    }
    if (word == "alert" || word == "answer" || word == "hangup" || word == "busy") {
        if (!index(i)) {
            return "ERROR bad call index";
        }
        if (word == "alert") {
            m_calls->alert(i);
        } else if (word == "answer") {
            m_calls->answer(i);
        } else {
            m_calls->remoteEnd(i, word == "busy" ? "BUSY" : "NO CARRIER");
        }
        // OK means that the index was in range, not that a call had it.
        return "OK";
    }
    if (word == "deliver" || word == "sms") {
        // "deliver <sender> <text>" routes to the terminal whatever AT+CNMI says;
        // "sms [class=<0..3>] <sender> <text>" goes the way AT+CNMI says.
        int messageClass = SmsModel::kNoClass;
        // Only "sms" knows the class prefix; after "deliver" it would be read as the sender and
        // refused by deliverPdu().
        if (word == "sms" && rest.rfind("class=", 0) == 0) {
            std::size_t end = rest.find(' ');
            // In "class=1 +4912 hi" the blank is at 7, so the value is the one character at 6 and
            // the rest becomes "+4912 hi".
            std::string value = rest.substr(6, end == std::string::npos ? std::string::npos : end - 6);
            if (value.size() != 1 || value[0] < '0' || value[0] > '3') {
                return "ERROR bad class";
            }
            messageClass = value[0] - '0';
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
        }
        // The sender ends at the first blank and the text keeps its further blanks. Without a
        // blank the whole rest is the sender and the text is empty, which still makes a valid
        // message.
        std::string sender = rest.substr(0, rest.find(' '));
        std::string text = rest.size() > sender.size() ? rest.substr(sender.size() + 1) : "";
        std::string pdu = deliverPdu(sender, text, "62211261542380", messageClass);
        if (pdu.empty()) {
            return "ERROR bad sender or text";
        }
        if (word == "deliver") {
            m_modem.inject(cmtLine(pdu));
            return "OK";
        }
        return receive(pdu, messageClass);
    }
    std::istringstream simArgs(rest);
    // extra exists to catch a surplus word, which makes the command fail.
    std::string action, iccid, extra;
    simArgs >> action >> iccid >> extra;
    // "insert <iccid>" puts in another card (19 or 20 digits).
    bool validIccid = iccid.empty() || ((iccid.size() == 19 || iccid.size() == 20) &&
                                        iccid.find_first_not_of("0123456789") == std::string::npos);
    if (word == "sim" && extra.empty() &&
        ((action == "remove" && iccid.empty()) || (action == "insert" && validIccid))) {
        // The lock is held over all card changes and simPresenceChanged(), so the simulator does
        // not see a half-changed card.
        std::lock_guard<std::mutex> lock(m_modem.mutex());
        SimCard& card = m_modem.sim();
        card.present = action == "insert";
        // An insert without a number puts the previous card back, with its ICCID unchanged.
        if (!iccid.empty()) {
            card.iccid = iccid;
        }
        if (card.present) {
            card.state = SimCard::State::Pin;
            card.restart();
        } else {
            card.state = SimCard::State::Absent;
        }
        m_modem.simPresenceChanged();
        return "OK";
    }
    if (word == "calls" && rest.empty()) {
        std::string answer = "OK";
        // Each call adds index, direction, state and number: one incoming call from +4912 reads
        // "OK 1,1,4,+4912".
        for (const auto& call : m_calls->calls()) {
            answer += " " + std::to_string(call.index) + "," + std::to_string(call.dir) + "," +
                      std::to_string(call.state) + "," + call.number;
        }
        return answer;
    }
    // "register <1|5|6|7|9|10>": the registration (home or roaming, the last four the extended
    // states of a registration for SMS only or without CSFB) the module reports from now on.
    if (word == "register" && m_network &&
        (rest == "1" || rest == "5" || rest == "6" || rest == "7" || rest == "9" || rest == "10")) {
        // The state changes before the +CREG line goes out, so a query prompted by that line finds
        // the new registration.
        m_network->setRegistration(std::stoi(rest));
        m_modem.inject("+CREG: " + rest);
        return "OK";
    }
    // "cmee <0|1>": the module's error reports, as after a reset of its settings.
    if (word == "cmee" && (rest == "0" || rest == "1")) {
        m_modem.setCmeeMode(std::stoi(rest));
        return "OK";
    }
    // "step <occurrence> <kind> <step>": a fault of a start-up step (ModemSim::faultStep).
    if (word == "step") {
        std::istringstream stepArgs(rest);
        int occurrence = 0;
        std::string kind, step;
        stepArgs >> occurrence >> kind;
        // The step is the whole remainder of the line, so it may contain blanks. A missing or
        // non-numeric occurrence leaves 0 and is refused.
        std::getline(stepArgs >> std::ws, step);
        return occurrence >= 1 && !step.empty() && m_modem.faultStep(step, occurrence, kind)
                   ? "OK"
                   : "ERROR bad step";
    }
    // "stall <ms>": the faulted step of "step" also makes the port refuse the engine's writes for
    // that long (0: not); "refuse <ms>": the port refuses them for that long from now.
    const bool milliseconds =
        !rest.empty() && rest.size() <= 6 && rest.find_first_not_of("0123456789") == std::string::npos;
    // At most six digits are let through, so stoi() cannot overflow and the longest time is 999999
    // ms.
    if (word == "stall" && milliseconds) {
        m_modem.setStepStall(std::chrono::milliseconds(std::stoi(rest)));
        return "OK";
    }
    if (word == "refuse" && milliseconds) {
        m_modem.refuseWritesFor(std::chrono::milliseconds(std::stoi(rest)));
        return "OK";
    }
    // "detach ok|<cme>": how the module answers the detaches from now on.
    if (word == "detach" && m_packet) {
        // The digit checks stand before stoi(), which therefore cannot throw. Numbers from 1 to
        // 999 pass; 0 is refused, since success is spelled "ok".
        const bool cme = !rest.empty() && rest.size() <= 3 &&
                         rest.find_first_not_of("0123456789") == std::string::npos && std::stoi(rest) > 0;
        if (rest != "ok" && !cme) {
            return "ERROR bad result";
        }
        m_packet->setDetachResult(cme ? std::stoi(rest) : kOk);
        return "OK";
    }
    if (word == "urc" && !rest.empty()) {
        m_modem.inject(rest);
        return "OK";
    }
    // Also the answer to a known word with unsuitable arguments, such as "register 2" or "cmee 5".
    return "ERROR unknown command";
}

}  // namespace modemsim
