// SMS PDU codec throughput: the raw decode (sender, text, date) is the floor, measured in the
// same run as UCS2 and GSM 7-bit encoding and the decoding of a listed PDU into a store entry.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_pdu.h"
#include "nad/gsmlib/gsm/gsm_sms.h"

namespace {

// SMS-DELIVER from +4917612345678, 7-bit, "How are you?" with a service-centre time stamp.
const char kDeliver[] = "07919471060040F0040C919471162143658700002211216154238012C8F71D14969741F977FD07";

std::vector<uint8_t> octets(const char* hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

void BM_RawDecode(benchmark::State& state) {
    auto pdu = octets(kDeliver);
    char number[SMS_NUMBER_SIZE], name[SMS_NAME_SIZE];
    std::vector<uc_char_t> text(SMS_TEXT_MAX + 1);
    int type, coding, ref, parts, seq, cls;
    struct tm tm;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_SmsGetSender(pdu.data(), pdu.size(), number, name));
        benchmark::DoNotOptimize(
            gsm_SmsGetucText(pdu.data(), pdu.size(), text.data(), &type, &coding, &ref, &parts, &seq, &cls));
        benchmark::DoNotOptimize(SmsGetDate_(pdu.data(), pdu.size(), &tm));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawDecode);

// Composes every part of a text the way the SMS module does; items are PDUs.
void encode(benchmark::State& state, const std::u16string& text, int alphabet) {
    gsm_smssend_t rec;
    std::memset(&rec, 0, sizeof(rec));
    std::memcpy(rec.text, text.data(), text.size() * 2);
    rec.length = static_cast<uint16_t>(text.size());
    std::snprintf(rec.number, sizeof(rec.number), "%s", "+4917612345678");
    rec.validity = 5760;
    rec.cls = 255;
    rec.alphabet = static_cast<uint8_t>(alphabet);
    char out[SMS_PDU_TEXT_SIZE];
    long pdus = 0;
    for (auto _ : state) {
        int parts = gsm_CheckSMSParts(rec.text, alphabet);
        rec.pos = 0;
        rec.total = parts > 1 ? static_cast<uint8_t>(parts) : 0;
        rec.next = 1;
        rec.fill = parts > 1 ? 1 : 0;
        for (int p = 0; p < parts; ++p) {
            benchmark::DoNotOptimize(gsm_ComposePDU_L(&rec, out, sizeof(out)));
            ++pdus;
        }
    }
    state.SetItemsProcessed(pdus);
}

void BM_EncodeUcs2_70(benchmark::State& state) {
    encode(state, std::u16string(70, u'\u4e2d'), SMS_ALPHA_UCS2);
}
BENCHMARK(BM_EncodeUcs2_70);

void BM_EncodeGsm_160(benchmark::State& state) {
    std::u16string text;
    while (text.size() < 160) {
        text += u"The quick brown fox jumps over the lazy dog. ";
    }
    encode(state, text.substr(0, 160), SMS_ALPHA_GSM);
}
BENCHMARK(BM_EncodeGsm_160);

void BM_EncodeGsm_TwoParts(benchmark::State& state) {
    std::u16string text;
    while (text.size() < 300) {
        text += u"Meet at 8, bring {tools} & 5€! ";
    }
    encode(state, text.substr(0, 300), SMS_ALPHA_GSM);
}
BENCHMARK(BM_EncodeGsm_TwoParts);

void BM_DecodeEntry(benchmark::State& state) {
    gsm_smsentry_t e;
    for (auto _ : state) {
        gsm_SmsDecodeEntry(&e, kDeliver, 1);
        benchmark::DoNotOptimize(e.date);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEntry);

}  // namespace

BENCHMARK_MAIN();
