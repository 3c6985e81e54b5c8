// Settings of the phone that uses the modem, the contact source, the audio sampling rate and
// the per-device data of the modem library's per-SIM database.
#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"
#include "nad/src/NadSettingsBlock.h"

namespace {

// Per-SIM string parameter of the contact-source address.
constexpr int kContactSource = 0;

// Knows two outcomes; setDeviceSetting names invalidParam itself before calling this.
const char* statusName(util::Status status) {
    return status == util::Status::success ? "success" : "failed";
}

}  // namespace

// Answers before returning, with no pending operation. The settings are stored as one block, so a
// single value is changed by reading the block, editing it and writing it back.
void NadAdapterService::setDeviceSetting(const std::string& btAddress, rdp::DeviceSetting setting, int value,
                                         Completion<util::Status> done) {
    util::Status status = util::Status::failed;
    nad::SettingsBlock block;
    // Both checks come before any library access, so a bad setting or address leaves the stored
    // block alone.
    if (!nad::SettingsBlock::validSetting(setting) || !nad::SettingsBlock::validAddress(btAddress)) {
        // The order matters: each step runs only if the one before succeeded, so a block that
        // could not be read or edited is never written back. Any break in the chain leaves status
        // at failed.
        status = util::Status::invalidParam;
    } else if (gsm_ReadExtSettings(block.data()) == 0 && block.setAddress(btAddress) &&
               block.setValue(setting, value) && gsm_WriteExtSettings(block.data()) == 0) {
        status = util::Status::success;
        // The PIN flag follows the setting once the write has succeeded, so it does not run ahead
        // of the stored block. Value 1 turns it on, other values turn it off.
        if (setting == rdp::DeviceSetting::storePin) {
            m_enterPin = value == 1;
        }
    }
    OSW_debugOut(0, "NadAdapterService::%s() [%s] addr[%s] setting[%d] value[%d]", "setDeviceSetting",
                 status == util::Status::invalidParam ? "invalidParam" : statusName(status),
                 btAddress.c_str(), static_cast<int>(setting), value);
    done(status, {});
}

// Answers before returning. The address in the answer is the stored one when the block could be
// read, and the requested one for invalid parameters or a failed read.
void NadAdapterService::getDeviceSetting(
    const std::string& btAddress, rdp::DeviceSetting setting,
    Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done) {
    if (!nad::SettingsBlock::validSetting(setting) || !nad::SettingsBlock::validAddress(btAddress)) {
        OSW_debugOut(0, "NadAdapterService::%s() [%s] addr[%s] setting[%d] value[%d]", "getDeviceSetting",
                     "invalidParam", btAddress.c_str(), static_cast<int>(setting), 0);
        done({btAddress, setting, 0, util::Status::invalidParam}, {});
        return;
    }
    nad::SettingsBlock block;
    if (gsm_ReadExtSettings(block.data()) != 0) {
        OSW_debugOut(0, "NadAdapterService::%s() [%s] addr[%s] setting[%d] value[%d]", "getDeviceSetting",
                     statusName(util::Status::failed), btAddress.c_str(), static_cast<int>(setting), 0);
        done({btAddress, setting, 0, util::Status::failed}, {});
        return;
    }
    // An empty address marks a block that belongs to no phone yet. It gets the defaults and the
    // requested address, so this read also writes, and the value returned below is the default.
    if (block.address().empty()) {
        block.setDefaults();
        block.setAddress(btAddress);
        gsm_WriteExtSettings(block.data());
    } else if (block.address() != btAddress) {
        OSW_debugOut(
            0, "NadAdapterService::%s() address of stored settings :[%s] is different than required: [%s]",
            "getDeviceSetting", block.address().c_str(), btAddress.c_str());
    }
    int value = block.value(setting);
    OSW_debugOut(0, "NadAdapterService::%s() [%s] addr[%s] setting[%d] value[%d]", "getDeviceSetting",
                 statusName(util::Status::success), block.address().c_str(), static_cast<int>(setting),
                 value);
    done({block.address(), setting, value, util::Status::success}, {});
}

void NadAdapterService::setBtAddressAsContactSource(const std::string& btAddress, bool enable,
                                                    Completion<bool> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setBtAddressAsContactSource");
    // Switching the source off is stored as an empty address, whatever btAddress holds.
    m_contactSourceAddress = enable ? btAddress : std::string();
    std::string address = m_contactSourceAddress;
    // The request uses address by reference, which holds because startPending calls it before
    // returning. The answer runs later and therefore copies done.
    startPending(
        keyOf(&setBtAddressComplete), done, [done](int status) { done(status == -1, {}); },
        [&address] { return gsm_SetStrNVParam(kContactSource, address.c_str(), &setBtAddressComplete); });
}

