/* What the stack kit's OBEX profiles (PBAP, MAP) share: OBEX Unicode names and the transport
 * address of a connection. */
#ifndef BLUESDK_OBEX_H
#define BLUESDK_OBEX_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Big-endian 16-bit units, zero-terminated. */
typedef uint16_t GoepUniType;

/* Transport address of an OBEX connection; type 4: Bluetooth. */
typedef struct ObexTpAddr {
    uint8_t type;
    BD_ADDR addr;
} ObexTpAddr;

#ifdef __cplusplus
}
#endif

#endif
