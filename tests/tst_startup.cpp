/*
 * Drives the main text-to-speech window, frmTTS, through starting up, closing, choosing and
 * loading a source file, converting, and refusing a second running copy. A script named xdg-open
 * is put first on PATH and stands in for the desktop opener. It appends one line per opening to a
 * record file, and the record's path is passed through an environment variable that init renews
 * for each test. A NotifyService, on a private bus connection and a thread of its own, records
 * every Notify call together with the caller's pid, so calls from this process and from child
 * processes can be told apart. Several tests start a copy of this binary or of the built program
 * in another folder. The parent then judges that copy by its exit code, its printed output and the
 * calls recorded for its pid. A child copy runs initTestCase only far enough to set up the opener,
 * so it reports to the parent's service.
 */
#include "frmtts.h"
#include "guisupport.h"
#include "listbox.h"
#include "mousedownbutton.h"
#include "testsupport.h"
#include "textfile.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The only target the opener is expected to receive after Form_Load. It is followed by ExitPage
// once the window closes.
const QString StartPage = u"http://www.vovuvevo.com/notify/vovuvevo1.htm"_s;
const QString ExitPage = u"http://www.vovuvevo.com/notify/vovuvevo2.htm"_s;
// Bus name the service claims. init registers it again whenever a test unregistered it, as the "no
// service" row does.
const QString NotifyName = u"VOVuvevo.CNotify"_s;
// Exact information argument every recorded Notify call is expected to carry.
const QString OtherInformation = u"Other information,Not used."_s;
// Full filter strings with their patterns. chooseSourceFile expects the dialog to show them with
// the "(...)" part hidden.
const QString TextFilter = u"*.txt(文本文件) (*.txt)"_s;
const QString AllFilter = u"*.*(所有文件) (*)"_s;
// 81 characters repeated 40 times gives 3240 characters, enough that speech is still going when
// the closing test closes the window.
const QString LongText =
    u"Speech that goes on for a while, so that closing the window comes in the middle. "_s.repeated(
        40);

// Set when this program runs as a child copy of itself: "text", "no text" or "no readme",
// which of its texts lie beside it.
constexpr char ChildVariable[] = "LIRRATO_STARTUP_CHILD";
// Carries the record path to the opener script. init sets it for this process, and
// childEnvironment sets it for child processes.
constexpr char RecordVariable[] = "LIRRATO_OPENED";

// Stands in for the desktop's opener. Besides what it was asked to open, it notes how many
// files of the session's runtime folder it inherited: an opener (a browser, in real life)
// must not keep the single-instance lock alive.
const char OpenerScript[] = R"(#!/bin/sh
held=0
if [ -n "$XDG_RUNTIME_DIR" ]; then
    held=$(ls -l /proc/$$/fd | grep -c -F -- "-> $XDG_RUNTIME_DIR/")
fi
printf '%s|%s|%s\n' "$#" "$held" "$*" >> "$LIRRATO_OPENED"
)";

// One parsed record line: how many arguments the opener got, how many runtime-folder files it held
// open, and the arguments joined by spaces.
struct Opened {
    int arguments = 0;
    int runtimeFilesHeld = 0;
    QString target;
};

QList<Opened> readOpened(const QString& record) {
    QList<Opened> calls;
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines)
        calls.append({line.section(u'|', 0, 0).toInt(), line.section(u'|', 1, 1).toInt(),
                      line.section(u'|', 2)});
    return calls;
}

// Targets in the order the openings were appended, which is what the list comparisons in the tests
// rely on.
QStringList openedTargets(const QString& record) {
    QStringList targets;
    for (const Opened& call : readOpened(record))
        targets << call.target;
    return targets;
}

// Keeps the source's file name. QFile::copy refuses to overwrite, so callers use fresh folders or
// empty them first.
bool copyInto(const QString& folder, const QString& source) {
    const QString target = folder + u'/' + QFileInfo(source).fileName();
    return QFile::copy(source, target);
}

// The maker's notification service, answering on a connection and thread of its own so
// that this process's blocking call to it can be served.
class NotifyService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "VOVuvevo.CNotify")
  public:
    // Reply answers at once and ErrorReply sends a D-Bus error. NoReply defers the reply and never
    // sends it, so the caller waits until its own timeout.
    enum Answer { Reply, ErrorReply, NoReply };
    struct Call {
        qint64 pid;
        QString appKey;
        QString information;
    };

    // Atomic because the test thread sets the answer while the service thread reads it inside
    // Notify.
    void setAnswer(Answer answer) { m_answer.storeRelaxed(answer); }
    void clear() {
        QMutexLocker locker(&m_lock);
        m_calls.clear();
    }
    // Copies out only the calls whose sender pid matches. This separates this process's call from
    // those of child copies running at the same time.
    QList<Call> callsFrom(qint64 pid) const {
        QMutexLocker locker(&m_lock);
        QList<Call> found;
        for (const Call& call : m_calls)
            if (call.pid == pid)
                found << call;
        return found;
    }

  public slots:
    // Exported by ExportAllSlots and run on the service thread the object was moved to. The
    // sender's pid is asked of the bus daemon from the message's unique sender name. Returning
    // normally sends an empty reply.
    void Notify(const QString& appKey, const QString& information) {
        const qint64 pid = connection().interface()->servicePid(message().service()).value();
        {
            QMutexLocker locker(&m_lock);
            m_calls.append({pid, appKey, information});
        }
        if (m_answer.loadRelaxed() == ErrorReply)
            sendErrorReply(QDBusError::Failed, u"busy"_s);
        else if (m_answer.loadRelaxed() == NoReply)
            setDelayedReply(true); // and never answered
    }

  private:
    // Mutable so the const callsFrom can still lock it. It guards m_calls against the service
    // thread appending while the test thread reads.
    mutable QMutex m_lock;
    QList<Call> m_calls;
    QAtomicInt m_answer{Reply};
};

