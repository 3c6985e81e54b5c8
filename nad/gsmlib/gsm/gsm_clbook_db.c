/* Files of the local database: per-SIM databases and the SIM list, read whole and
 * written atomically (temporary file, fsync, rename) with mode 0600; a damaged one is kept
 * aside before a new one replaces it. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_file.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"

/* Every file here is an image of packed structures, so the assertions pin the layout that the byte
   copies below rely on. A load goes from cl_Path through readFile into a raw buffer, is checked
   for size, version and list counts, and reaches the caller's structures only when all checks
   pass. A save assembles the same image and hands it to gsm_FileWrite; cl_Store updates the loaded
   book in clb only after that succeeds. The SIM list decides which databases exist:
   cl_UpdateSimList moves the current SIM to the front and removes the databases of the one pushed
   off the end. */
_Static_assert(sizeof(cl_entry_t) == 80, "call-list entry");
_Static_assert(sizeof(cl_calllist_t) == 8 + 8 * 80, "current call list");
_Static_assert(sizeof(cl_list_t) == 820, "call list");
_Static_assert(sizeof(cl_header_t) == 892, "database header");
_Static_assert(offsetof(cl_header_t, apn) == 132, "APN record");
_Static_assert(offsetof(cl_header_t, ext) == 640, "ext settings");
_Static_assert(offsetof(cl_header_t, prov) == 780, "provider settings");
_Static_assert(offsetof(cl_header_t, link) == 788, "link address");
_Static_assert(sizeof(cl_simlist_t) == 444, "SIM list");
/* One header and three lists: 892 + 2460 = 3352 bytes. cl_LoadDb rejects any other size, so a
   change of the layout makes existing files count as damaged. */
_Static_assert(892 + 3 * 820 == CL_FILE_SIZE, "database file");
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the files are little-endian");

/* Indexed by CL_DIALLED to CL_INCOMING. Only the first three lists are written to a file; the
   fourth exists in memory alone. */
static const char* const kListNames[4] = {"\nDIALLED:", "\nMISSED:", "\nRECEIVED:", "\nINCOMMING:"};

/* snprintf returns the length the whole path would need, so a result of size or more means it was
   cut and is refused. */
