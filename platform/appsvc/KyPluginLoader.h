// Loading of run-time plug-ins. A plug-in is always taken from the directory of the library that
// asks for it (found with dladdr on a symbol of that library), never by a bare name through the
// loader's search path, so that a library planted in LD_LIBRARY_PATH or the working directory is
// never picked up.
//
// Any thread. The handles stay open for the life of the process.
#ifndef KY_PLATFORM_APPSVC_KYPLUGINLOADER_H
#define KY_PLATFORM_APPSVC_KYPLUGINLOADER_H

#include <string>

// The directory (no trailing '/') of the shared object that holds `symbol`; "" when the loader
// cannot say (the symbol is not in a loaded object).
std::string kyDirectoryOfObject(const void* symbol);

// The directory of the object that holds this loader: the restore library when the platform is
// linked into it, else the executable.
std::string kyPluginDirectory();

// Opens `fileName` (a plain file name: no '/') from `directory` with dlopen(RTLD_LAZY). Null on
// failure, with the reason in `error` (when given): a name with a '/', no directory, or the
// loader's own text.
void* kyOpenPlugin(const std::string& directory, const char* fileName, std::string* error);

// kyOpenPlugin from kyPluginDirectory().
void* kyOpenPluginBesideLibrary(const char* fileName, std::string* error);

#endif  // KY_PLATFORM_APPSVC_KYPLUGINLOADER_H
