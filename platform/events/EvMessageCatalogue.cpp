/*
 * Maps message ids to fixed texts and builds the final message from a text and an event's
 * arguments. render() looks the id up with find(), then copies the text while replacing
 * placeholders; an id without an entry still gives a line with its number and arguments. The table
 * is constant and the functions share no other state, so several threads can call them at once.
 * find() relies on the table's order, so a new entry has to go in at its sorted place.
 */
#include "events/EvMessageCatalogue.h"

#include <cstdio>

namespace {

// One row of the table. Ids are unique but texts are not: 0x17000065 and 0x170000B1 both read "The
// item was skipped.", so a text cannot be mapped back to one id.
struct Entry {
  unsigned int id;   // message id
  const char* text;  // catalogue text
};

// Sorted by id.
const Entry kCatalogue[] = {
    {0x13000359, "The restore could not reach a required service: %1"},
    {0x1700000A, "Failed to read data from the storage side. %1"},
    {0x1700000B, "Not enough memory to continue the restore."},
    {0x1700000C, "The item is not an extent of a volume this restore asked for."},
    {0x1700000E, "Unrecognized control message [%1] received."},
    {0x1700000F, "No restore object could be made for the item."},
    {0x17000012, "Failed to write data to the destination file."},
    {0x17000014, "Failed to close the file or to set its owner or permissions."},
    {0x17000017, "Failed to open or create the destination item."},
    {0x17000028, "Initialization failed to create a semaphore."},
    {0x17000029, "Wrong parameters for the job."},
    {0x1700002A, "Could not start the pipeline reader thread, error [%1]."},
    {0x1700002D, "The item's path could not be translated to the destination."},
    {0x1700002E, "Could not convert the path to the destination format."},
    {0x17000035, "Could not initialize the restart information of the job."},
    {0x17000036, "Error obtaining the file-system agent directory."},
    {0x17000039, "The path has too few components to strip."},
    {0x1700003B, "Error [%1] switching to the restore user."},
    {0x1700003E, "The item could not be restored."},
    {0x1700003F, "Restored successfully."},
    {0x17000040, "Skipped: the item on the destination is newer or must not be overwritten."},
    {0x17000046, "The destination [%1] on [%2] is full."},
    {0x17000047, "The destination is not valid for this restore."},
    {0x1700004C, "The destination file is busy (text file busy)."},
    {0x1700005B, "The item lies outside the mapping of the mapped restore."},
    {0x1700005C, "The item is mapped to an empty path."},
    {0x1700005E, "The storage side could not read the item."},
    {0x1700005F, "The restore of this item is not supported."},
    {0x17000060, "Failed to apply the access control list."},
    {0x17000065, "The item was skipped."},
    {0x17000070, "Not restored:"},
    {0x17000071, "The stub could not be restored."},
    {0x17000072, "The stub cannot be restored to this destination."},
    {0x17000073, "Error impersonating the restore user [%1]."},
    {0x17000074, "No files were restored."},
    {0x17000075, "The snapshot is not available for the revert restore."},
    {0x17000076, "The item was handled without restoring its data."},
    {0x17000077, "The item was deleted, as the sync restore asked."},
    {0x17000078, "The restore would overwrite the protected destination [%1] [%2]."},
    {0x1700008A, "The connection to the cloud destination failed."},
    {0x1700008B, "The item could not be restored."},
    {0x1700008C, "Skipped: a protected path; the existing item was kept."},
    {0x17000091, "The validation of at least one item failed."},
    {0x17000094, "Skipped: the extent was only validated."},
    {0x170000A7,
     "Skipped: the item's access control list does not let the restore user restore it."},
    {0x170000AD, "The restore user may not access the item."},
    {0x170000B1, "The item was skipped."},
    {0x170000B5, "Could not start the share auto-mount manager:%1"},
    {0x170000B6, "Could not mount the source share %1: %2"},
    {0x170000B7, "Could not mount the share of the restore:%1"},
    {0x170000C0, "Not completely restored: the restore ended before the item's last data arrived."},
    {0x170000C1, "The archive did not bring the item (damaged or cut short)."},
    {0x170000C2, "The archive holds another item where its catalogue line points."},
    {0x170000C3, "The item's data is not the size its header gives."},
    {0x170000C4, "The item's stream holds a buffer of a type the restore does not know."},
    {0x170000C5, "Not reached: the job was stopped before the item came."},
    {0x170000C6, "The destination was full before the item came."},
    {0x170000C7,
     "Already restored (unchanged): the destination holds the backup's copy, unchanged."},
    {0x170000C8, "The destination became full while the item was written."},
    {0x170000C9,
     "Restored by an earlier run of this job: its restart record counts the item as done."},
    {0x170000D1, "Failed to apply the extended attributes."},
    {0x18000030, "Restore progress report."},
    {0x18000032, "Restore status report."},
    {0x1C00002E, "The destination volume is smaller than the source volume."},
    {0x1C000080, "The restore job could not be initialized."},
    {0x1C000082, "Not enough memory for the restore."},
    {0x1C0000DD, "The job client could not be initialized."},
    {0x2C000006, "The operation failed: %1"},
    {0x4600001F, "The destination volume [%1] is smaller than the source volume."},
    {0x46000032, "The destination [%1] cannot be used for a volume restore."},
    {0x46000041, "The destination volume [%1] could not be opened."},
    {0x46000043, "The destination folder [%1] is not a mount point."},
};

}  // namespace

// Binary search over the half-open range [lo, hi), which holds the id if the table has it. An
// entry out of order could be missed although it is present.
const char* EvMessageCatalogue::find(unsigned int id) {
  std::size_t lo = 0;
  std::size_t hi = sizeof kCatalogue / sizeof kCatalogue[0];
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kCatalogue[mid].id == id) return kCatalogue[mid].text;
    // mid is ruled out here, so lo moves past it, while hi can be set to mid because hi is
    // exclusive. The range shrinks on each pass, which ends the loop for an unknown id too.
    if (kCatalogue[mid].id < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// A placeholder is a single digit, so "%10" is read as "%1" followed by "0". With the arguments
// "/data" and "hostA", id 0x17000046 gives "The destination [/data] on [hostA] is full."; with
// "/data" alone the second part stays "[%2]". Arguments that the text has no placeholder for do
// not appear.
std::string EvMessageCatalogue::render(unsigned int id, const std::vector<KyEventArgument>& args) {
  const char* text = find(id);
  if (text == nullptr) {
    // For example, the unlisted id 0x17000001 with the int argument 5 gives "Message 0x17000001
    // [5]".
    char head[32];
    std::snprintf(head, sizeof head, "Message 0x%08X", id);
    std::string out = head;
    for (const KyEventArgument& a : args) out += " [" + a.asText() + "]";
    return out;
  }
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // For a '%' at the very end, p[1] is the terminator, so nothing past the string is read and
    // the '%' is copied like other characters.
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      const std::size_t index = static_cast<std::size_t>(p[1] - '1');
      if (index < args.size()) {
        out += args[index].asText();
        // Steps over the '%'; the loop's own ++p then steps over the digit. Argument text goes
        // straight to out and is not scanned again, so an argument containing "%2" appears as it
        // is.
        ++p;
        continue;
      }
    }
    out += *p;
  }
  return out;
}
