#ifndef RESOURCES_H
#define RESOURCES_H

// The program's pictures, samples and font live in a folder rsrc/: the working directory's,
// or, when it has none, the one of the source tree the program was built from, or else one
// beside the executable. Found from any folder, the program's relative paths in the
// environment (an audio trace, SDL's disk audio file) still mean what they meant: the
// working directory does not change.

#include <optional>
#include <string>
#include <vector>

// A resource named as from the working directory ("rsrc/img/Background.png"): the same
// path when the working directory holds rsrc/, else that path under the folder found. The
// folder is looked for at the first call, which says on stderr which one is used when it is
// not the working directory's, or where it looked when none holds rsrc/ (the names then stay
// as they are, and what they name is missing).
std::string ResourcePath(const std::string& name);

// Where rsrc/ is looked for after the working directory, in order: the source tree, the
// executable's folder.
std::vector<std::string> ResourcePlaces();

// The first of `places` that holds a folder rsrc/.
std::optional<std::string> FindResourceFolder(const std::vector<std::string>& places);

#endif
