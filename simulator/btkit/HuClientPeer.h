// The simulated head unit as PBAP and MAP client of the stand-in's PBAP and MAP servers: it runs
// the operations a head unit runs (connect, set path, pulls, listings, push, registration) one at a
// time and keeps what it received, and its notification server keeps the event reports it got.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"
#include "simulator/btkit/ObexServer.h"

namespace btkit {

using HuOutcome = obexserver::Outcome;

struct HuPbapPull {
    std::string name;  // object (pulls) or folder (listings)
    uint64_t filter = 0;
    uint8_t format = 1;
    uint16_t maxListCount = 65535;
    uint16_t listStartOffset = 0;
    uint8_t order = 0;
    uint8_t searchAttrib = 0;
    std::string searchValue;
};

// Application parameters the PBAP server sent with its last response.
struct HuPbapParams {
    bool received = false;
    uint8_t flags = 0;
    uint8_t newMissedCalls = 0;
    uint16_t phonebookSize = 0;
};

// PBAP: the transport comes up (TP_CONNECTED) or goes down (TP_DISCONNECTED).
void huPbapConnect();
void huPbapDisconnect();
bool huPbapConnected();
// Starts one operation; false while another runs or without transport.
bool huPbapSetPhonebook(const std::string& name, uint8_t flags, bool reset);
bool huPbapPull(uint8_t oper, const HuPbapPull& params);
bool huPbapBusy();
HuOutcome huPbapOutcome();
HuPbapParams huPbapParams();
void huPbapPacketSize(std::size_t size);

struct HuMapListing {
    std::string folder;
    uint16_t maxListCount = 1024;
    uint16_t listStartOffset = 0;
    uint32_t parameterMask = 0;
    std::string periodBegin, periodEnd, recipient, originator;
};

struct HuMapParams {
    uint8_t flags = 0;
    uint16_t folderListingSize = 0;
    uint16_t messageListingSize = 0;
    std::string msgHandle;
    std::string masInstanceInfo;
};

// MAP: the transport of one MAS instance comes up (and its OBEX connect runs) or goes down.
bool huMapConnect(uint8_t instance);
void huMapDisconnect(uint8_t instance);
bool huMapConnected(uint8_t instance);
bool huMapSetFolder(uint8_t instance, const std::string& name, uint8_t flags, bool reset);
bool huMapFolderListing(uint8_t instance, uint16_t maxListCount, uint16_t offset);
bool huMapMessagesListing(uint8_t instance, const HuMapListing& params);
bool huMapGetMessage(uint8_t instance, const std::string& handle);
bool huMapPushMessage(uint8_t instance, const std::string& folder, const std::vector<uint8_t>& body);
bool huMapRegisterNotification(uint8_t instance, bool on);
bool huMapUpdateInbox(uint8_t instance);
bool huMapSetMessageStatus(uint8_t instance, const std::string& handle, uint8_t indicator, uint8_t value);
bool huMapGetMasInstanceInfo(uint8_t instance, uint8_t asked);
bool huMapBusy(uint8_t instance);
HuOutcome huMapOutcome(uint8_t instance);
HuMapParams huMapParams(uint8_t instance);
void huMapPacketSize(std::size_t size);
// The MAS instance ids of the registered servers, in registration order.
std::vector<uint8_t> huMapInstances();

// Notification server of the head unit: connected (on by default once a MAS is connected), the
// reports received whole, and the bytes of a report cut by a drop (never counted as a report).
void huMnsConnect();
void huMnsDisconnect();
std::vector<std::vector<uint8_t>> huMnsReports();
// The MAS instance each report was sent for.
std::vector<uint8_t> huMnsInstances();
void huMnsPacketSize(std::size_t size);
// The notification server drops its transport after that many packets of the next report.
void huMnsDropAfter(std::size_t packets);
// The notification server drops its transport right after the next report completes, before the
// unit can send another; it can be reached again at once.
void huMnsDropOnComplete();
bool huMnsBusy();

namespace huclient {
void reset();
}

}  // namespace btkit
