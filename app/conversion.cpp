// Converting the text into a WAV file and an MP3 file.
#include "failure.h"
#include "frmtts.h"
#include "listbox.h"
#include "modmain.h"
#include "mp3encoder.h"
#include "names.h"
#include "spvoice.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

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
    if (CheckFileNames() == 0)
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

    mConverting = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto stream = std::make_shared<SpFileStream>();
    try {
        if (!mobjVoice)
            throw Failure(QStringLiteral("没有可用的语音"));
        stream->Format().setType(FormatCB->itemData32(FormatCB->listIndex()));
        stream->Open(wavName, SpFileStream::SSFMCreateForWrite, false);
        mobjVoice->setAllowAudioOutputFormatChangesOnNextSet(false);
        mobjVoice->setAudioOutputStream(stream);
        mobjVoice->Speak(text, mSpeakOptions);
        // The window keeps painting while the voice renders, but takes no input.
        while (!mobjVoice->WaitUntilDone(50))
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        AudioOutputCB_Click();
        stream->Close();
    } catch (const Failure& failure) {
        this->failure(QStringLiteral("转换时发生错误：") + failure.description());
        stream->Discard();
        if (mobjVoice)
            giveVoiceItsDevice();
        QApplication::restoreOverrideCursor();
        finishConversion(false);
        return;
    }
    stream.reset();
    QApplication::restoreOverrideCursor();
    QCoreApplication::processEvents();
    mOutputName = outputName;
    if (EncodeMp3(wavName, outputName) == 0)
        finishConversion(false);
}

qint32 frmTTS::EncodeMp3(const QString& wavName, const QString& mp3Name) {
    const QString encoder = Mp3Encoder::locate(programDirectory());
    if (encoder.isEmpty()) {
        failure(QStringLiteral(
                    "找不到 MP3 编码器 lame。请安装 lame，或把 lame 放在程序所在的文件夹 “%1” 中。")
                    .arg(programDirectory()));
        return 0;
    }
    mEncoder->start(encoder, wavName, mp3Name);
    return 1;
}

void frmTTS::onEncoderFinished(bool succeeded, const QString& description) {
    if (succeeded)
        info(QStringLiteral("转换完成，成功生成MP3音频文件:") + mOutputName);
    else
        failure(description);
    finishConversion(succeeded);
}

void frmTTS::finishConversion(bool succeeded) {
    mConverting = false;
    emit conversionFinished(succeeded);
    if (mCloseRequested)
        close();
}
