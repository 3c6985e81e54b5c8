/* Files of the local database: per-SIM databases and the SIM list, read whole and
 * written atomically (temporary file, fsync, rename) with mode 0600. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"

_Static_assert(sizeof(cl_entry_t) == 80, "call-list entry");
_Static_assert(sizeof(cl_calllist_t) == 8 + 8 * 80, "current call list");
_Static_assert(sizeof(cl_list_t) == 820, "call list");
_Static_assert(sizeof(cl_header_t) == 892, "database header");
_Static_assert(offsetof(cl_header_t, apn) == 132, "APN record");
_Static_assert(offsetof(cl_header_t, ext) == 640, "ext settings");
_Static_assert(offsetof(cl_header_t, prov) == 780, "provider settings");
_Static_assert(offsetof(cl_header_t, link) == 788, "link address");
_Static_assert(sizeof(cl_simlist_t) == 444, "SIM list");
_Static_assert(892 + 3 * 820 == CL_FILE_SIZE, "database file");
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the files are little-endian");

static const char* const kListNames[4] = {"\nDIALLED:", "\nMISSED:", "\nRECEIVED:", "\nINCOMMING:"};

int cl_Path(char* out, size_t size, const char* name) {
    int n = snprintf(out, size, "%s%s.dat", CL_DIR, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

void cl_NewHeader(cl_header_t* h) {
    static const int32_t kDefaults[5] = {1, 0, 1, 1, 0};
    memset(h, 0, sizeof(*h));
    memcpy(h->name, "\nSETTINGS:", 10);
    h->version = CL_DB_VERSION;
    memcpy(h->ints, kDefaults, sizeof(kDefaults));
}

void cl_NewList(cl_list_t* l, int which) {
    memset(l, 0, sizeof(*l));
    memcpy(l->name, kListNames[which], strlen(kListNames[which]));
}

/* Reads up to size bytes; blocking reads are retried after a signal. */
static ssize_t readAll(int fd, void* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, (char*)buf + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += (size_t)n;
    }
    return (ssize_t)got;
}

/* Whole file, or -1 when it cannot be opened (errno kept). */
static ssize_t readFile(const char* path, void* buf, size_t size) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = readAll(fd, buf, size);
    close(fd);
    return n;
}

