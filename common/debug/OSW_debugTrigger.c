/* Log-storage request: asks the DLT daemon to write its buffered log into /tmp/logbuffer. */
#define _GNU_SOURCE
#include <dlt/dlt.h>
#include <dlt/dlt_client.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"
#include "util/tarn_path.h"

#define OSW_LOGSTORAGE_SERVICE 0xF05u
#define OSW_LOGSTORAGE_SYNC_CACHES 2
#define OSW_NO_ANSWER 1

/* may be set while an earlier trigger waits on another thread */
static atomic_uint s_timeoutMs = 3000;

typedef struct {
    DltClient client;
    int result; /* 0 ok, -1 error, OSW_NO_ANSWER while waiting */
} StorageRequest;

void OSW_debugSetTriggerTimeoutMs(unsigned milliseconds) {
    atomic_store(&s_timeoutMs, milliseconds);
}

static int logStorageCallback(DltMessage* message, void* data) {
    StorageRequest* request = (StorageRequest*)data;
    if (message == NULL) {
        fprintf(stderr, "Received message is null\n");
        if (request != NULL) {
            request->result = -1;
            shutdown(request->client.sock, SHUT_RDWR);
        }
        return -1;
    }
    char text[1024] = "";
    if (DLT_IS_HTYP_WEID(message->standardheader->htyp)) {
        dlt_set_storageheader(message->storageheader, message->headerextra.ecu);
    } else {
        dlt_set_storageheader(message->storageheader, "LCTL");
    }
    dlt_message_payload(message, text, sizeof(text), DLT_OUTPUT_ASCII, 0);
    /* "service(3845), ok" and any other answer count as success */
    char error[64];
    snprintf(error, sizeof(error), "service(%u), error", OSW_LOGSTORAGE_SERVICE);
    int result = strncmp(text, error, strlen(error)) == 0 ? -1 : 0;
    request->result = result;
    /* ends the receive loop; the socket is closed by the clean-up */
    shutdown(request->client.sock, SHUT_RDWR);
    return result;
}

/* Creates the trigger file; 1 when it exists already, -1 on error. */
static int createTriggerFile(const char* reason) {
    char dir[256];
    char path[256];
    if (tarn_path(dir, sizeof(dir), "/tmp/logbuffer") < 0 ||
        tarn_path(path, sizeof(path), "/tmp/logbuffer/logtrigger.info") < 0) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - path too long");
        return -1;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - cannot create %s: %s", dir, strerror(errno));
        return -1;
    }
    /* O_EXCL makes the existence check and the creation one step */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            fprintf(stderr, "OSW_debugTriggerWriteLogFile() - ignored - log write already in progress\n");
            return 1;
        }
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    size_t length = reason != NULL ? strlen(reason) : 0;
    int ok = length == 0 || write(fd, reason, length) == (ssize_t)length;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - cannot write %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

static int sendStorageRequest(StorageRequest* request) {
    DltServiceOfflineLogstorage req;
    memset(&req, 0, sizeof(req));
    req.service_id = OSW_LOGSTORAGE_SERVICE;
    req.connection_type = OSW_LOGSTORAGE_SYNC_CACHES;
    /* empty mount point: the 2.18 daemon matches a sync request against no device path and
     * refuses a named one; empty syncs every storage device, /tmp/logbuffer among them */
    char apid[] = "APP";
    char ctid[] = "CON";
    return dlt_client_send_ctrl_msg(&request->client, apid, ctid, (uint8_t*)&req, sizeof(req)) ==
                   DLT_RETURN_OK
               ? 0
               : -1;
}

int OSW_dltTriggerWriteLogFile(const char* reason) {
    int created = createTriggerFile(reason);
    if (created != 0) {
        return created;
    }
    char socketPath[108];
    if (tarn_path(socketPath, sizeof(socketPath), "/tmp/dlt-ctrl.sock") < 0) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - control socket path too long");
        return -1;
    }
    static StorageRequest request;
    memset(&request, 0, sizeof(request));
    request.result = OSW_NO_ANSWER;

    dlt_client_init(&request.client, 0);
    dlt_client_register_message_callback(logStorageCallback);
    dlt_client_set_mode(&request.client, DLT_CLIENT_MODE_UNIX);
    dlt_client_set_socket_path(&request.client, socketPath);
    if (dlt_client_connect(&request.client, 0) != DLT_RETURN_OK) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - cannot connect to the DLT daemon at %s", socketPath);
        dlt_client_cleanup(&request.client, 0);
        return -1;
    }
    if (sendStorageRequest(&request) != 0) {
        fprintf(stderr, "dlt_send_logstorage_request failed. Exit.\n");
        dlt_client_cleanup(&request.client, 0);
        return -1;
    }
    /* never wait for ever: the receive gives up after the time-out */
    unsigned timeoutMs = atomic_load(&s_timeoutMs);
    struct timeval timeout = {(time_t)(timeoutMs / 1000), (suseconds_t)(timeoutMs % 1000) * 1000};
    setsockopt(request.client.sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    dlt_client_main_loop(&request.client, &request, 0);
    dlt_client_cleanup(&request.client, 0);
    if (request.result == OSW_NO_ANSWER) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - no answer from the DLT daemon within %u ms", timeoutMs);
        return -1;
    }
    if (request.result != 0) {
        OSW_ERROR("OSW_debugTriggerWriteLogFile() - the DLT daemon refused the log storage request");
    }
    return request.result;
}
