/* Unix-domain socket port (SIM access data socket). */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_path.h"

typedef struct {
    int fd;
    struct sockaddr_un addr;
} socket_handle_t;

/* Returns a heap handle that CloseSocket must release, or NULL after freeing what was set up so
   far. baud has no meaning for a socket. */
void* OpenSocket(const char* socketname, int baud) {
    (void)baud;
    OSW_ASSERT(socketname);
    OSW_ASSERT(strlen(socketname));
    GSM_DBG(GSM_LOG_LEV2, "%s try open %s", "OpenSocket", socketname);
    socket_handle_t* h = (socket_handle_t*)calloc(1, sizeof(socket_handle_t));
    if (h == NULL) {
        GSM_ERR(GSM_LOG_LEV1, "%s no resources", "OpenSocket");
        return NULL;
    }
    /* As large as sun_path, so whatever fits here also fits the address with its NUL. */
    char path[sizeof(h->addr.sun_path)];
    if (tarn_path(path, sizeof(path), socketname) < 0) {
        GSM_ERR(GSM_LOG_LEV1, "%s can not connect socket : %s  ", "OpenSocket", "path too long");
        free(h);
        return NULL;
    }
    h->fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (h->fd < 0) {
        GSM_ERR(GSM_LOG_LEV1, "%s can not create : %s  ", "OpenSocket", strerror(errno));
        free(h);
        return NULL;
    }
    /* Set before connect, so that neither opening nor later reads and writes wait for the peer. */
    fcntl(h->fd, F_SETFL, fcntl(h->fd, F_GETFL) | O_NONBLOCK);
    h->addr.sun_family = AF_UNIX;
    memcpy(h->addr.sun_path, path, strlen(path) + 1);
    /* EINPROGRESS is accepted, so the handle may be returned before the connection stands. */
    if (connect(h->fd, (struct sockaddr*)&h->addr, sizeof(h->addr)) != 0 && errno != EINPROGRESS) {
        GSM_ERR(GSM_LOG_LEV1, "%s can not connect socket : %s  ", "OpenSocket", strerror(errno));
        close(h->fd);
        free(h);
        return NULL;
    }
    return h;
}

int ReadSocket(void* dev, char* buffer, int size) {
    OSW_ASSERT(dev);
    ssize_t n = read(((socket_handle_t*)dev)->fd, buffer, (size_t)size);
    /* No data yet, an error and a closed peer all read as 0; the caller cannot tell them apart. */
    return n < 0 ? 0 : (int)n;
}

int WriteSocket(void* dev, const char* data, int length) {
    OSW_ASSERT(dev);
    /* A peer that has gone must not end the daemon with SIGPIPE. */
    ssize_t n = send(((socket_handle_t*)dev)->fd, data, (size_t)length, MSG_NOSIGNAL);
    /* The count can be below length when the socket takes only a part, and is 0 on an error or
       when it would block. */
    return n < 0 ? 0 : (int)n;
}

/* Frees the handle too, so dev must not be null or used afterwards. */
int CloseSocket(void* dev) {
    close(((socket_handle_t*)dev)->fd);
    free(dev);
    return 0;
}

int sIoCtl(void* dev, int value) {
    (void)dev;
    (void)value;
    return 0;
}
