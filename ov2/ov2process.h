// The seam through which the service runs every external program (clamdscan,
// systemctl, freshclam, mv, chown, killall, mkdir, chmod). Programs are found on
// PATH and started with argument lists, never through a shell, so tests replace
// a tool by putting a stand-in of the same name first on PATH. Blocking; callable
// from any thread (each call owns its QProcess).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

// Runs the program and waits. A program still running after finishMs is killed.
OV2ProcessResult runProgram(const QString& program, const QStringList& arguments, int startMs,
                            int finishMs);
