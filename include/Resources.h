#ifndef RESOURCES_H
#define RESOURCES_H

// The program's pictures, samples and font live in a folder rsrc/: the working directory's,
// or, when it has none, the one installed with the program (<prefix>/share/tonarelle/rsrc
// for <prefix>/bin/tonarelle), or else one beside the executable (in a build tree, a link
// to the source tree's). Found from any folder, the program's relative paths in the
// environment (an audio trace, SDL's disk audio file) still mean what they meant: the
// working directory does not change.

#include <optional>
#include <string>
#include <vector>

// A resource named as from the working directory ("rsrc/img/Background.png"): the same
// path when the working directory holds rsrc/, else that path under the folder found. The
// folder is looked for at the first call (ChooseResourceFolder, with the places of the
// running executable).
std::string ResourcePath(const std::string& name);

// Where rsrc/ is looked for after the working directory, for the program at `executable`
// (an absolute path without links, as /proc/self/exe gives it), in order: the installed
// layout's share folder, then the executable's own folder.
std::vector<std::string> ResourcePlaces(const std::string& executable);

// The first of `places` that holds a folder rsrc/.
std::optional<std::string> FindResourceFolder(const std::vector<std::string>& places);

// The rsrc/ folder to use: empty for the working directory's, else the one found in
// `places`, its links resolved. One line on stderr says which one when it is not the
// working directory's, or where it looked when none holds rsrc/ (then empty too: the names
// stay as they are, and what they name is missing).
std::string ChooseResourceFolder(const std::vector<std::string>& places);

#endif
