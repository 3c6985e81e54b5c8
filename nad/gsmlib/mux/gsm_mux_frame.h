/* 27.010 basic-option frames: FCS, the frame input buffer and frame extraction. */
#ifndef GSM_MUX_FRAME_H
#define GSM_MUX_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MUX_FLAG 0xF9u
#define MUX_N1 98u
#define MUX_INBUF_SIZE 8192u

/* Control octets (P/F bit 0x10 included where the frame carries it). */
#define MUX_SABM 0x3Fu
#define MUX_DISC 0x53u
#define MUX_UA 0x73u
#define MUX_DM 0x1Fu
#define MUX_UIH 0xEFu
#define MUX_UI 0x03u
#define MUX_PF 0x10u

typedef struct gsm0710_buffer {
    uint8_t data[MUX_INBUF_SIZE];
    uint32_t readp;
    uint32_t writep;
    uint32_t endp;
    int flag_found;
    uint32_t received_count;
    uint32_t dropped_count;
} gsm0710_buffer_t;

typedef struct gsm0710_frame {
    uint8_t channel;
    uint8_t control;
    uint32_t length;
    uint8_t* data;
} gsm0710_frame_t;

/* FCS of n octets (0 for n < 1). */
uint8_t make_fcs(const uint8_t* octets, int n);
/* True when the covered octets followed by the received FCS check. */
int check_fcs(const uint8_t* octets, int n, uint8_t fcs);

gsm0710_buffer_t* gsm0710_buffer_init(void);
void gsm0710_buffer_destroy(gsm0710_buffer_t* buf);
/* Bytes that can still be stored (one slot stays free: equal positions mean empty). */
uint32_t gsm0710_buffer_free(const gsm0710_buffer_t* buf);
uint32_t gsm0710_buffer_length(const gsm0710_buffer_t* buf);
uint32_t gsm0710_buffer_write(gsm0710_buffer_t* buf, const uint8_t* data, uint32_t len);
/* Next complete frame with a good FCS, or null. Bad frames are dropped and counted. */
gsm0710_frame_t* gsm0710_buffer_get_frame(gsm0710_buffer_t* buf);
void destroy_frame(gsm0710_frame_t* frame);

/* Builds one frame (opening flag .. closing flag) into out (room for len + 7 bytes);
 * len is cut to N1. Returns the frame's size. */
uint32_t mux_BuildFrame(uint8_t* out, uint8_t dlci, uint8_t control, const uint8_t* data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
