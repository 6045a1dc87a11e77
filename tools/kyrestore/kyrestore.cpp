// kyrestore: runs one restore end to end in this process (storage server, controller, session).
// The flags are in docs/kyrestore.md.
#include "KyRestoreHost.h"

int main(int argc, char** argv) { return KyRestoreMain(argc, argv); }
