#include "extractionplan.h"

#include <platform/volumes.h>

#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

// What creating one more file or folder costs, counted as bytes written (measured on ext4: a 4 KiB file
// takes about as long as writing 16 KiB more of a large one).
constexpr qint64 kEntryCost = 16 * 1024;
// Every name a run is given is one argument of its command line, which Windows bounds at 32,767 characters.
constexpr qsizetype kRunCharacters = 16000;

struct Entry {
    QString listed; // the real name, a folder's with its final "/"
    QString path; // without the final "/"
    QStringList parts;
    bool folder = false;
    bool ownerMayAdd = false; // a folder whose listed mode lets its owner create entries in it
    qint64 weight = 0;
};

// A folder or file name given to one run, with everything below it.
struct Unit {
    QString name;
    qint64 weight = 0;
};

struct Cut {
    QList<Unit> units;
    QStringList folders;
    bool usable = false;
};

qint64 addBounded(qint64 sum, qint64 value)
{
    return value > std::numeric_limits<qint64>::max() - sum ? std::numeric_limits<qint64>::max() : sum + value;
}

// What the tool's inclusion patterns read as more than the name itself: "*", "?", "[", "]" and "\" anywhere,
// "$" at the end (an anchor), "^" at the start (dropped), a leading "-" as an option, "@" as an archive to
// read, and a drive letter before ":" (dropped from the entry, not from the pattern). Such a name is never
// given to a run, wherever in it the character stands.
bool plainName(const QString& name)
{
    static const QString special = QStringLiteral("*?[]\\$^:@");
    if (name.startsWith(QLatin1Char('-')))
        return false;
    return std::none_of(name.cbegin(), name.cend(), [](QChar c) { return special.contains(c); });
}

// The tool skips "." steps and repeated "/" when it matches, and Windows drops the final blanks and dots of
// a name: a part of that kind would make two names stand for one.
bool plainPart(const QString& part)
{
    return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..")
        && !part.startsWith(QLatin1Char(' ')) && !part.endsWith(QLatin1Char(' ')) && !part.endsWith(QLatin1Char('.'));
}

// The entries of the listing, or false when a line is not a name the plan can follow exactly.
bool readEntries(const QByteArray& nameListing, const QList<ListedEntry>& listed, QList<Entry>* entries)
{
    for (QByteArray line : nameListing.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // The tool escapes every byte it cannot show with a backslash; blanks at either end would be lost
        // by the line reading that judged the names.
        if (line != line.trimmed() || line.contains('\\'))
            return false;
        // Without an escape the listed bytes are the name, when they are UTF-8.
        Entry entry;
        entry.listed = QString::fromUtf8(line);
        if (entry.listed.toUtf8() != line)
            return false;
        entry.folder = entry.listed.endsWith(QLatin1Char('/'));
        entry.path = entry.folder ? entry.listed.chopped(1) : entry.listed;
        entry.parts = entry.path.split(QLatin1Char('/'));
        if (!std::all_of(entry.parts.cbegin(), entry.parts.cend(), plainPart))
            return false;
        entries->append(entry);
    }
    if (listed.size() != entries->size()) {
        for (Entry& entry : *entries)
            entry.weight = kEntryCost;
        return true;
    }
    for (qsizetype i = 0; i < entries->size(); ++i) {
        Entry& entry = (*entries)[i];
        const QByteArray& mode = listed.at(i).mode;
        entry.weight = addBounded(kEntryCost, listed.at(i).size);
        entry.ownerMayAdd
            = mode.size() >= 4 && mode.at(0) == 'd' && mode.at(2) == 'w' && (mode.at(3) == 'x' || mode.at(3) == 's');
    }
    return true;
}

// False when a name is a file for one entry and a folder for another (in any case), as when a file or a
// link stands where another entry needs a folder: one run settles that in archive order, separate runs
// would not.
bool consistentKinds(const QList<Entry>& entries)
{
    QHash<QString, bool> folderByName;
    for (const Entry& entry : entries) {
        const QString key = entry.path.toCaseFolded();
        const auto known = folderByName.constFind(key);
        if (known != folderByName.cend() && *known != entry.folder)
            return false;
        folderByName.insert(key, entry.folder);
    }
    for (const Entry& entry : entries) {
        // Folding never makes a "/", so the folded name's folders are its parts up to each "/".
        const QString folded = entry.path.toCaseFolded();
        for (qsizetype slash = folded.indexOf(QLatin1Char('/')); slash >= 0;
             slash = folded.indexOf(QLatin1Char('/'), slash + 1)) {
            if (!folderByName.value(folded.left(slash), true))
                return false;
        }
    }
    return true;
}

// False when a folder is listed more than once: which entry's time and mode one run leaves on it follows from
// how the tool orders the folders it finishes, which separate runs would not reproduce.
bool foldersListedOnce(const QList<Entry>& entries)
{
    QSet<QString> folders;
    for (const Entry& entry : entries) {
        if (!entry.folder)
            continue;
        if (folders.contains(entry.path))
            return false;
        folders.insert(entry.path);
    }
    return true;
}

