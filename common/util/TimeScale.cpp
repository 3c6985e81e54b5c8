/*
 * Takes a time factor above 0 and up to 1 from the environment, else gives 1.0.
 */
#include "TimeScale.h"

#include <cstdlib>

namespace util {

double timeScale() {
    const char* text = std::getenv("TARN_TIME_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The negated comparison also turns NaN into 1.0.
    if (end == text || !(value > 0.0) || value > 1.0) {
        return 1.0;
    }
    return value;
}

}  // namespace util
