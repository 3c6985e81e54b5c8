/* Boxes of the message store. */
#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/gsm/gsm_mas_int.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Keeps each box as one heap array of message entries packed from index 0, where an entry's pos
   equals its index; append, insert and remove all restore that. Capacity counts messages rather
   than entries, so the parts of a long message are grouped by comparison before room is judged.
   Nothing here takes the store's mutex. The rows below stand in the order of the box indexes, and
   their names and capacities are also written to the store file and compared on reading, so
   changing one makes existing files read as damaged. */
static const struct {
    const char* name;
    int capacity;
} kBoxes[BOXES] = {
    {"inbox", 200},  {"outbox", 30},  {"draft", 30}, {"sent", 30},
    {"simbox", 200}, {"deleted", 20}, {"ussd", 1},   {"combo", 201},
};

/* The zero fill matters beyond termination: the store file holds all 16 bytes of a box name, and
   the reader compares all 16. */
static void setName(char name[16], const char* text) {
    memset(name, 0, 16);
    strncpy(name, text, 15);
}

/* When memory runs out the folder keeps the entries it had, and the caller is not told. */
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

/* Runs again on every load and frees what the boxes held, so before the first call each entries
   pointer must be null. */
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

/* Name, capacity and kind stay, so the box can be filled again at once; the null pointer makes a
   second clearing harmless. */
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

/* The result points into the box's array: a later append, insert or removal can move or overwrite
   what it refers to. */
gsm_smsentry_t* ma_Entry(ma_box_t* b, int i) {
    return i >= 0 && i < b->count && !b->folder ? &((gsm_smsentry_t*)b->entries)[i] : NULL;
}

/* Counts last parts only: a message of three parts adds one through its part 3, whether or not
   parts 1 and 2 are present. */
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

/* False for a message of one part, even against itself. Testing only a is enough, since b must
   have equal ref and parts. */
int ma_SameMessage(const gsm_smsentry_t* a, const gsm_smsentry_t* b) {
    return ma_IsPart(a) && a->ref == b->ref && a->parts == b->parts &&
           strncmp(a->number, b->number, SMS_NUMBER_SIZE) == 0 &&
           strncmp(a->name, b->name, SMS_NAME_SIZE) == 0;
}

int ma_FindPart(const ma_box_t* b, const gsm_smsentry_t* e, int seq) {
    for (int i = 0; i < b->count; ++i) {
        const gsm_smsentry_t* p = &((const gsm_smsentry_t*)b->entries)[i];
        /* The pointer test finds a message of one part, which ma_SameMessage never matches; it
           works only when e lies in this box's array. */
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
        /* A long message counts at its first entry: part 1 of A, a single B, part 2 of A give 2. */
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
    /* This limit on entries comes first, so it also refuses further parts of a message already
       held. */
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

/* e must not point into b's own array, because realloc may move that array before e is copied. */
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

/* Does not check capacity. Inserting at 1 among three entries shifts old 1 and 2 to 2 and 3; i
   equal to count appends. */
int ma_InsertAt(ma_box_t* b, int i, const gsm_smsentry_t* e) {
    if (i < 0 || i > b->count) {
        return -1;
    }
    gsm_smsentry_t* list = (gsm_smsentry_t*)realloc(b->entries, (size_t)(b->count + 1) * sizeof(*list));
    if (list == NULL) {
        return -1;
    }
    b->entries = list;
    memmove(&list[i + 1], &list[i], (size_t)(b->count - i) * sizeof(*list));
    list[i] = *e;
    b->count++;
    for (int k = i; k < b->count; ++k) {
        list[k].pos = k;
    }
    return 0;
}

/* The array is not shrunk; the next append or insert resizes it from the new count. */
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
    /* The copy keeps the new entry intact should e point into this box, whose entries shift as old
       ones are removed. */
    gsm_smsentry_t copy = *e;
    /* One removal may not be enough: dropping one part of a long message frees no message slot
       while its other parts remain. */
    while (ma_Append(b, &copy) != 0 && b->count > 0) {
        int oldest = 0;
        for (int i = 1; i < b->count; ++i) {
            /* On equal dates the lower index goes: dates 30, 10, 10 remove index 1. */
            if (ma_Entry(b, i)->date < ma_Entry(b, oldest)->date) {
                oldest = i;
            }
        }
        GSM_INF(GSM_LOG_LEV3, "%s removing oldest entry: 0x%d from %s ", "ma_AppendReplacing",
                ma_Entry(b, oldest)->uid, b->name);
        ma_RemoveAt(b, oldest);
    }
}
