#include "platform/inference/AllowedCpus.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <thread>

namespace quorvel::inference {

namespace {

std::string readSmallFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<long long> number(std::string_view text)
{
    text = trimmed(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<int> cpusFromQuota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return std::nullopt;
    // 1.5 processors' worth of quota keeps two threads busy most of the time: round up.
    const long long cpus = (quota + period - 1) / period;
    return int(std::clamp<long long>(cpus, 1, 4096));
}

int affinityCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    return std::max(1, int(std::thread::hardware_concurrency()));
}

std::optional<int> cgroupQuota()
{
    const std::string self = readSmallFile("/proc/self/cgroup");
    if (const auto path = unifiedCgroupPath(self)) {
        // The limit may sit on any ancestor; the tightest one holds.
        std::string folder(*path);
        std::optional<int> tightest;
        while (true) {
            const auto limit = cpusFromCgroupMax(readSmallFile("/sys/fs/cgroup" + folder + "/cpu.max"));
            if (limit && (!tightest || *limit < *tightest))
                tightest = limit;
            if (folder.empty() || folder == "/")
                break;
            folder.erase(folder.find_last_of('/'));
        }
        if (tightest)
            return tightest;
    }
    return cpusFromCfsQuota(readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                            readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
}

} // namespace

std::optional<int> cpusFromCgroupMax(std::string_view cpuMax)
{
    cpuMax = trimmed(cpuMax);
    const auto space = cpuMax.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto quota = number(cpuMax.substr(0, space)); // "max" fails here: no limit
    const auto period = number(cpuMax.substr(space + 1));
    if (!quota || !period)
        return std::nullopt;
    return cpusFromQuota(*quota, *period);
}

std::optional<int> cpusFromCfsQuota(std::string_view quotaUs, std::string_view periodUs)
{
    const auto quota = number(quotaUs);
    const auto period = number(periodUs);
    if (!quota || !period)
        return std::nullopt;
    return cpusFromQuota(*quota, *period);
}

std::optional<std::string_view> unifiedCgroupPath(std::string_view procSelfCgroup)
{
    while (!procSelfCgroup.empty()) {
        const auto end = procSelfCgroup.find('\n');
        const std::string_view line = procSelfCgroup.substr(0, end);
        if (line.substr(0, 3) == "0::") {
            std::string_view path = trimmed(line.substr(3));
            if (path.empty() || path.front() != '/')
                return std::nullopt;
            if (path.size() > 1 && path.back() == '/')
                path.remove_suffix(1);
            return path == "/" ? std::string_view() : path;
        }
        if (end == std::string_view::npos)
            break;
        procSelfCgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

int allowedCpuCount()
{
    int count = affinityCount();
    if (const auto quota = cgroupQuota())
        count = std::min(count, *quota);
    return std::max(1, count);
}

} // namespace quorvel::inference
