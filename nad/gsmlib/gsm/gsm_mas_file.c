/* The message store's file: written whole, read record by record so that damage costs only the
 * messages whose own bytes it touched. Layout: a header ("settings", version), then for the
 * inbox, outbox, draft and sent box a box record (name, count, capacity, 4 unused bytes) and its
 * entries, then (only while there are any) a record of the deletions not done or not announced
 * yet. */
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/gsm/gsm_mas_int.h"
#include "nad/gsmlib/platform/gsm_file.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"

_Static_assert(sizeof(gsm_smsentry_t) == SMS_ENTRY_SIZE, "message entry");
_Static_assert(offsetof(gsm_smsentry_t, ucText) == 150, "text");
_Static_assert(offsetof(gsm_smsentry_t, text) == 2352, "UTF-8 text");
_Static_assert(offsetof(gsm_smsentry_t, date) == 3856, "date");
_Static_assert(offsetof(gsm_smsentry_t, flags) == 3868, "flags");
_Static_assert(offsetof(gsm_smsentry_t, uid) == 3888, "unique id");
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store is little-endian");

/* Entries a queue (the deleted box) holds at most in the file. */
#define QUEUE_MAX 8000

static int path(const gsm_ma_t* m, char* out, int size) {
    return gsm_MASInitPath(out, size, m->key);
}

static void putU32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4);
}

static uint32_t getU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* A deletion the SIM has not carried out yet, or one asked for that is not announced yet (done
 * already, or kept back behind the other parts of its message). */
static int pending(const gsm_smsentry_t* e) {
    return e->index != 0 || (e->flags & MAS_F_REQUESTED) != 0;
}

/* The pending deletions: kept after the four boxes while there are any, so that they survive a
 * restart (a reader of four boxes stops before them). */
static int pendingRemovals(const ma_box_t* del) {
    int n = 0;
    for (int i = 0; i < del->count; ++i) {
        n += pending(&((const gsm_smsentry_t*)del->entries)[i]);
    }
    return n;
}

static size_t putBox(uint8_t* data, const ma_box_t* b, int count, int pendingOnly) {
    memcpy(data, b->name, 16);
    putU32(data + 16, (uint32_t)count);
    putU32(data + 20, (uint32_t)b->capacity);
    size_t off = MAS_BOXREC_SIZE;
    for (int i = 0; i < b->count; ++i) {
        const gsm_smsentry_t* e = &((const gsm_smsentry_t*)b->entries)[i];
        if (!pendingOnly || pending(e)) {
            memcpy(data + off, e, sizeof(*e));
            off += sizeof(*e);
        }
    }
    return off;
}

int ma_Save(gsm_ma_t* m) {
    char file[128];
    if (!m->opened) {
        /* What its file holds was never read: writing it would replace what the user stored. */
        GSM_ERR(GSM_LOG_LEV1, "MAS %s was not read, not written", m->key);
        return -1;
    }
    if (m->key[0] == '\0' || path(m, file, sizeof(file)) != 0) {
        return -1;
    }
    osMutexLock(m->mutex);
    int removals = pendingRemovals(&m->box[B_DELETED]);
    size_t size = MAS_HEADER_SIZE;
    for (int i = 0; i < MAS_FILED_BOXES; ++i) {
        size += MAS_BOXREC_SIZE + (size_t)m->box[i].count * sizeof(gsm_smsentry_t);
    }
    if (removals > 0) {
        size += MAS_BOXREC_SIZE + (size_t)removals * sizeof(gsm_smsentry_t);
    }
    uint8_t* data = (uint8_t*)calloc(1, size);
    int rc = -1;
    if (data != NULL) {
        memcpy(data, "settings", 8);
        putU32(data + 16, MAS_VERSION);
        size_t off = MAS_HEADER_SIZE;
        for (int i = 0; i < MAS_FILED_BOXES; ++i) {
            off += putBox(data + off, &m->box[i], m->box[i].count, 0);
        }
        if (removals > 0) {
            putBox(data + off, &m->box[B_DELETED], removals, 1);
        }
        rc = gsm_FileWrite(MAS_DIR, file, data, size);
        if (rc != 0) {
            GSM_ERR(GSM_LOG_LEV1, "Can not write file :%s (%s)", file, strerror(errno));
        }
        free(data);
    }
    osMutexUnLock(m->mutex);
    return rc;
}

/* The records after the header, in file order; the last one is there only while it holds any. */
static const int kRecords[] = {B_INBOX, B_OUTBOX, B_DRAFT, B_SENT, B_DELETED};
#define RECORDS ((int)(sizeof(kRecords) / sizeof(kRecords[0])))

/* Entries the reader takes of a box's record at most. */
static uint64_t mostEntries(const ma_box_t* b) {
    return b->queue ? QUEUE_MAX : (uint64_t)b->capacity * 8u;
}

