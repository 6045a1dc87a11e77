// The bits of the restore options word (the set-parameters record's `options`, which the objects
// factory keeps as its options), the job options that several parts read, and the status ids
// that more than one part of the library raises: item result codes, event ids and pending causes
// share one number space, so one id has one name whichever of the three it is used as. Shared by
// the library, the peers and the tests.
#ifndef KY_INCLUDE_FCLRESTORECODES_H
#define KY_INCLUDE_FCLRESTORECODES_H

// Restore options word. A bit has one name even where it has several effects.
constexpr unsigned long long kOptKeepRestartInfo = 0x1;      // restart information is kept
constexpr unsigned long long kOptRestarted = 0x2;            // drop items before the restart point
constexpr unsigned long long kOptOverwrite = 0x4;            // overwrite unconditionally
constexpr unsigned long long kOptDestinationGiven = 0x8;     // out-of-place: destination given
constexpr unsigned long long kOptKeepTreeStripMatch = 0x10;  // tree below the destination, less
                                                             // the matching path's strip level
constexpr unsigned long long kOptIndexedResults = 0x20;      // per-item results lines, progress
constexpr unsigned long long kOptLastTwoComponents = 0x40;   // with 0x100: last two components
constexpr unsigned long long kOptRestoreAcls = 0x80;         // restore ACLs
// No results store or file, no silo test, no prevent-overwrite check, no sync-path mapper or
// marker; a failed archive open fails the job; partial success is not reported.
constexpr unsigned long long kOptNoResults = 0x100;
// Synthetic-full restore: paths as given, no results store, no silo or prevent-overwrite check,
// no reference-copy check, no iPhoto check; an item left open is closed all the same.
constexpr unsigned long long kOptSynthFull = 0x200;
constexpr unsigned long long kOptNoItemReport = 0x800;             // no current item, no percentage
constexpr unsigned long long kOptKeepTreeStripFirst = 0x20000;     // as 0x10, first path's level
constexpr unsigned long long kOptNdmp = 0x100000;                  // NDMP: no mkdir levels
constexpr unsigned long long kOptPostgresLogs = 0x1000000;         // restored log files are listed
constexpr unsigned long long kOptSparse = 0x2000000;               // every hole restored as a hole
constexpr unsigned long long kOptIndexReconstruction = 0x4000000;  // go on after seek failures
constexpr unsigned long long kOptAclOnly = 0x8000000;              // ACLs only
constexpr unsigned long long kOptHsmTriggered = 0x80000000;        // restore triggered by HSM
// The backup type of a virtual-server restore, set from the second init data; nothing tests them.
constexpr unsigned long long kOptVirtualServerBackupType0 = 0x2000;
constexpr unsigned long long kOptVirtualServerBackupType1 = 0x4000;
constexpr unsigned long long kOptVirtualServerBackupType2 = 0x8000;

// Job options (read by number from the job's task) that more than one part of the library reads
// or that a test writes by name.
// Text: the user a database restore runs as.
constexpr unsigned int kJobOptionRestoreAsUserName = 0x4322B07D;
// List: the path maps of a mapped or a sync restore, one element a map.
constexpr unsigned int kJobOptionPathMaps = 0x5E93EA78;
// Bool: existing files are overwritten ("overwriteFiles").
constexpr unsigned int kJobOptionOverwriteFiles = 0x67D7F74F;
// Bool: the restore only validates ("Validate Only").
constexpr unsigned int kJobOptionValidateOnly = 0x3FFF6C45;
// Int: the cloud-application restore kind; 3 is a Salesforce restore.
constexpr unsigned int kJobOptionCloudAppRestoreKind = 0x3C476952;

