// The seam through which the service runs every external program (clamdscan,
// systemctl, freshclam, mv, chown, killall, mkdir, chmod). Programs are found on
// PATH and started with argument lists, never through a shell, so tests replace
// a tool by putting a stand-in of the same name first on PATH. Blocking; callable
// from any thread (each call owns its QProcess).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

struct OV2ProcessResult {
    bool started = false;     // the program started within the start time-out
    bool finished = false;    // it ended within the finish time-out
    bool normalExit = false;  // it ended by itself (not a crash or a kill)
    int exitCode = -1;
    QByteArray out;  // standard output, read after the end
    QByteArray err;  // standard error, read after the end

    // Started, ended in time, ended normally with status 0.
    bool succeeded() const { return started && finished && normalExit && exitCode == 0; }
};

// Runs the program and waits. A program still running after finishMs is ended
// (SIGTERM, then SIGKILL after 2 s).
OV2ProcessResult runProgram(const QString& program, const QStringList& arguments, int startMs,
                            int finishMs);

// Runs the program and waits for its end in steps of stepMs. After every step
// that ends with the program still running, keepWaiting() is asked: false stops
// the program (SIGTERM, then SIGKILL after a short grace) and the result has
// finished == false. Meant for long tools that a user may want to stop.
OV2ProcessResult runProgramWatched(const QString& program, const QStringList& arguments,
                                   int startMs, int stepMs,
                                   const std::function<bool()>& keepWaiting);

// As runProgram, with `input` on the program's standard input (then closed).
OV2ProcessResult runProgramWithInput(const QString& program, const QStringList& arguments,
                                     const QByteArray& input, int startMs, int finishMs);

// Runs the program with its arguments passed as native bytes, unchanged: a file
// name that is not valid text in the locale (which QString arguments cannot
// carry) reaches the program as it is on disk. Otherwise as runProgramWatched,
// with a finish time-out too: keepWaiting (may be empty) is asked every stepMs.
OV2ProcessResult runProgramNative(const QByteArray& program, const QList<QByteArray>& arguments,
                                  int finishMs, int stepMs,
                                  const std::function<bool()>& keepWaiting);
