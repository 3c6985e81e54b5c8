/* Boxes of the message store and its file. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nad/gsmlib/gsm/gsm_mas_int.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"

_Static_assert(sizeof(gsm_smsentry_t) == SMS_ENTRY_SIZE, "message entry");
_Static_assert(offsetof(gsm_smsentry_t, ucText) == 150, "text");
_Static_assert(offsetof(gsm_smsentry_t, text) == 2352, "UTF-8 text");
_Static_assert(offsetof(gsm_smsentry_t, date) == 3856, "date");
_Static_assert(offsetof(gsm_smsentry_t, flags) == 3868, "flags");
_Static_assert(offsetof(gsm_smsentry_t, uid) == 3888, "unique id");
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store is little-endian");

#define CAPACITY_MAX 1000

static const struct {
    const char* name;
    int capacity;
} kBoxes[BOXES] = {
    {"inbox", 200},  {"outbox", 30},  {"draft", 30}, {"sent", 30},
    {"simbox", 200}, {"deleted", 20}, {"ussd", 1},   {"combo", 201},
};

static void setName(char name[16], const char* text) {
    memset(name, 0, 16);
    strncpy(name, text, 15);
}

static void addFolder(ma_box_t* f, const char* name) {
    ma_folder_t* list = (ma_folder_t*)realloc(f->entries, (size_t)(f->count + 1) * sizeof(ma_folder_t));
    if (list == NULL) {
        return;
    }
    f->entries = list;
    setName(list[f->count].name, name);
    list[f->count].pos = f->count;
    f->count++;
}

void ma_InitBoxes(gsm_ma_t* m) {
    for (int i = 0; i < BOXES; ++i) {
        ma_ClearBox(&m->box[i]);
        setName(m->box[i].name, kBoxes[i].name);
        m->box[i].capacity = kBoxes[i].capacity;
        m->box[i].queue = i == B_DELETED;
    }
    static const char* const kFolders[FOLDERS] = {"root", "telecom", "msg"};
    for (int i = 0; i < FOLDERS; ++i) {
        ma_ClearBox(&m->folder[i]);
        setName(m->folder[i].name, kFolders[i]);
        m->folder[i].folder = 1;
        m->folder[i].capacity = 4;
    }
    addFolder(&m->folder[F_ROOT], "telecom");
    addFolder(&m->folder[F_TELECOM], "msg");
    addFolder(&m->folder[F_MSG], "inbox");
    addFolder(&m->folder[F_MSG], "draft");
    addFolder(&m->folder[F_MSG], "outbox");
    addFolder(&m->folder[F_MSG], "sent");
}

void ma_ClearBox(ma_box_t* b) {
    free(b->entries);
    b->entries = NULL;
    b->count = 0;
}

void ma_FreeBoxes(gsm_ma_t* m) {
    for (int i = 0; i < BOXES; ++i) {
        ma_ClearBox(&m->box[i]);
    }
    for (int i = 0; i < FOLDERS; ++i) {
        ma_ClearBox(&m->folder[i]);
    }
}

gsm_smsentry_t* ma_Entry(ma_box_t* b, int i) {
    return i >= 0 && i < b->count && !b->folder ? &((gsm_smsentry_t*)b->entries)[i] : NULL;
}

int ma_Complete(const ma_box_t* b) {
    int n = 0;
    for (int i = 0; i < b->count; ++i) {
        const gsm_smsentry_t* e = &((const gsm_smsentry_t*)b->entries)[i];
        n += e->seq == e->parts;
    }
    return n;
}

int ma_IsPart(const gsm_smsentry_t* e) {
    return e->ref != SMS_NOT_CONCATENATED && e->parts > 1;
}

int ma_SameMessage(const gsm_smsentry_t* a, const gsm_smsentry_t* b) {
    return ma_IsPart(a) && a->ref == b->ref && a->parts == b->parts &&
           strncmp(a->number, b->number, SMS_NUMBER_SIZE) == 0 &&
           strncmp(a->name, b->name, SMS_NAME_SIZE) == 0;
}

int ma_FindPart(const ma_box_t* b, const gsm_smsentry_t* e, int seq) {
    for (int i = 0; i < b->count; ++i) {
        const gsm_smsentry_t* p = &((const gsm_smsentry_t*)b->entries)[i];
        if (p->seq == seq && (p == e || ma_SameMessage(p, e))) {
            return i;
        }
    }
    return -1;
}

/* Whether an entry before i belongs to the same long message. */
static int seenBefore(const ma_box_t* b, int i) {
    const gsm_smsentry_t* list = (const gsm_smsentry_t*)b->entries;
    for (int k = 0; k < i; ++k) {
        if (ma_SameMessage(&list[k], &list[i])) {
            return 1;
        }
    }
    return 0;
}

