#pragma once

#include "app/SingleInstance.h"

#include <QString>
#include <QStringList>

namespace quorvel {

/// The command line of `quorvel`: nothing (start, or show the running instance), one dictation
/// action for the running instance (`--toggle`, `--start`, `--stop`, `--cancel`, meant for the
/// desktop's own key bindings), `--help` or `--version`.
struct CommandLine {
    SingleInstance::Action action = SingleInstance::Action::activate;
    bool showHelp = false;
    bool showVersion = false;
    /// `--relaunch`: started by a running Quorvel that is quitting to start afresh; waits until it
    /// is gone, then starts as usual.
    bool relaunch = false;
    /// Set when the arguments cannot be used; the process prints it with the usage and exits 2.
    QString error;

    /// `arguments` without the program name, after Qt took its own options.
    static CommandLine parse(const QStringList &arguments);
    static QString usage();
    static QString help();
};

} // namespace quorvel
