// Where the program's resources are found.

#include "Resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const std::string kFolderName = "rsrc";

// An empty `folder` stands for the working directory: the path tested is then plain `rsrc`, not
// `/rsrc`. stat follows links, so a link to a folder counts.
bool HoldsResources(const std::string& folder)
{
    struct stat info;
    const std::string path = folder.empty() ? kFolderName : folder + "/" + kFolderName;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WorkingDirectory()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof path) != nullptr ? path : "(unknown)";
}

std::string ExecutablePath()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned size. A
    // failure gives "", for which ResourcePlaces lists no places.
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<size_t>(size)) : "";
}

// `relative` followed from `folder`, each ".." taking off a name: the executable's path
// has no links, so this names the folder the system would reach.
std::string Follow(std::string folder, const std::string& relative)
{
    // From "/opt/app/bin", "../share" gives "/opt/app", then "/opt/app/share". Empty parts and "."
    // change nothing, and ".." stops at "/".
    size_t begin = 0;
    while (begin <= relative.size()) {
        const size_t end = std::min(relative.find('/', begin), relative.size());
        const std::string part = relative.substr(begin, end - begin);
        if (part == "..")
            folder = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
        else if (!part.empty() && part != ".")
            folder += (folder == "/" ? "" : "/") + part;
        begin = end + 1;
    }
    return folder;
}

// The folder's rsrc/ with its links resolved: a build tree's is a link to the source tree's.
std::string Resolved(const std::string& place)
{
    const std::string path = place + "/" + kFolderName;
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    const std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), free);
    return resolved ? resolved.get() : path;
}

} // namespace

std::string ResourcePath(const std::string& name)
{
    // Chosen at the first call and kept: the search and its message happen once, even if the
    // working directory changes later.
    static const std::string folder = ChooseResourceFolder(ResourcePlaces(ExecutablePath()));
    // The slash is part of the comparison, so "rsrcs/a.png" comes back unchanged.
    if (folder.empty() || name.compare(0, kFolderName.size() + 1, kFolderName + "/") != 0)
        return name;
    // The chosen folder already ends in its own rsrc, so only the name's prefix is dropped:
    // "rsrc/img/a.png" becomes the folder plus "/img/a.png".
    return folder + name.substr(kFolderName.size());
}

std::vector<std::string> ResourcePlaces(const std::string& executable)
{
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return {};
    const std::string folder = executable.substr(0, std::max<size_t>(slash, 1));
    // Order matters, as the first place that holds rsrc/ wins: the installed one comes before the
    // executable's own folder.
    return {Follow(folder, TONARELLE_INSTALLED_RESOURCES), folder};
}

std::optional<std::string> FindResourceFolder(const std::vector<std::string>& places)
{
    // An empty place is skipped, since HoldsResources would take it for the working directory.
    for (const std::string& place : places)
        if (!place.empty() && HoldsResources(place))
            return place;
    return std::nullopt;
}

// "" means that names stay relative to the working directory, both when it holds rsrc/ and when no
// place does.
std::string ChooseResourceFolder(const std::vector<std::string>& places)
{
    if (HoldsResources(""))
        return "";
    if (const std::optional<std::string> found = FindResourceFolder(places)) {
        const std::string folder = Resolved(*found);
        fprintf(stderr, "Resources: the working directory %s holds no rsrc/: using %s\n",
                WorkingDirectory().c_str(), folder.c_str());
        return folder;
    }
    std::string looked;
    for (const std::string& place : places)
        looked += ", nor in " + place;
    fprintf(stderr, "Resources: no rsrc/ in the working directory %s%s: pictures, sounds and font are missing\n",
            WorkingDirectory().c_str(), looked.c_str());
    return "";
}
