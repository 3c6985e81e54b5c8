/*
 * Holds canned modem replies for tests that play the module's side of the AT link. A test compares
 * a command the engine wrote with the prefixes in table order and feeds the matching reply back.
 * Both tables are built on first use and stay for the whole run, so the references handed out
 * remain valid.
 */
#include "nad/gsmlib/test/ModuleAnswers.h"

#include <cstdio>
#include <cstring>

#include "nad/gsmlib/module/gsm_inet.h"

namespace gsmtest {

std::string ok(const std::string& info) {
    return info.empty() ? "\r\nOK\r\n" : "\r\n" + info + "\r\n\r\nOK\r\n";
}

const std::vector<Background>& moduleAnswers() {
    // The empty prefix matches every command, so it must stay last: a row placed after it would
    // not be reached.
    static const std::vector<Background> answers = {
        {"AT+CGMM", ok("TOBY-L210")},
        {"AT+CGMI", ok("u-blox")},
        {"ATI6", ok("15.90 A01.00")},
        {"AT+CGSN", ok("356789012345678")},
        {"AT+CCID", ok("+CCID: 89490200001234567890")},
        {"AT+CPIN?", ok("+CPIN: READY")},
        {"AT+UPINCNT", ok("+UPINCNT: 3,3,10,10")},
        {"AT+CMEE?", ok("+CMEE: 1")},
        {"AT+CNUM", ok("+CNUM: \"Own\",\"+491701234567\",145")},
        {"AT+CLCK=\"SC\",2", ok("+CLCK: 0")},
        {"AT+CLCK=\"FD\",2", ok("+CLCK: 0")},
        {"AT+CIMI", ok("262011234567890")},
        {"AT+CREG?", ok("+CREG: 2,1,\"1A2B\",\"01C3D4E5\",7")},
        {"AT+COPS?", ok("+COPS: 0,0,\"Telekom.de\",7")},
        {"AT+CSQ", ok("+CSQ: 20,99")},
        {"AT+CLCC", ok()},
        {"AT+CPBW=?", ok("+CPBW: (1-250),40,(129,145),18")},
        {"AT+CPBS?", ok("+CPBS: \"SM\",0,250")},
        {"AT+CPMS?", ok("+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20")},
        {"AT+CSCA?", ok("+CSCA: \"002B003400390031003700370030003600310030003000300030\",145")},
        {"AT+UHSDUPA?", ok("+UHSDUPA: 1,8")},
        {"AT+UBMCONF?", ok("+UBMCONF: 2")},
        {"AT+CESQ", ok("+CESQ: 99,99,255,255,20,50")},
        {"AT+UCGED?", ok("+UCGED: 2")},
        {"", ok()},
    };
    return answers;
}

const std::vector<Background>& modulePolls() {
    // These replies agree with what moduleAnswers gives for the same commands (AT+COPS=3, falls to
    // its empty prefix there); change both together. There is no catch-all here, so other commands
    // find no match.
    static const std::vector<Background> polls = {
        {"AT+CPIN?", ok("+CPIN: READY")},
        {"AT+CMEE?", ok("+CMEE: 1")},
        {"AT+CREG?", ok("+CREG: 2,1,\"1A2B\",\"01C3D4E5\",7")},
        {"AT+CESQ", ok("+CESQ: 99,99,255,255,20,50")},
        {"AT+CSQ", ok("+CSQ: 20,99")},
        {"AT+UCGED?", ok("+UCGED: 2")},
        {"AT+COPS=3,", ok()},
        {"AT+COPS?", ok("+COPS: 0,0,\"Telekom.de\",7")},
        {"AT+CPBW=?", ok("+CPBW: (1-250),40,(129,145),18")},
    };
    return polls;
}

int readTestApn(void* record) {
    auto* cfg = static_cast<gsm_apncfg_t*>(record);
    // Clears the whole record first, so that fields not set below read as zero. The caller must
    // pass a gsm_apncfg_t, as the cast cannot check it.
    std::memset(cfg, 0, sizeof(*cfg));
    std::snprintf(cfg->apn, sizeof(cfg->apn), "%s", "internet.test");
    cfg->pdpType = 1;
    cfg->autoDns = 1;
    return 0;
}

}  // namespace gsmtest
