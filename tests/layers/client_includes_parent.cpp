// The client reaching into the antivirus part through a parent folder: the
// compiler finds such a header from the including file's own folder, whatever
// the target's include folders, so only the scan of the sources refuses it.
// Both lines must be named; the plain include must not be.
// clang-format off
#include "ov2core.h"
#include "../clamav/ncclamavmanager.h"
#  include <../ov2/../clamav/rpc/requestrouter.h>
// clang-format on

// Not includes, so not refused: "../clamav/comment.h"
static const char* const kNotAnInclude = "../clamav/string.h";
