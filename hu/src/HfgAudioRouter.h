// Call audio and ringtone routing toward the head unit. Placeholder with the final
// signature of what the connection manager uses: it only keeps the ringtone path.
#pragma once

#include <string>

class HfgAudioRouter {
public:
    static void setRingtonePath4Hu(const std::string& path) { ringtonePath() = path; }
    static const std::string& ringtonePath4Hu() { return ringtonePath(); }

private:
    static std::string& ringtonePath() {
        static std::string path;
        return path;
    }
};
