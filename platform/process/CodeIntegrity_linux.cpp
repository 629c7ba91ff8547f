#include "platform/process/CodeIntegrity.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd/ScopedFD.h"

namespace platform::process {

namespace {

// /proc files of a process are generated text; these bounds keep a
// pathological process from costing much: one of more than about 20,000
// mappings (a program of ours has a few hundred) is refused, its map read
// no further. Any user can make such a process and ask for its check.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 2 * 1024 * 1024;
// The page map holds 8 bytes per page; only the pages of executable
// mappings are read, and 4 MiB of it covers 2 GiB of code.
constexpr std::size_t kMaxPageMapBytes = 4 * 1024 * 1024;
constexpr std::size_t kPageMapChunkEntries = 512;
constexpr unsigned long long kPageSize = 4096;

// What exec may pass in a process's environment (the kernel's bound is
// far below this).
constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;

// Variables through which a library of ours loads code from files they
// name after the process started, long after a peer check looked at its
// mappings: OpenSSL a configuration (which loads providers and engines)
// at its first use, and the modules themselves; the loader's search path
// for later opened libraries (name-service modules); character-set
// conversion modules. What the loader preloads at the start (LD_PRELOAD,
// LD_AUDIT) is mapped by then and judged as mapped code.
constexpr const char* kLateCodeVariables[] = {"LD_LIBRARY_PATH", "GCONV_PATH", "OPENSSL_CONF", "OPENSSL_MODULES",
                                              "OPENSSL_ENGINES"};

std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
    ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

struct Mapping {
    unsigned long long start = 0, end = 0;
    bool executable = false;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    std::string path;  // empty for anonymous memory, "[vdso]" and the like for the kernel's
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
std::optional<Mapping> parseMapping(std::string_view line) {
    std::string text(line);
    char perms[8] = {};
    unsigned long long start = 0, end = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%llx-%llx %4s %*x %x:%x %llu%n", &start, &end, perms, &major, &minor, &inode,
                    &consumed) != 6)
        return std::nullopt;
    Mapping m;
    m.start = start;
    m.end = end;
    m.executable = perms[2] == 'x';
    m.major = major;
    m.minor = minor;
    m.inode = inode;
    std::size_t at = static_cast<std::size_t>(consumed);
    while (at < text.size() && text[at] == ' ') ++at;
    m.path = text.substr(at);
    return m;
}

std::optional<std::vector<Mapping>> executableMappings(pid_t pid) {
    auto text = readProcFile("/proc/" + std::to_string(pid) + "/maps", kMaxMapsBytes);
    if (!text) return std::nullopt;
    std::vector<Mapping> out;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        auto m = parseMapping(std::string_view(*text).substr(start, end - start));
        if (!m) return std::nullopt;
        if (m->executable) out.push_back(std::move(*m));
        start = end + 1;
    }
    return out;
}

bool sameFile(const Mapping& m, dev_t dev, ino_t ino) {
    return m.inode == static_cast<unsigned long long>(ino) && m.major == ::major(dev) && m.minor == ::minor(dev);
}

std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// Whether a page of the mapping is a private copy instead of its file's:
// present or swapped out, and not a page of the file (bit 61 of a page-map
// entry). Writing into code through /proc/<pid>/mem, a debugger's
// breakpoint and any other change of mapped code leave such a copy;
// `budget` is what may still be read of the page map. nullopt when the page
// map cannot be read or the budget is spent.
std::optional<bool> holdsPrivatePages(int pageMap, const Mapping& m, std::size_t& budget) {
    constexpr std::uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
    std::uint64_t entries[kPageMapChunkEntries];
    for (unsigned long long page = m.start / kPageSize; page < m.end / kPageSize;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<unsigned long long>(kPageMapChunkEntries, m.end / kPageSize - page));
        const std::size_t bytes = count * sizeof entries[0];
        if (bytes > budget) return std::nullopt;
        budget -= bytes;
        ssize_t n = ::pread(pageMap, entries, bytes, static_cast<off_t>(page * sizeof entries[0]));
        if (n != static_cast<ssize_t>(bytes)) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i)
            if ((entries[i] & (kPresent | kSwapped)) && !(entries[i] & kFilePage)) return true;
        page += count;
    }
    return false;
}

}  // namespace

void markNotDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::optional<std::string> executableMappingProblem(pid_t pid, dev_t dev, ino_t ino) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto ours = identity("/proc/self/ns/user");
    auto theirs = identity(proc + "/ns/user");
    if (!ours || !theirs) return "the user namespace of process " + std::to_string(pid) + " cannot be read";
    if (*ours != *theirs) return "process " + std::to_string(pid) + " runs in another user namespace";
    auto mappings = executableMappings(pid);
    if (!mappings) return "the mappings of process " + std::to_string(pid) + " cannot be read";
    for (const auto& m : *mappings)
        if (sameFile(m, dev, ino)) return std::nullopt;
    return "process " + std::to_string(pid) + " does not run the code of its executable";
}

std::optional<std::string> runtimeIntegrityProblem(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto status = readProcFile(proc + "/status", kMaxStatusBytes);
    if (!status) return "the status of process " + std::to_string(pid) + " cannot be read";
    std::size_t at = status->find("\nTracerPid:");
    if (at == std::string::npos) return "the status of process " + std::to_string(pid) + " names no tracer";
    long tracer = std::strtol(status->c_str() + at + 11, nullptr, 10);
    if (tracer != 0) return "process " + std::to_string(pid) + " is traced by process " + std::to_string(tracer);

    // The environment the process was started with (a process of one of
    // our programs never sets these itself).
    auto environment = readProcFile(proc + "/environ", kMaxEnvironmentBytes);
    if (!environment) return "the environment of process " + std::to_string(pid) + " cannot be read";
    for (std::size_t start = 0; start < environment->size();) {
        std::size_t end = environment->find('\0', start);
        if (end == std::string::npos) end = environment->size();
        const std::string_view entry = std::string_view(*environment).substr(start, end - start);
        for (const char* name : kLateCodeVariables) {
            const std::string_view variable(name);
            if (entry.size() > variable.size() && entry.substr(0, variable.size()) == variable &&
                entry[variable.size()] == '=')
                return "process " + std::to_string(pid) + " may load code named by its environment: " + name;
        }
        start = end + 1;
    }

    struct stat exe {};
    if (::stat((proc + "/exe").c_str(), &exe) != 0) return "the executable of process " + std::to_string(pid) + " cannot be read";
    auto mappings = executableMappings(pid);
    if (!mappings) return "the mappings of process " + std::to_string(pid) + " cannot be read";
    // Code written into a program before it was checked (through
    // /proc/<pid>/mem while it was still dumpable, before main marks it
    // otherwise) leaves private copies of the pages it changed: the
    // process then runs code its file does not hold, signed or not.
    ScopedFD pageMap(::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pageMap) return "the page map of process " + std::to_string(pid) + " cannot be read";
    std::size_t pageMapBudget = kMaxPageMapBytes;
    // Each library once, however many of its segments are mapped.
    std::set<std::pair<unsigned long long, std::string>> checked;
    for (const auto& m : *mappings) {
        if (m.inode != 0) {
            auto changed = holdsPrivatePages(pageMap.get(), m, pageMapBudget);
            if (!changed) return "the code pages of process " + std::to_string(pid) + " cannot be read";
            if (*changed) return "process " + std::to_string(pid) + " runs code that is not its file's: " + m.path;
        }
        if (sameFile(m, exe.st_dev, exe.st_ino)) continue;
        if (m.inode == 0) {
            // The kernel's own pages; any other executable memory without a
            // file (named or not) is code written at run time.
            if (m.path == "[vdso]" || m.path == "[vsyscall]" || m.path == "[uprobes]") continue;
            return "process " + std::to_string(pid) + " runs code in memory that maps no file";
        }
        if (!checked.insert({m.inode, m.path}).second) continue;
        // The path may have been replaced since it was mapped: only a file
        // that is still the mapped one can be judged by its owner and mode.
        struct stat st {};
        const bool same = ::stat(m.path.c_str(), &st) == 0 && st.st_ino == m.inode &&
                          ::major(st.st_dev) == m.major && ::minor(st.st_dev) == m.minor;
        if (!same) return "process " + std::to_string(pid) + " maps code from a replaced or removed file: " + m.path;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
            return "process " + std::to_string(pid) + " maps code from a file that others may write: " + m.path;
    }
    return std::nullopt;
}

}  // namespace platform::process
