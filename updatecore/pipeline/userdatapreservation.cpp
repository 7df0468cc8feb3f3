/*
 * Decides which entries of an old installation are user data and carries them into the new one, or
 * adds up beforehand the room that will take. A table of top-level folder names drives
 * decideMutablePathPreservation, which judges a path by its text alone. UserDataWalk reads the old
 * tree through folder descriptors, asks for that decision on what is neither a link nor a mount
 * point, and makes target folders late, through a chain of TargetFolder records. Counting and
 * copying share this walk, so both follow the same rules. A file the package already brings wins
 * over the old one, and the first failure ends the walk.
 */
#include "userdatapreservation.h"

#include "installerfileops.h"
#include "operationerror.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>
#include <platform/text.h>
#include <platform/volumes.h>

#include <QDir>
#include <QFileInfo>

namespace UpdateCore {
namespace {

const QString kReasonEmpty = QStringLiteral("relative path is empty");
// More than message text: walkEntry compares a decision's reason with this one to keep unlisted
// top-level files out of the log.
const QString kReasonOutside = QStringLiteral("path is outside the supported mutable-data policy");
const QString kReasonGenerated = QStringLiteral("policy marks this root as generated or unsafe to preserve");
const QString kReasonUserOwned = QStringLiteral("policy preserves this root recursively as user-owned data");
const QString kReasonMixedRoot
    = QStringLiteral("mixed-use root is not preserved by itself; only explicit user-owned children survive");
const QString kReasonChild = QStringLiteral("policy preserves the declared user-owned subtree");
const QString kReasonOverride = QStringLiteral("policy preserves explicit user/local/custom override files");
const QString kReasonNoMatch
    = QStringLiteral("mixed-use path does not match any declared user-owned preservation rule");

// Matches a path's first segment, so "config" finds "Config". The pointer leads into the static
// table and stays valid; null means the root is not listed.
const MutableRootPolicy* policyFor(const QString& rootName)
{
    for (const MutableRootPolicy& policy : mutableInstallPolicies()) {
        if (policy.rootName.compare(rootName, Qt::CaseInsensitive) == 0)
            return &policy;
    }
    return nullptr;
}

bool containsIgnoringCase(const QStringList& list, const QString& text)
{
    return list.contains(text, Qt::CaseInsensitive);
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// A relative path of exact name bytes as text for decisions and messages: valid UTF-8 as it reads, each other
// byte as "\xHH", so that a message names the very entry.
QString displayText(const QByteArray& bytes)
{
    if (Platform::isValidUtf8(std::string_view(bytes.constData(), size_t(bytes.size()))))
        return QString::fromUtf8(bytes);
    QString text;
    for (const char c : bytes) {
        // Plain char may be signed: without the cast a byte such as 0xFF would be negative, pass
        // the test below and go out unescaped. With it, 0xFF becomes the four characters "\xFF".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return text;
}

// A folder of the new installation (or, when counting, of the staged package) as the walk reaches it: opened,
// or made, only once something is to go into it.
struct TargetFolder {
    // Points to a record on the stack of an outer walkEntry or of run, which outlives this one
    // because the walk is depth first.
    TargetFolder* parent = nullptr; // null for the root
    std::string name; // in the parent, exact bytes
    QString path; // for messages
    Platform::FolderDescriptor descriptor;
    // Set even when the folder was not found, so a miss is remembered and not looked up again for
    // each file in it.
    bool looked = false; // whether it was looked for
    bool counted = false; // when counting: the folder the copy would make is counted
};

// The walk of the backup's entries by folder descriptor and exact names, so that every entry is reached at any
// depth and path length, whatever bytes its name holds. Copying writes the preserved data into the
// installation; counting only adds up the room the copies would take there.
class UserDataWalk {
public:
    UserDataWalk(const QString& backupRoot, const QString& installRoot, QString* error)
        : m_backupRoot(backupRoot)
        , m_installRoot(installRoot)
        , m_error(error)
    {
    }

    // Counting the copies from the installation root before it becomes the backup: the new root will be made
    // beside it, so its parent folder tells which files the copy links.
    void countInBlocksOf(quint64 blockSize)
    {
        // While counting, the two roots change roles: m_backupRoot is the installation still in
        // use and m_installRoot the staged package. Must be called before run.
        m_counting = true;
        m_blockSize = blockSize;
        Platform::openFolderAsItself(QFileInfo(m_backupRoot).absolutePath().toStdWString(), &m_linkJudge);
    }
    quint64 countedBytes() const { return m_counted; }

    bool run()
    {
        Platform::FolderDescriptor backup;
        const uint32_t opened = Platform::openFolderAsItself(m_backupRoot.toStdWString(), &backup);
        if (opened == Platform::Error::FileNotFound || opened == Platform::Error::PathNotFound)
            return true; // no backup, nothing to keep
        if (opened != Platform::Error::Success)
            return failToRead(QByteArray(), opened);
        // Nothing is opened or made here. The installation root is touched only when a first
        // preserved folder or file needs it.
        TargetFolder root;
        root.path = m_installRoot;
        return walkFolder(backup, QByteArray(), root);
    }

private:
    // Visits the entries of one open folder and stops at the first that fails. The relative path
    // grows as raw bytes, "Config" and "User" giving "Config/User", and is turned into text only
    // for decisions and messages.
    bool walkFolder(const Platform::FolderDescriptor& source, const QByteArray& relative, TargetFolder& target)
    {
        std::vector<Platform::RawFolderChild> children;
        if (const uint32_t listed = Platform::listFolderChildrenRaw(source, &children))
            return failToRead(relative, listed);
        for (const Platform::RawFolderChild& child : children) {
            const QByteArray name(child.name.data(), qsizetype(child.name.size()));
            const QByteArray childRelative = relative.isEmpty() ? name : relative + '/' + name;
            if (!walkEntry(source, child, childRelative, target))
                return false;
        }
        return true;
    }

    // True means the walk goes on, also when the entry was skipped; false means an error was set
    // and the whole walk ends.
    bool walkEntry(const Platform::FolderDescriptor& source, const Platform::RawFolderChild& child,
        const QByteArray& relative, TargetFolder& target)
    {
        const QString relativeText = displayText(relative);
        // A mount point is a reparse point too: never entered.
        if (Platform::isLink(child.kind) || (child.kind == Platform::EntryKind::Directory && child.otherMount)) {
            log(QStringLiteral("mutable-data policy skipped symlinked path: %1").arg(sourcePath(relativeText)));
            return true;
        }
        const bool isDirectory = child.kind == Platform::EntryKind::Directory;
        const MutablePathDecision decision = decideMutablePathPreservation(relativeText, isDirectory);
        const bool topLevel = !relative.contains('/');
        if (!decision.preserve) {
            // Unlisted files directly in the root, the program's own for instance, are passed over
            // silently; other refusals are logged with their reason.
            if (isDirectory || !topLevel || decision.reason != kReasonOutside)
                log(QStringLiteral("mutable-data policy skipped %1 | reason=%2")
                        .arg(sourcePath(relativeText), decision.reason));
            if (!isDirectory)
                return true;
            // A refused folder may still hold something to keep. "Config/Other" is entered because
            // "Config/Other/user.json" qualifies by its name, while "Logs" (generated) and an
            // unlisted "bin" are left here with all they contain.
            const QStringList segments = InstallerFileOps::splitPath(relativeText);
            const MutableRootPolicy* policy = segments.isEmpty() ? nullptr : policyFor(segments.front());
            if ((policy && policy->kind == Generated) || (!policy && topLevel))
                return true;
        }

        TargetFolder* const parent = &target;
        if (isDirectory) {
            // Only a record so far. If the policy refuses the folder itself, it is made later, and
            // only if something below it is kept.
            TargetFolder folder;
            folder.parent = parent;
            folder.name = child.name;
            folder.path = QDir(m_installRoot).filePath(relativeText);
            if (decision.preserve) {
                // Made at once rather than with its first file, so that a preserved folder that is
                // empty survives too.
                if (!makeFolder(folder)) {
                    return fail(
                        QStringLiteral("Failed to create preserved mutable directory: %1").arg(native(folder.path)));
                }
                log(QStringLiteral("mutable-data policy preserved directory: %1 | category=%2")
                        .arg(native(folder.path), decision.category));
            }
            Platform::FolderDescriptor entered;
            const std::wstring faultPath = sourcePath(relativeText).toStdWString();
            if (const uint32_t opened = Platform::openChildFolder(source, child.name, faultPath, &entered))
                return failToRead(relative, opened);
            return walkFolder(entered, relative, folder);
        }
        // Tested after the policy, so only special files that would otherwise be preserved get
        // this far; refused ones were logged above with their reason.
        if (child.kind != Platform::EntryKind::File) {
            // FIFOs, sockets and devices are never opened; each one left out is named.
            log(QStringLiteral("mutable-data policy skipped special file: %1").arg(sourcePath(relativeText)));
            return true;
        }
        return keepFile(source, child, relativeText, *parent, decision);
    }

    bool keepFile(const Platform::FolderDescriptor& source, const Platform::RawFolderChild& child,
        const QString& relativeText, TargetFolder& folder, const MutablePathDecision& decision)
    {
        const QString destination = QDir(m_installRoot).filePath(relativeText);
        if (m_counting) {
            // Looks without making: a folder must not be counted for a file that the copy will
            // skip because the package has it.
            if (findFolder(folder)
                && Platform::childKind(folder.descriptor, child.name) != Platform::EntryKind::Missing)
                return true; // the package's file wins
            const bool linked = Platform::folderChildLinksAsCopy(source, child.name, m_linkJudge);
            // Called even for a linked file with 0 bytes, because the folders that hold it may
            // still have to be made and take room.
            count(folder, linked ? 0 : Platform::bytesInBlocks(child.length, child.allocatedBytes, m_blockSize));
            return true;
        }
        if (!makeFolder(folder)) {
            return fail(QStringLiteral("Failed to create directory while preserving mutable data: %1")
                            .arg(native(folder.path)));
        }
        // The backup is only read, then deleted, or given back whole once the new root is gone: a file that its
        // link copies exactly is linked, which writes no data and takes no room.
        const uint32_t copied = Platform::copyOrLinkFolderChild(
            source, child.name, folder.descriptor, child.name, destination.toStdWString());
        // Not a failure: the packaged file stays as it is and the walk goes on. The counting pass
        // leaves such files out in the same way.
        if (copied == Platform::Error::FileExists) {
            log(QStringLiteral("mutable-data policy skipped packaged path: %1 | category=%2")
                    .arg(native(destination), decision.category));
            return true;
        }
        if (copied != Platform::Error::Success) {
            return fail(
                InstallerFileOps::withSystemCause(QStringLiteral("Failed to preserve mutable file from %1 to %2")
                                                      .arg(native(sourcePath(relativeText)), native(destination)),
                    copied));
        }
        log(QStringLiteral("mutable-data policy preserved file: %1 | category=%2")
                .arg(native(destination), decision.category));
        return true;
    }

    // Opens the folder when it exists; when counting, whether it exists in the package.
    bool findFolder(TargetFolder& folder)
    {
        if (folder.looked)
            return folder.descriptor.isValid();
        folder.looked = true;
        // The root is opened by its path, a deeper folder through its parent. When a parent is
        // missing, the folders below it cannot exist either and are not tried.
        if (!folder.parent) {
            Platform::openFolderAsItself(folder.path.toStdWString(), &folder.descriptor);
        } else if (findFolder(*folder.parent)) {
            Platform::openChildFolder(
                folder.parent->descriptor, folder.name, folder.path.toStdWString(), &folder.descriptor);
        }
        return folder.descriptor.isValid();
    }

    // The folder with all missing parents, as the copy makes them; counting, the room of those it would make.
    bool makeFolder(TargetFolder& folder)
    {
        // Counting always succeeds and makes nothing. With blocks of 4096 bytes and no "Config" in
        // the package, a file in "Config/User" adds 4096 for "User" and, through count on the
        // parent, 4096 for "Config": 8192 besides the file. The counted flag keeps a second file
        // there from adding them again. The root has no parent and is never counted.
        if (m_counting) {
            if (!findFolder(folder) && !folder.counted && folder.parent) {
                folder.counted = true;
                count(*folder.parent, m_blockSize);
            }
            return true;
        }
        if (folder.descriptor.isValid())
            return true;
        folder.looked = true;
        if (!folder.parent) {
            // mkpath also succeeds when the folder is already there, the usual case once the
            // package is in place.
            if (!QDir().mkpath(folder.path))
                return false;
            return Platform::openFolderAsItself(folder.path.toStdWString(), &folder.descriptor)
                == Platform::Error::Success;
        }
        // Parents come first, since the folder is created through its parent's descriptor; if a
        // parent fails, the creation is not tried.
        return makeFolder(*folder.parent)
            && Platform::createChildFolder(
                   folder.parent->descriptor, folder.name, folder.path.toStdWString(), &folder.descriptor)
            == Platform::Error::Success;
    }

    // Room the copy takes in a folder: the folder's own, when the copy makes it, comes with it.
    void count(TargetFolder& folder, quint64 bytes)
    {
        // Used only while counting, where makeFolder returns true, so its result is not needed. It
        // and count call each other up the parents until one is found, already counted or the
        // root.
        makeFolder(folder);
        // Saturating, so that a huge total cannot wrap round to a small one that seems to fit.
        m_counted = Platform::addBytesSaturating(m_counted, bytes);
    }

    QString sourcePath(const QString& relativeText) const
    {
        return native(relativeText.isEmpty() ? m_backupRoot : QDir(m_backupRoot).filePath(relativeText));
    }

    // An empty relative path stands for the root itself, and the message then names the two roots.
    bool failToRead(const QByteArray& relative, uint32_t code)
    {
        const QString relativeText = displayText(relative);
        const QString destination = relativeText.isEmpty() ? m_installRoot : QDir(m_installRoot).filePath(relativeText);
        return fail(InstallerFileOps::withSystemCause(QStringLiteral("Failed to preserve mutable file from %1 to %2")
                                                          .arg(sourcePath(relativeText), native(destination)),
            code));
    }

    // Returns false so that callers can report and leave in one statement.
    bool fail(const QString& text)
    {
        setError(m_error, text);
        return false;
    }

    void log(const QString& line) const
    {
        // A counting pass copies nothing, so lines about preserved or skipped paths would be
        // untrue or appear twice.
        if (!m_counting)
            UpdateLogger::log(line);
    }

    const QString m_backupRoot;
    const QString m_installRoot;
    QString* const m_error;
    bool m_counting = false;
    Platform::FolderDescriptor m_linkJudge;
    quint64 m_blockSize = 1;
    quint64 m_counted = 0;
};

} // namespace

// Built on first use and unchanged afterwards, so pointers into it may be kept. The three lists in
// a row are preserved children, override suffixes and name tokens; they are empty for user-owned
// and generated roots, which are decided before any list is read.
const QList<MutableRootPolicy>& mutableInstallPolicies()
{
    static const QList<MutableRootPolicy> policies = [] {
        const QStringList configChildren { "User", "Local", "Overrides", "Profiles", "Workspaces" };
        const QStringList configSuffixes { "json", "ini", "yaml", "yml", "xml", "conf", "txt" };
        const QStringList configTokens { "user", "local", "custom", "override" };
        const QString configDescription = QStringLiteral("user-local configuration overrides");
        return QList<MutableRootPolicy> {
            { "Profiles", "user-owned profile data", UserOwned, {}, {}, {} },
            { "Workspaces", "user-owned workspace data", UserOwned, {}, {}, {} },
            { "UserData", "user-owned application data", UserOwned, {}, {}, {} },
            { "Exports", "user-created export data", UserOwned, {}, {}, {} },
            { "Logs", "generated log data", Generated, {}, {}, {} },
            { "Cache", "generated cache data", Generated, {}, {}, {} },
            { "Caches", "generated cache data", Generated, {}, {}, {} },
            { "Temp", "temporary generated data", Generated, {}, {}, {} },
            { "Tmp", "temporary generated data", Generated, {}, {}, {} },
            { "CrashDumps", "generated crash dump data", Generated, {}, {}, {} },
            { "Diagnostics", "generated diagnostic data", Generated, {}, {}, {} },
            { "Plugins", "user-managed plugin data", MixedUse, { "User", "Custom", "Extensions" },
                { "json", "ini", "yaml", "yml", "xml", "lua", "dll" }, { "user", "custom", "extension" } },
            { "Config", configDescription, MixedUse, configChildren, configSuffixes, configTokens },
            { "Configs", configDescription, MixedUse, configChildren, configSuffixes, configTokens },
            { "Settings", "user-local settings overrides", MixedUse, configChildren, configSuffixes, configTokens },
        };
    }();
    return policies;
}

// Looks only at the text and never at the disk. The tests run from broad to narrow: root, kind,
// second segment, then the file's name.
MutablePathDecision decideMutablePathPreservation(const QString& relativePath, bool isDirectory)
{
    MutablePathDecision decision;
    const QStringList segments = InstallerFileOps::splitPath(relativePath);
    if (segments.isEmpty()) {
        decision.reason = kReasonEmpty;
        return decision;
    }
    const MutableRootPolicy* policy = policyFor(segments.front());
    if (!policy) {
        decision.reason = kReasonOutside;
        return decision;
    }
    // Filled in before the verdict, so that refusals below carry the category and kind as well.
    decision.category = policy->description;
    decision.kind = policy->kind;
    if (policy->kind == Generated) {
        decision.reason = kReasonGenerated;
        return decision;
    }
    if (policy->kind == UserOwned) {
        decision.preserve = true;
        decision.reason = kReasonUserOwned;
        return decision;
    }
    if (segments.size() == 1) {
        decision.reason = kReasonMixedRoot;
        return decision;
    }
    // Only the second segment counts: everything under "Config/User" is kept, whatever its depth
    // or suffix.
    if (containsIgnoringCase(policy->preservedChildren, segments.at(1))) {
        decision.preserve = true;
        decision.reason = kReasonChild;
        return decision;
    }
    // The answer for each return below unless a token matches. A folder ends here, but the walk
    // still enters it to judge its files.
    decision.reason = kReasonNoMatch;
    if (isDirectory)
        return decision;
    const QFileInfo file(segments.back());
    const QString suffix = file.suffix().toLower();
    // The name up to its last dot: "theme.user.json" gives the suffix "json" and the base
    // "theme.user", which contains "user", so it is kept. "default.json" has a listed suffix but
    // no token and is not.
    const QString baseName = file.completeBaseName().toLower();
    if (!containsIgnoringCase(policy->overrideSuffixes, suffix))
        return decision;
    for (const QString& token : policy->overrideNameTokens) {
        if (!token.isEmpty() && baseName.contains(token.toLower())) {
            decision.preserve = true;
            decision.reason = kReasonOverride;
            break;
        }
    }
    return decision;
}

// The installation is passed as the side to read and the package as the side to fill. bytes must
// not be null; it is written on failure too, then holding only the sum reached so far.
bool preservedUserDataBytes(
    const QString& installRoot, const QString& packageRoot, quint64 blockSize, quint64* bytes, QString* error)
{
    if (error)
        error->clear();
    UserDataWalk walk(installRoot, packageRoot, error);
    walk.countInBlocksOf(blockSize);
    const bool walked = walk.run();
    *bytes = walk.countedBytes();
    return walked;
}

// True also when there is no backup. After a failure, what was already copied stays in
// installRoot; nothing is rolled back here.
bool applyMutableInstallPolicyFromBackup(const QString& backupRoot, const QString& installRoot, QString* error)
{
    if (error)
        error->clear();
    return UserDataWalk(backupRoot, installRoot, error).run();
}

} // namespace UpdateCore
