// Test control of the stack kit stand-in: scripted results, a call recorder, the
// remote-device model, event injection and HCI command completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"

namespace btkit {

struct Call {
    std::string function;
    std::vector<long long> args;
};

enum class Startup { Ok, Failed, Silent };

// InProcess: the reset completes inside the kit as setStartup scripts it (the default).
// H4: EVM_Init opens the port layer's UART (UART_Init and the program's bring-up) and HCI
// commands go over it as H4 packets; a reset not completed in time fails the start-up (104).
enum class Transport { InProcess, H4 };

struct RemoteDesc {
    BD_ADDR address{};
    uint32_t classOfDevice = 0;
    bool paired = false;
    bool trusted = false;
    bool inRange = true;
    uint16_t aclHandle = 0;
    uint8_t state = BDS_DISCONNECTED;  // a state other than 0 gives the device a link
    uint8_t mode = BLM_ACTIVE_MODE;
};

// Drops every device, handler, script, recorded call and queued event; the local address
// goes back to its default.
void reset();
// Pumped mode: EVM_Process and the queued events run only through pump() on the test's thread.
void setPumped(bool pumped);
// Runs the queued work that is due; returns how many items ran.
std::size_t pump();

// In-process transport only: how and after how long the reset completes.
void setStartup(Startup startup, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Transport of the next EVM_Init; reset() goes back to InProcess.
void setTransport(Transport transport);
void setLocalAddress(const BD_ADDR& address);

// Result of every later call of a function (default 0; 2 for the accessibility calls and HCI commands).
void setResult(const std::string& function, BtStatus status);
// Results used once each, in order, before the sticky one.
void queueResults(const std::string& function, std::vector<BtStatus> results);
// Whether a pending (2) result is followed by its completion event, and after how long.
void setCompletion(const std::string& function, bool deliver,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

std::vector<Call> calls(const std::string& function = std::string());
void clearCalls();

BtRemoteDevice* addDevice(const RemoteDesc& desc);
BtRemoteDevice* findRemote(const BD_ADDR& address);

// Delivered on the stack thread to the global handlers (pairing events to the pairing handler).
void inject(const BtEvent& event, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// The device asks to pair: it connects in, and the pairing handler gets the numeric comparison
// request with `numeric` (requestPairing) or the PIN request (requestPinPairing). The program's
// answer (SEC_UserConfirm, SEC_SetPin) ends it: accepted, the link key goes into the program's
// device database (DDB_AddRecord) and the device counts as paired; then the global handlers get
// BTEVENT_PAIRING_COMPLETE (after BTEVENT_SIMPLE_PAIRING_COMPLETE for the numeric comparison), with
// error code 5 when refused, and the device lets its link go. Left without an answer for 60 s, the
// device gives the attempt up the same way (error code 5). A device asks again only after that: a
// request made while its earlier one is under way waits for its end. A device entry made later is
// paired when the database holds its link key (DDB_FindRecord).
void requestPairing(const BD_ADDR& address, uint32_t numeric);
void requestPinPairing(const BD_ADDR& address);
// As requestPairing, but the device refuses the comparison on its side (or goes away before the
// end): whatever the program answers, the pairing ends with error code 5 and leaves no link key.
void requestPairingRefusedByDevice(const BD_ADDR& address, uint32_t numeric);

// HCI commands sent with ME_SendHciCommandSync that are still waiting for completion.
std::size_t pendingHciCommands();
// Completes the oldest pending command: return parameters 1, opcode, status, then `tail`, as
// HCI event `hciEvent` (0: a completion that names no event).
bool completeHci(uint8_t status, const std::vector<uint8_t>& tail, uint8_t hciEvent = HCE_COMMAND_COMPLETE);

// Outcome (status, HCI error code) of the next completion events of a pending CMGR call
// ("CMGR_CreateDataLink", "CMGR_CreateAudioLink", "CMGR_AcceptAudioLink", "CMGR_RemoveAudioLink"),
// used once each before the model's own outcome.
struct Outcome {
    BtStatus status = BT_STATUS_SUCCESS;
    uint8_t errCode = 0;
};
void queueOutcomes(const std::string& function, std::vector<Outcome> outcomes);

// What the remote side or the controller does to a device's links, delivered on the stack thread
// with the model updated first:
// - CMEVENT_DATA_LINK_CON_IND: the device connects in (ACL up, global event 4, then every handler);
// - CMEVENT_DATA_LINK_CON_CNF: the pending data link completes with status and errCode;
// - CMEVENT_DATA_LINK_DIS: the ACL drops with errCode (audio link first, then the data-link
//   handlers, then global event 6);
// - CMEVENT_AUDIO_LINK_REQ: the device asks for an audio link of `linkType` (request handlers);
// - CMEVENT_AUDIO_LINK_CON: an audio link comes up (status 0, `linkType`, `airMode`) or fails;
// - CMEVENT_AUDIO_LINK_DIS: the audio link drops with errCode.
// Audio events go to the device's audio handlers, data-link events to its data-link handlers.
struct CmgrInjection {
    BD_ADDR address{};
    CmgrEvent event = CMEVENT_DATA_LINK_CON_IND;
    BtStatus status = BT_STATUS_SUCCESS;
    uint8_t errCode = 0;
    uint8_t linkType = BLT_ESCO;
    uint8_t airMode = BSAM_CVSD;
};
void injectCmgr(const CmgrInjection& injection,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// The device sends audio data over its audio link (event 7 to its audio handlers).
void injectScoData(const BD_ADDR& address, std::vector<uint8_t> data,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Every packet sent with SCO_SendData, oldest first.
std::vector<std::vector<uint8_t>> scoSent();

BD_ADDR makeAddress(uint8_t o5, uint8_t o4, uint8_t o3, uint8_t o2, uint8_t o1, uint8_t o0);

}  // namespace btkit
