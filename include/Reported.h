#ifndef REPORTED_H
#define REPORTED_H

// The files whose failure has been reported in this run. Every piano loads its own samples
// and every panel opens its own font, so one missing file would otherwise be named each
// time it is loaded; the loaders name a file only on its first failure.

#include <mutex>
#include <set>
#include <string>

// True the first time it is asked about `file`, false ever after: the caller reports the
// failure only when it is true. Only the main thread loads files, but the lock is cheap.
inline bool FirstReportOf(const std::string& file)
{
    static std::mutex guard;
    static std::set<std::string> reported;
    const std::lock_guard<std::mutex> lock(guard);
    return reported.insert(file).second;
}

#endif
