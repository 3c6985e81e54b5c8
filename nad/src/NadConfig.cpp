/*
 * Turns one "--nadconfig=" argument into the modem library's parameter record. The value names
 * either a multiplexer port after "mux:" or one or two interfaces separated by a comma. Base
 * feature and log masks are set first, then the "--debug=" arguments add to them.
 */
#include "nad/src/NadConfig.h"

#include <cstring>

#include "debug/OSW_debug.h"

namespace nad {

namespace {

constexpr uint32_t kFeatures = 0x507F;
constexpr uint32_t kLogFlags = 0x61;

// Copies at most GSM_NAME_SIZE - 1 characters, so the field stays terminated.
void setField(char (&field)[GSM_NAME_SIZE], const std::string& text) {
    // string::copy writes no terminator; the zeroed field supplies it.
    std::memset(field, 0, sizeof field);
    text.copy(field, sizeof field - 1);
}

// From `start` up to the next ',' or the end.
std::string token(const std::string& text, std::string::size_type start) {
    auto end = text.find(',', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

bool applyNadConfig(const std::string& argument, const std::vector<std::string>& arguments,
                    gsm_params_t& params, bool& standalone) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (argument.rfind("--nadconfig=", 0) != 0) {
        return false;
    }
    if (contains(argument, "mux:")) {
        std::string device = token(argument, argument.find(':') + 1);
        setField(params.muxport, device);
        OSW_debugOut(0, "%s() if1:%s", "operator()", params.muxport);
    } else {
        // "--nadconfig=a,b" gives if1 "a" and if2 "b"; "--nadconfig=a,standalone" sets if1 and
        // leaves if2 as it was.
        auto first = argument.find('=') + 1;
        setField(params.if1, token(argument, first));
        auto comma = argument.find(',', first);
        if (comma != std::string::npos) {
            std::string second = token(argument, comma + 1);
            OSW_debugOut(0, "%s() if2:%s", "operator()", second.c_str());
            if (!contains(second, "standalone")) {
                setField(params.if2, second);
            }
        }
    }
    if (contains(argument, "standalone")) {
        standalone = true;
    }
    // Assigned before the loop, because the debug words add to these values: "openCellIDlog" turns
    // 0x61 into 0x861.
    params.features = kFeatures;
    params.logMask = kLogFlags;
    for (const auto& each : arguments) {
        if (!contains(each, "--debug=")) {
            continue;
        }
        // vt100 assigns and timestamp adds, so this test comes first: "--debug=vt100,timestamp"
        // gives 1 + 2 = 3.
        if (contains(each, "vt100")) {
            params.logOptions = 1;
        }
        if (contains(each, "timestamp")) {
            params.logOptions += 2;
        }
        if (contains(each, "itest")) {
            params.features += GSM_FEAT_TEST;
        }
        if (contains(each, "openCellIDlog")) {
            params.logMask += 0x800;
        }
    }
    setField(params.sap1, "/dev/ttyACM0");
    setField(params.sap2, "/tmp/PhoneService_SapDataServer");
    return true;
}

}  // namespace nad
