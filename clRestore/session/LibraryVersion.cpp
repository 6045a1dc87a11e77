// Version string of the restore library, for log lines and the tools' --version.
extern "C" const char* clRestoreLibraryVersion() { return "kyrestore 0.1"; }
