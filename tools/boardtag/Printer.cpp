/*
 * Prints record fields as text lines, one action per command-line option. printOptions looks each
 * option up in a table of actions, and the actions use shared helpers for text, addresses, value
 * tables and the boot version. Field offsets are fixed, and a table's stored count is limited to
 * its room before values are read. The record's check value is not tested here; a caller that
 * cares must call valid() first.
 */
#include "tools/boardtag/Printer.h"

#include <functional>
#include <map>

namespace boardtag {

namespace {

// Field offsets and widths of the record.
constexpr size_t kVariant = 8;
// Each text field starts where the previous one ends: 12 + 25 = 37, 37 + 9 = 46, and so on up to
// the addresses at 88.
constexpr size_t kSn = 12, kSnWidth = 25;
constexpr size_t kMfgDate = 37, kMfgDateWidth = 9;
constexpr size_t kHwVer = 46, kHwVerWidth = 7;
constexpr size_t kHwName = 53, kHwNameWidth = 8;
constexpr size_t kPartNo = 61, kPartNoWidth = 11;
constexpr size_t kImei = 72, kImeiWidth = 16;
constexpr size_t kWlanMac = 88, kBtAddrHu = 94, kBtAddrPh = 100;
constexpr size_t kBtTrimPh = 106;
// A table is a 16-bit count followed by room for 16-bit values: 108 + 2 + 2 * 64 = 238, where the
// next count stands. The last table ends at 304 + 2 + 2 * 1891 = 4088.
constexpr size_t kPowerCount = 108, kPowerRoom = 64;
constexpr size_t kTemperatureCount = 238, kTemperatureRoom = 32;
constexpr size_t kFlatnessCount = 304, kFlatnessRoom = 1891;
constexpr size_t kBootVersion = 4089;

// Values from 3 up have no name; the bound check keeps the index inside the array.
const char* variantName(uint32_t variant) {
    static const char* const names[] = {"VEXO55", "VEXO55-N", "VEXO6"};
    return variant < 3 ? names[variant] : "unknown";
}

void printText(const HardwareInfoRecord& r, const char* prefix, size_t offset, size_t width, FILE* out) {
    std::fprintf(out, "%s%s\n", prefix, r.text(offset, width).c_str());
}

// Each byte is padded to two decimal digits: 1, 2, 3 prints 010203. A byte above 99 takes three
// digits.
void printBootVersion(const HardwareInfoRecord& r, const char* prefix, FILE* out) {
    std::fprintf(out, "%s%02u%02u%02u\n", prefix, r.u8(kBootVersion), r.u8(kBootVersion + 1),
                 r.u8(kBootVersion + 2));
}

// The three value tables are left out here; they have options of their own.
void printAll(const HardwareInfoRecord& r, FILE* out) {
    uint32_t variant = r.u32(kVariant);
    std::fprintf(out, "variant=%u(%s)\n", variant, variantName(variant));
    printText(r, "sn=", kSn, kSnWidth, out);
    printText(r, "mfgDate=", kMfgDate, kMfgDateWidth, out);
    printText(r, "hwVer=", kHwVer, kHwVerWidth, out);
    printText(r, "hwName=", kHwName, kHwNameWidth, out);
    printText(r, "partNo=", kPartNo, kPartNoWidth, out);
    printText(r, "imei=", kImei, kImeiWidth, out);
    std::fputs("wlanMAC=", out);
    printMacAddr(r, kWlanMac, out);
    std::fputs("btAddrHU=", out);
    printMacAddr(r, kBtAddrHu, out);
    std::fputs("btAddrPH=", out);
    printMacAddr(r, kBtAddrPh, out);
    std::fprintf(out, "btTrimPH=%u\n", r.u16(kBtTrimPh));
    printBootVersion(r, "bootVersion=", out);
}

using Action = std::function<void(const HardwareInfoRecord&, FILE*)>;

// Built on the first call and shared by later ones. printOptions compares iterators from separate
// calls, which works because they belong to this one map.
const std::map<std::string, Action>& actions() {
    static const std::map<std::string, Action> table = {
        {"--all", printAll},
        {"--variant", [](auto& r, FILE* out) { std::fprintf(out, "%u\n", r.u32(kVariant)); }},
        {"--variant-a", [](auto& r, FILE* out) { std::fprintf(out, "%s\n", variantName(r.u32(kVariant))); }},
        {"--sn", [](auto& r, FILE* out) { printText(r, "", kSn, kSnWidth, out); }},
        {"--mfg-date", [](auto& r, FILE* out) { printText(r, "", kMfgDate, kMfgDateWidth, out); }},
        {"--hw-ver", [](auto& r, FILE* out) { printText(r, "", kHwVer, kHwVerWidth, out); }},
        {"--hw-name", [](auto& r, FILE* out) { printText(r, "", kHwName, kHwNameWidth, out); }},
        {"--part-no", [](auto& r, FILE* out) { printText(r, "", kPartNo, kPartNoWidth, out); }},
        {"--imei", [](auto& r, FILE* out) { printText(r, "", kImei, kImeiWidth, out); }},
        {"--wlan-mac", [](auto& r, FILE* out) { printMacAddr(r, kWlanMac, out); }},
        {"--bthu-addr", [](auto& r, FILE* out) { printMacAddr(r, kBtAddrHu, out); }},
        {"--btph-addr", [](auto& r, FILE* out) { printMacAddr(r, kBtAddrPh, out); }},
        {"--btph-trim", [](auto& r, FILE* out) { std::fprintf(out, "%u\n", r.u16(kBtTrimPh)); }},
        {"--btph-pwr", [](auto& r, FILE* out) { dumpBtData(r, "power", kPowerCount, kPowerRoom, out); }},
        {"--btph-temp",
         [](auto& r, FILE* out) { dumpBtData(r, "temperature", kTemperatureCount, kTemperatureRoom, out); }},
        {"--btph-flat",
         [](auto& r, FILE* out) { dumpBtData(r, "flatness", kFlatnessCount, kFlatnessRoom, out); }},
        {"--btph-config-psr",
         [](auto& r, FILE* out) {
             // The same tables as the three options above, under other labels; an empty table
             // leaves out its line.
             dumpBtData(r, "&0x241a", kPowerCount, kPowerRoom, out);
             dumpBtData(r, "&0x03d7", kTemperatureCount, kTemperatureRoom, out);
             dumpBtData(r, "&0x2175", kFlatnessCount, kFlatnessRoom, out);
         }},
        {"--boot-ver", [](auto& r, FILE* out) { printBootVersion(r, "", out); }},
    };
    return table;
}

}  // namespace

// Ends the line itself, so callers print only the name before it.
void printMacAddr(const HardwareInfoRecord& record, size_t offset, FILE* out) {
    for (size_t i = 0; i < 6; ++i) {
        std::fprintf(out, "%02X%c", record.u8(offset + i), i < 5 ? ':' : '\n');
    }
}

void dumpBtData(const HardwareInfoRecord& record, const char* label, size_t countOffset, size_t room,
                FILE* out) {
    size_t count = record.u16(countOffset);
    // An empty table gives no line at all, not even the label.
    if (count == 0) {
        return;
    }
    // Without the cap, a count such as 65535 would run on into the fields after the table.
    if (count > room) {
        count = room;
    }
    std::fprintf(out, "%s=", label);
    for (size_t i = 0; i < count; ++i) {
        std::fprintf(out, " %04x", record.u16(countOffset + 2 + 2 * i));
    }
    std::fputc('\n', out);
}

int printOptions(const HardwareInfoRecord& record, const std::vector<std::string>& options, FILE* out) {
    for (const std::string& option : options) {
        auto it = actions().find(option);
        // Options before the unknown one have already printed their lines; those after it are not
        // run.
        if (it == actions().end()) {
            return 1;
        }
        it->second(record, out);
    }
    return 0;
}

}  // namespace boardtag
