// Test control of the simulated phone's message access server and its message store (folders
// inbox, outbox, sent and deleted below telecom/msg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace btkit {

struct StoredMessage {
    std::string handle;
    std::string folder;
    std::string sender;
    std::string subject;
    std::string body;
    bool read = false;
};

std::vector<StoredMessage> mapMessages();
std::string mapFolder();
// Bytes per response page (default 2000).
void setMapPageSize(std::size_t size);
// Stack thread: a message reaches the phone's inbox; a registered notification gets its report.
void mapPhoneReceives(const std::string& sender, const std::string& body);
// Stack thread: the phone sends `report` as an event report in chunks of `chunk` bytes.
void mapPhoneSendsReport(const std::vector<uint8_t>& report, std::size_t chunk);
// Stack thread: the phone drops the MAP transport; with `reportRunning` a running operation is
// aborted first, without it the link is simply lost.
void mapPhoneDisconnects(bool reportRunning = true);

namespace mapcore {
void reset();
}  // namespace mapcore

}  // namespace btkit
