// Converting the text into a WAV file and an MP3 file: the window's side of a conversion
// job, which asks, shows and gives the voice its device back.
#include "conversionjob.h"
#include "failure.h"
#include "frmtts.h"
#include "listbox.h"
#include "messages.h"
#include "modmain.h"
#include "mp3encoder.h"
#include "names.h"
#include "spvoice.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QThread>

namespace {

constexpr int ProgressSteps = 1000;
constexpr int ProgressDelayMs = 500; // a short text converts without a dialog flashing up

// Keeps mouse and keys away from the window while a conversion runs, before the progress
// dialog takes over.
class InputBlocker : public QObject {
  public:
    explicit InputBlocker(QWidget* window) : m_window(window) { qApp->installEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != m_window)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
            return true;
        default:
            return false;
        }
    }

  private:
    QWidget* m_window;
};

// Why a source file that is there in name cannot be converted from.
QString unusableSourceMessage(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("输入的文件名是文件夹，不是文本文件，请重新输入!");
    if (info.isFile() && info.size() == 0)
        return QStringLiteral("输入的文件是空的，请重新输入!");
    return QStringLiteral("输入的文件名不存在，请重新输入!");
}

} // namespace

qint32 frmTTS::CheckFileNames() {
    if (txtIn->text().isEmpty()) {
        info(QStringLiteral("请选择要转换的源文本文件!"));
        txtIn->setFocus();
        return 0;
    }
    if (modMain::FileExists(txtIn->text()) == 0) {
        info(unusableSourceMessage(txtIn->text()));
        txtIn->clear();
        txtIn->setFocus();
        return 0;
    }
    if (txtOut->text().isEmpty()) {
        info(QStringLiteral("请输入生成的语音文件名!"));
        txtOut->setFocus();
        return 0;
    }
    return 1;
}

void frmTTS::cmdConvert_Click() {
    if (mConversion || CheckFileNames() == 0)
        return;
    const QString outputName = OutputNames::outputName(txtOut->text());
    if (outputName.isEmpty()) {
        info(QStringLiteral("请输入生成的语音文件名!"));
        txtOut->setFocus();
        return;
    }
    const auto source = ConversionJob::Source::ofText(txtWord->toPlainText(), txtIn->text());
    ConversionJob::Plan plan;
    plan.mp3 = outputName;
    plan.wav = OutputNames::wavNameFor(outputName);
    plan.replace = true; // once the user agreed below
    const Outcome checked = ConversionJob::checkSource(source, plan);
    if (checked.code == Outcome::Code::OutputIsSource) {
        info(QStringLiteral("输出文件不能覆盖源文本文件，请换一个语音文件名!"));
        txtOut->setFocus();
        return;
    }
    if (checked.code == Outcome::Code::NoText) {
        info(QStringLiteral("没有要转换的文字，请输入或载入文本!"));
        txtWord->setFocus();
        return;
    }
    if (!mobjVoice) {
        failure(QStringLiteral("转换时发生错误：没有可用的语音"));
        return;
    }
    if (!mayWriteOutputs(plan))
        return;

    makeDocumentsFolderFor(outputName);
    plan.speakFlags = mSpeakOptions;
    plan.encoder = Mp3Encoder::locate(programDirectory());
    plan.encoderProcesses = QThread::idealThreadCount();
    try {
        plan.formatCode = FormatCB->itemData32(FormatCB->listIndex());
    } catch (const Failure& failure) {
        this->failure(QStringLiteral("转换时发生错误：") + failure.description());
        return;
    }

    mOutputName = outputName;
    mConverting = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    mInputBlocker = std::make_unique<InputBlocker>(this);
    mConversion = new ConversionJob(*mobjVoice, source, plan, this);
    // The voice keeps its device while it converts; the chosen device and format are taken
    // up again all the same. With no device at all, or the chosen one away (nothing selected
    // in the list), there is none to pick again, and AudioOutputCB_Click would report that
    // after every conversion.
    connect(mConversion, &ConversionJob::renderingDone, this, [this](bool wavComplete) {
        if (mobjVoice->GetAudioOutputs().Count() == 0 || AudioOutputCB->listIndex() < 0)
            return;
        if (wavComplete)
            AudioOutputCB_Click();
        else
            giveVoiceItsDevice();
    });
    // A voice tag in the text moves the voice list, as it does in a preview.
    connect(mConversion, &ConversionJob::VoiceChange, mobjVoice.get(), &SpVoice::VoiceChange);
    connect(mConversion, &ConversionJob::finished, this, &frmTTS::onConversionFinished);
    mConversion->start();
    if (mConversion) // it did begin
        showConversionProgress();
}

