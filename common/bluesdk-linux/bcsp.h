/* BCSP, the BlueCore serial protocol: SLIP framing, the 4-byte packet header, the CRC and the
 * sequence check of reliable packets. No I/O; the bring-up and the fake chip share it. */
#ifndef BCSP_H
#define BCSP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BCSP_CHANNEL_ACK = 0, BCSP_CHANNEL_LINK = 1, BCSP_CHANNEL_BCCMD = 2, BCSP_CHANNEL_HCI = 5 };

enum {
    BCSP_SLIP_END = 0xC0,
    BCSP_SLIP_ESC = 0xDB,
    BCSP_SLIP_ESC_END = 0xDC,
    BCSP_SLIP_ESC_ESC = 0xDD,
};

/* The largest message of the bring-up: a PS-key write of 256 values, (256 + 8) words. */
#define BCSP_MAX_PAYLOAD ((256u + 8u) * 2u)
/* Header, payload and CRC of the largest message (534 bytes). */
#define BCSP_MAX_PACKET (4u + BCSP_MAX_PAYLOAD + 2u)
/* The largest message with every byte escaped, and both delimiters. */
#define BCSP_MAX_FRAME (2u * BCSP_MAX_PACKET + 2u)
/* Decoded bytes a receiver keeps of one frame; a longer frame is dropped. */
#define BCSP_RX_BUFFER 1024u

typedef struct BcspHeader {
    uint8_t seq; /* 0..7 */
    uint8_t ack; /* 0..7 */
    bool crc;    /* a CRC follows the payload */
    bool reliable;
    uint8_t channel; /* 0..15 */
    uint16_t length; /* payload bytes, 0..4095 */
} BcspHeader;

typedef enum BcspError {
    BCSP_OK = 0,
    BCSP_E_SHORT = -1,    /* fewer than 4 bytes */
    BCSP_E_CHECKSUM = -2, /* header checksum wrong */
    BCSP_E_LENGTH = -3,   /* the frame's size differs from header, payload and CRC */
    BCSP_E_CRC = -4,
} BcspError;

typedef struct BcspPacket {
    BcspHeader header;
    const uint8_t* payload; /* points into the frame */
} BcspPacket;

/* CRC-CCITT as BCSP uses it: register 0xFFFF, reflected polynomial 0x8408, result bit-reversed. */
uint16_t bcsp_crc(const uint8_t* data, size_t n);

/* The SLIP-framed packet of `header` (its length taken from n) and the payload, with the CRC when
 * header->crc; its size, or 0 when it does not fit in `size` bytes or n is over 4095. */
size_t bcsp_encode(const BcspHeader* header, const uint8_t* payload, size_t n, uint8_t* out, size_t size);

/* Checks a decoded frame (without the SLIP delimiters) whole: size, header checksum, the 12-bit
 * length against the frame's size, the CRC; fills `packet` only when every check passed. */
BcspError bcsp_parse(const uint8_t* frame, size_t n, BcspPacket* packet);

/* SLIP receiver: bytes in, decoded frames out. */
typedef struct BcspReceiver {
    uint8_t buffer[BCSP_RX_BUFFER];
    size_t length;
    bool inFrame;
    bool escape;
    bool dropping; /* the frame went wrong; skip to its end */
} BcspReceiver;

typedef enum BcspRxResult {
    BCSP_RX_MORE = 0,     /* nothing complete yet */
    BCSP_RX_FRAME = 1,    /* buffer[0..length) is a frame */
    BCSP_RX_DROPPED = -1, /* a frame was too long or badly escaped and is dropped */
} BcspRxResult;

void bcsp_rx_init(BcspReceiver* rx);
BcspRxResult bcsp_rx_byte(BcspReceiver* rx, uint8_t byte);

/* Sequence check of a received reliable packet: true (and `expected` moved on) for the packet
 * awaited; false for a duplicate or one out of order, which is to be dropped. Either way the
 * acknowledgement to send carries the new *expected. */
bool bcsp_accept_reliable(uint8_t* expected, uint8_t seq);

#ifdef __cplusplus
}
#endif

#endif