/* The largest file whose every record the reader takes: anything larger is not read. */
static size_t largestFile(const gsm_ma_t* m) {
    uint64_t entries = 0;
    for (int rec = 0; rec < RECORDS; ++rec) {
        entries += mostEntries(&m->box[kRecords[rec]]);
    }
    return MAS_HEADER_SIZE + RECORDS * MAS_BOXREC_SIZE + (size_t)entries * SMS_ENTRY_SIZE;
}

typedef struct {
    const uint8_t* data;
    uint64_t size;
    int cut; /* the file goes on after these bytes: their end is not its end */
    int damaged;
} reading_t;

/* Whether record rec (its box's name) begins at off. */
static int recordAt(const gsm_ma_t* m, const reading_t* r, uint64_t off, int rec) {
    return rec < RECORDS && off <= r->size && r->size - off >= 16 &&
           memcmp(r->data + off, m->box[kRecords[rec]].name, 16) == 0;
}

/* Whether the entries of record rec may end at off: the next record begins there, or, from the
 * last box on, the file ends there. */
static int entriesEndAt(const gsm_ma_t* m, const reading_t* r, uint64_t off, int rec) {
    return recordAt(m, r, off, rec + 1) || (rec + 1 >= MAS_FILED_BOXES && off == r->size && !r->cut);
}

/* How many entries record rec holds, its entries beginning at first: the count it stores when
 * the next record (or the end) follows them; else the number after which one follows (the count
 * is damaged); else the count when its entries are all there (what follows is damaged); else the
 * entries before the file's end. */
static uint64_t entriesOf(const gsm_ma_t* m, reading_t* r, uint64_t first, int rec, uint32_t count) {
    const char* name = m->box[kRecords[rec]].name;
    if (entriesEndAt(m, r, first + (uint64_t)count * SMS_ENTRY_SIZE, rec)) {
        return count;
    }
    r->damaged = 1;
    for (uint64_t n = 0; first + n * SMS_ENTRY_SIZE <= r->size; ++n) {
        if (entriesEndAt(m, r, first + n * SMS_ENTRY_SIZE, rec)) {
            GSM_ERR(GSM_LOG_LEV1, "MAS %s: %u msgs stored, %" PRIu64 " found", name, (unsigned)count, n);
            return n;
        }
    }
    if (first + (uint64_t)count * SMS_ENTRY_SIZE <= r->size) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: no record after its %u msgs", name, (unsigned)count);
        return count;
    }
    GSM_ERR(GSM_LOG_LEV1, "MAS %s: cut short after %" PRIu64 " of %u msgs", name,
            (r->size - first) / SMS_ENTRY_SIZE, (unsigned)count);
    return (r->size - first) / SMS_ENTRY_SIZE;
}

/* Reads record rec at off into its box: where the next record begins, or 0 when none can. */
static uint64_t readRecord(gsm_ma_t* m, reading_t* r, uint64_t off, int rec) {
    ma_box_t* b = &m->box[kRecords[rec]];
    if (rec >= MAS_FILED_BOXES && off == r->size) {
        return 0;
    }
    if (r->size - off < MAS_BOXREC_SIZE) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: cut short before its record", b->name);
        r->damaged = 1;
        return 0;
    }
    const uint8_t* record = r->data + off;
    if (memcmp(record, b->name, 16) != 0) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: record damaged", b->name);
        r->damaged = 1;
    }
    /* Every store is written with the boxes' own capacities. */
    const uint32_t capacity = getU32(record + 20);
    if (capacity != (uint32_t)b->capacity) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: capacity %u damaged", b->name, (unsigned)capacity);
        r->damaged = 1;
    }
    const uint64_t first = off + MAS_BOXREC_SIZE;
    const uint64_t found = entriesOf(m, r, first, rec, getU32(record + 16));
    const uint64_t most = mostEntries(b);
    uint64_t count = found;
    if (count > most) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: %" PRIu64 " msgs, more than it holds", b->name, count);
        r->damaged = 1;
        count = most;
    }
    gsm_smsentry_t* list = count > 0 ? (gsm_smsentry_t*)malloc(count * sizeof(*list)) : NULL;
    if (count > 0 && list == NULL) {
        GSM_ERR(GSM_LOG_LEV1, "MAS %s: no memory for %" PRIu64 " msgs", b->name, count);
        r->damaged = 1;
        count = 0;
    }
    if (count > 0) {
        memcpy(list, r->data + first, count * sizeof(*list));
    }
    for (uint64_t i = 0; i < count; ++i) {
        list[i].pos = (int32_t)i;
        list[i].number[SMS_NUMBER_SIZE - 1] = '\0';
        list[i].name[SMS_NAME_SIZE - 1] = '\0';
        list[i].ucText[SMS_TEXT_MAX] = 0;
        list[i].text[SMS_TEXT_MAX] = '\0';
        list[i].pdu[SMS_PDU_TEXT_SIZE - 1] = '\0';
    }
    b->entries = list;
    b->count = (int32_t)count;
    const uint64_t end = first + found * SMS_ENTRY_SIZE;
    return end <= r->size ? end : 0;
}