// Status ids.
constexpr unsigned int kErrPipelineRead = 0x1700000A;    // the pipeline could not be read
constexpr unsigned int kErrNoMemory = 0x1700000B;        // not enough memory to go on
constexpr unsigned int kErrWriteFailed = 0x17000012;     // data not written to the destination
constexpr unsigned int kErrCloseFailure = 0x17000014;    // close, owner or permissions failed
constexpr unsigned int kErrStatFailed = 0x17000017;      // destination item not opened/examined
constexpr unsigned int kErrSpawnThread = 0x1700002A;     // the reader thread did not start
constexpr unsigned int kErrPathConversion = 0x1700002E;  // path not convertible for the destination
constexpr unsigned int kErrImpersonate = 0x1700003B;     // switching to the restore user failed
constexpr unsigned int kErrGeneral = 0x1700003E;         // general failure of an item
constexpr unsigned int kResultRestored = 0x1700003F;     // the item was restored
constexpr unsigned int kErrNotOverwritten = 0x17000040;  // the existing item is newer / kept
constexpr unsigned int kErrDiskFull = 0x17000046;        // the destination is full
constexpr unsigned int kErrIncomplete = 0x170000C0;      // the item's data ended part way
constexpr unsigned int kErrNotInStream = 0x170000C1;     // the archive never brought the item
constexpr unsigned int kErrWrongItem = 0x170000C2;       // another item stood at its offset
constexpr unsigned int kErrSizeMismatch = 0x170000C3;    // data not the header's size
constexpr unsigned int kErrUnknownBuffer = 0x170000C4;   // a buffer the restore does not know
constexpr unsigned int kErrStoppedBefore = 0x170000C5;   // the restore stopped before it came
constexpr unsigned int kErrFullBefore = 0x170000C6;      // the destination was full before it
constexpr unsigned int kResultAlreadyRestored = 0x170000C7;  // the destination holds its copy
constexpr unsigned int kResultRestoredEarlier = 0x170000C9;  // the restart record counts it
constexpr unsigned int kErrStorageRead = 0x1700005E;         // the storage side could not read it
constexpr unsigned int kErrTextBusy = 0x1700004C;            // the destination file is busy
constexpr unsigned int kErrSkipped = 0x17000065;             // the item was skipped
constexpr unsigned int kErrUnmapped = 0x1700005B;  // outside the mapping of a mapped restore
constexpr unsigned int kErrStubNotRestorable = 0x17000072;  // no stub restore to this destination
constexpr unsigned int kErrNoAccess = 0x170000AD;           // the restore user may not access it
constexpr unsigned int kErrShareNotMounted = 0x170000B7;    // the share options are not valid
constexpr unsigned int kErrAclsNotRestored = 0x17000060;    // ACLs or attributes not restored
constexpr unsigned int kErrXattrsNotRestored = 0x170000D1;  // an extended attribute not set
constexpr unsigned int kErrCloudConnection = 0x1700008A;    // cloud connection failed at open
constexpr unsigned int kErrAllocation = 0x1C000082;         // allocation failure (pending cause)
constexpr unsigned int kErrVolumeName = 0x1700000C;         // the volume's name is not usable
constexpr unsigned int kEvSemaphore = 0x17000028;           // a semaphore could not be made
constexpr unsigned int kEvWrongParameters = 0x17000029;     // the session got wrong parameters
constexpr unsigned int kErrNoTranslation = 0x1700002D;      // no translation for the path
constexpr unsigned int kEvRestartNotInitialised = 0x17000035;  // restart data not initialised
constexpr unsigned int kEvAgentDirectory = 0x17000036;         // the agent's folder is not usable
constexpr unsigned int kErrNoPrivileges = 0x17000047;          // the restore lacks the privileges
constexpr unsigned int kErrMappedToEmpty = 0x1700005C;         // the mapped destination is empty
constexpr unsigned int kErrAclsIncompatible = 0x1700005F;      // ACLs cannot be restored here
constexpr unsigned int kMsgFailurePrefix = 0x17000070;       // text before a results line's reason
constexpr unsigned int kResultConflictName = 0x17000071;     // a sync-conflict copy was handled
constexpr unsigned int kEvImpersonate = 0x17000073;          // the restore user cannot be taken on
constexpr unsigned int kErrNothingRestored = 0x17000074;     // nothing restored, something failed
constexpr unsigned int kErrNoSnapshot = 0x17000075;          // no snapshot to revert to
constexpr unsigned int kResultSettledBySeek = 0x17000076;    // settled without data at the seek
constexpr unsigned int kErrDestNotEmpty = 0x17000078;        // the destination is not empty
constexpr unsigned int kErrKeptExisting = 0x1700008C;        // do-not-overwrite kept what exists
constexpr unsigned int kErrValidateOnlyFailed = 0x17000091;  // a validate-only restore failed
constexpr unsigned int kErrExtentValidateOnly = 0x17000094;  // extent items are not validated
constexpr unsigned int kErrPassthroughRefused = 0x170000A7;  // the ACL pass-through refused it
constexpr unsigned int kErrAutoMountManager = 0x170000B5;    // no share auto-mount manager
constexpr unsigned int kEvSourceNotMounted = 0x170000B6;     // a source share did not mount
constexpr unsigned int kErrSizeCheckFailed = 0x1C00002E;     // the destination size check failed
constexpr unsigned int kErrFactoryException = 0x1C000080;    // the objects factory threw
constexpr unsigned int kErrArchiveNotOpened = 0x1C0000DD;    // an archive file did not open
// Exit status of the process that a full destination ends (after its results are written).
constexpr int kDiskFullExitStatus = 3;
constexpr unsigned int kEvVolumeTooSmall = 0x4600001F;  // destination volume smaller than source

#endif  // KY_INCLUDE_FCLRESTORECODES_H
