// provforge: converts a provider database (GPCS XML) into the predefined-provider file.
#include "Provforge.h"
#include "ProvforgeOptions.h"

int main(int argc, char** argv) {
    return provforge::run(provforge::parseOptions(argc, argv));
}
