// Response bytes from the module through the engine's line assembly, the parser and
// the scanf-like reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/test/MemPort.h"

namespace {

// Runs the line through three formats and ignores what they yield; %15s leaves room in word for
// the terminator. The result varies with inbcnt to reach different engine reactions: 12 gives 2,
// 14 gives 4 + 2000 = 2004.
int32_t lineCb(io_data_t* io) {
    int32_t a;
    int32_t b;
    char word[16];
    gsm_sscanf(io->buffer, "+CPIN:|%15s", word);
    gsm_sscanf(io->buffer, "%*d,%d %x %3c", &a, &b, word);
    gsm_sscanf(io->buffer, "+CNUM:  %*s , %15s ,%*d", word);
    return static_cast<int32_t>(io->inbcnt % 5) + (io->inbcnt % 7 == 0 ? 2000 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static gsmtest::MemPort mem;
    // Set up once per process, so engine state carries over from one input to the next.
    static io_data_t* io = [] {
        InitAtEngine();
        return gsmtest::attachMemPort(mem);
    }();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // Sent first, so that the input arrives while a command is waiting for its answer.
    gsm_SendAtCommand(io, "AT\r\n", 1000, 0, lineCb, nullptr);
    mem.toEngine = bytes;
    // Between 1 and 13 and never 0; 30 bytes give 30 % 13 + 1 = 5.
    mem.readChunk = size % 13 + 1;
    gsmtest::ticks(8);
    // Replaces any unread input and offers the pending command a final answer before the next run.
    mem.toEngine = "\r\nOK\r\n";
    gsmtest::ticks(8);
    mem.written.clear();

    uc_char_t* units = nullptr;
    if (uc_conv_utf82utf16(bytes.c_str(), &units) == 0) {
        char* back = nullptr;
        if (uc_conv_utf162utf8(units, &back) == 0) {
            std::free(back);
        }
        std::free(units);
    }
    char text[64];
    gsm_ucs2toasci(text, sizeof(text), bytes.c_str());
    return 0;
}
