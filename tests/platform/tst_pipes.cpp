/*
 * Exercises message pipes with Windows-style names that are carried by Unix sockets, from name
 * mapping to queueing and cleanup. A PipeServer creates an instance, waitForClient hands out a
 * PipeConnection that knows the peer process, and readMessage collects one whole message. The
 * sending side learns its result only when the server closes the connection, which is why the
 * tests close before they wait for a helper to exit. Helpers are separate processes, often copied
 * under another name so that the reported image path can be recognised. Socket files live below
 * the sandbox, so a Sandbox has to exist before a path is asked for.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/pipes.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Pipes = Platform::Pipes;

namespace {

const std::wstring kPipe = L"\\\\.\\pipe\\Zentrova.Vellion.2";

// Worked out on each call, since the path lies in the sandbox of the running test and a stored one
// would be stale in the next.
QString socketPath()
{
    return QString::fromStdWString(Pipes::pipeSocketPath(kPipe));
}

// The helper copied into the sandbox under a name it plays.
QString copyHelper(const Sandbox& sandbox, const QString& relative)
{
    const QString path = sandbox.path(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A real copy is needed: the kernel reports a process's image with links resolved, so a link
    // would show the helper's original path.
    QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), path);
    // Group and others may run the copy too, which the test with a client of another user relies
    // on.
    QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
    return path;
}

// Extra options go after the four fixed arguments, for example pipe-send, the pipe name, an empty
// message, 30000, then --bytes and 10000.
QStringList sendArguments(const QString& message, int timeoutMs, const QStringList& more = {})
{
    return QStringList { QStringLiteral("pipe-send"), QString::fromStdWString(kPipe), message,
        QString::number(timeoutMs) }
    + more;
}

// Running, and not merely a zombie waiting to be reaped.
bool isRunning(qint64 processId)
{
    const QByteArray stat = Sandbox::readFile(QStringLiteral("/proc/%1/stat").arg(processId));
    // The program name stands in parentheses and may itself contain a ')', so the last one is
    // taken. In "42 (a) b) S 1" the state letter S is two characters after it. Without any ')', as
    // in an empty text, close is -1 and the process counts as not running.
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
}

QString ownImage()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

} // namespace

class PipesTest : public QObject {
    Q_OBJECT

private slots:
    void socketPaths_data();
    void socketPaths();
    void missingPipe();
    void serverSeesClientProcess();
    void clientSeesServerProcess();
    void senderStaysUntilServerClosed();
    void readLimits_data();
    void readLimits();
    void clientsQueueWhileOneIsServed();
    void leftoverSocketFile();
    void plantedEntry_data();
    void plantedEntry();
    void faults();
    void clientOfAnotherUser();
};

void PipesTest::socketPaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // below the state root; empty: refused
    QTest::newRow("session pipe") << QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.2")
                                  << QStringLiteral("pipes/Zentrova.Vellion.2");
    // The prefix is matched without regard to case.
    QTest::newRow("prefix in capitals") << QStringLiteral("\\\\.\\PIPE\\x") << QStringLiteral("pipes/x");
    QTest::newRow("no prefix") << QStringLiteral("Zentrova.Vellion.2") << QString();
    QTest::newRow("prefix only") << QStringLiteral("\\\\.\\pipe\\") << QString();
    // This and the next two names could lead to a place other than one entry directly in the pipes
    // folder, so they are refused, not cleaned up.
    QTest::newRow("slash") << QStringLiteral("\\\\.\\pipe\\a/b") << QString();
    QTest::newRow("backslash") << QStringLiteral("\\\\.\\pipe\\a\\b") << QString();
    QTest::newRow("dot-dot") << QStringLiteral("\\\\.\\pipe\\..") << QString();
}

void PipesTest::socketPaths()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    Sandbox sandbox;
    const QString path = QString::fromStdWString(Pipes::pipeSocketPath(name.toStdWString()));
    // A refused name yields an empty path, and both ends then report InvalidName instead of trying
    // to use it.
    QCOMPARE(path, expected.isEmpty() ? QString() : sandbox.path(expected));
    if (expected.isEmpty()) {
        Pipes::PipeServer server;
        QCOMPARE(server.createInstance(name.toStdWString()), Platform::Error::InvalidName);
        Pipes::PipeClient client;
        QCOMPARE(client.connect(name.toStdWString()), Platform::Error::InvalidName);
    }
}

void PipesTest::missingPipe()
{
    Sandbox sandbox;
    QElapsedTimer timer;
    timer.start();
    // A missing pipe is waited for until the time is up, at least 150 ms here, in case a server is
    // still about to appear.
    QCOMPARE(Pipes::waitNamedPipe(kPipe, 150), Platform::Error::FileNotFound);
    QVERIFY(timer.elapsed() >= 150);
    Pipes::PipeClient client;
    QCOMPARE(client.connect(kPipe), Platform::Error::FileNotFound);
    QVERIFY(!client.isConnected());

    // A name too long for a Unix socket is refused rather than cut.
    Pipes::PipeServer server;
    // A Linux socket address holds 108 bytes, so 120 characters are too many even before the
    // folder is put in front.
    QCOMPARE(server.createInstance(L"\\\\.\\pipe\\" + std::wstring(120, L'n')), Platform::Error::FilenameTooLong);
}

void PipesTest::serverSeesClientProcess()
{
    Sandbox sandbox;
    const QString kestrad = copyHelper(sandbox, QStringLiteral("Program Files/Zentrova/Kestrad"));
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    QVERIFY(QFileInfo(socketPath()).exists());

    const QByteArray json = R"({"message":"Ready","session_id":2,"suppress_popup":false,"title":"","type":"info"})";
    QProcess process;
    process.start(kestrad, sendArguments(QString::fromUtf8(json), 30000));
    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 60000), Platform::Error::Success);
    const Pipes::PeerProcess& client = connection.client();
    QCOMPARE(qint64(client.processId), process.processId());
    // The helper runs as the same user as the test, so the expected 0 requires the tests to run as
    // root.
    QCOMPARE(client.userId, 0u);
    QCOMPARE(QString::fromStdWString(client.imagePath), kestrad);
    Platform::FileHandle file;
    Platform::FileObjectInfo image;
    // The file is looked up a second time, independently of the pipe code. Device and inode
    // together name one file, which a path alone does not, as another file can take its place.
    QCOMPARE(Platform::openFileObject(kestrad.toStdWString(), false, &file), 0u);
    QCOMPARE(Platform::queryHandleInformation(file, &image), 0u);
    QVERIFY(client.imageIdentity.known);
    QCOMPARE(client.imageIdentity.inode, image.inode);
    QCOMPARE(client.imageIdentity.device, image.device);
    QVERIFY(QFileInfo::exists(socketPath())); // the instance goes on listening

    std::string message;
    QCOMPARE(connection.readMessage(&message, 65536, 30000), Platform::Error::Success);
    QCOMPARE(QByteArray::fromStdString(message), json);
    // The sender is waiting for this close before it reports result=0 and exits, so waiting for
    // the process first would hold both sides up.
    connection.close();

    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardOutput().contains("result=0\n"));
}

void PipesTest::clientSeesServerProcess()
{
    Sandbox sandbox;
    const QString vellion = copyHelper(sandbox, QStringLiteral("UpdaterBroker/Vellion"));
    const QString output = sandbox.path(QStringLiteral("served.txt"));
    QProcess process;
    process.start(vellion, { QStringLiteral("pipe-serve"), QString::fromStdWString(kPipe), output });
    // The server process needs time to start and connect does not wait for it, so the wait comes
    // first.
    QCOMPARE(Pipes::waitNamedPipe(kPipe, 60000), Platform::Error::Success);

    Pipes::PipeClient client;
    QCOMPARE(client.connect(kPipe), Platform::Error::Success);
    QCOMPARE(qint64(client.server().processId), process.processId());
    QCOMPARE(QString::fromStdWString(client.server().imagePath), vellion);
    QCOMPARE(client.sendMessage(R"({"type":"refresh-readiness"})", 30000), Platform::Error::Success);

    // The helper's output is read after it has exited, when the file is sure to be complete.
    QVERIFY(process.waitForFinished(60000));
    const QByteArray served = Sandbox::readFile(output);
    // The helper saw this test process as its client, so the expected line carries our own process
    // id and image.
    QVERIFY2(served.contains(QStringLiteral("client pid=%1 uid=0 image=%2\n").arg(getpid()).arg(ownImage()).toUtf8()),
        served.constData());
    QVERIFY(served.contains("read=0\nmessage={\"type\":\"refresh-readiness\"}\n"));
}

// A server that takes the client late, after its whole message is there, still finds the
// sending process alive and identifiable: the client waits for the server to close.
void PipesTest::senderStaysUntilServerClosed()
{
    Sandbox sandbox;
    const QString kestrad = copyHelper(sandbox, QStringLiteral("Program Files/Zentrova/Kestrad"));
    const QString announce = sandbox.path(QStringLiteral("connected"));
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    QProcess process;
    process.start(kestrad, sendArguments(QStringLiteral("{}"), 10000, { QStringLiteral("--announce"), announce }));
    // The helper creates this file once it has connected. Only then is the client taken, so the
    // connection has been sitting in the queue until now.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(announce), 60000);

    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 60000), Platform::Error::Success);
    std::string message;
    QCOMPARE(connection.readMessage(&message, 65536, 10000), Platform::Error::Success);
    QCOMPARE(message, std::string("{}"));
    // The message has been read to its end but the connection is still open, and that alone must
    // keep the sender from exiting.
    QVERIFY(isRunning(connection.client().processId));
    QCOMPARE(QString::fromStdWString(connection.client().imagePath), kestrad);
    connection.close();
    QVERIFY(process.waitForFinished(60000));
    QVERIFY(process.readAllStandardOutput().contains("result=0\n"));
}

void PipesTest::readLimits_data()
{
    QTest::addColumn<int>("bytes"); // -1: connects and sends nothing for a while
    QTest::addColumn<int>("cap");
    QTest::addColumn<uint32_t>("expected");
    QTest::addColumn<int>("received");
    QTest::newRow("in pieces") << 10000 << 65536 << Platform::Error::Success << 10000;
    // A message that just fills the cap is a success, so the reader has to tell its end from a
    // message that goes on.
    QTest::newRow("exactly the cap") << 65536 << 65536 << Platform::Error::Success << 65536;
    // The size received is the cap plus one: the extra byte is what proves that the message is
    // longer than 65536.
    QTest::newRow("over the cap") << 70000 << 65536 << Platform::Error::MoreData << 65537;
    // An empty connection is reported as broken, not as a message of length zero.
    QTest::newRow("nothing, then closed") << 0 << 65536 << Platform::Error::BrokenPipe << 0;
    QTest::newRow("nothing, held open") << -1 << 65536 << Platform::Error::WaitTimeout << 0;
}

void PipesTest::readLimits()
{
    QFETCH(int, bytes);
    QFETCH(int, cap);
    QFETCH(uint32_t, expected);
    QFETCH(int, received);
    Sandbox sandbox;
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    QProcess process;
    if (bytes < 0)
        process.start(QStringLiteral(ZENTROVA_TEST_HELPER),
            { QStringLiteral("pipe-hold"), QString::fromStdWString(kPipe), QStringLiteral("3000") });
    else
        process.start(QStringLiteral(ZENTROVA_TEST_HELPER),
            sendArguments(QString(), 30000, { QStringLiteral("--bytes"), QString::number(bytes) }));
    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 60000), Platform::Error::Success);
    std::string message;
    // The silent helper holds its connection for 3000 ms, so a limit of 200 ms runs out well
    // before it closes.
    QCOMPARE(connection.readMessage(&message, size_t(cap), bytes < 0 ? 200 : 30000), expected);
    QCOMPARE(int(message.size()), received);
    connection.close();
    // The silent helper is not waited for, and its exit code and output therefore say nothing and
    // are left unchecked.
    if (bytes < 0)
        process.kill();
    QVERIFY(process.waitForFinished(60000));
    if (bytes >= 0) {
        // Only a message read to its end counts as sent: one closed unread is a failed send.
        const bool clean = expected == Platform::Error::Success || expected == Platform::Error::BrokenPipe;
        // Of the rows that get here only 70000 bytes is not clean: the server gives up at 65537
        // and closes, so the sender exits with 4. With zero bytes the server sees BrokenPipe, yet
        // nothing was left unread and the sender exits with 0.
        QCOMPARE(process.exitCode(), clean ? 0 : 4);
        QVERIFY(process.readAllStandardOutput().contains(clean ? "result=0\n" : "result=109\n"));
    }
}

// The instance listens while a client is served: later clients queue, in order, up to the
// bound; a queued client that the server never takes learns that its message was lost.
void PipesTest::clientsQueueWhileOneIsServed()
{
    Sandbox sandbox;
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    Pipes::PipeClient first;
    Pipes::PipeClient second;
    // Both connects return before the server has taken anyone, so one thread can play all the
    // parts without blocking.
    QCOMPARE(first.connect(kPipe), Platform::Error::Success);
    QCOMPARE(second.connect(kPipe), Platform::Error::Success);

    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 1000), Platform::Error::Success);
    QCOMPARE(Pipes::waitNamedPipe(kPipe, 20), Platform::Error::Success);
    // A limit of 0 writes the message and does not wait for the outcome. WaitTimeout thus does not
    // mean that it is lost: the server reads "one" right after.
    QCOMPARE(first.sendMessage("one", 0), Platform::Error::WaitTimeout); // written, not yet read
    std::string message;
    QCOMPARE(connection.readMessage(&message, 100, 1000), Platform::Error::Success);
    QCOMPARE(message, std::string("one"));
    connection.close();

    QCOMPARE(server.waitForClient(&connection, 1000), Platform::Error::Success);
    QCOMPARE(second.sendMessage("two", 0), Platform::Error::WaitTimeout);
    QCOMPARE(connection.readMessage(&message, 100, 1000), Platform::Error::Success);
    QCOMPARE(message, std::string("two"));
    connection.close();

    // The queue is bounded: beyond it the pipe is busy.
    std::vector<Pipes::PipeClient> queued(Pipes::kQueuedClients + 8);
    size_t connected = 0;
    // There are 8 more clients than the bound, so the loop ends because of a refusal and not for
    // want of clients.
    while (connected < queued.size() && queued[connected].connect(kPipe) == Platform::Error::Success)
        ++connected;
    // A listening Unix socket on Linux may admit one connection more than its backlog, so both
    // counts are accepted.
    QVERIFY2(connected >= size_t(Pipes::kQueuedClients) && connected <= size_t(Pipes::kQueuedClients) + 1,
        qPrintable(QString::number(connected)));
    // The loop stopped at the first client refused, and connected is its index. The same object is
    // tried again to see the exact error.
    QCOMPARE(queued[connected].connect(kPipe), Platform::Error::PipeBusy);

    // Closing the instance drops the queue: those senders see a failed send, not a success.
    QCOMPARE(queued[0].sendMessage("lost", 0), Platform::Error::WaitTimeout);
    server.close();
    // The earlier message is already written; this empty one only asks for its outcome. The next
    // client writes after the close and fails in the same way.
    QCOMPARE(queued[0].sendMessage("", 1000), Platform::Error::BrokenPipe);
    QCOMPARE(queued[1].sendMessage("lost", 1000), Platform::Error::BrokenPipe);
    QVERIFY(!QFileInfo::exists(socketPath()));
}

void PipesTest::leftoverSocketFile()
{
    Sandbox sandbox;
    {
        // The inner scope makes the pipes folder and ends the server before the bind below, which
        // would fail if the name were still taken.
        Pipes::PipeServer crashed;
        QCOMPARE(crashed.createInstance(kPipe), Platform::Error::Success);
    }
    // What a server that died leaves: a socket file nobody listens on.
    const QByteArray path = QFile::encodeName(socketPath());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    // bind creates the socket file, and closing the descriptor does not remove it, so the name
    // remains with no listener behind it.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QCOMPARE(QFileInfo(socketPath()).exists(), true);

    Pipes::PipeClient client;
    // To a client a name without a listener is the same as a missing pipe, although the file is
    // there.
    QCOMPARE(client.connect(kPipe), Platform::Error::FileNotFound);
    Pipes::PipeServer server;
    // A plain bind would fail on the existing file, so the server has to remove the leftover
    // first.
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    QCOMPARE(client.connect(kPipe), Platform::Error::Success);
    server.close();

    struct stat folder { };
    QCOMPARE(::stat(QFile::encodeName(sandbox.path(QStringLiteral("pipes"))).constData(), &folder), 0);
    // Every user may create pipes here, while the sticky bit keeps users from removing or renaming
    // each other's entries.
    QCOMPARE(folder.st_mode & 07777, mode_t(01777));
}

// Another user squats the name with what it likes: a server run by root removes it as itself (never
// opening a FIFO or following a link) and says what and whose it was; what cannot go stays, and the
// creation fails with that description.
void PipesTest::plantedEntry_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removable");
    QTest::newRow("file") << "file" << true;
    QTest::newRow("FIFO") << "FIFO" << true;
    QTest::newRow("link") << "link" << true;
    QTest::newRow("empty folder") << "folder" << true;
    QTest::newRow("folder with contents") << "folder" << false;
}

void PipesTest::plantedEntry()
{
    if (::geteuid() != 0)
        QSKIP("planting another user's entry needs root");
    QFETCH(QString, kind);
    QFETCH(bool, removable);
    Sandbox sandbox;
    {
        // The server ends with this block and frees its name for the planted entry, while the
        // folder stays.
        Pipes::PipeServer first; // makes the shared folder
        QCOMPARE(first.createInstance(kPipe), Platform::Error::Success);
    }
    const QString path = socketPath();
    const QByteArray native = QFile::encodeName(path);
    const QString target = sandbox.path(QStringLiteral("target"));
    QVERIFY(Sandbox::writeFile(target, "outside"));
    if (kind == "file")
        QVERIFY(Sandbox::writeFile(path, "planted"));
    else if (kind == "FIFO")
        QCOMPARE(::mkfifo(native.constData(), 0666), 0);
    else if (kind == "link")
        QVERIFY(QFile::link(target, path));
    else
        QVERIFY(QDir().mkpath(removable ? path : path + QStringLiteral("/inner")));
    // The entry itself changes hands, not the target of a link, and for a full folder not the
    // inner one either.
    QCOMPARE(::lchown(native.constData(), 65534, 65534), 0);

    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), removable ? Platform::Error::Success : Platform::Error::DirNotEmpty);
    // The description is filled in whether or not the creation succeeds, so a caller can name the
    // culprit in both cases.
    const Pipes::PipeServer::FoundEntry& found = server.foundEntry();
    QVERIFY(found.present);
    QCOMPARE(QString::fromStdWString(found.kind), kind);
    QCOMPARE(found.ownerId, 65534u);
    QCOMPARE(found.removed, removable);
    QCOMPARE(server.isListening(), removable);
    // Had the link been followed, the text outside the pipes folder would be changed or gone.
    QCOMPARE(Sandbox::readFile(target), QByteArray("outside"));
    if (removable) {
        Pipes::PipeClient client;
        QCOMPARE(client.connect(kPipe), Platform::Error::Success);
    }
}

void PipesTest::faults()
{
    Sandbox sandbox;
    // Both faults are tied to this pipe name and strike once. The first is used up by
    // createInstance, the second stays pending until a client connects.
    Platform::Faults::add("pipe.create", Platform::Error::AccessDenied, true, kPipe);
    Platform::Faults::add("pipe.connect", Platform::Error::PipeBusy, true, kPipe);
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::AccessDenied);
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    Pipes::PipeClient client;
    QCOMPARE(client.connect(kPipe), Platform::Error::PipeBusy);
    QCOMPARE(client.connect(kPipe), Platform::Error::Success);

    // A peer whose image cannot be read is still reported, with an empty image.
    Platform::Faults::add("process.queryImage", Platform::Error::AccessDenied, true, std::to_wstring(getpid()));
    // Client and server are the same process here, which is why the fault is tied to our own
    // process id. The id is still reported although the image is not.
    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 1000), Platform::Error::Success);
    QCOMPARE(connection.client().processId, uint32_t(getpid()));
    QVERIFY(connection.client().imagePath.empty());
    QVERIFY(!connection.client().imageIdentity.known);
}

void PipesTest::clientOfAnotherUser()
{
    Sandbox sandbox;
    // The other user must be able to pass through the sandbox folder to reach the program in it,
    // but gets no right to write there.
    QFile::setPermissions(sandbox.root(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
            | QFile::ExeGroup);
    const QString program = copyHelper(sandbox, QStringLiteral("bin/Kestrad"));
    Pipes::PipeServer server;
    QCOMPARE(server.createInstance(kPipe), Platform::Error::Success);
    QProcess process;
    process.setChildProcessModifier([] {
        const gid_t group = 65534;
        // Runs in the child before the program is executed. The user id is changed last, because
        // without root's rights the groups could no longer be set. On failure _exit leaves at
        // once, so the helper never runs with the wrong user.
        if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(70);
    });
    process.start(program, sendArguments(QStringLiteral("{}"), 30000));
    Pipes::PipeConnection connection;
    QCOMPARE(server.waitForClient(&connection, 60000), Platform::Error::Success);
    QCOMPARE(connection.client().userId, 65534u);
    // The image is found although the client belongs to another user, which the kernel permits to
    // a server run by root.
    QCOMPARE(QString::fromStdWString(connection.client().imagePath), program);
    std::string message;
    QCOMPARE(connection.readMessage(&message, 100, 30000), Platform::Error::Success);
    connection.close();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(PipesTest)
#include "tst_pipes.moc"