int ma_Messages(const ma_box_t* b) {
    const gsm_smsentry_t* list = (const gsm_smsentry_t*)b->entries;
    int n = 0;
    for (int i = 0; i < b->count; ++i) {
        n += !ma_IsPart(&list[i]) || !seenBefore(b, i);
    }
    return n;
}

int ma_FindUid(const ma_box_t* b, uint32_t uid) {
    for (int i = 0; i < b->count; ++i) {
        if (((const gsm_smsentry_t*)b->entries)[i].uid == uid) {
            return i;
        }
    }
    return -1;
}

/* Whether the box has room for e: a part of a message it holds needs room for a part, anything
 * else room for a message and a part. */
static int hasRoom(const ma_box_t* b, const gsm_smsentry_t* e) {
    if (b->queue || b->folder) {
        return 1;
    }
    if (b->count >= b->capacity * MAS_PARTS_PER_MSG) {
        return 0;
    }
    const gsm_smsentry_t* list = (const gsm_smsentry_t*)b->entries;
    for (int i = 0; ma_IsPart(e) && i < b->count; ++i) {
        if (ma_SameMessage(&list[i], e)) {
            return 1;
        }
    }
    return ma_Messages(b) < b->capacity;
}

int ma_Append(ma_box_t* b, const gsm_smsentry_t* e) {
    if (!hasRoom(b, e)) {
        if (strcmp(b->name, "draft") != 0) {
            GSM_WRN(GSM_LOG_LEV2, "box %s full ! (%d msgs)", b->name, b->count);
        }
        return -1;
    }
    gsm_smsentry_t* list = (gsm_smsentry_t*)realloc(b->entries, (size_t)(b->count + 1) * sizeof(*list));
    if (list == NULL) {
        return -1;
    }
    b->entries = list;
    list[b->count] = *e;
    list[b->count].pos = b->count;
    b->count++;
    return 0;
}

void ma_RemoveAt(ma_box_t* b, int i) {
    if (i < 0 || i >= b->count) {
        return;
    }
    gsm_smsentry_t* list = (gsm_smsentry_t*)b->entries;
    if (i + 1 < b->count) {
        memmove(&list[i], &list[i + 1], (size_t)(b->count - i - 1) * sizeof(*list));
    }
    b->count--;
    for (int k = i; k < b->count; ++k) {
        list[k].pos = k;
    }
}

void ma_AppendReplacing(ma_box_t* b, const gsm_smsentry_t* e) {
    gsm_smsentry_t copy = *e;
    while (ma_Append(b, &copy) != 0 && b->count > 0) {
        int oldest = 0;
        for (int i = 1; i < b->count; ++i) {
            if (ma_Entry(b, i)->date < ma_Entry(b, oldest)->date) {
                oldest = i;
            }
        }
        GSM_INF(GSM_LOG_LEV3, "%s removing oldest entry: 0x%d from %s ", "ma_AppendReplacing",
                ma_Entry(b, oldest)->uid, b->name);
        ma_RemoveAt(b, oldest);
    }
}

/* ---- file ---- */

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

/* Deleted entries still on the SIM: kept after the four boxes while there are any, so that a
 * deletion the SIM has not carried out yet survives a restart (a reader of four boxes stops
 * before them). */
static int pendingRemovals(const ma_box_t* del) {
    int n = 0;
    for (int i = 0; i < del->count; ++i) {
        n += ((const gsm_smsentry_t*)del->entries)[i].index != 0;
    }
    return n;
}

static size_t putBox(uint8_t* data, const ma_box_t* b, int count, int simOnly) {
    memcpy(data, b->name, 16);
    putU32(data + 16, (uint32_t)count);
    putU32(data + 20, (uint32_t)b->capacity);
    size_t off = MAS_BOXREC_SIZE;
    for (int i = 0; i < b->count; ++i) {
        const gsm_smsentry_t* e = &((const gsm_smsentry_t*)b->entries)[i];
        if (!simOnly || e->index != 0) {
            memcpy(data + off, e, sizeof(*e));
            off += sizeof(*e);
        }
    }
    return off;
}

