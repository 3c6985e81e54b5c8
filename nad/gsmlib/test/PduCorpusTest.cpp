// The SMS codec over a corpus of random texts and time stamps: every output byte is folded
// into a CRC-32 recorded from the table-scanning encoder and the mktime-based date, so any
// change of the faster forms shows as a different digest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_pdu.h"
#include "nad/gsmlib/gsm/gsm_sms.h"

namespace {

// Characters drawn from: the default alphabet, the extension pairs, the no-break space and
// texts that need UCS2 (Greek small letters, CJK, a surrogate pair).
const std::u16string kPool =
    u"@£$¥èéùìòçØøÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿"
    u"abcdefghijklmnopqrstuvwxyzäöñüà\n\r\f^{}\\[~]|€\u00A0";
const std::u16string kForeign = u"αβγ中文ё\U0001F600";

// Deterministic on every platform: mt19937 output is fixed by the standard; no distributions.
struct Rng {
    std::mt19937 gen{20261214u};
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen() % n); }
};

std::u16string randomText(Rng& rng) {
    std::u16string t;
    std::size_t length = rng.below(420);
    bool foreign = rng.below(4) == 0;
    while (t.size() < length) {
        if (foreign && rng.below(20) == 0) {
            t += kForeign.substr(rng.below(static_cast<uint32_t>(kForeign.size() - 1)), 1);
            if (t.back() >= 0xD800 && t.back() <= 0xDBFF) {
                t += kForeign.back();
            }
        } else {
            t += kPool[rng.below(static_cast<uint32_t>(kPool.size()))];
        }
    }
    return t.substr(0, SMS_TEXT_MAX);
}

uint32_t fold(uint32_t crc, const void* data, std::size_t n) {
    std::vector<uint8_t> buf(4 + n);
    std::memcpy(buf.data(), &crc, 4);
    std::memcpy(buf.data() + 4, data, n);
    return gsm_Crc32(buf.data(), buf.size());
}

TEST(PduCorpusTest, TwelveThousandRandomTextsEncodeAsRecorded) {
    Rng rng;
    uint32_t crc = 0;
    for (int i = 0; i < 12000; ++i) {
        std::u16string t = randomText(rng);
        gsm_smssend_t rec;
        std::memset(&rec, 0, sizeof(rec));
        std::memcpy(rec.text, t.data(), t.size() * 2);
        rec.length = static_cast<uint16_t>(t.size());
        rec.alphabet = static_cast<uint8_t>(gsm_CheckSMSAlphabet(rec.text));
        if (rng.below(8) == 0) {
            rec.alphabet = SMS_ALPHA_GSM;  // forced 7-bit: unknown characters become '?'
        }
        rec.validity = 5760;
        rec.cls = 255;
        std::snprintf(rec.number, sizeof(rec.number), "+4917%08u", rng.below(100000000));
        int parts = gsm_CheckSMSParts(rec.text, rec.alphabet);
        crc = fold(crc, &parts, sizeof(parts));
        if (parts > 1) {
            rec.total = static_cast<uint8_t>(parts);
            rec.next = 1;
            rec.fill = 1;
            rec.ref = static_cast<uint8_t>(i);
        }
        for (int p = 0; p < (parts > 1 ? parts : 1); ++p) {
            char out[SMS_PDU_TEXT_SIZE];
            int n = gsm_ComposePDU_L(&rec, out, sizeof(out));
            crc = fold(crc, &n, sizeof(n));
            crc = fold(crc, out, n > 0 ? std::strlen(out) : 0);
        }
    }
    EXPECT_EQ(crc, 2286007702u);
}

// Swapped-BCD octet with any nibbles, valid or not.
uint8_t nibbles(Rng& rng) {
    return static_cast<uint8_t>(rng.below(256));
}

TEST(PduCorpusTest, TwelveThousandRandomTimeStampsDecodeAsRecorded) {
    Rng rng;
    uint32_t crc = 0;
    for (int i = 0; i < 12000; ++i) {
        // SMS-DELIVER from +4917612345, GSM text "Hi", with a random service-centre time stamp.
        std::string hex = "000B919471162143F50000";
        char ts[15];
        for (int k = 0; k < 7; ++k) {
            std::snprintf(ts + 2 * k, 3, "%02X",
                          k < 6 && rng.below(4) != 0
                              ? static_cast<unsigned>(((rng.below(10)) << 4) | rng.below(10))
                              : nibbles(rng));
        }
        hex += ts;
        hex += "02C834";
        gsm_smsentry_t e{};
        gsm_SmsDecodeEntry(&e, hex.c_str(), 1);
        crc = fold(crc, &e.date, sizeof(e.date));
    }
    EXPECT_EQ(crc, 3984705862u);
}

}  // namespace
