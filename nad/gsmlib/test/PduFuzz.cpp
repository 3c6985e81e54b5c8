// Fuzz target: the SMS PDU decoder on arbitrary octets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nad/gsmlib/gsm/gsm_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> pdu(data, data + size);  // exact size, so ASan sees any overread
    char number[SMS_NUMBER_SIZE];
    char name[SMS_NAME_SIZE];
    uc_char_t text[SMS_TEXT_MAX + 1];
    int type, coding, ref, parts, seq, cls;
    struct tm tm;
    gsm_SmsGetSender(pdu.data(), pdu.size(), number, name);
    gsm_SmsGetucText(pdu.data(), pdu.size(), text, &type, &coding, &ref, &parts, &seq, &cls);
    SmsGetDate_(pdu.data(), pdu.size(), &tm);
    return 0;
}
