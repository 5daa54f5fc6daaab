#pragma once

// What else the machine was doing during a benchmark, printed beside its figures: the load average
// and, on a virtual machine, the share of CPU time the host gave to other guests ("steal"), which
// stalls a parallel region whenever it lands on a thread that holds work.

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::bench {

inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

class StolenTime
{
public:
    StolenTime() { read(m_steal, m_total); }

    /// Percent of all CPU time since construction that the host took.
    double percent() const
    {
        unsigned long long steal = 0, total = 0;
        read(steal, total);
        return total > m_total ? 100.0 * double(steal - m_steal) / double(total - m_total) : 0.0;
    }

private:
    static void read(unsigned long long &steal, unsigned long long &total)
    {
        std::ifstream in("/proc/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line);
        std::string cpu;
        fields >> cpu;
        unsigned long long value = 0;
        steal = total = 0;
        for (int i = 0; i < 8 && fields >> value; ++i) {
            total += value;
            if (i == 7)
                steal = value;
        }
    }

    unsigned long long m_steal = 0, m_total = 0;
};

} // namespace quorvel::bench
