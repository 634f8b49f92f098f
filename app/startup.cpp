// Start-up, shutdown, help and the source text.
#include "failure.h"
#include "frmtts.h"
#include "names.h"
#include "notifystartup.h"
#include "spvoice.h"
#include "textfile.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPlainTextEdit>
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
        txtOut->setText(OutputNames::startupOutputPath(txtIn->text()));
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

void frmTTS::CmdHelp_Click() {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(programDirectory() + QStringLiteral("/readme.txt")));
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
