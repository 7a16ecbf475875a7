// Control: the shell sees every layer.
#include "appdata.h"
#include "ncclamavmanager.h"
#include "ov2utils.h"

int shellControl() { return AppData::create() ? 1 : 0; }
