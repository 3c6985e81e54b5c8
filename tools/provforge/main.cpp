// provforge: converts a provider database (GPCS XML) into the predefined-provider file.
#include "tools/provforge/Provforge.h"
#include "tools/provforge/ProvforgeOptions.h"

int main(int argc, char** argv) {
    return provforge::run(provforge::parseOptions(argc, argv));
}
