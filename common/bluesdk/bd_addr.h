/* The stack kit's device address record: octet 0 is the least significant and is printed last. */
#ifndef BD_ADDR_H
#define BD_ADDR_H

#include <stdint.h>

typedef struct _BD_ADDR {
    uint8_t addr[6];
} BD_ADDR;

#endif
