// Where the program's resources are found.

#include "Resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace {

bool HoldsResources(const std::string& folder)
{
    struct stat info;
    const std::string path = folder.empty() ? "rsrc" : folder + "/rsrc";
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WorkingDirectory()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof path) != nullptr ? path : "(unknown)";
}

// The folder that the names are under: empty for the working directory.
std::string ChooseResourceRoot()
{
    if (HoldsResources(""))
        return "";
    const std::vector<std::string> places = ResourcePlaces();
    if (const std::optional<std::string> found = FindResourceFolder(places)) {
        fprintf(stderr, "Resources: the working directory %s holds no rsrc/: using %s/rsrc\n",
                WorkingDirectory().c_str(), found->c_str());
        return *found;
    }
    std::string looked;
    for (const std::string& place : places)
        looked += ", nor in " + place;
    fprintf(stderr, "Resources: no rsrc/ in the working directory %s%s: pictures, sounds and font are missing\n",
            WorkingDirectory().c_str(), looked.c_str());
    return "";
}

} // namespace

std::string ResourcePath(const std::string& name)
{
    static const std::string root = ChooseResourceRoot();
    return root.empty() ? name : root + "/" + name;
}

std::vector<std::string> ResourcePlaces()
{
    std::vector<std::string> places = {TONARELLE_SOURCE_DIR};
    char executable[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (size > 0) {
        const std::string path(executable, static_cast<size_t>(size));
        places.push_back(path.substr(0, path.rfind('/')));
    }
    return places;
}

std::optional<std::string> FindResourceFolder(const std::vector<std::string>& places)
{
    for (const std::string& place : places)
        if (!place.empty() && HoldsResources(place))
            return place;
    return std::nullopt;
}
