/*
 * Builds a full path from the directory of the object containing this code and opens the plug-in
 * there with dlopen.
 */
#include "appsvc/KyPluginLoader.h"

#include <dlfcn.h>

#include <cstring>

std::string kyDirectoryOfObject(const void* symbol) {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string path(info.dli_fname);
  const std::string::size_type slash = path.rfind('/');
  // An object loaded by a bare name has no directory in its name: there is nothing safe to use.
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string kyPluginDirectory() {
  // The function's own address serves as the symbol that identifies the containing object.
  return kyDirectoryOfObject(reinterpret_cast<const void*>(&kyPluginDirectory));
}

void* kyOpenPlugin(const std::string& directory, const char* fileName, std::string* error) {
  if (fileName == nullptr || *fileName == '\0' || std::strchr(fileName, '/') != nullptr) {
    if (error) *error = std::string("not a plain plug-in file name: ") + (fileName ? fileName : "");
    return nullptr;
  }
  // Without this check an empty directory would have no last character to test below.
  if (directory.empty()) {
    if (error) *error = "the directory of the library is not known";
    return nullptr;
  }
  // "/opt/lib" and "x.so" give "/opt/lib/x.so"; the root "/" gets no second slash.
  const std::string path =
      directory + (directory[directory.size() - 1] == '/' ? "" : "/") + fileName;
  // Clears any older loader error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // With lazy binding, a missing function may show only when it is first called, not here.
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr && error) {
    const char* text = dlerror();
    *error = text ? text : ("dlopen(" + path + ") failed");
  }
  return handle;
}

void* kyOpenPluginBesideLibrary(const char* fileName, std::string* error) {
  return kyOpenPlugin(kyPluginDirectory(), fileName, error);
}
