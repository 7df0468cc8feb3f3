#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// How a ZIP archive may be unpacked by several runs of the system tar tool at once: each run is given
// folder and file names (as the tool's inclusion patterns) that no other run's names overlap, so the runs
// together write exactly what one run writes. A run sets the times and modes of the folders it unpacked
// when it ends, and leaves the mode of a folder it finds alone: the folder entries above the runs' names are
// therefore unpacked alone before the runs (made as one run makes them) and again after them (their times).
// Only the archive tool (archivetool.h) plans its runs.
struct ExtractionPlan {
    // The names each run is given; empty: the archive is unpacked by one plain run.
    QList<QStringList> runs;
    // The folder entries (as listed) to unpack without their contents before and after the runs; each is
    // listed once, so a run unpacking them may stop once it found them all.
    QStringList folders;
};

// What the tool's verbose listing gives of one entry.
struct ListedEntry {
    qint64 size = 0;
    QByteArray mode; // as listed, e.g. "drwxr-xr-x"
};

// The sum of the entries' listed sizes, saturating.
qint64 listedBytes(const QList<ListedEntry>& entries);
// The room the unpacked entries take on a volume of that block size (above 1): each file in whole blocks, each
// folder a block, links none; saturating. A block size of 1 gives listedBytes.
qint64 listedBytesInBlocks(const QList<ListedEntry>& entries, quint64 blockSize);

struct ExtractionPlanLimits {
    int runs = 1; // at most this many runs at once; below 2 means one run
    qint64 minimumEntries = 1000; // an archive smaller than both minimums is unpacked by one run
    qint64 minimumBytes = 32 * 1024 * 1024;
    int namesPerRun = 128; // the tool matches every entry against every name it is given
};

// The plan for an archive from the tool's name listing (its output as is, one line per entry, in archive
// order) and, when known, the verbose listing of each entry in the same order (otherwise empty). Any name the
// plan cannot follow exactly as the tool matches it (a pattern character, an escaped byte, folders that
// differ only in case, a file standing where another entry needs a folder, a folder listed twice, ...) gives
// the one-run plan.
// A folder entry above the runs' names must leave its owner free to add to it, as the runs add to it after
// it was made: without its listed mode the archive is unpacked by one run.
ExtractionPlan planExtraction(
    const QByteArray& nameListing, const QList<ListedEntry>& listed, const ExtractionPlanLimits& limits);
