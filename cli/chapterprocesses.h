#pragma once

#include "jobs.h"

#include <QObject>
#include <QProcess>
#include <memory>
#include <vector>

// Converts the chapters of books side by side: each chapter by a copy of this program that
// reads the chapter's text from its standard input, as many at a time as there are cores.
// One voice renders on one core, so chapters in turn would leave the others to the encoder
// alone; copies side by side finish a book sooner.
class Reporter;

class ChapterProcesses : public QObject {
    Q_OBJECT
  public:
    struct Settings {
        QString program;
        QStringList arguments; // the voice, the format, the subtitles, as given to this run
        QString album;         // empty: the book's name
        int atOnce = 1;
    };

    ChapterProcesses(Settings settings, Reporter& reporter);
    ~ChapterProcesses() override;

    // Returns the chapters that failed, each reported with its book.
    int run(const QList<Jobs::Job>& chapters);
    // Ends the copies under way, which leave nothing half made, and starts no more.
    void stop();

  signals:
    void allDone();

  private:
    struct Copy {
        std::unique_ptr<QProcess> process;
        qsizetype chapter = 0;
    };

    // What a copy is told for one chapter.
    QStringList argumentsFor(const Jobs::Job& chapter) const;
    int encoderProcesses() const;
    void startNext();
    void onFinished(Copy* copy);
    static QString failureOf(QProcess& process);
    void report(const Jobs::Job& chapter, const QString& description);

    Settings m_settings;
    Reporter& m_reporter;
    QList<Jobs::Job> m_chapters;
    std::vector<std::unique_ptr<Copy>> m_running;
    qsizetype m_next = 0;
    int m_done = 0;
    int m_failed = 0;
    bool m_stopped = false;
};