/* Reads what the file holds into the boxes; r->damaged tells whether anything did not fit. */
static void readStore(gsm_ma_t* m, reading_t* r) {
    static const char kName[16] = "settings";
    if (r->size < MAS_HEADER_SIZE) {
        GSM_ERR(GSM_LOG_LEV1, "Can not read file rlen%d, requested %d ", (int)r->size, MAS_HEADER_SIZE);
        r->damaged = 1;
        return;
    }
    if (memcmp(r->data, kName, sizeof(kName)) != 0) {
        GSM_ERR(GSM_LOG_LEV1, "%s", "MAS header damaged");
        r->damaged = 1;
    }
    const uint32_t version = getU32(r->data + 16);
    if (version != MAS_VERSION) {
        GSM_ERR(GSM_LOG_LEV1, "Incorrect MAS version :%d -> keeping what reads", (int)version);
        r->damaged = 1;
    } else {
        GSM_INF(GSM_LOG_LEV2, "MAS %s: v.%d", m->key, MAS_VERSION);
    }
    uint64_t off = MAS_HEADER_SIZE;
    for (int rec = 0; rec < RECORDS && off != 0; ++rec) {
        off = readRecord(m, r, off, rec);
    }
    if (off != 0 && off < r->size) {
        GSM_ERR(GSM_LOG_LEV1, "MAS: %" PRIu64 " bytes after the last record", r->size - off);
        r->damaged = 1;
    }
    for (int i = 0; i < MAS_FILED_BOXES; ++i) {
        GSM_INF(GSM_LOG_LEV2, "MAS %s: total:%d, used: %d, (t.parts: %d) msgs", m->box[i].name,
                m->box[i].capacity, ma_Complete(&m->box[i]), m->box[i].count);
    }
}

/* Reads the bytes into fresh boxes: 0 read whole, 1 damaged. cut: the file goes on after them. */
static int readBytes(gsm_ma_t* m, const void* data, size_t size, int cut) {
    ma_InitBoxes(m);
    reading_t r = {(const uint8_t*)data, size, cut, 0};
    readStore(m, &r);
    return r.damaged;
}

int ma_Read(gsm_ma_t* m, const void* data, size_t size) {
    return readBytes(m, data, size, 0);
}

/* The damaged file (or what stands in its place) stays as "<file>.corrupt" for a person to
 * look at; the rewritten file holds only what could be read. */
static void keepAside(const char* file) {
    gsm_FileKeepAside(file, "what could be read is kept");
}

int ma_Open(gsm_ma_t* m) {
    int rc = ma_Load(m);
    if (rc == 2) {
        /* A damaged store runs on what could be read; its file is not replaced before a copy of
         * it is kept, which a later save tries again. */
        (void)ma_Save(m);
        return 0;
    }
    return rc == 1 ? ma_Save(m) : rc;
}

int ma_Load(gsm_ma_t* m) {
    char file[128];
    m->opened = 0;
    if (path(m, file, sizeof(file)) != 0) {
        return -1;
    }
    osMutexLock(m->mutex);
    ma_InitBoxes(m);
    char* data = NULL;
    size_t size = 0;
    int rc = 0;
    int read = tarn_file_read_head(file, largestFile(m), &data, &size);
    if (read < 0) {
        if (errno == ENOENT) {
            GSM_WRN(GSM_LOG_LEV2, "Can not open file :%s for rw -> try to create new one", file);
            rc = 1;
        } else if (errno == EINVAL) {
            /* A FIFO or a folder in its place (never opened): kept aside. */
            GSM_ERR(GSM_LOG_LEV1, "MAS %s is not a file", file);
            keepAside(file);
            rc = 2;
        } else {
            GSM_ERR(GSM_LOG_LEV1, "Can not read file :%s (%s)", file, strerror(errno));
            rc = -1;
        }
    } else if (read == 1) {
        /* More than any store: kept aside first, then what its first bytes hold is read (as much
         * as the largest store holds). */
        GSM_ERR(GSM_LOG_LEV1, "MAS %s is larger than any store, its first %zu bytes are read", file, size);
        keepAside(file);
        readBytes(m, data, size, 1);
        rc = 2;
    } else if (size == 0) {
        GSM_WRN(GSM_LOG_LEV2, "%s", "empty or incorrect mas DB !");
        rc = 1;
    } else if (ma_Read(m, data, size) != 0) {
        keepAside(file);
        rc = 2;
    }
    free(data);
    m->opened = rc != -1;
    osMutexUnLock(m->mutex);
    return rc;
}
