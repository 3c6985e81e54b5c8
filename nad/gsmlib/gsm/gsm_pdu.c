/*
 * Converts between SMS PDUs and their contents. Decoding steps over the service-centre address,
 * looks at the message type bits of the first octet and then reads fields in order through a byte
 * reader, whose failure flag or NULL result ends the work with -1. Encoding writes one part per
 * call as hex text and keeps its position in the caller's record, so a long message is composed by
 * calling it repeatedly on the same record. Both directions share the alphabet tables; the reverse
 * table is built on first use and is read-only afterwards.
 */
#include "nad/gsmlib/gsm/gsm_pdu.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "nad/gsmlib/common/byte_reader.h"
#include "nad/gsmlib/platform/gsm_log.h"

#define ESC 0x1B
#define ADDRESS_MAX_SEMI 20
#define SEPTETS_SINGLE 160
/* A part loses 6 of its 140 octets to the concatenation header: the remaining 134 hold 1072 bits,
   or 153 whole septets, and 67 UCS2 units. Without a header 140 octets give 160 septets or 70
   units. */
#define SEPTETS_PART 153
#define UCS2_SINGLE 70
#define UCS2_PART 67
#define OCTETS_MAX 140

/* Default alphabet; 0x09 is the small c with cedilla, the escape code holds the no-break space. */
static const uc_char_t GSMucCodes[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

/* Codes that follow an escape septet. No entry maps to '?', which lets extTo8bit use that value as
   the sign for an unknown code. */
static const struct {
    uint8_t code;
    uc_char_t uc;
} kExtension[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};
#define EXTENSIONS (sizeof(kExtension) / sizeof(kExtension[0]))

/* The 8-bit form of a default-alphabet code ('?' for the Greek capitals and the escape). */
static char gsmTo8bit(uint8_t code) {
    uc_char_t uc = GSMucCodes[code & 0x7F];
    return code == ESC || uc > 0xFF ? '?' : (char)uc;
}

static uc_char_t extToUc(uint8_t code) {
    for (size_t i = 0; i < EXTENSIONS; ++i) {
        if (kExtension[i].code == code) {
            return kExtension[i].uc;
        }
    }
    return '?';
}

/* Differs from extToUc in three cases: 0x0A becomes a newline and not a form feed, 0x65 becomes
   0x1F because the euro sign does not fit 8 bits, and an unknown code is passed through unchanged. */
static char extTo8bit(uint8_t code) {
    if (code == 0x0A) {
        return '\n';
    }
    if (code == 0x65) {
        return 0x1F;
    }
    uc_char_t uc = extToUc(code);
    return uc == '?' ? (char)code : (char)uc;
}

/* Reverse of the alphabet, built once: for the characters below 0x100 a table indexed by the
 * character, for the few above (Greek capitals, euro sign) a short list. An entry holds the
 * septets (0 none, 1, 2) in the top bits and the code (or the extension code after ESC) in
 * the low byte. */
#define WIDE_MAX 16
static uint16_t s_reverse[256];
static struct {
    uc_char_t uc;
    uint16_t r;
} s_wide[WIDE_MAX];
static size_t s_wideCount;
static int s_reverseBuilt;
static pthread_once_t s_reverseOnce = PTHREAD_ONCE_INIT;

/* The reference lookup: the first code of the alphabet, else the extension table. */
static uint16_t reverseOf(uc_char_t uc) {
    for (uint8_t i = 0; i < 128; ++i) {
        /* The escape position is skipped because its table entry is a placeholder; sending that
           code would make the next septet an extension. */
        if (GSMucCodes[i] == uc && i != ESC) {
            /* The count in the high byte keeps '@', whose code is 0, apart from a character
               without a GSM form: '@' gives 0x100, 'A' 0x141, and '[' gives 0x23C from the
               extension table. */
            return (uint16_t)(0x100 | i);
        }
    }
    for (size_t i = 0; i < EXTENSIONS; ++i) {
        if (kExtension[i].uc == uc) {
            return (uint16_t)(0x200 | kExtension[i].code);
        }
    }
    return 0;
}

static void addWide(uc_char_t uc) {
    for (size_t i = 0; i < s_wideCount; ++i) {
        if (s_wide[i].uc == uc) {
            return;
        }
    }
    /* The tables hold ten Greek capitals and the euro sign above 0xFF, so 11 of the 16 places are
       used. Characters added beyond 16 would be dropped here and treated as having no GSM form. */
    if (s_wideCount < WIDE_MAX) {
        s_wide[s_wideCount].uc = uc;
        s_wide[s_wideCount].r = reverseOf(uc);
        s_wideCount++;
    }
}

static void buildReverse(void) {
    for (unsigned uc = 0; uc < 256; ++uc) {
        /* The no-break space is looked up as a plain space and so encodes as 0x20 instead of
           forcing a message into UCS2. */
        s_reverse[uc] = reverseOf((uc_char_t)(uc == 0x00A0 ? ' ' : uc));
    }
    for (size_t i = 0; i < 128; ++i) {
        if (GSMucCodes[i] > 0xFF && i != ESC) {
            addWide(GSMucCodes[i]);
        }
    }
    for (size_t i = 0; i < EXTENSIONS; ++i) {
        if (kExtension[i].uc > 0xFF) {
            addWide(kExtension[i].uc);
        }
    }
    /* Stored last with release order: a thread that reads 1 with the acquire load in lookup also
       sees the filled tables. */
    __atomic_store_n(&s_reverseBuilt, 1, __ATOMIC_RELEASE);
}

static uint16_t lookup(uc_char_t uc) {
    /* The flag spares later lookups the pthread_once call; threads arriving during the build wait
       in it until the tables are complete. */
    if (!__atomic_load_n(&s_reverseBuilt, __ATOMIC_ACQUIRE)) {
        pthread_once(&s_reverseOnce, buildReverse);
    }
    if (uc < 256) {
        return s_reverse[uc];
    }
    for (size_t i = 0; i < s_wideCount; ++i) {
        if (s_wide[i].uc == uc) {
            return s_wide[i].r;
        }
    }
    return 0;
}

/* Septets needed for a character: 1, 2 (extension), 0 when it has no GSM form. */
static int gsmSeptets(uc_char_t uc, uint8_t* first, uint8_t* second) {
    uint16_t r = lookup(uc);
    if (r >> 8 == 1) {
        *first = (uint8_t)r;
        return 1;
    }
    if (r >> 8 == 2) {
        *first = ESC;
        *second = (uint8_t)r;
        return 2;
    }
    return 0;
}

/* Septet n of packed 7-bit data (the caller checks the octets are present). */
static uint8_t septetAt(const uint8_t* data, size_t n) {
    size_t bit = n * 7;
    size_t octet = bit / 8;
    unsigned shift = (unsigned)(bit % 8);
    unsigned v = data[octet] >> shift;
    /* With a shift of 0 or 1 the septet lies within one octet, and the next one must not be read,
       as it may be past the end. Septet 7 starts at bit 49, that is octet 6 with shift 1, and is
       the last of 8 septets packed in 7 octets. */
    if (shift > 1) {
        v |= (unsigned)data[octet + 1] << (8 - shift);
    }
    return (uint8_t)(v & 0x7F);
}

static size_t septetOctets(size_t septets) {
    /* Rounds up to whole octets: 10 septets are 70 bits and need 9 octets, 160 need exactly 140. */
    return (septets * 7 + 7) / 8;
}

/* ---- decoding ---- */

typedef struct address {
    char number[SMS_NUMBER_SIZE];
    char name[SMS_NAME_SIZE];
    uint8_t toa;
} address_t;

static void semiOctets(const uint8_t* data, size_t digits, char* out, size_t size) {
    /* Appends to what is already in out, which is how the plus sign set by readAddress survives;
       out must therefore hold a terminated string. */
    size_t n = strlen(out);
    for (size_t i = 0; i < digits && n + 1 < size; ++i) {
        /* The low half comes first, so octet 0x21 yields "12". A half of 0xF is the filler after
           an odd number of digits and ends the number. */
        uint8_t v = (i % 2 == 0) ? (data[i / 2] & 0x0F) : (data[i / 2] >> 4);
        if (v == 0x0F) {
            break;
        }
        out[n++] = (char)('0' + v);
    }
    out[n] = '\0';
}

static int readAddress(byte_reader_t* r, address_t* a) {
    /* Fills either name or number and leaves the other empty. The clearing also supplies the
       terminator for name, which is written without one. */
    memset(a, 0, sizeof(*a));
    uint8_t semi = br_U8(r);
    a->toa = br_U8(r);
    if (semi > ADDRESS_MAX_SEMI) {
        return -1;
    }
    /* The length counts half octets, not octets: 11 digits occupy 6 octets. */
    const uint8_t* data = br_Take(r, (semi + 1u) / 2u);
    if (data == NULL) {
        return -1;
    }
    if ((a->toa >> 4) == 0xD) {
        /* For an alphanumeric sender the half octets are converted to septets: 11 of them are 44
           bits and hold 6 characters. The limit of 20 allows at most 11 characters. */
        size_t chars = (semi * 4u) / 7u;
        size_t n = 0;
        int esc = 0;
        for (size_t i = 0; i < chars; ++i) {
            uint8_t c = septetAt(data, i);
            if (esc) {
                a->name[n++] = extTo8bit(c);
                esc = 0;
            } else if (c == ESC) {
                esc = 1;
            } else {
                a->name[n++] = gsmTo8bit(c);
            }
        }
        return 0;
    }
    if ((a->toa >> 4) == 0x9) {
        a->number[0] = '+';
    }
    semiOctets(data, semi, a->number, sizeof(a->number));
    return 0;
}

/* The reader placed on the first octet of the TPDU. */
static uint8_t startTpdu(byte_reader_t* r, const uint8_t* pdu, size_t length) {
    br_Init(r, pdu, length);
    /* The first octet gives the length of the service-centre address, and 0 skips nothing. Callers
       have to look at the reader's failed flag, since the returned octet means nothing on a short
       PDU. */
    br_Skip(r, br_U8(r));
    return br_U8(r);
}

int gsm_SmsGetSender(const uint8_t* pdu, size_t length, char* number, char* name) {
    /* Both outputs are emptied first, so they are valid strings on failure too. They need room for
       SMS_NUMBER_SIZE and SMS_NAME_SIZE characters, because the full arrays are copied. */
    number[0] = '\0';
    name[0] = '\0';
    byte_reader_t r;
    uint8_t fo = startTpdu(&r, pdu, length);
    if (r.failed) {
        return -1;
    }
    if (fo & 0x02) {
        snprintf(name, SMS_NAME_SIZE, "%s", "REPORT");
        return 0;
    }
    /* An outgoing message has a reference octet before the address, and that address is the
       recipient. */
    if (fo & 0x01) {
        br_Skip(&r, 1);
    }
    address_t a;
    if (readAddress(&r, &a) != 0) {
        return -1;
    }
    memcpy(number, a.number, SMS_NUMBER_SIZE);
    memcpy(name, a.name, SMS_NAME_SIZE);
    return 0;
}

static void putAscii(uc_char_t* text, size_t* n, const char* s) {
    /* Stops at SMS_TEXT_MAX and then writes the terminator, so text needs one unit more than that. */
    while (*s != '\0' && *n < SMS_TEXT_MAX) {
        text[(*n)++] = (uc_char_t)(unsigned char)*s++;
    }
    text[*n] = 0;
}

static void bcdTime(const uint8_t* t, int v[6]) {
    for (int i = 0; i < 6; ++i) {
        /* The digits are swapped within the octet: 0x42 is 24. The seventh octet, the time zone,
           is left to the caller. */
        v[i] = (t[i] & 0x0F) * 10 + (t[i] >> 4);
    }
}

static int statusReport(byte_reader_t* r, uc_char_t* text, int* type) {
    address_t ra;
    br_Skip(r, 1); /* message reference */
    if (readAddress(r, &ra) != 0) {
        return -1;
    }
    br_Skip(r, 7); /* service-centre time stamp */
    const uint8_t* dt = br_Take(r, 7);
    uint8_t st = br_U8(r);
    /* Checked before dt is used, since br_Take may have returned NULL; this covers the status
       octet as well. */
    if (r->failed) {
        return -1;
    }
    const char* what;
    /* The status falls into three ranges: up to 0x1F delivered, 0x20 to 0x3F still being tried,
       and from 0x40 on failed. */
    if (st <= 0x1F) {
        what = "DELIVERED TO ";
        *type = SMS_TYPE_DELIVERED;
    } else if (st <= 0x3F) {
        what = "PENDING TO ";
        *type = SMS_TYPE_OTHER;
    } else {
        what = "UNDELIVERED TO ";
        *type = SMS_TYPE_UNDELIVERED;
    }
    int v[6];
    bcdTime(dt, v);
    char line[96];
    snprintf(line, sizeof(line), "%s%s ON %02d-%02d-%02d %02d:%02d:%02d", what, ra.number, v[0], v[1], v[2],
             v[3], v[4], v[5]);
    size_t n = 0;
    putAscii(text, &n, line);
    return 0;
}

/* Walks the user-data header for the 8-bit-reference concatenation element. */
static int readHeader(const uint8_t* h, size_t len, int* ref, int* parts, int* seq) {
    size_t i = 0;
    while (i + 2 <= len) {
        uint8_t iei = h[i];
        uint8_t iel = h[i + 1];
        /* The element must fit completely, which also makes the reads up to h[i + 4] below valid
           for a length of 3. */
        if (i + 2 + iel > len) {
            return -1;
        }
        /* The octets 00 03 2A 03 02 give reference 42, 3 parts and sequence 2. An element with a
           zero count, or a sequence beyond the count, is stepped over and leaves the caller's
           defaults. */
        if (iei == 0x00 && iel == 3 && h[i + 3] != 0 && h[i + 4] != 0 && h[i + 4] <= h[i + 3]) {
            *ref = h[i + 2];
            *parts = h[i + 3];
            *seq = h[i + 4];
        }
        i += 2u + iel;
    }
    return i == len ? 0 : -1;
}

static int decode7bit(const uint8_t* ud, size_t udl, size_t skip, uc_char_t* text) {
    size_t n = 0;
    int esc = 0;
    /* Starts behind the header but still counts from the beginning of the user data, because the
       septet grid starts there. An escape in the last septet produces no character. */
    for (size_t i = skip; i < udl && n < SMS_TEXT_MAX; ++i) {
        uint8_t c = septetAt(ud, i);
        if (esc) {
            text[n++] = extToUc(c);
            esc = 0;
        } else if (c == ESC) {
            esc = 1;
        } else {
            text[n++] = GSMucCodes[c];
        }
    }
    text[n] = 0;
    return 0;
}

int gsm_SmsGetucText(const uint8_t* pdu, size_t length, uc_char_t* text, int* type, int* coding, int* ref,
                     int* parts, int* seq, int* cls) {
    /* The outputs get their defaults before parsing, so early returns leave them defined, with the
       message counted as a single part. */
    text[0] = 0;
    *type = SMS_TYPE_MESSAGE;
    *coding = SMS_CODING_GSM;
    *ref = SMS_NOT_CONCATENATED;
    *parts = 1;
    *seq = 1;
    *cls = 0;
    byte_reader_t r;
    uint8_t fo = startTpdu(&r, pdu, length);
    if (r.failed) {
        return -1;
    }
    size_t n = 0;
    if (fo & 0x01) {
        putAscii(text, &n, "REPORT");
        *type = SMS_TYPE_OTHER;
        return 0;
    }
    if (fo & 0x02) {
        return statusReport(&r, text, type);
    }
    address_t oa;
    if (readAddress(&r, &oa) != 0) {
        return -1;
    }
    br_Skip(&r, 1); /* protocol identifier */
    uint8_t dcs = br_U8(&r);
    br_Skip(&r, 7);
    uint8_t udl = br_U8(&r);
    if (r.failed) {
        return -1;
    }
    *cls = dcs & 0x03;
    int alphabet = SMS_ALPHA_GSM;
    if ((dcs & 0xC0) == 0x00) {
        /* Compressed text is not unpacked: the call succeeds with empty text, and coding tells the
           caller why. The message-waiting groups below and 8-bit data are handled the same way. */
        if (dcs & 0x20) {
            *coding = SMS_CODING_NONE;
            return 0;
        }
        alphabet = (dcs >> 2) & 0x03;
    } else if ((dcs & 0xF0) >= 0xC0 && (dcs & 0xF0) <= 0xE0) {
        *coding = SMS_CODING_MWI;
        return 0;
    } else if ((dcs & 0xF0) == 0xF0) {
        alphabet = (dcs & 0x04) ? SMS_ALPHA_8BIT : SMS_ALPHA_GSM;
    }
    /* The alphabet value 3 is read as 7-bit text. This choice decides the unit of udl: septets for
       7-bit text, octets otherwise, so 160 septets are fetched as 140 octets. */
    int seven = alphabet == SMS_ALPHA_GSM || alphabet == 3;
    if ((seven && udl > SEPTETS_SINGLE) || (!seven && udl > OCTETS_MAX)) {
        return -1;
    }
    const uint8_t* ud = br_Take(&r, seven ? septetOctets(udl) : udl);
    if (ud == NULL) {
        return -1;
    }
    size_t udOctets = seven ? septetOctets(udl) : udl;
    size_t headerOctets = 0;
    if (fo & 0x40) {
        if (udOctets < 1 || (size_t)ud[0] + 1 > udOctets) {
            return -1;
        }
        /* Done before the coding is examined, so part numbers are also returned for 8-bit messages
           whose text is not. */
        if (readHeader(ud + 1, ud[0], ref, parts, seq) != 0) {
            return -1;
        }
        headerOctets = (size_t)ud[0] + 1;
    }
    if (!seven && alphabet == SMS_ALPHA_8BIT) {
        *coding = SMS_CODING_8BIT;
        return 0;
    }
    if (!seven) {
        *coding = SMS_CODING_UCS2;
        /* Whole units are read, so an odd last octet is ignored. */
        for (size_t i = headerOctets; i + 1 < udl; i += 2) {
            text[n++] = (uc_char_t)((ud[i] << 8) | ud[i + 1]);
        }
        text[n] = 0;
        return 0;
    }
    /* Rounds the header up to whole septets: 6 octets are 48 bits and take 7 septets, so the text
       starts at bit 49 after one fill bit. */
    size_t skip = (headerOctets * 8 + 6) / 7;
    if (skip > udl) {
        return -1;
    }
    if (skip != 0) {
        GSM_DBG(GSM_LOG_LEV4, "%s: Shifting %d ", "gsm_SmsGetucText", (int)(headerOctets * 8 % 7));
    }
    *coding = udl == 0 ? SMS_CODING_NONE : SMS_CODING_GSM;
    return decode7bit(ud, udl, skip, text);
}

int SmsGetDate_(const uint8_t* pdu, size_t length, struct tm* out) {
    memset(out, 0, sizeof(*out));
    byte_reader_t r;
    uint8_t fo = startTpdu(&r, pdu, length);
    address_t a;
    if (fo & 0x02) {
        /* A status report has a reference octet before the address and its time stamp directly
           after; a received message has protocol identifier and coding scheme in between instead. */
        br_Skip(&r, 1);
        if (readAddress(&r, &a) != 0) {
            return -1;
        }
    } else {
        if (readAddress(&r, &a) != 0) {
            return -1;
        }
        br_Skip(&r, 2);
    }
    const uint8_t* ts = br_Take(&r, 7);
    if (ts == NULL) {
        return -1;
    }
    int v[6];
    bcdTime(ts, v);
    /* Two-digit years count from 2000, so 24 becomes tm_year 124. The fields hold the time as
       sent: the zone octet is logged but not applied. */
    out->tm_year = 100 + v[0];
    out->tm_mon = v[1] - 1;
    out->tm_mday = v[2];
    out->tm_hour = v[3];
    out->tm_min = v[4];
    out->tm_sec = v[5];
    out->tm_isdst = 0;
    GSM_DBG(GSM_LOG_LEV4, "%s:TZ: %x", "SmsGetDate_", ts[6]);
    return 0;
}

/* Floor division for the carry of out-of-range fields. */
static int64_t floorDiv(int64_t a, int64_t b) {
    /* C division truncates towards zero, so -1 / 12 is 0; the correction makes it -1 when there is
       a remainder and the signs differ. */
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int64_t gsm_SmsDateSeconds(const struct tm* tm) {
    /* Years and months are joined so that an out-of-range month carries: tm_year 124 with tm_mon
       -1 is 1487 months, which gives 2023 and month 12. Days and times need no such step, as they
       are simply added. */
    int64_t months = (int64_t)tm->tm_year * 12 + tm->tm_mon;
    int64_t y = 1900 + floorDiv(months, 12);
    int64_t m = months - floorDiv(months, 12) * 12 + 1; /* 1..12 */
    /* Days from 1970-01-01 to the first of the month (civil calendar, March-based year). */
    int64_t yy = m <= 2 ? y - 1 : y;
    int64_t era = floorDiv(yy, 400);
    int64_t yoe = yy - era * 400;
    /* Starting the year in March puts the leap day at its end, so the formula needs no leap-year
       case. For 1970-01-01 yy is 1969, doy 306 and doe 135080; with 4 eras of 146097 days that
       makes 719468, which the constant below brings to 0. */
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468 + tm->tm_mday - 1;
    return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}

/* ---- encoding ---- */

/* Units of text from pos that fit limit septets (GSM) or units (UCS2) without splitting an
 * escape pair or a surrogate pair; *used gets the septets or units taken. */
static size_t chunk(const uc_char_t* text, size_t length, size_t pos, int alphabet, size_t limit,
                    size_t* used) {
    size_t end = pos;
    size_t count = 0;
    while (end < length) {
        size_t need = 1;
        if (alphabet == SMS_ALPHA_GSM) {
            uint8_t a, b;
            /* A character without a GSM form counts as one septet, because gsm_ComposePDU_L sends
               a question mark for it. The two must agree, or the part count would differ from the
               parts composed. */
            need = gsmSeptets(text[end], &a, &b) == 2 ? 2 : 1;
        } else if (text[end] >= 0xD800 && text[end] <= 0xDBFF && end + 1 < length) {
            need = 2;
        }
        /* A pair that does not fit goes whole into the next part: with 152 of 153 septets used, an
           escape pair leaves the last septet unused. */
        if (count + need > limit) {
            break;
        }
        count += need;
        end += (alphabet == SMS_ALPHA_GSM) ? 1 : need;
    }
    *used = count;
    return end - pos;
}

static size_t septetCount(const uc_char_t* text, size_t length) {
    size_t used;
    /* The largest size_t as limit means the walk does not stop early and covers the text in one
       go. */
    chunk(text, length, 0, SMS_ALPHA_GSM, (size_t)-1, &used);
    return used;
}

int gsm_CheckSMSAlphabet(const uc_char_t* text) {
    for (; *text != 0; ++text) {
        uint8_t a, b;
        /* A single character without a GSM form moves the whole message to UCS2; an empty text
           stays with the GSM alphabet. */
        if (gsmSeptets(*text, &a, &b) == 0) {
            return SMS_ALPHA_UCS2;
        }
    }
    return SMS_ALPHA_GSM;
}

static int countParts(const uc_char_t* text, size_t length, int alphabet, size_t limit) {
    int parts = 0;
    size_t pos = 0;
    while (pos < length) {
        size_t used;
        size_t n = chunk(text, length, pos, alphabet, limit, &used);
        /* Without progress the loop would not end; this happens if a pair is larger than the
           limit. */
        if (n == 0) {
            break;
        }
        pos += n;
        ++parts;
    }
    return parts;
}

int gsm_CheckSMSParts(const uc_char_t* text, int alphabet) {
    size_t length = gsm_uc_strlen(text);
    if (alphabet == SMS_ALPHA_UCS2) {
        return length <= UCS2_SINGLE ? 1 : countParts(text, length, alphabet, UCS2_PART);
    }
    if (alphabet == SMS_ALPHA_GSM) {
        /* The parts are counted by walking the text, not by division, because pairs kept whole can
           cost a part: 306 septets fill two parts of 153, but need three if an escape pair
           straddles the first boundary. Empty text is one part. */
        return septetCount(text, length) <= SEPTETS_SINGLE ? 1
                                                           : countParts(text, length, alphabet, SEPTETS_PART);
    }
    return 0;
}

uint8_t gsm_SmsValidity(int32_t m) {
    /* Converts minutes to the relative validity octet, rounding down in steps of 5 minutes, 30
       minutes, a day and a week: 720 gives 143, 1440 gives 167, 2880 gives 168 and 50400 gives
       197. Values below 10 are caught first, since m / 5 - 1 would turn negative below 5. */
    if (m <= 720) {
        return m < 10 ? 0 : (uint8_t)(m / 5 - 1);
    }
    if (m <= 1440) {
        return (uint8_t)((m - 720) / 30 + 143);
    }
    if (m < 43201) {
        return (uint8_t)(m / 1440 + 166);
    }
    int32_t v = m / 10080 + 192;
    return (uint8_t)(v > 255 ? 255 : v);
}

typedef struct hex_out {
    char* out;
    size_t size;
    size_t n;
    int overflow;
} hex_out_t;

static void hexOctet(hex_out_t* h, uint8_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    /* Room is needed for two digits and the NUL. Overflow stays set, so gsm_ComposePDU_L checks it
       once at the end and not after each octet. */
    if (h->n + 3 > h->size) {
        h->overflow = 1;
        return;
    }
    h->out[h->n++] = kDigits[v >> 4];
    h->out[h->n++] = kDigits[v & 0x0F];
    h->out[h->n] = '\0';
}

static int dcsFor(const gsm_smssend_t* rec) {
    if (rec->cls != 255 && rec->cls > 3) {
        return -1;
    }
    /* Class 255 means no class; otherwise bit 0x10 marks the class as present. Class 1 with UCS2
       in group 0 gives 0x19, and class 2 with 8-bit data in group 1 gives 0xF6. Group 1 has no
       form for UCS2 and is refused. */
    int classBits = rec->cls == 255 ? 0x00 : 0x10 | rec->cls;
    if (rec->group == 0) {
        static const int kAlpha[3] = {0x00, 0x04, 0x08};
        return rec->alphabet <= SMS_ALPHA_UCS2 ? classBits | kAlpha[rec->alphabet] : -1;
    }
    if (rec->group == 1 && rec->alphabet != SMS_ALPHA_UCS2) {
        return 0xF0 | (rec->alphabet == SMS_ALPHA_8BIT ? 0x04 : 0x00) | (rec->cls == 255 ? 0 : rec->cls);
    }
    return -1;
}

/* Packs septets into octets from bit offset start (octets beyond are zeroed first). */
static size_t packSeptets(uint8_t* ud, size_t start, const uint8_t* septets, size_t count) {
    size_t bits = start + count * 7;
    size_t octets = (bits + 7) / 8;
    /* The septets are OR-ed in, so their octets must start at zero. Clearing begins at the octet
       containing start and leaves a header before it untouched: with start 49 that is octet 6. */
    memset(ud + start / 8, 0, octets - start / 8);
    for (size_t i = 0; i < count; ++i) {
        size_t bit = start + i * 7;
        /* The codes 0x68 and 0x65 become the octets E8 32: the second starts at bit 7, leaves its
           lowest bit in the first octet and moves the rest to the next. */
        ud[bit / 8] |= (uint8_t)(septets[i] << (bit % 8));
        /* Mirrors septetAt: without a spill the next octet is not touched. A full part of 153
           septets from bit 49 ends at bit 1120, exactly the 140 octets of ud. */
        if (bit % 8 > 1) {
            ud[bit / 8 + 1] |= (uint8_t)(septets[i] >> (8 - bit % 8));
        }
    }
    return octets;
}

/* Composes the part that starts at rec->pos and moves pos and next on for the following call, so
   parts must be composed in order. Both have already moved when a too small buffer makes it return
   0; a repeat has to restore them. The result is the TPDU length in octets, which differs from the
   length of the hex text in out. */
int gsm_ComposePDU_L(gsm_smssend_t* rec, char* out, size_t size) {
    int dcs = dcsFor(rec);
    if (dcs < 0 || size == 0) {
        return 0;
    }
    out[0] = '\0';
    hex_out_t h = {out, size, 0, 0};
    int concat = rec->total > 1 && rec->alphabet != SMS_ALPHA_8BIT;
    /* An empty service-centre address leaves the choice to the modem. This octet is not part of
       the TPDU and is missing from the returned length. */
    hexOctet(&h, 0x00);
    hexOctet(&h, (uint8_t)(0x15 | (rec->report ? 0x20 : 0) | (concat ? 0x40 : 0)));
    hexOctet(&h, 0x00);
    const char* digits = rec->number[0] == '+' ? rec->number + 1 : rec->number;
    size_t nd = strnlen(digits, SMS_NUMBER_SIZE - 1);
    if (nd > ADDRESS_MAX_SEMI) {
        return 0;
    }
    hexOctet(&h, (uint8_t)nd);
    hexOctet(&h, rec->number[0] == '+' ? 0x91 : 0x81);
    for (size_t i = 0; i < nd; i += 2) {
        uint8_t lo = (uint8_t)(digits[i] - '0') & 0x0F;
        /* An odd number of digits is padded with 0xF in the high half, so "123" is written as
           21F3. */
        uint8_t hi = i + 1 < nd ? (uint8_t)(digits[i + 1] - '0') & 0x0F : 0x0F;
        hexOctet(&h, (uint8_t)(hi << 4 | lo));
    }
    hexOctet(&h, 0x00);
    hexOctet(&h, (uint8_t)dcs);
    hexOctet(&h, gsm_SmsValidity(rec->validity));
    /* With 11 digits this is 4 + 6 + 4 = 14; 10 septets of text add 9 octets and give 23. */
    int tpdu = 4 + (int)(nd + 1) / 2 + 4; /* first octet, reference, address, PID, DCS, VP, UDL */

    uint8_t ud[OCTETS_MAX];
    size_t udOctets = 0;
    size_t udl = 0;
    size_t header = 0;
    if (concat) {
        /* The leading 5 is the header length without itself, followed by the element that
           readHeader recognises; rec->next is the number of this part. */
        const uint8_t hdr[6] = {5, 0, 3, rec->ref, rec->total, rec->next};
        memcpy(ud, hdr, sizeof(hdr));
        header = sizeof(hdr);
        rec->next++;
    }
    size_t length = rec->length;
    size_t pos = rec->pos < length ? rec->pos : length;
    size_t used;
    if (rec->alphabet == SMS_ALPHA_GSM) {
        size_t n =
            chunk(rec->text, length, pos, SMS_ALPHA_GSM, concat ? SEPTETS_PART : SEPTETS_SINGLE, &used);
        uint8_t septets[SEPTETS_SINGLE];
        size_t k = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            uint8_t a = '?', b = 0;
            int c = gsmSeptets(rec->text[i], &a, &b);
            if (c == 0) {
                a = 0x3F;
            }
            septets[k++] = a;
            if (c == 2) {
                septets[k++] = b;
            }
        }
        /* With fill 1 the text starts at bit 49, the septet boundary where the decoder looks for
           it, and the 7 added to udl stands for header and fill bit. */
        udOctets = packSeptets(ud, header * 8 + (concat ? rec->fill : 0), septets, k);
        udl = (concat ? 7 : 0) + k;
        pos += n;
    } else if (rec->alphabet == SMS_ALPHA_UCS2) {
        size_t n = concat ? chunk(rec->text, length, pos, SMS_ALPHA_UCS2, UCS2_PART, &used)
                          : chunk(rec->text, length, pos, SMS_ALPHA_UCS2, UCS2_SINGLE, &used);
        udOctets = header;
        for (size_t i = pos; i < pos + n; ++i) {
            ud[udOctets++] = (uint8_t)(rec->text[i] >> 8);
            ud[udOctets++] = (uint8_t)(rec->text[i] & 0xFF);
        }
        udl = udOctets;
        pos += n;
    } else {
        /* 8-bit data sends the low byte of each unit and gets no header, so what exceeds 140
           octets waits at rec->pos for another call. */
        while (pos < length && udOctets < OCTETS_MAX) {
            ud[udOctets++] = (uint8_t)(rec->text[pos++] & 0xFF);
        }
        udl = udOctets;
    }
    rec->pos = (uint16_t)pos;
    hexOctet(&h, (uint8_t)udl);
    for (size_t i = 0; i < udOctets; ++i) {
        hexOctet(&h, ud[i]);
    }
    if (h.overflow || h.n + 4 > size) {
        return 0;
    }
    /* Copies four bytes: the Ctrl-Z that ends message input at the modem, CR, LF and the literal's
       own NUL. */
    memcpy(out + h.n, "\x1A\r\n", 4);
    return tpdu + (int)udOctets;
}
