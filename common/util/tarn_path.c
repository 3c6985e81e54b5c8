/*
 * Puts the root directory from the environment in front of absolute paths, and refuses a result
 * that does not fit instead of truncating it.
 */
#include "util/tarn_path.h"

#include <stdlib.h>
#include <string.h>

const char* tarn_root(void) {
    const char* root = getenv("TARN_ROOT");
    return root != NULL ? root : "";
}

int tarn_path(char* out, size_t size, const char* path) {
    if (out == NULL || size == 0) {
        return -1;
    }
    /* Cleared before the checks below, so that their failures leave an empty string. */
    out[0] = '\0';
    if (path == NULL) {
        return -1;
    }
    const char* root = path[0] == '/' ? tarn_root() : "";
    size_t rootLen = strlen(root);
    /* "/x" under root "/r/" must not become "/r//x" */
    while (rootLen > 0 && root[rootLen - 1] == '/') {
        rootLen--;
    }
    size_t pathLen = strlen(path);
    /* The extra 1 is the terminator: root "/r" with path "/x" needs 5 bytes. */
    if (rootLen + pathLen + 1 > size) {
        return -1;
    }
    memcpy(out, root, rootLen);
    memcpy(out + rootLen, path, pathLen + 1);
    return (int)(rootLen + pathLen);
}
