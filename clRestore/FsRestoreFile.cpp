// FsRestoreFile: the regular-file object. Its own open and close steps extend the Unix object's.
#include "FsRestoreFile.h"

FsRestoreFile::FsRestoreFile(QXFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory) {}

FsRestoreFile::~FsRestoreFile() = default;

int FsRestoreFile::openObject() { return FsRestoreUnixObject::openObject(); }

int FsRestoreFile::closeObject() { return FsRestoreUnixObject::closeObject(); }