void NadAdapterService::setBtAddressComplete(int status) {
    get().actionComplete(keyOf(&setBtAddressComplete), status);
}

void NadAdapterService::getBtAddressOfContactSource(Completion<std::string> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getBtAddressOfContactSource");
    // The answer ignores the status: after a failed read the client receives the address cached so
    // far.
    startPending(
        keyOf(&getBtAddressComplete), done, [this, done](int) { done(m_contactSourceAddress, {}); },
        [] { return gsm_GetStrNVParam(kContactSource, &getBtAddressComplete); });
}

void NadAdapterService::getBtAddressComplete(const char* address, int status) {
    // Copied here because the store step runs later on the loop, after the callback has returned.
    // Null becomes an empty string.
    std::string text = address != nullptr ? std::string(address) : std::string();
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getBtAddressComplete), status, [&self, text, status] {
        if (status == -1) {
            self.m_contactSourceAddress = text;
        }
    });
}

// Answers at once from a direct library call, with no pending operation.
void NadAdapterService::getAudioSamplingRate(Completion<SamplingRate> done) {
    int rate = -1;
    // On failure the rate is put back to -1, in case the call changed it, so the answer is
    // Unknown. The log prints it unsigned, so -1 shows as 4294967295.
    if (gsm_GetSamplingRate(&rate) != 0) {
        rate = -1;
    }
    OSW_debugOut(0, "NadAdapterService::%s() closure: %u", "getAudioSamplingRate",
                 static_cast<unsigned>(rate));
    // Rate 0 is 8 kHz and 1 is 16 kHz; other values give Unknown.
    done(rate == 0 ? SamplingRate::Rate8kHz : (rate == 1 ? SamplingRate::Rate16kHz : SamplingRate::Unknown),
         {});
}

void NadAdapterService::setAudioSapmlingRate(SamplingRate rate, Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() rate: %u", "setAudioSapmlingRate", static_cast<unsigned>(rate));
    // The reverse of the mapping in getAudioSamplingRate, except that Unknown is sent as 1, like
    // 16 kHz.
    int value = rate != SamplingRate::Rate8kHz ? 1 : 0;
    startPending(
        keyOf(&setAudioSapmlingRateComplete), done,
        [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [value] { return gsm_SetSamplingRate(value, &setAudioSapmlingRateComplete); });
}

void NadAdapterService::setAudioSapmlingRateComplete(int status) {
    get().actionComplete(keyOf(&setAudioSapmlingRateComplete), status);
}

// The library's return value is the final result, so the client is answered before this returns
// and a second call is not refused as pending. Success is 0 here, not the -1 of completion
// statuses.
void NadAdapterService::deleteCallList(const std::string& btAddress, Completion<util::Status> done) {
    util::Status status = gsm_DeleteCallListForLinkAddress(btAddress.c_str()) == 0 ? util::Status::success
                                                                                   : util::Status::failed;
    OSW_debugOut(0, "NadAdapterService::%s() [%s] btaddr[%s]", "deleteCallList", statusName(status),
                 btAddress.c_str());
    done(status, {});
}

// Follows the same direct pattern as deleteCallList: 0 is success, and any other return is
// answered as failed.
void NadAdapterService::deleteSimData(const std::string& btAddress, Completion<util::Status> done) {
    util::Status status = gsm_DeleteSimDataForLinkedAddress(btAddress.c_str()) == 0 ? util::Status::success
                                                                                    : util::Status::failed;
    OSW_debugOut(0, "NadAdapterService::%s() [%s] btaddr[%s]", "deleteSimData", statusName(status),
                 btAddress.c_str());
    done(status, {});
}

// A library failure reaches the client as false, not as an error code.
void NadAdapterService::linkSimIdWithBtAddress(const std::string& btAddress, Completion<bool> done) {
    int result = gsm_SetLinkAddress(btAddress.c_str());
    OSW_debugOut(0, "%s() [%d] btaddr[%s]", "linkSimIdWithBtAddress", result, btAddress.c_str());
    done(result == 0, {});
}

// Keeps the id in memory and makes no library call, so the answer carries no error.
void NadAdapterService::setDeviceID(const std::string& deviceId, Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s()  : %s", "setDeviceID", deviceId.c_str());
    m_deviceId = deviceId;
    done({});
}
