#pragma once

#include "options.h"

#include <QObject>
#include <QProcess>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// Converts the chapters of books side by side: each chapter by a copy of this program that
// reads the chapter's text from its standard input, as many at a time as there are cores.
// One voice renders on one core, so chapters in turn would leave the others to the encoder
// alone; copies side by side finish a book sooner.
class ChapterProcesses : public QObject {
    Q_OBJECT
  public:
    struct Settings {
        QString program;
        QStringList arguments; // the voice, the format, the subtitles, as given to this run
        QString album;         // empty: the book's name
        int atOnce = 1;
        bool showProgress = false; // across the book, as the copies report it
        // Asked when a copy ends badly: whether this run was told to stop, by a signal that
        // the copy may have died of before this run saw it.
        std::function<bool()> interrupted;
    };

    ChapterProcesses(Settings settings, std::FILE* errors);
    ~ChapterProcesses() override;

    // Returns the chapters that failed, each told on the error stream with its book.
    int run(const QList<ConvertOptions::Job>& chapters);
    // Ends the copies under way, which leave nothing half made, and starts no more.
    void stop();

  signals:
    void allDone();

  private:
    struct Copy {
        std::unique_ptr<QProcess> process;
        qsizetype chapter = 0;
        double rendered = 0; // shares of the chapter, as the copy reports them
        double encoded = 0;
        QByteArray unread; // the start of a report line
    };

    // What a copy is told for one chapter.
    QStringList argumentsFor(const ConvertOptions::Job& chapter) const;
    int encoderProcesses() const;
    void startNext();
    void onFinished(Copy* copy);
    void readProgress(Copy* copy);
    void showProgress();
    void report(const ConvertOptions::Job& chapter, const QString& description);

    Settings m_settings;
    std::FILE* m_errors;
    QList<ConvertOptions::Job> m_chapters;
    std::vector<std::unique_ptr<Copy>> m_running;
    qsizetype m_next = 0;
    int m_done = 0;
    int m_failed = 0;
    bool m_stopped = false;
    qsizetype m_doneLength = 0;  // text of the chapters done
    qsizetype m_totalLength = 0; // text of all chapters
    QString m_shownProgress;
};