bool frmTTS::mayWriteOutputs(const ConversionJob::Plan& plan) {
    const Outcome targets = ConversionJob::checkTargets(plan);
    if (targets.code == Outcome::Code::OutputNotAFile) {
        info(QStringLiteral("“%1” 是文件夹或设备，不是普通文件，无法写入。请换一个语音文件名!")
                 .arg(targets.file));
        txtOut->setFocus();
        return false;
    }
    const QStringList taken = ConversionJob::existingOutputs(plan);
    if (taken.isEmpty())
        return true;
    const QString question =
        taken.size() == 1
            ? QStringLiteral("文件 “%1” 已经存在。要替换它吗？").arg(taken[0])
            : QStringLiteral("下列文件已经存在：\n%1\n要替换它们吗？").arg(taken.join(u'\n'));
    if (askYesNo(this, question))
        return true;
    txtOut->setFocus();
    return false;
}

void frmTTS::showConversionProgress() {
    auto* dialog = new QProgressDialog(QStringLiteral("正在转换…"), QStringLiteral("取消"), 0,
                                       ProgressSteps, this);
    dialog->setObjectName(QStringLiteral("conversionProgress"));
    dialog->setWindowTitle(QStringLiteral("转换"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(ProgressDelayMs);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setValue(0);
    mProgress = dialog;
    connect(dialog, &QProgressDialog::canceled, mConversion, &ConversionJob::cancel);
    connect(mConversion, &ConversionJob::progressed, dialog,
            [this](const ConversionJob::Progress& progress) {
                mProgress->setLabelText(QStringLiteral("正在朗读文字：%1%\n正在编码 MP3：%2%")
                                            .arg(qRound(progress.rendered * 100))
                                            .arg(qRound(progress.encoded * 100)));
                mProgress->setValue(qRound(progress.overall() * ProgressSteps));
            });
}

void frmTTS::onConversionFinished(const Outcome& outcome) {
    // Progress reports and ticks already queued, or coming while a message below is open,
    // would otherwise reach the progress handler after the dialog is gone.
    if (mConversion)
        mConversion->disconnect();
    if (mProgress) {
        mProgress->disconnect(this);
        // Deleted only later, as this may run from its Cancel button; until then it must
        // neither stay on screen nor show itself from its own timer above the message.
        mProgress->reset();
        mProgress->hide();
        mProgress->deleteLater();
        mProgress = nullptr;
    }
    mInputBlocker.reset();
    switch (outcome.code) {
    case Outcome::Code::Succeeded:
        QApplication::restoreOverrideCursor();
        info(QStringLiteral("转换完成，成功生成MP3音频文件:") + mOutputName);
        break;
    case Outcome::Code::RenderingFailed:
        failure(outcome.message);
        QApplication::restoreOverrideCursor();
        break;
    case Outcome::Code::Refused:
        failure(QStringLiteral("转换时发生错误：") + outcome.message);
        QApplication::restoreOverrideCursor();
        break;
    case Outcome::Code::OutOfMemory:
        failure(QStringLiteral("转换时发生错误：内存不足，文字太长。请把文字分成几部分转换。"));
        QApplication::restoreOverrideCursor();
        break;
    case Outcome::Code::Cancelled:
        QApplication::restoreOverrideCursor();
        break;
    default:
        QApplication::restoreOverrideCursor();
        failure(outcome.message);
        break;
    }
    if (mConversion) {
        mConversion->deleteLater();
        mConversion = nullptr;
    }
    mConverting = false;
    emit conversionFinished(outcome.succeeded());
    if (mCloseRequested)
        close();
}