// Notes how each file dialog is set up as it appears.
class DialogWatcher : public QObject {
  public:
    // Installed on the application, so it sees the Show event of a dialog created and run modally
    // inside a button's click handler.
    DialogWatcher() { qApp->installEventFilter(this); }
    ~DialogWatcher() override { qApp->removeEventFilter(this); }

    // Every field is overwritten on each Show of a file dialog, so after several dialogs the last
    // one's setup is what remains.
    QString objectName;
    QStringList nameFilters;
    QString selectedNameFilter;
    bool nonNative = false;
    bool detailsHidden = false;
    QStringList shownFilters; // as the dialog's list of file types reads
    // Patterns the dialog's file system model actually filters by, as opposed to the descriptions
    // it displays.
    QStringList appliedPatterns;

  protected:
    // Returns false so the dialog still handles its own Show. The combo box and model are looked
    // up by the names Qt's own dialog widgets use. When they are absent, shownFilters stays empty
    // and appliedPatterns keeps its previous value.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QFileDialog*>(watched);
        if (dialog && event->type() == QEvent::Show) {
            objectName = dialog->objectName();
            nameFilters = dialog->nameFilters();
            selectedNameFilter = dialog->selectedNameFilter();
            nonNative = dialog->testOption(QFileDialog::DontUseNativeDialog);
            detailsHidden = dialog->testOption(QFileDialog::HideNameFilterDetails);
            shownFilters.clear();
            if (const auto* types = dialog->findChild<QComboBox*>(u"fileTypeCombo"_s))
                for (int i = 0; i < types->count(); ++i)
                    shownFilters << types->itemText(i);
            if (const auto* model = dialog->findChild<QFileSystemModel*>())
                appliedPatterns = model->nameFilters();
        }
        return false;
    }
};

} // namespace

