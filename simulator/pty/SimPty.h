// A pseudo-terminal for a simulated device: the device talks on the master side; the slave side
// is held open in raw mode, so the master never sees a hang-up while the program under test
// opens and closes the port.
#pragma once

#include <string>

namespace simpty {

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // False when no pseudo-terminal could be had.
    bool open();
    // Links the system path (below TARN_ROOT, parents created) to the slave; replaces an old link.
    bool linkAt(const std::string& systemPath);
    // Removes the link and closes both sides.
    void close();

    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& slaveName() const { return m_slaveName; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slaveName;
    std::string m_link;
};

}  // namespace simpty
