// Converting the text into a WAV file and an MP3 file.
#include "conversion.h"
#include "failure.h"
#include "frmtts.h"
#include "listbox.h"
#include "messages.h"
#include "modmain.h"
#include "mp3encoder.h"
#include "names.h"
#include "outputfiles.h"
#include "spvoice.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <new>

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

} // namespace

qint32 frmTTS::CheckFileNames() {
    try {
        if (txtIn->text().isEmpty()) {
            info(QStringLiteral("请选择要转换的源文本文件!"));
            txtIn->setFocus();
            return 0;
        }
        if (modMain::FileExists(txtIn->text()) == 0) {
            info(QStringLiteral("输入的文件名不存在，请重新输入!"));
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
    } catch (const Failure& failure) {
        this->failure(failure.description());
        return 0;
    }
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
    const QString wavName = OutputNames::wavNameFor(outputName);
    if (OutputNames::sameFile(outputName, txtIn->text()) ||
        OutputNames::sameFile(wavName, txtIn->text())) {
        info(QStringLiteral("输出文件不能覆盖源文本文件，请换一个语音文件名!"));
        txtOut->setFocus();
        return;
    }
    const QString text = txtWord->toPlainText();
    if (text.trimmed().isEmpty()) {
        info(QStringLiteral("没有要转换的文字，请输入或载入文本!"));
        txtWord->setFocus();
        return;
    }
    if (!mobjVoice) {
        failure(QStringLiteral("转换时发生错误：没有可用的语音"));
        return;
    }
    if (!mayWriteOutputs({outputName, wavName}))
        return;

    makeDocumentsFolderFor(outputName);
    Conversion::Request request;
    request.text = text;
    request.speakFlags = mSpeakOptions;
    request.wavPath = wavName;
    request.mp3Path = outputName;
    request.encoder = Mp3Encoder::locate(programDirectory());
    request.encoderProcesses = QThread::idealThreadCount();
    try {
        request.formatCode = FormatCB->itemData32(FormatCB->listIndex());
    } catch (const Failure& failure) {
        this->failure(QStringLiteral("转换时发生错误：") + failure.description());
        return;
    }

    mOutputName = outputName;
    mConverting = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    mInputBlocker = std::make_unique<InputBlocker>(this);
    mConversion = new Conversion(*mobjVoice, request, this);
    // With no device at all, or the chosen one away (nothing selected in the list), there is
    // none to pick again, and AudioOutputCB_Click would report that after every conversion;
    // the voice gets back the stream it had.
    const std::shared_ptr<SpBaseStream> voiceStream = mobjVoice->AudioOutputStream();
    const auto giveDeviceBack = [this, voiceStream](bool wavComplete) {
        if (mobjVoice->GetAudioOutputs().Count() == 0 || AudioOutputCB->listIndex() < 0) {
            mobjVoice->setAllowAudioOutputFormatChangesOnNextSet(false);
            mobjVoice->setAudioOutputStream(voiceStream);
        } else if (wavComplete) {
            AudioOutputCB_Click();
        } else {
            giveVoiceItsDevice();
        }
    };
    connect(mConversion, &Conversion::renderingDone, this, giveDeviceBack);
    connect(mConversion, &Conversion::finished, this, &frmTTS::onConversionFinished);
    try {
        mConversion->start();
    } catch (const Failure& failure) {
        // start() may fail after the voice was already set to speak into the file.
        giveDeviceBack(false);
        onConversionFinished(Conversion::Outcome::RenderingFailed, failure.description());
        return;
    } catch (const std::bad_alloc&) {
        giveDeviceBack(false);
        onConversionFinished(Conversion::Outcome::RenderingFailed,
                             QStringLiteral("内存不足，文字太长。请把文字分成几部分转换。"));
        return;
    }
    showConversionProgress();
}

bool frmTTS::mayWriteOutputs(const QStringList& targets) {
    QStringList taken;
    for (const QString& target : targets) {
        switch (OutputFiles::targetAt(target)) {
        case OutputFiles::Target::NotAFile:
            info(QStringLiteral("“%1” 是文件夹或设备，不是普通文件，无法写入。请换一个语音文件名!")
                     .arg(target));
            txtOut->setFocus();
            return false;
        case OutputFiles::Target::File:
            taken << target;
            break;
        case OutputFiles::Target::Free:
            break;
        }
    }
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
    connect(dialog, &QProgressDialog::canceled, mConversion, &Conversion::cancel);
    connect(mConversion, &Conversion::progressChanged, dialog, [this] {
        const double rendered = mConversion->renderedShare();
        const double encoded = mConversion->encodedShare();
        mProgress->setLabelText(QStringLiteral("正在朗读文字：%1%\n正在编码 MP3：%2%")
                                    .arg(qRound(rendered * 100))
                                    .arg(qRound(encoded * 100)));
        // lame does most of the work: the voice renders many times faster than it encodes.
        mProgress->setValue(qRound((0.2 * rendered + 0.8 * encoded) * ProgressSteps));
    });
    // Encoding goes on after the voice is done; keep the figures moving.
    auto* ticker = new QTimer(dialog);
    connect(ticker, &QTimer::timeout, mConversion, &Conversion::progressChanged);
    ticker->start(250);
}

void frmTTS::onConversionFinished(Conversion::Outcome outcome, const QString& description) {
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
    switch (outcome) {
    case Conversion::Outcome::Succeeded:
        QApplication::restoreOverrideCursor();
        info(QStringLiteral("转换完成，成功生成MP3音频文件:") + mOutputName);
        break;
    case Conversion::Outcome::RenderingFailed:
        failure(QStringLiteral("转换时发生错误：") + description);
        QApplication::restoreOverrideCursor();
        break;
    case Conversion::Outcome::EncodingFailed:
        QApplication::restoreOverrideCursor();
        failure(description);
        break;
    case Conversion::Outcome::Cancelled:
        QApplication::restoreOverrideCursor();
        break;
    }
    if (mConversion) {
        mConversion->deleteLater();
        mConversion = nullptr;
    }
    mConverting = false;
    emit conversionFinished(outcome == Conversion::Outcome::Succeeded);
    if (mCloseRequested)
        close();
}
