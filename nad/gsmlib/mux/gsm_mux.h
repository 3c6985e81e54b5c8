/* 27.010 multiplexer (basic option) on the module's physical AT port: DLCIs 1-5 are
 * the virtual ports "Mux1".."Mux5", moved by one reader thread. */
#ifndef GSM_MUX_H
#define GSM_MUX_H

#include <pthread.h>
#include <stdint.h>

#include "nad/gsmlib/common/byte_ring.h"
#include "nad/gsmlib/common/list.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/mux/gsm_mux_frame.h"
#include "nad/gsmlib/platform/os_wrapp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MUX_RING_SIZE 1024u
/* Frame bytes the port did not take yet (the rest of a frame, and the frames after it). */
#define MUX_BACKLOG_SIZE (4u * (MUX_N1 + 8u))

typedef struct mux_ch {
    ListEntry links;
    uint8_t dlci;
    byte_ring_t rx; /* modem to engine */
    uint8_t rxData[MUX_RING_SIZE];
    byte_ring_t tx; /* engine to modem */
    uint8_t txData[MUX_RING_SIZE];
    volatile uint8_t open;
    volatile uint8_t txHold;
    /* Our SABM or DISC whose answer is outstanding (MUX_SABM, MUX_DISC), else 0. */
    volatile uint8_t awaiting;
    os_mutex_t* mutex;
} mux_ch_t;

typedef struct mux {
    ListEntry chList;
    port* phport;
    gsm0710_buffer_t* in_buf;
    pthread_t thread;
    int threadRunning;
    volatile uint8_t stop;
    os_mutex_t* mutex;
    int version;
    os_mutex_t* wmutex; /* one frame is built and written at a time */
    uint8_t txFrame[MUX_N1 + 8];
    /* Guarded by wmutex: frames go out whole and in order, after what the port has not taken. */
    uint8_t backlog[MUX_BACKLOG_SIZE];
    uint32_t backlogLen;
    int portHeld; /* a frame was not taken: logged once until the backlog has gone */
    uint8_t versionMsg[18];
    /* Passes of the reader thread, for waiting on them. */
    volatile uint32_t passes;
} mux_t;

/* The running multiplexer (null while down). */
extern mux_t* mux;

int mux_Init(const char* phport, const char* script, int version);
int mux_Close(void);
int mux_write_data(int dlci, const char* text);

mux_ch_t* mux_CreateChannel(uint8_t dlci);
void mux_DestroyChannel(mux_ch_t* ch);
int mux_OpenChannel(uint8_t dlci);
int mux_CloseChannel(mux_ch_t* ch);
int mux_getStatusForCHNum(uint8_t dlci);
/* 1 when a channel of the running multiplexer is closed without our asking (the module closed or
 * refused it). */
int mux_ChannelLost(void);
mux_ch_t* mux_getMuxCHForNum(uint8_t dlci);
/* Sends one frame without waiting for the port: what the port does not take now goes out before
 * any later frame. Returns the data bytes taken (at most N1), 0 when the frame was not taken. */
int mux_WriteFrame(mux_t* m, uint8_t dlci, const uint8_t* data, uint32_t len, uint8_t control);

int read_vport(mux_ch_t* ch, char* buf, int len);
/* Queues data for an open channel, all or nothing: len, 0 when the data does not fit in the
 * channel's ring, -1 when the channel is closed. */
int write_vport(mux_ch_t* ch, const char* data, int len);
int put_vportdata(mux_ch_t* ch, const char* data, int len);
int check_vportIfEmpty(mux_ch_t* ch);
int check_avaliable_size(mux_ch_t* ch);

/* Requests of mux_ioctl: 3 data waiting (arg: int*), 8 send a modem status (arg: signals). */
#define MUX_IOCTL_DATA 3
#define MUX_IOCTL_MSC 8
int mux_ioctl(void* handle, int request, intptr_t arg);

int mux_PortSync(port* p);
int mux_ATCmd(port* p, const char* line, uint32_t waitMs);
/* Copies the next script line (up to and including its CR) into cmd; returns the
 * script after the line's LF, or null when the script is done. */
const char* mux_GetNextCmd(char* cmd, int size, const char* script);

/* Frame dispatch of the reader thread (one received frame). */
void mux_DispatchFrame(mux_t* m, const gsm0710_frame_t* frame);

#ifdef __cplusplus
}
#endif

#endif
