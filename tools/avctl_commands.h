// The commands of the avctl client, kept apart from main() so tests can run them.
#pragma once

#include <QString>
#include <QStringList>

namespace avctl {

enum ExitCode { kOk = 0, kServiceError = 1, kNoService = 2 };

// Runs avctl with the given argument list (argv[0] first); returns the exit status.
int run(const QStringList& arguments);

}  // namespace avctl
