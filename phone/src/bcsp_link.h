/* The BCSP link of the CSR bring-up: the UART at 115200 with even parity, the chip's reset line,
 * link establishment, reliable packets out and the receive thread that acknowledges the chip's
 * reliable packets and queues their payloads. One link per process, used by one thread at a time
 * beside its receive thread. */
#ifndef PHONE_BCSP_LINK_H
#define PHONE_BCSP_LINK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the UART (a full path), resets the chip (through resetPath when it is absolute, else
 * through DTR), starts the receive thread and clears the sequence numbers; 0 on success. */
int bcsp_link_open(const char* port, const char* resetPath);
bool bcsp_link_isOpen(void);
/* Stops the receive thread and closes the UART. */
void bcsp_link_close(void);
/* After the last attempt: the event counter and the queued payloads go. */
void bcsp_link_finish(void);
/* SYNC and CONF exchanges, at most 19 cycles of 100 ms; false when the link did not come up (or the
 * UART took no frame). */
bool bcsp_link_establish(void);
/* A packet with CRC; a reliable one takes the next sequence and acknowledgement numbers. False when
 * the UART did not take it within 500 ms (scaled). */
bool bcsp_link_send(bool reliable, uint8_t channel, const uint8_t* payload, size_t n);
/* The seam's time ms (scaled) from now, for bcsp_link_read. */
uint64_t bcsp_link_deadline(uint64_t ms);
/* The oldest queued payload, waiting until the deadline for one; its full length, 0 when none. */
size_t bcsp_link_read(uint8_t* buffer, size_t size, uint64_t deadline);

#ifdef __cplusplus
}
#endif

#endif
