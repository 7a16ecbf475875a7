// Step codes of a scan run (t_summary.smy_step) and of the scan of one path
// (t_log.log_step), which callers read back in the logs as `step`. Shared by
// the service and its client avctl, which gets this header alone (no other
// header of the antivirus part); constants only, no dependencies.
#pragma once

namespace scansteps {

constexpr int kPending = 0;        // not started: a queued run
constexpr int kScanning = 1;       // running
constexpr int kNotConfigured = 2;  // defined; nothing writes it
constexpr int kCancelled = 7;      // cancelled midway, or the path could not be scanned
constexpr int kCompleted = 9;      // ran to its end

// The wording that begins the description of a log that ended at kCancelled
// for want of a scanner (UTF-8), followed by the cause. Prose for people: how a
// log ended is its ending code (replycodes.h), which callers decide on.
constexpr char kEndedNoScanner[] = "无法连接查杀服务";  // no file ever reached it
constexpr char kEndedScannerLost[] = "查杀服务中断";    // lost mid-run, not back in time

}  // namespace scansteps

