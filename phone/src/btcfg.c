/*
 * Brings the CSR controller up over its UART and leaves it configured for the stack. csr_bringUp
 * splits the comma-separated configuration text into a BtChipConfig and repeats attempt until one
 * succeeds or ATTEMPTS runs out; the text must be set before that, or the built-in default counts.
 * An attempt reads the firmware revision first, because the patch file is named after it, then
 * writes the key files, board address and trim through WritePSKey. Requests go through ask, which
 * waits for one matching answer. Uploaded keys can change flow control and host interface in the
 * BtChipConfig, so its contents are final only after the bring-up.
 */
#define _GNU_SOURCE
#include "phone/src/btcfg.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bluesdk-linux/bcsp.h"
#include "bluesdk-linux/btconf.h"
#include "debug/OSW_debug.h"
#include "phone/src/bcsp_link.h"
#include "util/tarn_file.h"
#include "util/tarn_path.h"
#include "util/tarn_time.h"

/* Sizes both the value array of UploadPsKeyFile and the message array of WritePSKey. A full key
   makes a message of (256 + 8) * 2 = 528 bytes, which has to fit BCSP_MAX_PAYLOAD, since bccmd
   copies without a check of its own. */
#define MAX_VALUES 256
/* Counted without the newline. A longer line fails the whole upload instead of being cut. */
#define MAX_LINE 4095
/* No controller file is larger: a PS-key file (a patch included), the board configuration file. */
#define PS_FILE_LIMIT ((size_t)1 << 20)
#define BOARD_FILE_LIMIT ((size_t)64 << 10)
#define ATTEMPTS 3
#define ANSWER_MS 1000

/* GETRESP and SETREQ go in word 0 of a BCCMD message, the VAR_ values in word 3. A SETREQ is
   answered by a GETRESP. */
enum { BCCMD_GETRESP = 1, BCCMD_SETREQ = 2, VAR_PS = 0x7003, VAR_WARM_RESET = 0x4002 };

/* Default for a start without a configuration option. The size matches the limit of 255 characters
   plus the terminator. */
static char s_config[256] = "/dev/tarn/btph/port,921600,hard,/dev/tarn/btph/reset,/dev/tarn/btph/btconf.conf";

/* BCCMD sequence number: one counter for all messages of a bring-up. */
static uint16_t s_bccmdSeq;

void setBluetoothConfigurationData(const char* text) {
    setConfigString(s_config, sizeof s_config, text);
}

const char* getBluetoothConfigurationData(void) {
    return s_config;
}

/* Goes through the time scale, so a scale of 0.1 turns a wait of 100 ms into 10 ms. */
static void sleepMs(uint64_t ms) {
    tarn_time_sleep_ms(tarn_time_scaled_ms(ms));
}

/* Low byte first, with i counting words and not bytes: the bytes 34 12 at i = 0 give 0x1234. The
   caller must have checked that 2 * i + 2 bytes are there. */