// The units when every entry deeper than depth goes with its first depth parts and every other file is a
// unit of its own; folder entries no unit holds are unpacked alone before and after. Not usable when a name cannot be
// given to the tool, two units differ only in case, or the names would be too many.
Cut cutAt(const QList<Entry>& entries, qsizetype depth, const ExtractionPlanLimits& limits)
{
    Cut cut;
    QHash<QString, qsizetype> unitByName;
    QSet<QString> foldedNames;
    for (const Entry& entry : entries) {
        if (entry.folder && entry.parts.size() <= depth)
            continue;
        const QString name = entry.parts.size() > depth ? entry.parts.first(depth).join(QLatin1Char('/')) : entry.path;
        auto unit = unitByName.constFind(name);
        if (unit == unitByName.cend()) {
            const QString folded = name.toCaseFolded();
            if (!plainName(name) || foldedNames.contains(folded))
                return {};
            foldedNames.insert(folded);
            unit = unitByName.insert(name, cut.units.size());
            cut.units.append({ name, 0 });
        }
        Unit& held = cut.units[*unit];
        held.weight = addBounded(held.weight, entry.weight);
    }
    for (const Entry& entry : entries) {
        if (!entry.folder || entry.parts.size() > depth)
            continue;
        const auto unit = unitByName.constFind(entry.path);
        if (unit != unitByName.cend()) {
            Unit& held = cut.units[*unit];
            held.weight = addBounded(held.weight, entry.weight);
            continue;
        }
        if (!plainName(entry.listed) || !entry.ownerMayAdd)
            return {};
        cut.folders.append(entry.listed);
    }
    if (cut.units.size() > qsizetype(limits.namesPerRun) * limits.runs || cut.folders.size() > limits.namesPerRun)
        return {};
    cut.usable = true;
    return cut;
}

// Enough units that the runs can share the work evenly.
bool balanced(const Cut& cut, int runs)
{
    qint64 total = 0;
    qint64 largest = 0;
    for (const Unit& unit : cut.units) {
        total = addBounded(total, unit.weight);
        largest = std::max(largest, unit.weight);
    }
    return cut.units.size() >= runs && largest <= total / runs;
}

// The units shared over the runs, largest first, each to the run with the least work so far; work gets each
// run's share.
QList<QStringList> share(const QList<Unit>& units, int runs, QList<qint64>* work)
{
    const qsizetype count = std::min<qsizetype>(runs, units.size());
    QList<qsizetype> order(units.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(
        order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return units.at(a).weight > units.at(b).weight; });
    QList<QStringList> names(count);
    work->fill(0, count);
    for (const qsizetype index : order) {
        const qsizetype run = std::min_element(work->cbegin(), work->cend()) - work->cbegin();
        names[run].append(units.at(index).name);
        (*work)[run] = addBounded(work->at(run), units.at(index).weight);
    }
    return names;
}

bool withinCommandLine(const QStringList& names, int namesPerRun)
{
    qsizetype characters = 0;
    for (const QString& name : names)
        characters += name.size() + 1;
    return names.size() <= namesPerRun && characters <= kRunCharacters;
}

} // namespace

qint64 listedBytes(const QList<ListedEntry>& entries)
{
    qint64 bytes = 0;
    for (const ListedEntry& entry : entries)
        bytes = addBounded(bytes, entry.size);
    return bytes;
}

qint64 listedBytesInBlocks(const QList<ListedEntry>& entries, quint64 blockSize)
{
    if (blockSize <= 1)
        return listedBytes(entries);
    uint64_t bytes = 0;
    for (const ListedEntry& entry : entries) {
        const char kind = entry.mode.isEmpty() ? '-' : entry.mode.at(0);
        const auto length = uint64_t(qMax<qint64>(entry.size, 0));
        const uint64_t room = kind == 'd' ? blockSize
            : kind == 'l'                 ? 0
                                          : Platform::bytesInBlocks(length, length, blockSize);
        bytes = Platform::addBytesSaturating(bytes, room);
    }
    return qint64(qMin<uint64_t>(bytes, uint64_t(std::numeric_limits<qint64>::max())));
}

ExtractionPlan planExtraction(
    const QByteArray& nameListing, const QList<ListedEntry>& listed, const ExtractionPlanLimits& limits)
{
    if (limits.runs < 2)
        return {};
    QList<Entry> entries;
    if (!readEntries(nameListing, listed, &entries))
        return {};
    if (entries.size() < limits.minimumEntries && listedBytes(listed) < limits.minimumBytes)
        return {};
    if (!consistentKinds(entries) || !foldersListedOnce(entries))
        return {};

    qsizetype deepest = 0;
    for (const Entry& entry : entries)
        deepest = std::max(deepest, entry.parts.size());
    // The shallowest cut that shares well; a deeper one is not tried once a cut is not usable.
    Cut chosen;
    for (qsizetype depth = 1; depth <= deepest; ++depth) {
        Cut cut = cutAt(entries, depth, limits);
        if (!cut.usable)
            break;
        chosen = std::move(cut);
        if (balanced(chosen, limits.runs))
            break;
    }
    if (chosen.units.size() < 2)
        return {};

    ExtractionPlan plan;
    QList<qint64> work;
    plan.runs = share(chosen.units, limits.runs, &work);
    for (const QStringList& names : plan.runs) {
        if (!withinCommandLine(names, limits.namesPerRun))
            return {};
    }
    // Worth the extra runs only when at least a quarter of the work leaves the largest run.
    const qint64 total = std::accumulate(work.cbegin(), work.cend(), qint64(0), addBounded);
    if (*std::max_element(work.cbegin(), work.cend()) > total / 4 * 3)
        return {};
    if (!withinCommandLine(chosen.folders, limits.namesPerRun))
        return {};
    plan.folders = chosen.folders;
    return plan;
}
