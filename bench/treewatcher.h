#pragma once

#include <QString>

// Watches one update from outside, cheaply enough to run beside it: stamps every new line of a
// log with the time (epoch ms) it appeared, and notes when the installation root is finished,
// that is a new folder at the root (not the one there at the start) holds every expected file
// with its expected size. Polls every 5 ms until the stop file appears or the time-out passes.
namespace TreeWatcher {

struct Settings {
    QString root;
    QString expectation; // "size<TAB>relative path" lines
    QString log; // may not exist yet
    QString events; // output: "<epoch ms>\tlog\t<line>" and "<epoch ms>\ttree-finished"
    QString readyFile; // written once the watcher has taken its starting point
    QString stopFile;
    int timeoutSeconds = 900;
};

// 0 when stopped by the stop file, 1 on a bad start or a time-out.
int run(const Settings& settings, QString* error);

} // namespace TreeWatcher
