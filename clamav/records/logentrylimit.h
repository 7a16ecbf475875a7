// How many per-file entries a scan log keeps: the scan's recorder stops adding
// there, and the listing of a log's files tells callers the limit. The counts
// stay exact beyond it. A constant only, so both sides share it without
// depending on each other.
#pragma once

constexpr int kMaxLogFileEntries = 10000;