static int writeFileAtomic(const char* path, const void* data, size_t size) {
    if (mkdir(CL_DIR, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int written = tarn_file_write_atomic(path, data, size, 0600);
    if (written == TARN_FILE_NOT_DURABLE) {
        /* Stored: the file holds the data; the next write syncs the directory again. */
        GSM_WRN(GSM_LOG_LEV1, "%s written, durability unknown: %s", path, strerror(errno));
    }
    return written == TARN_FILE_NOT_STORED ? -1 : 0;
}

int cl_RemoveDb(const char* key) {
    char path[64];
    if (cl_Path(path, sizeof(path), key) != 0) {
        return -1;
    }
    return unlink(path);
}

static int validLists(const uint8_t* raw) {
    for (int i = 0; i < 3; ++i) {
        int32_t count;
        memcpy(&count, raw + sizeof(cl_header_t) + (size_t)i * sizeof(cl_list_t) + 16, sizeof(count));
        if (count < 0 || count > CL_ENTRIES) {
            return 0;
        }
    }
    return 1;
}

int cl_LoadDb(const char* key, cl_header_t* header, cl_list_t* const lists[3]) {
    char path[64];
    uint8_t raw[CL_FILE_SIZE + 1];
    if (cl_Path(path, sizeof(path), key) != 0) {
        return -1;
    }
    ssize_t n = readFile(path, raw, sizeof(raw));
    if (n < 0) {
        if (errno == ENOENT) {
            GSM_WRN(GSM_LOG_LEV3, "Can not open file :%s for rw -> try to create new one", path);
            return 1;
        }
        GSM_ERR(GSM_LOG_LEV3, "Can not open file :%s ", path);
        return -1;
    }
    if (n == 0) {
        GSM_WRN(GSM_LOG_LEV3, "cl file empty!");
        return 1;
    }
    if (n != CL_FILE_SIZE) {
        /* A partly read file is unreadable: removed and written anew. */
        GSM_ERR(GSM_LOG_LEV3, "Can not read file rlen%d, requested %d ", (int)n, CL_FILE_SIZE);
        unlink(path);
        return 2;
    }
    cl_header_t h;
    memcpy(&h, raw, sizeof(h));
    if (h.version != CL_DB_VERSION || !validLists(raw)) {
        GSM_ERR(GSM_LOG_LEV3, "Incorrect DBver:%d -> reinit DB", (int)h.version);
        unlink(path);
        return 2;
    }
    memcpy(header, &h, sizeof(h));
    for (int i = 0; i < 3; ++i) {
        memcpy(lists[i], raw + sizeof(cl_header_t) + (size_t)i * sizeof(cl_list_t), sizeof(cl_list_t));
    }
    return 0;
}

int cl_SaveDb(const char* key, const cl_header_t* header, cl_list_t* const lists[3]) {
    char path[64];
    uint8_t raw[CL_FILE_SIZE];
    if (cl_Path(path, sizeof(path), key) != 0) {
        return -1;
    }
    memcpy(raw, header, sizeof(cl_header_t));
    ((cl_header_t*)raw)->version = CL_DB_VERSION;
    for (int i = 0; i < 3; ++i) {
        memcpy(raw + sizeof(cl_header_t) + (size_t)i * sizeof(cl_list_t), lists[i], sizeof(cl_list_t));
    }
    if (writeFileAtomic(path, raw, sizeof(raw)) != 0) {
        GSM_ERR(GSM_LOG_LEV3, "Can not write file");
        return -1;
    }
    return 0;
}

int cl_SaveCurrent(void) {
    if (clb == NULL || clb->header == NULL || clb->key[0] == '\0') {
        return -1;
    }
    return cl_SaveDb(clb->key, clb->header, clb->lists);
}

/* 0 read (absent or empty: empty list), 2 unreadable and removed. */
int cl_ReadSimList(cl_simlist_t* list) {
    char path[64];
    cl_Path(path, sizeof(path), "simlist");
    memset(list, 0, sizeof(*list));
    uint8_t raw[sizeof(cl_simlist_t) + 1];
    ssize_t n = readFile(path, raw, sizeof(raw));
    if (n <= 0) {
        return n < 0 && errno != ENOENT ? -1 : 0;
    }
    memcpy(list, raw, n < (ssize_t)sizeof(*list) ? (size_t)n : sizeof(*list));
    if (n != (ssize_t)sizeof(cl_simlist_t) || list->count < 0 || list->count > CL_SIMLIST_MAX) {
        GSM_ERR(GSM_LOG_LEV3, "SIM list inconsistency -> remove old sim list");
        unlink(path);
        memset(list, 0, sizeof(*list));
        return 2;
    }
    for (int i = 0; i < CL_SIMLIST_MAX; ++i) {
        list->id[i][CL_SIMID_SIZE - 1] = '\0';
    }
    return 0;
}

int cl_WriteSimList(const cl_simlist_t* list) {
    char path[64];
    cl_Path(path, sizeof(path), "simlist");
    return writeFileAtomic(path, list, sizeof(*list)) == 0 ? 0 : -1;
}

static void dropSim(const char* id) {
    char key[CL_SIMID_SIZE + 2];
    GSM_INF(GSM_LOG_LEV3, "oldest sid:%s removed", id);
    snprintf(key, sizeof(key), "l%s", id);
    cl_RemoveDb(key);
    snprintf(key, sizeof(key), "r%s", id);
    cl_RemoveDb(key);
    gsm_DeleteMAS(id);
}

int cl_UpdateSimList(const char* key) {
    const char* id = key + 1;
    cl_simlist_t list;
    int r = cl_ReadSimList(&list);
    if (r != 0) {
        return r;
    }
    cl_simlist_t before = list;
    int found = -1;
    for (int i = 0; i < list.count; ++i) {
        if (strncmp(list.id[i], id, CL_SIMID_SIZE - 1) == 0) {
            found = i;
            break;
        }
    }
    char dropped[CL_SIMID_SIZE] = "";
    int shift;
    if (found < 0) {
        gsm_CallCallBack(32, (void*)id);
        if (list.count >= CL_SIMLIST_MAX) {
            memcpy(dropped, list.id[CL_SIMLIST_MAX - 1], CL_SIMID_SIZE);
            shift = CL_SIMLIST_MAX - 1;
        } else {
            shift = list.count++;
        }
    } else {
        shift = found;
    }
    for (int i = shift; i > 0; --i) {
        GSM_DBG(GSM_LOG_LEV4, "cp.[%d] <= [%d] : %s", i, i - 1, list.id[i - 1]);
        memcpy(list.id[i], list.id[i - 1], CL_SIMID_SIZE);
    }
    memset(list.id[0], 0, CL_SIMID_SIZE);
    snprintf(list.id[0], CL_SIMID_SIZE, "%s", id);
    if (dropped[0] != '\0') {
        dropSim(dropped);
    }
    if (memcmp(&before, &list, sizeof(list)) != 0) {
        GSM_INF(GSM_LOG_LEV3, "save changes");
        if (cl_WriteSimList(&list) != 0) {
            return -1;
        }
    }
    return 0;
}
