// uiodump: dumps bytes of the first memory region of a UIO device.
#include "tools/uiodump/UioDump.h"

int main(int argc, char** argv) {
    return uiodump::run(uiodump::parseOptions(argc, argv));
}
