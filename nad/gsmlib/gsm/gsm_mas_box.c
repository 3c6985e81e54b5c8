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

int ma_FindUid(const ma_box_t* b, uint32_t uid) {
    for (int i = 0; i < b->count; ++i) {
        if (((const gsm_smsentry_t*)b->entries)[i].uid == uid) {
            return i;
        }
    }
    return -1;
}

int ma_Append(ma_box_t* b, const gsm_smsentry_t* e) {
    if (ma_Complete(b) >= b->capacity || b->count >= CAPACITY_MAX * 8) {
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

int ma_Save(gsm_ma_t* m) {
    char file[128];
    if (m->key[0] == '\0' || path(m, file, sizeof(file)) != 0) {
        return -1;
    }
    osMutexLock(m->mutex);
    size_t size = MAS_HEADER_SIZE;
    for (int i = 0; i < MAS_FILED_BOXES; ++i) {
        size += MAS_BOXREC_SIZE + (size_t)m->box[i].count * sizeof(gsm_smsentry_t);
    }
    uint8_t* data = (uint8_t*)calloc(1, size);
    int rc = -1;
    if (data != NULL) {
        memcpy(data, "settings", 8);
        putU32(data + 16, MAS_VERSION);
        size_t off = MAS_HEADER_SIZE;
        for (int i = 0; i < MAS_FILED_BOXES; ++i) {
            const ma_box_t* b = &m->box[i];
            memcpy(data + off, b->name, 16);
            putU32(data + off + 16, (uint32_t)b->count);
            putU32(data + off + 20, (uint32_t)b->capacity);
            off += MAS_BOXREC_SIZE;
            if (b->count > 0) {
                memcpy(data + off, b->entries, (size_t)b->count * sizeof(gsm_smsentry_t));
            }
            off += (size_t)b->count * sizeof(gsm_smsentry_t);
        }
        if (mkdir(MAS_DIR, 0700) != 0 && errno != EEXIST) {
            GSM_ERR(GSM_LOG_LEV1, "Can not open file :%s ", file);
        } else if (tarn_file_write_atomic(file, data, size, 0600) != 0) {
            GSM_ERR(GSM_LOG_LEV1, "%s", "Can not write file");
        } else {
            rc = 0;
        }
        free(data);
    }
    osMutexUnLock(m->mutex);
    return rc;
}

static int readBox(FILE* f, ma_box_t* b) {
    uint8_t rec[MAS_BOXREC_SIZE];
    if (fread(rec, 1, sizeof(rec), f) != sizeof(rec)) {
        return -1;
    }
    uint32_t count = getU32(rec + 16);
    uint32_t capacity = getU32(rec + 20);
    if (memcmp(rec, b->name, 16) != 0 || capacity == 0 || capacity > CAPACITY_MAX || count > capacity * 8u) {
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
    }
    fclose(f);
    if (rc == 2) {
        ma_InitBoxes(m);
        unlink(file);
    }
    osMutexUnLock(m->mutex);
    return rc;
}
