/*
 * Reads key=value settings from a file and checks the bring-up configuration string. The caller
 * opens the file with openConf, passes it to the lookups and closes it with closeConf. The address
 * and trim readers go through findAttrStr, which rewinds first, so lookups can come in any order;
 * readAttrValue alone starts at the current position.
 */
#define _GNU_SOURCE
#include "bluesdk-linux/btconf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "util/tarn_file.h"
#include "util/tarn_path.h"

FILE* openConf(const char* path, int* error) {
    char full[512];
    FILE* file = NULL;
    if (tarn_path(full, sizeof full, path) >= 0) {
        /* A regular file only, opened without blocking: a FIFO there never holds the caller. */
        int fd;
        do {
            fd = tarn_file_open_regular(full, O_RDONLY, 0);
        } while (fd < 0 && errno == EINTR);
        file = fd >= 0 ? fdopen(fd, "r") : NULL;
        if (fd >= 0 && !file) {
            /* close may change errno, so the reason fdopen failed is kept for the report below. */
            int saved = errno;
            close(fd);
            errno = saved;
        }
    } else {
        errno = ENAMETOOLONG;
    }
    if (!file) {
        if (error) {
            *error = errno;
        }
        OSW_ERROR("File %s open error[%s]", path, strerror(errno));
    }
    return file;
}

void closeConf(FILE* file) {
    if (file) {
        fclose(file);
    }
}

/* The tag may stand anywhere in the line, and later matches overwrite earlier ones. A matching
   line without '=' ends the search with -1, even if attr was already filled. */
int readAttrValue(FILE* file, char* attr, size_t size, const char* tag) {
    char line[512];
    int found = -1;
    while (fgets(line, sizeof line, file)) {
        if (!strstr(line, tag)) {
            continue;
        }
        char* eq = strchr(line, '=');
        if (!eq) {
            OSW_ERROR("File parser error (missing '=' )");
            return -1;
        }
        const char* value = eq + 1;
        while (*value == ' ' || *value == '\t') {
            ++value;
        }
        /* True only when the text stops right after '=' or its blanks, as on a last line without a
           line end. "trim=" followed by a line end yields that line end as the value. */
        if (*value == 0) {
            continue;
        }
        memset(attr, 0, size);
        strncpy(attr, value, size - 1);
        found = 0;
    }
    return found;
}

int findAttrStr(FILE* file, char* attr, size_t size, const char* tag) {
    OSW_ASSERT(attr);
    OSW_ASSERT(tag);
    if (!file || size == 0) {
        return -1;
    }
    rewind(file);
    return readAttrValue(file, attr, size, tag);
}

int getLocalAddress(FILE* file, uint8_t* address, size_t size) {
    OSW_ASSERT(size >= 6);
    char value[512];
    if (findAttrStr(file, value, sizeof value, "addr") != 0) {
        return -1;
    }
    /* Collected here first, so address is untouched on failure. "1:2:3:a:b:c" gives 01 02 03 0A 0B
       0C; pieces past the sixth are counted but not stored. */
    uint8_t bytes[6];
    int count = 0;
    char* save = NULL;
    for (char* piece = strtok_r(value, ": \t\r\n", &save); piece; piece = strtok_r(NULL, ": \t\r\n", &save)) {
        if (count < 6) {
            bytes[count] = (uint8_t)strtol(piece, NULL, 16);
        }
        ++count;
    }
    if (count < 6) {
        return -1;
    }
    memcpy(address, bytes, 6);
    return 0;
}

uint8_t getLocalTrim(FILE* file) {
    char value[512];
    if (findAttrStr(file, value, sizeof value, "trim") != 0 || value[0] < '0' || value[0] > '9') {
        return 0;
    }
    /* Larger numbers are cut to their low byte: "300" gives 44. */
    return (uint8_t)(strtoul(value, NULL, 10) & 0xFFu);
}

void setConfigString(char* config, size_t size, const char* text) {
    if (strlen(text) >= size) {
        OSW_ERROR("BT configuration string is too long!: [%s]", text);
        return;
    }
    int commas = 0;
    for (const char* p = text; *p; ++p) {
        commas += *p == ',';
    }
    /* Four commas separate five fields. More commas are accepted, and the fields themselves are
       not checked. */
    if (commas < 4) {
        OSW_ERROR("Wrong BT configuration parameters: [%s]", text);
        return;
    }
    strncpy(config, text, size - 1);
    config[size - 1] = '\0';
}
