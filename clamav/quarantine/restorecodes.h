// Codes of a quarantine restore's reply (clamav_quarantined_restore): the
// journal code of a restore that left some records in place, and why each
// record in `results.notrestored` was not restored. Shared by the service and
// its client avctl, which gets this header alone beside scansteps.h; constants
// only, no dependencies. Callers decide on these codes, never on the texts.
#pragma once

namespace restorecodes {

// Journal code: some files were restored and some records stay (the reply's
// results.notrestored names them). A restore that restored nothing keeps the
// code 9999 of an operation that set none; one that restored all answers 0.
constexpr int kPartlyRestored = 9978;

// results.notrestored[].reasoncode
constexpr int kNoSuchRecord = 1;        // no quarantine record has that number
constexpr int kHomeOccupied = 2;        // something is at the home path, or another
                                        // record of the request goes there
constexpr int kQuarantinedMissing = 3;  // the quarantined file is gone
constexpr int kNoHomePath = 4;          // the record names no absolute home path
constexpr int kHomeUnreachable = 5;     // a folder of the home path is missing, a
                                        // link or no folder
constexpr int kHomeFolderChanged = 6;   // the home folder is another one, or has
                                        // another owner or mode, than when the
                                        // file was quarantined
constexpr int kMoveFailed = 7;          // the move itself failed (disk full, ...)
constexpr int kRecordKept = 8;          // the file went back but its record could
                                        // not be deleted

}  // namespace restorecodes
