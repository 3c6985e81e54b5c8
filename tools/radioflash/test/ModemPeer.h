#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/pty/SimPty.h"

// Stand-in for the LTE module on the far side of a pseudo-terminal: answers the AT commands
// radioflash sends and receives the image as an XMODEM-1K receiver (CRC mode); two CAN bytes
// where a block would start cancel the update.
struct PeerScript {
    bool silent = false;
    std::string iprAnswer = "OK";
    bool ping = true;      // 'C' once the update command came
    int nakBlock = -1;     // index of the block to refuse
    int nakTimes = 0;      // how often it is refused before being accepted
    int silentBlock = -1;  // index of the block from which on nothing is answered
    int lostBlock = -1;    // index of the block at which the port goes away (the module's USB port)
    std::string verdict = "\r\n+UFWUPD: 100%\r\nREBOOT\r\n";
    bool lostAfterVerdict = false;  // the module restarts and its port never comes back
    // Bytes sent without end, from the answer to the command that starts with streamFrom on.
    std::string streamFrom;
    char streamByte = 'x';
};

struct PeerLog {
    std::vector<std::string> commands;
    std::string md5;
    std::vector<uint8_t> blockNumbers;  // every block received, repeats included
    std::vector<uint8_t> data;          // data of the accepted blocks
    int badBlocks = 0;                  // framing, complement or CRC errors
    bool eot = false;
    bool cancelled = false;  // two CAN bytes: back in command mode
    speed_t speedAtUpdate = 0;
};

// Independent CRC-16/XMODEM (table-free, shift-register form).
uint16_t referenceCrc16(const uint8_t* data, size_t length);

class ModemPeer {
public:
    static constexpr const char* kPort = "/dev/ttyACM0";

    explicit ModemPeer(PeerScript script);
    ~ModemPeer();
    PeerLog log();

private:
    void loop();
    void onLine(const std::string& line);
    void onBlock();
    void send(const std::string& text);
    void stream();
    void lose();

    PeerScript m_script;
    simpty::Pty m_pty;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    PeerLog m_log;
    std::string m_line;
    bool m_receiving = false;
    std::vector<uint8_t> m_block;
    int m_blockIndex = 0;
    int m_refused = 0;
    int m_cancels = 0;
    bool m_streaming = false;
    bool m_lost = false;
    std::thread m_thread;
};
