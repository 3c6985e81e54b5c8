#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace modemsim {

class CallModel;
class ModemSim;
class NetworkModel;
class PacketModel;
class SmsModel;

// Control socket of the simulated module: a Unix stream socket through which a test or the
// console plays the network and the user. One command a line, one answer line each ("OK",
// "OK <value>" or "ERROR <reason>"); the protocol is described in README.md beside this file.
class ControlChannel {
public:
    ControlChannel(ModemSim& modem, std::shared_ptr<CallModel> calls, std::shared_ptr<SmsModel> sms,
                   std::shared_ptr<NetworkModel> network = nullptr,
                   std::shared_ptr<PacketModel> packet = nullptr);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // path is a system path such as "/tmp/modemsim.ctl"; TARN_ROOT prefixes it.
    bool start(const std::string& path);
    void stop();
    const std::string& socketPath() const { return m_path; }

    // One command line (without its line end) and its answer (without its line end).
    std::string execute(const std::string& line);

private:
    void run();
    void serve(int fd);
    // A received message: stored and announced, stored, or routed to the terminal; the answer.
    std::string receive(const std::string& pdu, int messageClass);

    ModemSim& m_modem;
    std::shared_ptr<CallModel> m_calls;
    std::shared_ptr<SmsModel> m_sms;
    std::shared_ptr<NetworkModel> m_network;
    std::shared_ptr<PacketModel> m_packet;
    std::string m_path;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// SMS-DELIVER in hexadecimal with the text as UCS2 (UTF-8 in), sender international when it
// starts with '+', the given service-centre time stamp (7 swapped-BCD octets as hex) and the
// message class 0 to 3 (any other value: none).
std::string deliverPdu(const std::string& sender, const std::string& utf8Text, const std::string& timeStamp,
                       int messageClass = -1);

}  // namespace modemsim
