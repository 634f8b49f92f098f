#pragma once

#include "commondialog.h"
#include "conversionjob.h"

#include <QWidget>
#include <memory>

class ListBox;
class QProgressDialog;
class MouseDownButton;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class SpVoice;
class SpObjectToken;
class ReadingMarks;

// Speak-flag bits of the Speech API.
using SpeakOptions = qint32;

// The program's only window.
class frmTTS : public QWidget {
    Q_OBJECT
  public:
    explicit frmTTS(QWidget* parent = nullptr);
    ~frmTTS() override;

    // Runs before the window is first shown.
    void Form_Load();

    // Controls, named as the window defines them.
    QGroupBox* Frame2 = nullptr;
    QLabel* Label2 = nullptr;
    ListBox* VoiceCB = nullptr;
    QLabel* Label3 = nullptr;
    ListBox* FormatCB = nullptr;
    QLabel* Label4 = nullptr;
    QSlider* RateSldr = nullptr;
    QLabel* Label6 = nullptr;
    ListBox* AudioOutputCB = nullptr;
    QGroupBox* fraText = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtIn = nullptr;
    QPushButton* cmdSelect = nullptr;
    QPlainTextEdit* txtWord = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* txtOut = nullptr;
    QPushButton* CmdHelp = nullptr;
    MouseDownButton* cmdRead = nullptr;
    QPushButton* cmdConvert = nullptr;
    CommonDialog cdgMore{this};

    SpVoice* voice() const { return mobjVoice.get(); }
    SpeakOptions speakOptions() const { return mSpeakOptions; }
    // Sets the slider as code does: without running its Scroll handler.
    void setRatePosition(int position);
    // The program's directory; fixed file names are joined to it with "/".
    static QString programDirectory();
    // The user's documents folder, as the desktop names it; it may not exist yet.
    static QString documentsFolder();

    // Settings
    void InitVoiceSettings();
    void LoadFormatEntries();
    void AppendFormatEntry(const QString& text, qint32 code);
    void VoiceCB_Click();
    void AudioOutputCB_Click();
    void FormatCB_Click();
    void RateSldr_Scroll();
    void mobjVoice_VoiceChange(int streamNumber, const QVariant& streamPosition,
                               const SpObjectToken& voiceObjectToken);

    // Start-up, shutdown, help and source text
    void CmdHelp_Click();
    void cmdSelect_Click();
    void LoadTextFile(const QString& path);
    void openDroppedFiles(const QStringList& paths);

    // Preview
    static qint32 ApplyBit(qint32 on, qint32 flags, qint32 mask);
    void cmdRead_MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void mobjVoice_EndStream(int streamNumber, const QVariant& streamPosition);

    // Conversion
    qint32 CheckFileNames();
    void cmdConvert_Click();

  signals:
    // A conversion has ended and shown its last message, if any.
    void conversionFinished(bool succeeded);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createControls();
    bool busy() const;
    void connectHandlers();
    void Form_Unload(qint16& cancel);
    static QString writableOutputPath(const QString& path);
    static void makeDocumentsFolderFor(const QString& outputPath);
    void applyFormatToOutput();
    void giveVoiceItsDevice() noexcept;
    void setPreviewIdle();
    void followPreview();
    void mobjVoice_StreamFailed(int streamNumber, const QString& description);
    void showConversionProgress();
    // Checks what is at the places the results go; asks before replacing a file.
    bool mayWriteOutputs(const ConversionJob::Plan& plan);
    void onConversionFinished(const Outcome& outcome);
    void info(const QString& text);
    void failure(const QString& description);

    std::unique_ptr<SpVoice> mobjVoice;
    SpeakOptions mSpeakOptions = 0;
    int mPreviewStream = 0;
    bool mPreviewing = false; // shown by cmdRead's caption
    ReadingMarks* mReadingMarks = nullptr;
    ConversionJob* mConversion = nullptr;
    QProgressDialog* mProgress = nullptr;
    std::unique_ptr<QObject> mInputBlocker;
    bool mShownOnce = false;
    bool mConverting = false;
    bool mCloseRequested = false;
    QString mOutputName;
};
