// Start-up, shutdown, help and the source text.
#include "failure.h"
#include "frmtts.h"
#include "names.h"
#include "notifystartup.h"
#include "spvoice.h"
#include "textfile.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QUrl>
#include <new>

namespace {

QString makerPage(const char* path) {
    return QStringLiteral(LIRRATO_MAKER_HOST) + QLatin1String(path);
}

// The desktop's opener runs on its own; whether it finds a browser is not our concern.
void openPage(const QString& address) {
    QDesktopServices::openUrl(QUrl(address));
}

} // namespace

void frmTTS::Form_Load() {
    try {
        openPage(makerPage("/notify/vovuvevo1.htm"));
        InitVoiceSettings();
        txtIn->setText(programDirectory() + QStringLiteral("/english.txt"));
        LoadTextFile(txtIn->text());
        txtOut->setText(writableOutputPath(OutputNames::startupOutputPath(txtIn->text())));
        QString appKey = QStringLiteral("zezer");
        modMain::NotifyStartup(appKey);
    } catch (const Failure& failure) {
        this->failure(failure.description());
    }
}

void frmTTS::closeEvent(QCloseEvent* event) {
    if (mConverting) {
        // The conversion still uses the voice; the window closes when it is done.
        mCloseRequested = true;
        event->ignore();
        return;
    }
    qint16 cancel = 0;
    Form_Unload(cancel);
    event->accept();
}

void frmTTS::Form_Unload(qint16&) {
    try {
        openPage(makerPage("/notify/vovuvevo2.htm"));
    } catch (...) {
    }
    mobjVoice.reset();
}

QString frmTTS::documentsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

// Installed, the program's folder belongs to the system: a user's first conversion would
// fail there, so the same name is proposed in the user's documents folder.
QString frmTTS::writableOutputPath(const QString& path) {
    if (QFileInfo(programDirectory()).isWritable())
        return path;
    return documentsFolder() + u'/' + QFileInfo(path).fileName();
}

// The documents folder named in a proposal may not exist yet; it is made only when a
// conversion writes into it.
void frmTTS::makeDocumentsFolderFor(const QString& outputPath) {
    const QString folder = QFileInfo(outputPath).absolutePath();
    if (folder == documentsFolder() && !QFileInfo::exists(folder))
        QDir().mkpath(folder);
}

void frmTTS::CmdHelp_Click() {
    const QString readme = programDirectory() + QStringLiteral("/readme.txt");
    if (!QFileInfo(readme).isFile()) {
        failure(QStringLiteral("找不到说明文件：") + readme);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(readme)))
        failure(QStringLiteral("无法打开说明文件：") + readme);
}

void frmTTS::cmdSelect_Click() {
    try {
        cdgMore.Filter = QStringLiteral("*.txt(文本文件)|*.txt|*.*(所有文件)|*.*");
        cdgMore.CancelError = true;
        cdgMore.ShowOpen();
        txtIn->setText(cdgMore.FileName);
        txtOut->setText(OutputNames::chosenFileOutputPath(txtIn->text()));
    } catch (const Failure&) {
        txtIn->clear();
        return;
    }
    LoadTextFile(txtIn->text());
}

void frmTTS::LoadTextFile(const QString& path) {
    QString text;
    try {
        text = readSourceText(path);
    } catch (const Failure& failure) {
        this->failure(failure.description());
        return;
    } catch (const std::bad_alloc&) {
        failure(QStringLiteral("内存不足，无法载入文件 “%1”。").arg(path));
        return;
    }
    txtWord->setPlainText(text);
}