int ma_Save(gsm_ma_t* m) {
    char file[128];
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
        if (mkdir(MAS_DIR, 0700) != 0 && errno != EEXIST) {
            GSM_ERR(GSM_LOG_LEV1, "Can not open file :%s ", file);
        } else {
            int written = tarn_file_write_atomic(file, data, size, 0600);
            if (written == TARN_FILE_NOT_STORED) {
                GSM_ERR(GSM_LOG_LEV1, "%s", "Can not write file");
            } else {
                if (written == TARN_FILE_NOT_DURABLE) {
                    GSM_WRN(GSM_LOG_LEV1, "%s written, durability unknown: %s", file, strerror(errno));
                }
                rc = 0;
            }
        }
        free(data);
    }
    osMutexUnLock(m->mutex);
    return rc;
}

/* 0 read, 1 nothing more in the file, -1 unreadable. */
static int readBox(FILE* f, ma_box_t* b) {
    uint8_t rec[MAS_BOXREC_SIZE];
    size_t got = fread(rec, 1, sizeof(rec), f);
    if (got != sizeof(rec)) {
        return got == 0 ? 1 : -1;
    }
    uint32_t count = getU32(rec + 16);
    uint32_t capacity = getU32(rec + 20);
    uint32_t maxCount = b->queue ? CAPACITY_MAX * 8u : capacity * 8u;
    if (memcmp(rec, b->name, 16) != 0 || capacity == 0 || capacity > CAPACITY_MAX || count > maxCount) {
        return -1;
    }
    ma_ClearBox(b);
    b->capacity = (int32_t)capacity;
    if (count == 0) {
        return 0;
    }
    gsm_smsentry_t* list = (gsm_smsentry_t*)malloc((size_t)count * sizeof(*list));
    if (list == NULL || fread(list, sizeof(*list), count, f) != count) {
        free(list);
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        list[i].pos = (int32_t)i;
        list[i].number[SMS_NUMBER_SIZE - 1] = '\0';
        list[i].name[SMS_NAME_SIZE - 1] = '\0';
        list[i].ucText[SMS_TEXT_MAX] = 0;
        list[i].text[SMS_TEXT_MAX] = '\0';
        list[i].pdu[SMS_PDU_TEXT_SIZE - 1] = '\0';
    }
    b->entries = list;
    b->count = (int32_t)count;
    return 0;
}

int ma_Load(gsm_ma_t* m) {
    char file[128];
    if (path(m, file, sizeof(file)) != 0) {
        return -1;
    }
    osMutexLock(m->mutex);
    ma_InitBoxes(m);
    FILE* f = fopen(file, "rb");
    if (f == NULL) {
        GSM_WRN(GSM_LOG_LEV2, "Can not open file :%s for rw -> try to create new one", file);
        osMutexUnLock(m->mutex);
        return 1;
    }
    uint8_t header[MAS_HEADER_SIZE];
    size_t n = fread(header, 1, sizeof(header), f);
    int rc = 0;
    if (n == 0) {
        GSM_WRN(GSM_LOG_LEV2, "%s", "empty or incorrect mas DB !");
        rc = 1;
    } else if (n != sizeof(header)) {
        GSM_ERR(GSM_LOG_LEV2, "Can not read file rlen%d, requested %d ", (int)n, (int)sizeof(header));
        rc = 2;
    } else if (getU32(header + 16) != MAS_VERSION) {
        GSM_WRN(GSM_LOG_LEV2, "Incorrect MAS version :%d -> reinit DB", (int)getU32(header + 16));
        rc = 2;
    } else {
        GSM_INF(GSM_LOG_LEV2, "MAS %s: v.%d", m->key, MAS_VERSION);
        for (int i = 0; i < MAS_FILED_BOXES && rc == 0; ++i) {
            if (readBox(f, &m->box[i]) != 0) {
                GSM_ERR(GSM_LOG_LEV2, "%s", "Can not read file");
                rc = 2;
            } else {
                GSM_INF(GSM_LOG_LEV2, "MAS %s: total:%d, used: %d, (t.parts: %d) msgs", m->box[i].name,
                        m->box[i].capacity, ma_Complete(&m->box[i]), m->box[i].count);
            }
        }
        /* Pending removals from the SIM; a store without them ends here. */
        if (rc == 0 && readBox(f, &m->box[B_DELETED]) < 0) {
            GSM_WRN(GSM_LOG_LEV2, "%s", "pending deletions unreadable");
            ma_ClearBox(&m->box[B_DELETED]);
        }
    }
    fclose(f);
    if (rc == 2) {
        ma_InitBoxes(m);
        unlink(file);
    }
    osMutexUnLock(m->mutex);
    return rc;
}