// Each slot is one QtTest case. init runs before each of them and renews the record file, so
// openedTargets(m_record) only ever shows the current test's openings.
class TestStartup : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_record; // what the opener was asked to open during the current test
    // Incremented by init. Record files are numbered so that a late write from an earlier test's
    // opener cannot land in the current test's record.
    int m_recordNumber = 0;
    QThread m_serviceThread;
    NotifyService* m_service = nullptr;
    // Holds a placeholder connection until initTestCase replaces it with the private session-bus
    // connection. In a child copy it is never replaced.
    QDBusConnection m_serviceBus{u"unused"_s};

    QString at(const QString& name) const { return m_dir.filePath(name); }
    // A child copy is recognised solely by ChildVariable being present in its environment,
    // whatever its value.
    static bool isChild() { return qEnvironmentVariableIsSet(ChildVariable); }
    static qint64 ownPid() { return QCoreApplication::applicationPid(); }

    // A failing QVERIFY here returns only from this helper. The test is marked failed, but the
    // caller carries on.
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(at(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // Starts from this process's environment, which already has init's record path, and then
    // overrides the runtime folder and the record. This gives the opener script a runtime folder
    // whose held files it can count.
    QProcessEnvironment childEnvironment(const QString& runtime, const QString& record) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(QString::fromLatin1(RecordVariable), record);
        return env;
    }

  private slots:
    // Runs in child copies too, which need the opener on PATH, but they stop before the service
    // setup. Each process writes the script into its own temporary folder.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkdir(u"opener"_s));
        QFile opener(at(u"opener/xdg-open"_s));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        QVERIFY(opener.write(OpenerScript) > 0);
        opener.close();
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Before anything is opened: Qt looks the opener up once.
        qputenv("PATH", QFile::encodeName(at(u"opener"_s)) + ':' + qgetenv("PATH"));
        if (isChild())
            return;

        // CRLF, a blank line and a leading space. chooseSourceFile expects this file to appear in
        // the text box as "\nfirst line\n second".
        writeFile(u"文本 a.txt"_s, "first line\r\n\r\n second\n");
        QVERIFY(QDir(m_dir.path()).mkdir(u"folder"_s));

        // Moved to its thread before the thread starts and before it is exported. Calls then
        // arrive on the service thread while the window's blocking call waits on the main thread.
        m_service = new NotifyService;
        m_service->moveToThread(&m_serviceThread);
        m_serviceThread.start();
        m_serviceBus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"lirrato-test-notify"_s);
        QVERIFY2(m_serviceBus.isConnected(), "no session bus: run inside scripts/test-env.sh");
        // Exported at "/", which is where the window's Notify call is expected to arrive.
        QVERIFY(m_serviceBus.registerObject(u"/"_s, m_service, QDBusConnection::ExportAllSlots));
    }

    // Child copies never created the service and return here. Unregistering comes before stopping
    // the thread, and deleting comes after the thread has finished, so no call can reach a deleted
    // object.
    void cleanupTestCase() {
        if (!m_service)
            return;
        m_serviceBus.unregisterObject(u"/"_s);
        QDBusConnection::disconnectFromBus(m_serviceBus.name());
        m_serviceThread.quit();
        m_serviceThread.wait();
        delete m_service;
    }

    // The record is set even in child copies, which override the path their parent handed them.
    // The service's answer and bus name are reset because earlier rows may have changed both.
    void init() {
        m_record = at(u"opened-%1.txt"_s.arg(++m_recordNumber));
        qputenv(RecordVariable, QFile::encodeName(m_record));
        if (!m_service)
            return;
        m_service->clear();
        m_service->setAnswer(NotifyService::Reply);
        if (!m_serviceBus.interface()->isServiceRegistered(NotifyName))
            QVERIFY(m_serviceBus.registerService(NotifyName));
    }

    // The answer is stored as an int because the enum is not a registered metatype for QFETCH.
    void startUp_data() {
        QTest::addColumn<bool>("serviceRuns");
        QTest::addColumn<int>("answer");
        QTest::newRow("service answers") << true << int(NotifyService::Reply);
        QTest::newRow("service answers with an error") << true << int(NotifyService::ErrorReply);
        QTest::newRow("service never answers") << true << int(NotifyService::NoReply);
        QTest::newRow("no service") << false << 0;
    }
    // Whatever the service does, including never replying, Form_Load must return with no message
    // shown and the defaults filled in from the program's own folder.
    void startUp() {
        QFETCH(bool, serviceRuns);
        QFETCH(int, answer);
        // Only this row gives up the name. init claims it again before the next test.
        if (!serviceRuns)
            QVERIFY(m_serviceBus.unregisterService(NotifyName));
        // The "no service" row passes 0, which is Reply. It has no effect because nothing can
        // reach the service.
        m_service->setAnswer(NotifyService::Answer(answer));

        MessageCatcher catcher;
        frmTTS form;
        form.Form_Load();

        QVERIFY2(catcher.messages.isEmpty(), qPrintable(catcher.texts().join(u'\n')));
        const QString text = frmTTS::programDirectory() + u"/english.txt"_s;
        QCOMPARE(form.txtIn->text(), text);
        QCOMPARE(form.txtWord->toPlainText(), readSourceText(text));
        QCOMPARE(form.txtOut->text(), frmTTS::programDirectory() + u"/english.mp3"_s);
        QVERIFY(form.voice());
        QVERIFY(form.VoiceCB->count() > 0);
        // Polled because the opener is a separate process that writes the record on its own
        // schedule.
        QTRY_COMPARE(openedTargets(m_record), QStringList{StartPage});
        if (serviceRuns) {
            // Exactly one call from this process, which rules out a retried or duplicated
            // notification.
            QTRY_COMPARE(m_service->callsFrom(ownPid()).size(), 1);
            const NotifyService::Call call = m_service->callsFrom(ownPid()).first();
            QCOMPARE(call.appKey, u"zezer"_s);
            QCOMPARE(call.information, OtherInformation);
        }
    }

    void closing_data() {
        QTest::addColumn<bool>("speaking");
        QTest::newRow("idle") << false;
        QTest::newRow("while a preview speaks") << true;
    }
    // Closes the window, either idle or in the middle of a spoken preview. The exit page must be
    // opened and the voice released in both cases.
    void closing() {
        QFETCH(bool, speaking);
        if (speaking && !testSinksAvailable())
            QSKIP("needs the test sound server");
        MessageCatcher catcher;
        frmTTS form;
        form.Form_Load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTRY_COMPARE(openedTargets(m_record), QStringList{StartPage});

        // Records what reaches test sink A. This lets the test hear that speech starts and that it
        // stops after close.
        MonitorRecorder monitor(testSinkName('A'));
        if (speaking) {
            // The output is chosen by its description, so the preview plays on the monitored sink.
            QVERIFY_THROWS_NO_EXCEPTION(form.AudioOutputCB->selectText(testSinkDescription('A')));
            form.txtWord->setPlainText(LongText);
            QVERIFY(monitor.start());
            // Pressed and released as separate events, like a mouse, rather than with click().
            QTest::mousePress(form.cmdRead, Qt::LeftButton);
            QTest::mouseRelease(form.cmdRead, Qt::LeftButton);
            // An RMS level above 0.01 over the last 300 ms counts as speech being heard. The test
            // allows up to 20 s for it to start.
            QTRY_VERIFY_WITH_TIMEOUT(monitor.recentRms(300) > 0.01, 20000);
        }

        QVERIFY(form.close());
        QVERIFY(!form.voice());
        // Parentheses keep the list's comma from splitting the macro's arguments. The exit page
        // must follow the start page, with no other opening in between.
        QTRY_COMPARE(openedTargets(m_record), (QStringList{StartPage, ExitPage}));
        if (speaking)
            QTRY_VERIFY_WITH_TIMEOUT(monitor.recentRms(300) < 0.001, 20000);
        QVERIFY2(catcher.messages.isEmpty(), qPrintable(catcher.texts().join(u'\n')));
    }

    // Expected results per pick. For cancel, the "before.txt" source box ends up empty, while the
    // output box and the text box keep their earlier values.
    void chooseSourceFile_data() {
        QTest::addColumn<QString>("pick"); // empty: Cancel
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("word");
        const QString file = at(u"文本 a.txt"_s);
        QTest::newRow("text file")
            << file << file << file + u".mp3"_s << u"\nfirst line\n second"_s;
        QTest::newRow("cancel") << QString() << QString() << u"before.mp3"_s << u"before"_s;
        // A book chosen under "all files" gives the text it will be read as.
        const QString docx = at(u"书 b.docx"_s);
        // QFile::copy will not replace an existing file, so any leftover copy is removed first.
        QFile::remove(docx);
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/books/lighthouse.docx"), docx));
        // The expected text comes from readBook, so this row follows the book reader rather than a
        // fixed string.
        QTest::newRow("DOCX") << docx << docx << docx + u".mp3"_s << readBook(docx).text();
    }
    void chooseSourceFile() {
        QFETCH(QString, pick);
        QFETCH(QString, in);
        QFETCH(QString, out);
        QFETCH(QString, word);
        MessageCatcher catcher;
        DialogWatcher dialog;
        frmTTS form;
        form.txtIn->setText(u"before.txt"_s);
        form.txtOut->setText(u"before.mp3"_s);
        form.txtWord->setPlainText(u"before"_s);

        // Set up before the click because the dialog runs modally inside cmdSelect's click
        // handler.
        answerNextFileDialog(pick);
        form.cmdSelect->click();

        // The watcher's fields hold the setup of the dialog that just closed. Every row must see
        // the same dialog setup, including the cancel row.
        QCOMPARE(dialog.objectName, u"cdgMore"_s);
        QVERIFY(dialog.nonNative);
        QCOMPARE(dialog.nameFilters, (QStringList{TextFilter, AllFilter}));
        // Without the patterns behind each description, as the dialog shows them.
        QCOMPARE(dialog.selectedNameFilter, u"*.txt(文本文件)"_s);
        QVERIFY(dialog.detailsHidden);
        QCOMPARE(dialog.shownFilters, (QStringList{u"*.txt(文本文件)"_s, u"*.*(所有文件)"_s}));
        // Although both types are offered, only the text pattern is in force when the dialog
        // opens.
        QCOMPARE(dialog.appliedPatterns, QStringList{u"*.txt"_s});
        QVERIFY2(catcher.messages.isEmpty(), qPrintable(catcher.texts().join(u'\n')));
        QCOMPARE(form.txtIn->text(), in);
        QCOMPARE(form.txtOut->text(), out);
        QCOMPARE(form.txtWord->toPlainText(), word);
    }

    // What each file type of the dialog lists, as the user picks it.
    void fileTypesList_data() {
        // Index into the dialog's list of file types: 0 is text files and 1 is all files.
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("text files") << 0 << QStringList{u"b.txt"_s, u"sub"_s};
        QTest::newRow("all files")
            << 1 << QStringList{u"README"_s, u"b.txt"_s, u"c.md"_s, u"sub"_s};
    }
    // Each 20 ms poll does one step: it goes to the folder, picks the type as a user would, waits
    // until the listing is fetched, then reads and sorts the rows. It closes the dialog on a match
    // or after 100 further reads, about 2 s at 20 ms per poll. A wrong list therefore still gets
    // time to settle.
    void fileTypesList() {
        QFETCH(int, type);
        QFETCH(QStringList, listed);
        // One folder per row, so the listings of the two rows cannot mix.
        const QString folder = at(u"types %1"_s.arg(type));
        QVERIFY(QDir().mkpath(folder + u"/sub"_s));
        // The global writeFile is called with "::" because the member writeFile would otherwise
        // hide it.
        for (const QString& name : {u"README"_s, u"b.txt"_s, u"c.md"_s})
            ::writeFile(folder + u'/' + name, "text\n");

        QStringList seen;
        int ticks = 0; // the folder is read in the background; a wrong list gets time too
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* types = dialog ? dialog->findChild<QComboBox*>(u"fileTypeCombo"_s) : nullptr;
            auto* view = dialog ? dialog->findChild<QListView*>(u"listView"_s) : nullptr;
            if (!types || !view)
                return;
            if (QDir(dialog->directory()) != QDir(folder)) {
                dialog->setDirectory(folder); // as the user goes there
                return;
            }
            if (types->currentIndex() != type) {
                types->setCurrentIndex(type);
                // setCurrentIndex alone does not emit activated, which is the signal that carries
                // a user's choice. It is emitted by hand so the dialog applies the type.
                emit types->activated(type);
                return;
            }
            const QModelIndex root = view->rootIndex();
            // While the model can still fetch rows, a count taken now could miss files.
            if (view->model()->canFetchMore(root))
                return;
            seen.clear();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                seen << view->model()->index(row, 0, root).data().toString();
            seen.sort();
            if (seen == listed || ++ticks > 100)
                dialog->reject();
        });
        poll.start(20);
        frmTTS form;
        form.cmdSelect->click();
        // Compared as joined strings, so a failure prints both lists in full.
        QCOMPARE(seen.join(u'|'), listed.join(u'|'));
    }

    // A proposal in the documents folder stands even before the folder exists; only the
    // documents folder is made on the way, not any folder a typing slip names.
    void conversionMakesDocumentsFolder_data() {
        // The typo row names a folder next to the documents folder. That folder must not be
        // created, and its conversion must fail.
        QTest::addColumn<QString>("output"); // under the home folder
        QTest::addColumn<bool>("converts");
        QTest::newRow("documents folder") << u"文档/english.mp3"_s << true;
        QTest::newRow("other folder") << u"文挡/english.mp3"_s << false;
    }
    void conversionMakesDocumentsFolder() {
        QFETCH(QString, output);
        QFETCH(bool, converts);
        // A separate home folder per data tag keeps what one row creates out of the other row.
        const QString home = at(u"home %1"_s.arg(QTest::currentDataTag()));
        ::writeFile(home + u"/.config/user-dirs.dirs"_s,
                    "XDG_DOCUMENTS_DIR=\"$HOME/\xe6\x96\x87\xe6\xa1\xa3\"\n");
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + u"/.config"_s));
        // Puts HOME and XDG_CONFIG_HOME back even when a check fails and returns early, so later
        // tests see the real values.
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            qputenv("XDG_CONFIG_HOME", oldConfig);
        });
        QCOMPARE(frmTTS::documentsFolder(), home + u"/文档"_s);

        MessageCatcher catcher;
        frmTTS form;
        form.InitVoiceSettings();
        // Clears whatever voice setup reported, so the single message counted below is the
        // conversion's.
        catcher.clear();
        QSignalSpy finished(&form, &frmTTS::conversionFinished);
        form.txtIn->setText(at(u"文本 a.txt"_s));
        form.txtOut->setText(home + u'/' + output);
        form.txtWord->setPlainText(u"Hello."_s);
        form.cmdConvert->click();
        // Up to 60 s for the conversion to end. The signal's first argument is its success flag.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.at(0).at(0).toBool(), converts);
        QCOMPARE(QFileInfo(home + u'/' + output).size() > 0, converts);
        // The output's parent folder exists only in the documents row, where the conversion made
        // it. The typo row leaves it absent.
        QCOMPARE(QFileInfo::exists(QFileInfo(home + u'/' + output).path()), converts);
        QCOMPARE(catcher.messages.size(), 1);
        // A successful conversion reports with an information box and a failed one with a critical
        // box, one message in each case.
        QCOMPARE(catcher.messages[0].icon,
                 converts ? QMessageBox::Information : QMessageBox::Critical);
    }

    // Even root cannot open a socket for reading, and the dialog offers it like a file.
    void chosenFileUnreadable() {
        const QString path = at(u"socket.txt"_s);
        // Binding a Unix socket leaves a socket file at the path. The file remains after the
        // descriptor is closed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // Strictly less, so the zeroed address keeps a terminating null after the copied name.
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        QCOMPARE(bound, 0);

        MessageCatcher catcher;
        frmTTS form;
        form.txtWord->setPlainText(u"before"_s);
        answerNextFileDialog(path);
        form.cmdSelect->click();

        // The chosen path still fills both boxes. Only the text box is left alone, and one
        // critical message names the file.
        QCOMPARE(form.txtIn->text(), path);
        QCOMPARE(form.txtOut->text(), path + u".mp3"_s);
        QCOMPARE(form.txtWord->toPlainText(), u"before"_s);
        QCOMPARE(catcher.messages.size(), 1);
        QCOMPARE(catcher.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(catcher.messages[0].text.contains(path), qPrintable(catcher.messages[0].text));
    }

    void loadTextFileFailures_data() {
        QTest::addColumn<QString>("path");
        // Each row must leave the text untouched and show one critical message titled as expected
        // that names the path.
        QTest::newRow("missing file") << at(u"没有 这个.txt"_s);
        QTest::newRow("folder") << at(u"folder"_s);
        QTest::newRow("empty name") << QString();
        // Refused before reading, which would hang the window or fill the memory.
        QTest::newRow("named pipe") << at(u"pipe"_s);
        QTest::newRow("endless device") << u"/dev/zero"_s;
        QTest::newRow("larger than any text") << at(u"huge.txt"_s);
    }
    void loadTextFileFailures() {
        QFETCH(QString, path);
        // The fifo persists in the temporary folder, so it is created only if an earlier run in
        // this process left none.
        if (path == at(u"pipe"_s) && !QFile::exists(path))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (path == at(u"huge.txt"_s)) {
            QFile huge(path);
            // resize makes a sparse file exactly one byte over largestSourceFile(), so the size
            // check, not the content, has to refuse it.
            QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(largestSourceFile() + 1));
        }
        MessageCatcher catcher;
        frmTTS form;
        form.txtWord->setPlainText(u"before"_s);

        form.LoadTextFile(path);

        QCOMPARE(form.txtWord->toPlainText(), u"before"_s);
        QCOMPARE(catcher.messages.size(), 1);
        const MessageCatcher::Message message = catcher.messages.first();
        QCOMPARE(message.title, u"提示"_s);
        QCOMPARE(message.icon, QMessageBox::Critical);
        // Names the file and says what is wrong with it.
        QVERIFY2(message.text.contains(path), qPrintable(message.text));
        // More than the path plus four characters, so the message has to say something beyond the
        // bare name.
        QVERIFY2(message.text.size() > path.size() + 4, qPrintable(message.text));
    }

    // A text that fits the limit may still not fit the memory left: a message, no crash.
    void loadingOutOfMemory() {
        const QString path = at(u"big.txt"_s);
        {
            QFile big(path);
            // 64 << 20 is 64 MiB.
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(64 << 20));
        }
        MessageCatcher catcher;
        frmTTS form;
        form.txtWord->setPlainText(u"before"_s);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        struct rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_AS, &old), 0);
        QFile status(u"/proc/self/statm"_s);
        QVERIFY(status.open(QIODevice::ReadOnly));
        // The first field of statm is the process's total virtual size in pages.
        const qint64 pages = status.readAll().split(' ').first().toLongLong();
        // Room for the file's bytes, not for the text decoded from them.
        struct rlimit tight = old;
        // For example, 50000 pages of 4096 bytes allow about 195 MiB plus 96 MiB. The 64 MiB file
        // fits in the 96 MiB headroom, but its decoded text does not.
        tight.rlim_cur = rlim_t(pages * ::sysconf(_SC_PAGESIZE) + (96 << 20));
        QCOMPARE(::setrlimit(RLIMIT_AS, &tight), 0);
        form.LoadTextFile(path);
        // The old limit is restored right after the load, so the checks and later tests run
        // without the cap.
        QCOMPARE(::setrlimit(RLIMIT_AS, &old), 0);

        QCOMPARE(form.txtWord->toPlainText(), u"before"_s);
        QCOMPARE(catcher.messages.size(), 1);
        QCOMPARE(catcher.messages.first().icon, QMessageBox::Critical);
        QVERIFY2(catcher.messages.first().text.contains(path),
                 qPrintable(catcher.messages.first().text));
    }

    // The program copied elsewhere finds its texts beside itself, whatever that folder is
    // called. The copy is this test program, which then looks at its own window.
    void startUpInOtherFolders_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("withText");
        QTest::addColumn<bool>("withBus");
        QTest::addColumn<bool>("withReadme");
        QTest::newRow("folder named a.txt") << u"x/a.txt/bin"_s << true << true << true;
        QTest::newRow("folder named B.TXT") << u"B.TXT"_s << true << true << true;
        QTest::newRow("spaces and Chinese") << u"with spaces 中文"_s << true << true << true;
        QTest::newRow("default text missing") << u"no text"_s << false << true << true;
        QTest::newRow("no session bus") << u"no bus"_s << true << false << true;
        QTest::newRow("read-me missing") << u"no readme"_s << true << true << false;
    }
    void startUpInOtherFolders() {
        QFETCH(QString, folder);
        QFETCH(bool, withText);
        QFETCH(bool, withBus);
        QFETCH(bool, withReadme);
        // Rows with slashes make nested folders, such as a bin folder inside one named a.txt.
        const QString programs = at(u"programs/"_s + folder);
        const QString built = QCoreApplication::applicationDirPath();
        QVERIFY(QDir().mkpath(programs));
        QVERIFY(copyInto(programs, QCoreApplication::applicationFilePath()));
        if (withReadme)
            QVERIFY(copyInto(programs, built + u"/readme.txt"_s));
        if (withText)
            QVERIFY(copyInto(programs, built + u"/english.txt"_s));

        QTemporaryDir runtime;
        // The record path given here is replaced by the child's own init. Only the runtime folder
        // setting takes effect.
        QProcessEnvironment env = childEnvironment(runtime.path(), at(u"unused"_s));
        // Tells the child which files were left out of its folder. startUpAsChild checks its
        // expectations against this value.
        env.insert(QString::fromLatin1(ChildVariable), !withText     ? u"no text"_s
                                                       : !withReadme ? u"no readme"_s
                                                                     : u"text"_s);
        if (!withBus)
            env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + at(u"no-bus"_s));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(programs + u'/' + QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                    {u"startUpAsChild"_s});
        QVERIFY(child.waitForStarted());
        // Kept so the service's records can be filtered by this child's pid after it exits.
        const qint64 pid = child.processId();
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        // An early exit would also end with status 0, but without the totals.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                     output.contains("Totals:"),
                 output.constData());

        // A child with a bus must have notified, and the loop checks the content of each such
        // call. A child without a bus must have made no call.
        const QList<NotifyService::Call> calls = m_service->callsFrom(pid);
        QCOMPARE(calls.isEmpty(), !withBus);
        for (const NotifyService::Call& call : calls) {
            QCOMPARE(call.appKey, u"zezer"_s);
            QCOMPARE(call.information, OtherInformation);
        }
    }

    // Installed, the program's folder is not the user's to write: the output is proposed in
    // the user's documents folder, and nothing makes that folder before a conversion. Root
    // may write anywhere, so as root the copy runs as the user nobody.
    void startUpInReadOnlyFolder() {
        // QTemporaryDir is private to its owner. Its permissions are widened below so that another
        // user can enter it.
        QTemporaryDir open; // others may enter it
        QVERIFY(open.isValid());
        const QFile::Permissions readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(open.path(), readable | QFile::WriteOwner));
        const QString programs = open.filePath(u"programs"_s);
        const QString home = open.filePath(u"home"_s);
        const QString runtime = open.filePath(u"runtime"_s);
        for (const QString& folder : {programs, home + u"/.config"_s, runtime})
            QVERIFY(QDir().mkpath(folder));
        const QString built = QCoreApplication::applicationDirPath();
        QVERIFY(copyInto(programs, QCoreApplication::applicationFilePath()));
        QVERIFY(copyInto(programs, built + u"/english.txt"_s));
        QVERIFY(copyInto(programs, built + u"/readme.txt"_s));
        // Made read-only after the copies, so the program's folder cannot be written, as in an
        // installed copy.
        QVERIFY(QFile::setPermissions(programs, readable));
        QVERIFY(
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ::writeFile(home + u"/.config/user-dirs.dirs"_s,
                    "XDG_DOCUMENTS_DIR=\"$HOME/\xe6\x96\x87\xe6\xa1\xa3\"\n");
        ::writeFile(open.filePath(u"client.conf"_s), "autospawn = no\n");

        QStringList command{programs + u'/' +
                                QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                            u"startUpAsChild"_s};
        // As root, the home and runtime folders are handed to nobody, and the child is started
        // through setpriv with that user's ids and no extra groups.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            QVERIFY(nobody);
            for (const QString& path :
                 {home, home + u"/.config"_s, home + u"/.config/user-dirs.dirs"_s, runtime})
                QCOMPARE(
                    ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid),
                    0);
            command = QStringList{u"--reuid=%1"_s.arg(nobody->pw_uid),
                                  u"--regid=%1"_s.arg(nobody->pw_gid), u"--clear-groups"_s} +
                      command;
            command.prepend(u"setpriv"_s);
        }
        QProcessEnvironment env = childEnvironment(runtime, home + u"/opened.txt"_s);
        env.insert(QString::fromLatin1(ChildVariable), u"read only"_s);
        env.insert(u"HOME"_s, home);
        env.remove(u"XDG_CONFIG_HOME"_s);
        // The test's sound server and bus are out of another user's reach; none is tried.
        env.insert(u"PULSE_SERVER"_s, open.filePath(u"no-server"_s));
        env.insert(u"PULSE_CLIENTCONFIG"_s, open.filePath(u"client.conf"_s));
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + open.filePath(u"no-bus"_s));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // takeFirst splits off the executable, which is setpriv or the copied test, from its
        // arguments.
        child.start(command.takeFirst(), command);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                     output.contains("PASS   : TestStartup::startUpAsChild()"),
                 output.constData());
        // Starting up must only propose the documents folder, not create it.
        QVERIFY(!QFileInfo::exists(home + u"/文档"_s));
    }

    void startUpAsChild() {
        if (!isChild())
            QSKIP("run by startUpInOtherFolders in a copy of this program");
        // Reached from startUpInReadOnlyFolder. A message about the unreachable sound server is
        // expected and caught, so it does not block.
        if (qEnvironmentVariable(ChildVariable) == u"read only"_s) {
            MessageCatcher catcher; // of the sound server out of reach
            frmTTS form;
            form.Form_Load();
            QVERIFY(!QFileInfo(frmTTS::programDirectory()).isWritable());
            QCOMPARE(form.txtIn->text(), frmTTS::programDirectory() + u"/english.txt"_s);
            QCOMPARE(form.txtOut->text(), QDir::homePath() + u"/文档/english.mp3"_s);
            QVERIFY(!QFileInfo::exists(QDir::homePath() + u"/文档"_s));
            return;
        }
        const bool withText = qEnvironmentVariable(ChildVariable) != u"no text"_s;
        const bool withReadme = qEnvironmentVariable(ChildVariable) != u"no readme"_s;
        const QString folder = frmTTS::programDirectory();
        const QString text = folder + u"/english.txt"_s;
        MessageCatcher catcher;
        {
            // Scoped so this window is destroyed before the second window is made below.
            frmTTS form;
            // Taken before Form_Load, so the missing-text case can check the text box is left
            // unchanged.
            const QString designText = form.txtWord->toPlainText();
            form.Form_Load();
            // Messages of Form_Load come before the window shows.
            if (withText) {
                QVERIFY2(catcher.messages.isEmpty(), qPrintable(catcher.texts().join(u'\n')));
                QCOMPARE(form.txtWord->toPlainText(), readSourceText(text));
            } else {
                // Without the default text, Form_Load reports exactly one critical message naming
                // that file and still fills in the two paths.
                QCOMPARE(catcher.messages.size(), 1);
                QCOMPARE(catcher.messages[0].icon, QMessageBox::Critical);
                QVERIFY2(catcher.messages[0].text.contains(text),
                         qPrintable(catcher.messages[0].text));
                QCOMPARE(form.txtWord->toPlainText(), designText);
            }
            QCOMPARE(form.txtIn->text(), text);
            QCOMPARE(form.txtOut->text(), folder + u"/english.mp3"_s);
            form.show();
            QTRY_COMPARE(openedTargets(m_record), QStringList{StartPage});

            catcher.clear();
            // catcher was cleared just before, so only messages from the help button are counted.
            form.CmdHelp->click();
            if (!withReadme) {
                // Said by the window, rather than by an editor that may never come up.
                QCOMPARE(catcher.messages.size(), 1);
                QCOMPARE(catcher.messages[0].icon, QMessageBox::Critical);
                QVERIFY2(catcher.messages[0].text.contains(folder + u"/readme.txt"_s),
                         qPrintable(catcher.messages[0].text));
                QVERIFY(form.close());
                QTRY_VERIFY(openedTargets(m_record).contains(ExitPage));
                QCOMPARE(openedTargets(m_record), (QStringList{StartPage, ExitPage}));
                return;
            }
            // Two openings, the start page and the read-me, so any line that is not the start page
            // is the help opening.
            QTRY_COMPARE(readOpened(m_record).size(), 2);
            Opened help;
            for (const Opened& call : readOpened(m_record))
                if (call.target != StartPage)
                    help = call;
            QCOMPARE(help.arguments, 1);
            QVERIFY2(QUrl(help.target).isLocalFile(), qPrintable(help.target));
            QCOMPARE(QUrl(help.target).toLocalFile(), folder + u"/readme.txt"_s);
            // The opener must have held no file in the runtime folder, so it cannot keep the
            // single-instance lock alive.
            QCOMPARE(help.runtimeFilesHeld, 0);

            QVERIFY(form.close());
            QTRY_VERIFY(openedTargets(m_record).contains(ExitPage));
        }
        // A second window of the same process is no second copy of the program.
        catcher.clear();
        // A window made after the first has closed must still start normally. It reports one
        // message only when the default text is missing.
        frmTTS again;
        again.Form_Load();
        QCOMPARE(again.txtOut->text(), folder + u"/english.mp3"_s);
        QCOMPARE(catcher.messages.size(), withText ? 0 : 1);
    }

    void secondCopyEndsAtOnce_data() {
        QTest::addColumn<bool>("session"); // whether the session has its own runtime folder
        QTest::newRow("session folder") << true;
        // Then the lock must not sit in the shared folder for temporary files, where another
        // user could take its name first: a held lock there changes nothing.
        QTest::newRow("no session folder") << false;
    }

    // The real program, copied to a folder of its own: a second copy started while the
    // first runs ends at once, and killing the first leaves no lock behind.
    void secondCopyEndsAtOnce() {
        QFETCH(bool, session);
        const QString built = QCoreApplication::applicationDirPath();
        // Runs the built program rather than a copy of this test binary, so it needs that target
        // built next to the test.
        QVERIFY2(QFile::exists(built + u"/lirrato"_s), "build the lirrato target first");
        const QString folder = at(u"lirrato 中文"_s);
        // Emptied so the copies below succeed, since QFile::copy does not overwrite.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        for (const QString& record : {u"first.txt"_s, u"second.txt"_s, u"third.txt"_s})
            QFile::remove(at(record));
        for (const QString& name : {u"lirrato"_s, u"english.txt"_s, u"readme.txt"_s})
            QVERIFY(copyInto(folder, built + u'/' + name));

        QTemporaryDir runtime;
        QTemporaryDir otherTemp;
        QTemporaryDir home;
        // A stranger's lock under the name the program once used in the shared folder.
        const QString stranger = otherTemp.filePath(u"lirrato-%1.lock"_s.arg(::getuid()));
        const int strangerLock =
            ::open(QFile::encodeName(stranger).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(strangerLock >= 0);
        const auto unlock = qScopeGuard([strangerLock] { ::close(strangerLock); });
        // Taken without blocking, so the test fails at once if the lock is already held.
        QVERIFY(::flock(strangerLock, LOCK_EX | LOCK_NB) == 0);
        if (::geteuid() == 0)
            QVERIFY(::fchown(strangerLock, 65534, 65534) == 0);
        // Returns 0 when the copy fails to start, which the QVERIFY on the pid reports.
        const auto start = [&](QProcess& copy, const QString& record) {
            QProcessEnvironment env = childEnvironment(runtime.path(), record);
            env.insert(u"TMPDIR"_s, otherTemp.path());
            // Without a runtime or cache folder and with HOME redirected, the lock has to fall
            // back to the home folder checked at the end.
            if (!session) {
                env.remove(u"XDG_RUNTIME_DIR"_s);
                env.remove(u"XDG_CACHE_HOME"_s);
                env.insert(u"HOME"_s, home.path());
            }
            copy.setProcessEnvironment(env);
            copy.setProcessChannelMode(QProcess::MergedChannels);
            copy.start(folder + u"/lirrato"_s, {});
            return copy.waitForStarted() ? copy.processId() : 0;
        };
        // Exactly one call with the expected key, so a second notification from the same pid also
        // fails.
        const auto notified = [this](qint64 pid) {
            const QList<NotifyService::Call> calls = m_service->callsFrom(pid);
            return calls.size() == 1 && calls[0].appKey == u"zezer"_s;
        };

        QProcess first;
        const qint64 firstPid = start(first, at(u"first.txt"_s));
        QVERIFY(firstPid);
        QTRY_VERIFY_WITH_TIMEOUT(notified(firstPid), 60000);
        QTRY_COMPARE(openedTargets(at(u"first.txt"_s)), QStringList{StartPage});

        QProcess second;
        const qint64 secondPid = start(second, at(u"second.txt"_s));
        QVERIFY(secondPid);
        // The second copy must exit normally with code 0 while the first keeps running.
        QVERIFY(second.waitForFinished(60000));
        QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0,
                 second.readAll().constData());
        QCOMPARE(first.state(), QProcess::Running);
        // The second copy still opens the start page, but it sends no notification.
        QTRY_COMPARE(openedTargets(at(u"second.txt"_s)), QStringList{StartPage});
        QVERIFY(m_service->callsFrom(secondPid).isEmpty());

        // Killed without any chance to clean up, so the third copy can only start fully if the
        // first one's lock went with it.
        first.kill();
        QVERIFY(first.waitForFinished());
        QProcess third;
        const qint64 thirdPid = start(third, at(u"third.txt"_s));
        QVERIFY(thirdPid);
        QTRY_VERIFY_WITH_TIMEOUT(notified(thirdPid), 60000);
        // By now an exit page of the second copy would long have been noted.
        QCOMPARE(openedTargets(at(u"second.txt"_s)), QStringList{StartPage});
        third.kill();
        QVERIFY(third.waitForFinished());
        if (!session) {
            const QFileInfo lockFolder(home.filePath(u".cache/lirrato"_s));
            QVERIFY(lockFolder.isDir());
            // Only owner bits may be set on the lock folder. For example, 0700 passes, while 0755
            // leaves group and other bits and fails.
            QCOMPARE(lockFolder.permissions() &
                         ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                           QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::Permissions());
        }
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