int cl_Path(char* out, size_t size, const char* name) {
    int n = snprintf(out, size, "%s%s.dat", CL_DIR, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* The ten characters of the name are copied without a terminator; the bytes after them are zero
   from the memset, as are all settings not listed in kDefaults. */
void cl_NewHeader(cl_header_t* h) {
    static const int32_t kDefaults[5] = {1, 0, 1, 1, 0};
    memset(h, 0, sizeof(*h));
    memcpy(h->name, "\nSETTINGS:", 10);
    h->version = CL_DB_VERSION;
    memcpy(h->ints, kDefaults, sizeof(kDefaults));
}

/* Leaves an empty list, count 0. which indexes kListNames unchecked and has to be 0 to 3. */
void cl_NewList(cl_list_t* l, int which) {
    memset(l, 0, sizeof(*l));
    memcpy(l->name, kListNames[which], strlen(kListNames[which]));
}

int cl_RemoveDb(const char* key) {
    char path[64];
    if (cl_Path(path, sizeof(path), key) != 0) {
        return -1;
    }
    return gsm_FileRemove(path);
}

/* Reads the file at path when it holds at most size bytes: its size (0 for an empty one; 0 with
 * errno ENOENT for none), -1 when it cannot be read (errno set), -2 when it is damaged (more than
 * size bytes, or no regular file) and was kept aside. */
static ssize_t readFile(const char* path, void* buf, size_t size) {
    char* data = NULL;
    size_t n = 0;
    if (tarn_file_read_bounded(path, size, &data, &n) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        /* EINVAL and EFBIG mean the content is unusable and may be replaced; any other error, such
           as a failed read, leaves the file alone because its content may still be good. */
        if (errno != EINVAL && errno != EFBIG) {
            return -1;
        }
        GSM_ERR(GSM_LOG_LEV3, "%s is %s", path, errno == EINVAL ? "not a file" : "too large");
        gsm_FileKeepAside(path, "a new one is written");
        return -2;
    }
    memcpy(buf, data, n);
    free(data);
    /* An empty file and a missing one both return 0, so errno is cleared here to let the caller
       tell them apart by ENOENT. */
    errno = 0;
    return (ssize_t)n;
}

/* Reads each count straight from the raw image, 16 bytes into its list: at offsets 908, 1728 and
   2548. A count outside 0 to CL_ENTRIES would later send loops over the entries past the end of
   the list. */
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
    uint8_t raw[CL_FILE_SIZE];
    if (cl_Path(path, sizeof(path), key) != 0) {
        return -1;
    }
    ssize_t n = readFile(path, raw, sizeof(raw));
    /* Has to be tested before the general n < 0, which would report a damaged file as unreadable
       and keep a new database from being written. */
    if (n == -2) {
        return 2;
    }
    if (n < 0) {
        GSM_ERR(GSM_LOG_LEV3, "Can not open file :%s (%s)", path, strerror(errno));
        return -1;
    }
    if (n == 0) {
        if (errno == ENOENT) {
            GSM_WRN(GSM_LOG_LEV3, "Can not open file :%s for rw -> try to create new one", path);
        } else {
            GSM_WRN(GSM_LOG_LEV3, "cl file empty!");
        }
        return 1;
    }
    if (n != CL_FILE_SIZE) {
        GSM_ERR(GSM_LOG_LEV3, "Can not read file rlen%d, requested %d ", (int)n, CL_FILE_SIZE);
        gsm_FileKeepAside(path, "a new one is written");
        return 2;
    }
    /* The header is checked in a local copy, so header and lists stay as the caller left them on
       every return other than 0. */
    cl_header_t h;
    memcpy(&h, raw, sizeof(h));
    if (h.version != CL_DB_VERSION || !validLists(raw)) {
        GSM_ERR(GSM_LOG_LEV3, "Incorrect DBver:%d -> reinit DB", (int)h.version);
        gsm_FileKeepAside(path, "a new one is written");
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
    /* The image is built in a buffer of its own, which lets the current version be stamped into it
       while the caller's header stays const. */
    memcpy(raw, header, sizeof(cl_header_t));
    ((cl_header_t*)raw)->version = CL_DB_VERSION;
    for (int i = 0; i < 3; ++i) {
        memcpy(raw + sizeof(cl_header_t) + (size_t)i * sizeof(cl_list_t), lists[i], sizeof(cl_list_t));
    }
    if (gsm_FileWrite(CL_DIR, path, raw, sizeof(raw)) != 0) {
        GSM_ERR(GSM_LOG_LEV3, "Can not write file :%s (%s)", path, strerror(errno));
        return -1;
    }
    return 0;
}

/* Needs a loaded book with a key, as the key names the file. The lists array may be clb->lists
   itself with its four pointers; only the first three are used. */
int cl_Store(const cl_header_t* header, cl_list_t* const lists[3]) {
    if (clb == NULL || clb->header == NULL || clb->key[0] == '\0' ||
        cl_SaveDb(clb->key, header, lists) != 0) {
        return -1;
    }
    /* The caller may pass the loaded header or a changed copy; only a copy has to be taken over.
       The same holds for each list below. */
    if (header != clb->header) {
        *clb->header = *header;
    }
    for (int i = 0; i < 3; ++i) {
        if (lists[i] != clb->lists[i]) {
            *clb->lists[i] = *lists[i];
        }
    }
    clb->unsaved = 0;
    return 0;
}

int cl_SaveCurrent(void) {
    int r = cl_Store(clb->header, clb->lists);
    /* Sets the flag on failure too, which cl_Store does not do: it only clears it after a
       successful save. */
    clb->unsaved = r != 0;
    return r;
}

int cl_ReadSimList(cl_simlist_t* list) {
    char path[64];
    cl_Path(path, sizeof(path), "simlist");
    memset(list, 0, sizeof(*list));
    ssize_t n = readFile(path, list, sizeof(*list));
    if (n == -1) {
        GSM_ERR(GSM_LOG_LEV3, "Can not open file :%s (%s)", path, strerror(errno));
        return -1;
    }
    if (n == -2) {
        memset(list, 0, sizeof(*list));
        return 2;
    }
    /* A size of 0 is a missing or empty file and leaves the zeroed list, count 0. A partly filled
       file, or a count that would index past the id array, makes the list damaged. */
    if (n != 0 && (n != (ssize_t)sizeof(cl_simlist_t) || list->count < 0 || list->count > CL_SIMLIST_MAX)) {
        GSM_ERR(GSM_LOG_LEV3, "SIM list inconsistency -> keep old sim list aside");
        gsm_FileKeepAside(path, "a new one is written");
        /* The rejected bytes were read straight into the caller's list, so they have to be cleared
           again. */
        memset(list, 0, sizeof(*list));
        return 2;
    }
    /* Ends each id inside its slot whatever the file held, because the ids are later printed and
       copied as strings. */
    for (int i = 0; i < CL_SIMLIST_MAX; ++i) {
        list->id[i][CL_SIMID_SIZE - 1] = '\0';
    }
    return 0;
}

int cl_WriteSimList(const cl_simlist_t* list) {
    char path[64];
    cl_Path(path, sizeof(path), "simlist");
    if (gsm_FileWrite(CL_DIR, path, list, sizeof(*list)) != 0) {
        GSM_ERR(GSM_LOG_LEV3, "Can not write file :%s (%s)", path, strerror(errno));
        return -1;
    }
    return 0;
}

/* A SIM can have two databases, told apart by the letter l or r before the id. Both go, along with
   what gsm_DeleteMAS keeps for that id; a failed removal does not stop the rest. */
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
    /* The key is one letter followed by the SIM id. The list holds the id alone, so both keys of a
       SIM share one entry. */
    const char* id = key + 1;
    cl_simlist_t list;
    /* A damaged list was kept aside: this SIM starts a new one. */
    if (cl_ReadSimList(&list) == -1) {
        return -1;
    }
    /* Kept to see at the end whether anything changed. */
    cl_simlist_t before = list;
    int found = -1;
    for (int i = 0; i < list.count; ++i) {
        /* Compares as many characters as a slot can store, so a longer id still matches the
           shortened form that was saved for it. */
        if (strncmp(list.id[i], id, CL_SIMID_SIZE - 1) == 0) {
            found = i;
            break;
        }
    }
    char dropped[CL_SIMID_SIZE] = "";
    int shift;
    if (found < 0) {
        /* Reported only for a SIM that is not in the list yet. */
        gsm_CallCallBack(32, (void*)id);
        if (list.count >= CL_SIMLIST_MAX) {
            /* The list is ordered by last use, so the last slot holds the SIM unused for longest.
               Its id is saved first, as the shift below overwrites that slot. */
            memcpy(dropped, list.id[CL_SIMLIST_MAX - 1], CL_SIMID_SIZE);
            shift = CL_SIMLIST_MAX - 1;
        } else {
            shift = list.count++;
        }
    } else {
        shift = found;
    }
    /* Moves the entries in front of the found or free slot down by one, from the back so that none
       is overwritten before it is copied. With A, B, C and id C, shift is 2: B goes to slot 2, A
       to slot 1, and C is written to slot 0. With shift 0 nothing moves. */
    for (int i = shift; i > 0; --i) {
        GSM_DBG(GSM_LOG_LEV4, "cp.[%d] <= [%d] : %s", i, i - 1, list.id[i - 1]);
        memcpy(list.id[i], list.id[i - 1], CL_SIMID_SIZE);
    }
    /* Clears the whole slot, as leftover bytes behind a shorter id would make the comparison below
       see a change. */
    memset(list.id[0], 0, CL_SIMID_SIZE);
    snprintf(list.id[0], CL_SIMID_SIZE, "%s", id);
    if (dropped[0] != '\0') {
        dropSim(dropped);
    }
    /* Starting again with the SIM that is already first leaves the list the same, and the file is
       not rewritten. */
    if (memcmp(&before, &list, sizeof(list)) != 0) {
        GSM_INF(GSM_LOG_LEV3, "save changes");
        if (cl_WriteSimList(&list) != 0) {
            return -1;
        }
    }
    return 0;
}