static uint16_t wordAt(const uint8_t* bytes, size_t i) {
    return (uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

/* 0x0E is the HCI Command Complete event. The opcode inside the event is not compared here. */
static bool isCommandComplete(const uint8_t* payload, size_t n) {
    return n > 0 && payload[0] == 0x0E;
}

/* Looks at the message type alone; WritePSKey compares the sequence number and key afterwards. */
static bool isGetResp(const uint8_t* payload, size_t n) {
    return n >= 2 && wordAt(payload, 0) == BCCMD_GETRESP;
}

/* Sends a reliable packet and takes the chip's payloads until its answer, ANSWER_MS in all however
 * much else the chip sends; the answer's size, 0 when none came (or the packet was not sent). */
static size_t ask(uint8_t channel, const uint8_t* request, size_t length,
                  bool (*isAnswer)(const uint8_t*, size_t), uint8_t* answer, size_t size) {
    if (!bcsp_link_send(true, channel, request, length)) {
        return 0;
    }
    const uint64_t deadline = bcsp_link_deadline(ANSWER_MS);
    size_t n;
    /* Payloads that do not match are dropped, the next read overwriting them in the same buffer.
       The deadline was fixed before the loop, so unrelated traffic cannot extend the wait. */
    while ((n = bcsp_link_read(answer, size, deadline)) > 0) {
        /* The clamp keeps the predicate inside the buffer even if the reported size is larger; the
           value returned to the caller stays unclamped. */
        if (isAnswer(answer, n < size ? n : size)) {
            return n;
        }
    }
    return 0;
}

/* Returns 0 both when no answer came and when it is too short, and attempt treats 0 as failure. */
static uint16_t GetBtFirmwareRevision(void) {
    OSW_debugOut(1, "%s() Reading firmware revision...", __func__);
    /* HCI Read Local Version Information: opcode 0x1001 low byte first, then a parameter length of
       0. */
    static const uint8_t kReadLocalVersion[] = {0x01, 0x10, 0x00};
    uint8_t answer[BCSP_RX_BUFFER];
    size_t n = ask(BCSP_CHANNEL_HCI, kReadLocalVersion, sizeof kReadLocalVersion, isCommandComplete, answer,
                   sizeof answer);
    if (n == 0) {
        return 0;
    }
    /* Bytes 12 and 13 are the last field of the event, the LMP subversion, hence the minimum of 14
       bytes. The bytes 2b 1a give 0x1a2b, which makes BT_LoadPatches look for 0x1a2b.psr. */
    uint16_t revision = n >= 14 ? (uint16_t)(answer[12] | answer[13] << 8) : 0;
    OSW_debugOut(1, "%s() revision: %04X", __func__, revision);
    return revision;
}

/* Sends a BCCMD SETREQ of `words` and waits for its GETRESP; its size in bytes, 0 when none. */
static size_t bccmd(const uint16_t* words, size_t count, uint8_t* answer, size_t size) {
    uint8_t bytes[BCSP_MAX_PAYLOAD];
    /* Words go out low byte first, the order wordAt reads back. The caller keeps 2 * count within
       the array above. */
    for (size_t i = 0; i < count; ++i) {
        bytes[2 * i] = (uint8_t)words[i];
        bytes[2 * i + 1] = (uint8_t)(words[i] >> 8);
    }
    return ask(BCSP_CHANNEL_BCCMD, bytes, 2 * count, isGetResp, answer, size);
}

/* Sends one key and succeeds only if the chip's answer repeats the sequence number and key with
   status 0. Returns -1 for too many values, no answer, a short answer or a mismatch. */
static int WritePSKey(uint16_t key, uint16_t count, const uint16_t* values) {
    /* The count tests keep the log from reading past the values of a key with fewer than four. */
    OSW_debugOut(1, "%s() Addr: %04X, count: %d, Data: %04X %04X %04X %04X", __func__, key, count,
                 count > 0 ? values[0] : 0, count > 1 ? values[1] : 0, count > 2 ? values[2] : 0,
                 count > 3 ? values[3] : 0);
    if (count > MAX_VALUES) {
        return -1;
    }
    uint16_t words[MAX_VALUES + 8];
    const uint16_t seq = s_bccmdSeq++;
    /* The second word is the length of the whole message in words, header included: a key with one
       value sends 9. The values follow from word 8 on. */
    const uint16_t head[8] = {BCCMD_SETREQ, (uint16_t)(count + 8), seq, VAR_PS, 0, key, count, 0};
    memcpy(words, head, sizeof head);
    memcpy(words + 8, values, count * sizeof *values);
    uint8_t answer[BCSP_RX_BUFFER];
    size_t n = bccmd(words, count + 8u, answer, sizeof answer);
    if (n == 0) {
        OSW_ERROR("no answer to PS key %04X", key);
        return -1;
    }
    /* The answer is expected to be as long as the request. Another size is only logged, as the
       fields tested below lie near the front. */
    const size_t expected = (count + 8u) * 2u;
    if (n != expected) {
        OSW_debugOut(1, "%s() returned size: %d instead of %d", __func__, (int)n, (int)expected);
    }
    /* The last field read below is word 5, which ends at byte 12. */
    if (n < 12) {
        OSW_ERROR("result too short: %u", (unsigned)n);
        return -1;
    }
    const uint16_t type = wordAt(answer, 0), rseq = wordAt(answer, 2), stat = wordAt(answer, 4),
                   addr = wordAt(answer, 5);
    /* The sequence number keeps a late answer to an earlier message from passing as success for
       this key. */
    if (type == BCCMD_GETRESP && rseq == seq && stat == 0 && addr == key) {
        OSW_debugOut(1, "%s() SUCCESS", __func__);
        return 0;
    }
    OSW_ERROR("result: %d, T %04X, seq: %04X, stat: %d, addr: %04X [%04X, %04X]", -1, type, rseq, stat, addr,
              key, seq);
    return -1;
}

/* For example "&01ea = 0001 c200 // speed" gives key 0x01EA, values 0x0001 and 0xC200, and count
   2. On 0 and -1 the key is left untouched and count is 0, though values may already hold words
   from the line. */
int csr_parsePsKeyLine(const char* line, uint16_t* key, uint16_t* values, int max, int* count) {
    *count = 0;
    /* Cutting at the comment first keeps an '&' or '=' inside it from being taken for a key. */
    const char* end = strstr(line, "//");
    size_t length = end ? (size_t)(end - line) : strlen(line);
    const char* amp = memchr(line, '&', length);
    if (!amp) {
        return 0;
    }
    const char* eq = memchr(amp, '=', length - (size_t)(amp - line));
    if (!eq) {
        return 0;
    }
    char* after;
    /* The conversion stops by itself at the space or '=' after the key. An unmoved end pointer
       means there were no hex digits. */
    unsigned long k = strtoul(amp + 1, &after, 16);
    if (after == amp + 1 || k > 0xFFFF) {
        return 0;
    }
    const char* p = eq + 1;
    const char* stop = line + length;
    int n = 0;
    while (p < stop) {
        while (p < stop && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
            ++p;
        }
        if (p >= stop) {
            break;
        }
        /* Room for seven characters and the terminator. w counts on past the room, so an overlong
           word is recognised below instead of being used cut short. */
        char word[8];
        size_t w = 0;
        while (p < stop && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            if (w < sizeof word - 1) {
                word[w] = *p;
            }
            ++w;
            ++p;
        }
        if (w >= sizeof word) {
            break;
        }
        word[w] = 0;
        unsigned long v = strtoul(word, &after, 16);
        /* A word that is not a 16-bit hex number ends the list but keeps what came before: "0001
           zz 0002" yields one value. */
        if (*after != 0 || v > 0xFFFF) {
            break;
        }
        /* Tested only once a further valid value is in hand, so a line with exactly max values
           passes. */
        if (n == max) {
            OSW_ERROR("PS key %04lX: more than %d values, refused", k, max);
            return -1;
        }
        values[n++] = (uint16_t)v;
    }
    if (n == 0) {
        return 0;
    }
    *key = (uint16_t)k;
    *count = n;
    return 1;
}

/* Changes the values in place between parsing and writing, so the chip gets the configured
   settings instead of those in the file. It also records the host interface in cfg. */
void csr_rewritePsKey(BtChipConfig* cfg, uint16_t key, uint16_t* values, int count) {
    static const uint8_t kHostInterface[] = {1, 2, 3, 3, 3, 6};
    if (key == 0x01EA && count >= 2) {
        /* High word first: 921600 is 0x000E1000 and becomes 000E 1000. */
        values[0] = (uint16_t)(cfg->speed >> 16);
        values[1] = (uint16_t)cfg->speed;
    } else if (key == 0x01F9 && count >= 1) {
        uint16_t v = values[0];
        /* The table is indexed from 1, so v = 6 gives its last entry; 0 and values above 6 fall
           back to 3. */
        cfg->hostInterface = v >= 1 && v <= 6 ? kHostInterface[v - 1] : 3;
        /* Affects a 0x01C0 key that comes later in the upload, so the order of keys in the files
           matters. */
        if (cfg->hostInterface == 1) {
            cfg->hardwareFlowControl = false;
        }
    } else if (key == 0x01C0 && count >= 1) {
        /* The file's own value is discarded; the two possible values differ in bit 3. */
        values[0] = cfg->hardwareFlowControl ? 0x08A8 : 0x08A0;
    }
}

/* Reads a controller file whole through the file layer: a regular file of at most limit bytes,
 * opened without blocking (a FIFO, a folder or a device is refused), NUL-terminated. */
static char* readControllerFile(const char* path, size_t limit, size_t* size) {
    char full[512];
    if (path == NULL || path[0] == 0 || tarn_path(full, sizeof full, path) < 0) {
        OSW_ERROR("invalid file path name");
        return NULL;
    }
    char* data = NULL;
    if (tarn_file_read_bounded(full, limit, &data, size) != 0) {
        /* Saved first because the logging calls may change errno. */
        const int error = errno;
        if (error == EFBIG) {
            OSW_ERROR("incorect size of file");
        } else {
            OSW_ERROR("Can not open %s file", path);
            OSW_debugOut(1, "%s() %s: %s", "ReadPsKeyFile", path, strerror(error));
        }
        return NULL;
    }
    /* One byte more for the terminator, which the string searches in the callers need. If realloc
       fails the old block still belongs to this function. On success the caller frees the text. */
    char* text = realloc(data, *size + 1);
    if (!text) {
        OSW_ERROR("Can not allocate enough memory");
        free(data);
        return NULL;
    }
    text[*size] = 0;
    return text;
}

/* An empty key file counts as an error, so it fails the upload just as an unreadable one does. */
static char* readWholeFile(const char* path, size_t* size) {
    char* data = readControllerFile(path, PS_FILE_LIMIT, size);
    if (data && *size == 0) {
        OSW_ERROR("incorect size of file");
        free(data);
        return NULL;
    }
    if (data) {
        OSW_debugOut(1, "%s()   File '%s' read, size %u", "ReadPsKeyFile", path, (unsigned)*size);
    }
    return data;
}

/* Stops at the first key that fails. Keys before it are already written by then, and the next
   attempt sends them again. */
static int UploadPsKeyFile(BtChipConfig* cfg, const char* path) {
    OSW_debugOut(1, "%s() %s", __func__, path ? path : "");
    size_t size = 0;
    char* data = readWholeFile(path, &size);
    if (!data) {
        OSW_ERROR("file open error[%s]", path ? path : "");
        return -1;
    }
    int result = 0;
    char* line = data;
    while (line < data + size && result == 0) {
        char* nl = strchr(line, '\n');
        size_t length = nl ? (size_t)(nl - line) : strlen(line);
        /* Ends the line where the parser's string functions must stop; without it they would run
           into the following lines. */
        if (nl) {
            *nl = 0;
        }
        if (length > MAX_LINE) {
            OSW_ERROR("line of %u characters refused", (unsigned)length);
            result = -1;
            break;
        }
        uint16_t key = 0;
        uint16_t values[MAX_VALUES];
        int count = 0;
        int parsed = csr_parsePsKeyLine(line, &key, values, MAX_VALUES, &count);
        if (parsed < 0) {
            result = -1;
        } else if (parsed > 0) {
            /* Must come before the write, which sends the values as they stand. */
            csr_rewritePsKey(cfg, key, values, count);
            bool ok = WritePSKey(key, (uint16_t)count, values) == 0;
            OSW_debugOut(1, "%s() Writing key: %04X (data size: %d) - %s", __func__, key, count,
                         ok ? "success" : "failed");
            if (!ok) {
                OSW_ERROR("Writing key: %04X !!! FAILED !!!", key);
                result = -1;
            }
        }
        /* Steps over the newline. After a last line without one this lands just past the
           terminator, which still ends the loop. */
        line += length + 1;
    }
    free(data);
    OSW_debugOut(1, "%s() done", __func__);
    return result;
}

/* Needs cfg->revision to be read already. A revision without a patch file fails the attempt. */
static int BT_LoadPatches(BtChipConfig* cfg) {
    char path[64];
    snprintf(path, sizeof path, "config/bluetooth/csr/0x%04x.psr", cfg->revision);
    OSW_debugOut(1, "%s() Bluetooth Radio Revision=0x%04x", __func__, cfg->revision);
    OSW_debugOut(1, "%s() looking for CSR patch file %s", __func__, path);
    return UploadPsKeyFile(cfg, path);
}

/* The board configuration file as a stream over its bytes (*data, to free after closeConf); NULL
 * when it cannot be read. */
static FILE* openBoardFile(const char* path, char** data) {
    size_t size = 0;
    *data = readControllerFile(path, BOARD_FILE_LIMIT, &size);
    FILE* file = *data && size > 0 ? fmemopen(*data, size, "r") : NULL;
    if (!file) {
        free(*data);
        *data = NULL;
    }
    return file;
}

/* Writes the address and then the trim, both from the same stream. Without a readable file the
   trim stays 0, which is refused below. */
static int SetDeviceDependantValues(const char* boardFile) {
    char* data = NULL;
    FILE* file = openBoardFile(boardFile, &data);
    uint8_t trim = 0;
    int result = 0;
    if (file) {
        uint8_t a[6];
        if (getLocalAddress(file, a, sizeof a) != 0) {
            result = -1;
        } else {
            OSW_debugOut(1, "%s() BT ADDR: %02x:%02x:%02x:%02x:%02x:%02x", __func__, a[0], a[1], a[2], a[3],
                         a[4], a[5]);
            OSW_debugOut(1, "%s() Write BT address", __func__);
            /* The order is the key's, not the address's: 00:1a:7d:da:71:0a is sent as 00da 710a
               007d 001a. */
            const uint16_t words[4] = {a[3], (uint16_t)(a[4] << 8 | a[5]), a[2],
                                       (uint16_t)(a[0] << 8 | a[1])};
            result = WritePSKey(0x0001, 4, words);
            trim = getLocalTrim(file);
        }
    }
    if (result == 0) {
        OSW_debugOut(1, "%s() Calibration: [%u]", __func__, trim);
        if (trim == 0) {
            OSW_ERROR("Ftrim not properly set - pcb not properly flashed");
            result = -1;
        } else {
            const uint16_t word = trim;
            result = WritePSKey(0x01F6, 1, &word);
        }
    }
    /* The stream reads straight from data, so it is closed before the buffer is freed. */
    closeConf(file);
    free(data);
    return result;
}

/* The answer is awaited but not judged, so a reset that brings no reply does not fail the attempt. */
static void warmReset(void) {
    const uint16_t words[9] = {BCCMD_SETREQ, 9, s_bccmdSeq++, VAR_WARM_RESET, 0, 0, 0, 0, 0};
    uint8_t answer[BCSP_RX_BUFFER];
    (void)bccmd(words, 9, answer, sizeof answer);
}

/* One attempt from opening the UART to the warm reset; 0 on success. */
static int attempt(BtChipConfig* cfg, const char* resetPath, const char* boardFile) {
    char port[512];
    if (tarn_path(port, sizeof port, cfg->port) < 0) {
        return -1;
    }
    /* Failures from here on return with the link as it is; csr_bringUp closes it before the next
       attempt or at the end. */
    if (bcsp_link_open(port, resetPath) != 0) {
        return -1;
    }
    if (!bcsp_link_establish()) {
        return -1;
    }
    cfg->revision = GetBtFirmwareRevision();
    if (cfg->revision == 0) {
        OSW_ERROR("can not read chip revision");
        return -1;
    }
    if (UploadPsKeyFile(cfg, "config/bluetooth/csr/PsKeyCheck.psr") != 0) {
        OSW_ERROR("can not load configuration file");
        return -1;
    }
    OSW_debugOut(1, "%s() Bluetooth Radio Revision=0x%04x/0x%04x", "ReconfigureBtChip", cfg->revision,
                 cfg->revision);
    if (BT_LoadPatches(cfg) != 0) {
        OSW_ERROR("can not load patches");
        return -1;
    }
    if (SetDeviceDependantValues(boardFile) != 0) {
        OSW_ERROR("can not load device configuration");
        return -1;
    }
    if (UploadPsKeyFile(cfg, "/dev/tarn/btph/btconfig.psr") != 0) {
        OSW_ERROR("can not load device configuration");
        return -1;
    }
    warmReset();
    bcsp_link_close();
    sleepMs(10);
    return 0;
}

int csr_bringUp(BtChipConfig* cfg) {
    OSW_ASSERT(cfg);
    char fields[5][256] = {{0}};
    const char* p = s_config;
    /* Copies at most 255 characters per field, leaving the zeroed last byte as terminator. At the
       end of the text p stays put, so missing fields come out empty. */
    for (int i = 0; i < 5; ++i) {
        size_t n = strcspn(p, ",");
        memcpy(fields[i], p, n < 255 ? n : 255);
        p += n + (p[n] == ',');
    }
    memset(cfg, 0, sizeof *cfg);
    size_t portLength = strlen(fields[0]);
    if (portLength >= sizeof cfg->port) {
        /* A cut path would open another device. */
        OSW_debugOut(1, "%s() port path too long: %u characters", "ReconfigureBtChip", (unsigned)portLength);
        return -1;
    }
    memcpy(cfg->port, fields[0], portLength + 1);
    /* Base 0 accepts decimal as well as 0x notation. */
    cfg->speed = (uint32_t)strtoul(fields[1], NULL, 0);
    cfg->hardwareFlowControl = strcmp(fields[2], "hard") == 0;
    /* Reset once per bring-up and not per attempt, so numbers from a failed attempt do not come
       back in the next. */
    s_bccmdSeq = 0;
    OSW_debugOut(1, "%s() port: [%s], speed: [%u], flow: [%s], reset: [%s]", "ReconfigureBtChip", cfg->port,
                 (unsigned)cfg->speed, cfg->hardwareFlowControl ? "rts/cts" : "none",
                 fields[3][0] == '/' ? fields[3] : "DTR");
    char resetPath[512] = "";
    /* A reset field that is not an absolute path, or cannot be resolved, leaves the path empty. */
    if (fields[3][0] == '/' && tarn_path(resetPath, sizeof resetPath, fields[3]) < 0) {
        resetPath[0] = 0;
    }
    /* Kept because a 0x01F9 key can clear the flag during an attempt, and the next one must start
       from the configured value. */
    const bool flow = cfg->hardwareFlowControl;
    sleepMs(100);
    int result = -1;
    for (int i = 1; i <= ATTEMPTS && result != 0; ++i) {
        if (bcsp_link_isOpen()) {
            OSW_debugOut(1, "%s() Configuring Bluetooth chip - attempt %d", "ReconfigureBtChip", i);
            bcsp_link_close();
            sleepMs(20);
        }
        /* Each attempt rewrites the keys from the files again. */
        cfg->hardwareFlowControl = flow;
        cfg->hostInterface = 0;
        result = attempt(cfg, resetPath, fields[4]);
    }
    /* A successful attempt has closed the link itself. */
    if (result != 0) {
        bcsp_link_close();
        sleepMs(10);
    }
    bcsp_link_finish();
    sleepMs(50);
    OSW_debugOut(1, "%s() Finished: %d", "ReconfigureBtChip", result);
    return result;
}

int ReconfigureBtChip(BtChipConfig* cfg) {
    int result = csr_bringUp(cfg);
    OSW_ASSERT(0 == result);
    return result;
}

/* Fills the record after the bring-up, when the uploaded keys have settled flow control and host
   interface. */
int csr_uartBringUp(UartBringUpRecord* record) {
    BtChipConfig cfg;
    ReconfigureBtChip(&cfg);
    memset(record, 0, sizeof *record);
    char port[512];
    size_t portLength;
    /* The path is checked again because resolving it can make it longer than the one in cfg. The
       length is assigned only if the resolving succeeded. */
    if (tarn_path(port, sizeof port, cfg.port) < 0 || (portLength = strlen(port)) >= sizeof record->port) {
        return -1;
    }
    memcpy(record->port, port, portLength + 1);
    record->speed = cfg.speed;
    record->flowControl = cfg.hardwareFlowControl;
    record->parity = cfg.hostInterface;
    return 0;
}
