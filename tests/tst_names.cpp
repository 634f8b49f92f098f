/*
 * Tests output naming, same-file detection, working-file naming, conversion job checks, moving
 * results into place and the program's file-existence check. Each test is a Qt data-driven pair:
 * the _data slot fills a table and the matching slot runs once per row. initTestCase builds one
 * fixture directory holding a four-byte file, an empty file, a subfolder, and a symbolic and a
 * hard link to the first file, and then makes it the current directory so relative paths in rows
 * resolve inside it. cleanupTestCase restores the old current directory. The job and placement
 * tests make their own temporary directory for each row.
 */
#include "conversionjob.h"
#include "modmain.h"
#include "names.h"
#include "outputfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Succeeds only when the file opens for writing and every byte is written. A short write returns
// false, so the calling QVERIFY fails.
bool writeText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// m_dir lives as long as the test object, so every fixture path stays valid across all rows. The
// directory is removed when the object is destroyed.
class TestNames : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Saved before switching into the fixture, so cleanupTestCase can put the process's working
    // directory back.
    QString m_oldCurrent;

    // Joins a name onto the fixture directory's path. Rows pass names with ./ and .. in them, so
    // sameFile receives unnormalised paths.
    QString at(const QString& name) const { return m_dir.filePath(name); }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // a.txt gets exactly four bytes, so fileExists sees a non-empty file and the links below
        // point at something with content.
        QFile full(at("a.txt"));
        QVERIFY(full.open(QIODevice::WriteOnly) && full.write("text") == 4);
        full.close();
        // Opened and closed without writing, which leaves a zero-byte file.
        QFile empty(at("empty.txt"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QVERIFY(QDir(m_dir.path()).mkdir("sub"));
        // QFile::link makes a symbolic link. ::link from unistd.h makes a hard link, takes
        // byte-encoded names and returns 0 on success.
        QVERIFY(QFile::link(at("a.txt"), at("symlink.txt")));
        QVERIFY(::link(QFile::encodeName(at("a.txt")), QFile::encodeName(at("hard.txt"))) == 0);
        // The current directory moves into the fixture only once it is complete, so relative rows
        // such as a.txt and new.mp3 name entries there.
        m_oldCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }

    // Runs while m_dir still exists, before the temporary directory is removed with the object.
    void cleanupTestCase() { QDir::setCurrent(m_oldCurrent); }

    // The rows expect startupOutputPath to replace a final lowercase .txt of the file name with
    // .mp3 and otherwise append .mp3. They expect chosenFileOutputPath to append .mp3 in every row
    // except when there is no extension. A folder named a.txt is left untouched by both.
    void sourceToOutput_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("atStartup");
        QTest::addColumn<QString>("afterChoosing");

        QTest::newRow("beside the program") << "/opt/lirrato/english.txt"
                                            << "/opt/lirrato/english.mp3"
                                            << "/opt/lirrato/english.txt.mp3";
        QTest::newRow("folder named a.txt") << "/opt/a.txt/english.txt"
                                            << "/opt/a.txt/english.mp3"
                                            << "/opt/a.txt/english.txt.mp3";
        QTest::newRow("folder named a.txt, no extension") << "/opt/a.txt/english"
                                                          << "/opt/a.txt/english.mp3"
                                                          << "/opt/a.txt/english.mp3";
        QTest::newRow("capital .TXT") << "/opt/X.TXT"
                                      << "/opt/X.TXT.mp3"
                                      << "/opt/X.TXT.mp3";
        QTest::newRow(".txt not last") << "/opt/a.txt.bak"
                                       << "/opt/a.txt.bak.mp3"
                                       << "/opt/a.txt.bak.mp3";
        QTest::newRow("spaces and Chinese")
            << u"/home/用户/我的 文本.txt"_s << u"/home/用户/我的 文本.mp3"_s
            << u"/home/用户/我的 文本.txt.mp3"_s;
    }

    // Both functions are checked on the same source, so each row fixes the startup name and the
    // after-choosing name together.
    void sourceToOutput() {
        QFETCH(QString, source);
        QFETCH(QString, atStartup);
        QFETCH(QString, afterChoosing);
        QCOMPARE(OutputNames::startupOutputPath(source), atStartup);
        QCOMPARE(OutputNames::chosenFileOutputPath(source), afterChoosing);
    }

    // outputName trims spaces at both ends. wavNameFor replaces a final .mp3 of any case with .wav
    // or appends .wav: /out/A.MP3 becomes /out/A.wav, and /out/a.wav becomes /out/a.wav.wav.
    void outputAndWavNames_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("wav");

        QTest::newRow("spaces around") << "  /out/a.mp3  "
                                       << "/out/a.mp3"
                                       << "/out/a.wav";
        QTest::newRow("inner spaces kept") << " /out/a b .mp3"
                                           << "/out/a b .mp3"
                                           << "/out/a b .wav";
        // Tab and the ideographic space U+3000 are not trimmed. Since the name then ends in U+3000
        // rather than .mp3, .wav is appended after it.
        QTest::newRow("only U+0020 trimmed")
            << u"\t/out/a.mp3\u3000"_s << u"\t/out/a.mp3\u3000"_s << u"\t/out/a.mp3\u3000.wav"_s;
        QTest::newRow("capital .MP3") << "/out/A.MP3"
                                      << "/out/A.MP3"
                                      << "/out/A.wav";
        QTest::newRow("no extension") << "/out/a"
                                      << "/out/a"
                                      << "/out/a.wav";
        QTest::newRow(".wav typed") << "/out/a.wav"
                                    << "/out/a.wav"
                                    << "/out/a.wav.wav";
        // Only the last path component is tested for .mp3, so x.mp3s and x.mp3 as folder names
        // make no difference.
        QTest::newRow("folder with .mp3 in its name") << "/out/x.mp3s/a.mp3"
                                                      << "/out/x.mp3s/a.mp3"
                                                      << "/out/x.mp3s/a.wav";
        QTest::newRow("folder .mp3, file without") << "/out/x.mp3/a"
                                                   << "/out/x.mp3/a"
                                                   << "/out/x.mp3/a.wav";
        QTest::newRow("Chinese") << u"/输出/中文 名.Mp3"_s << u"/输出/中文 名.Mp3"_s
                                 << u"/输出/中文 名.wav"_s;
        QTest::newRow("leading -") << "-a.mp3"
                                   << "-a.mp3"
                                   << "-a.wav";
        // Three spaces trim to an empty name, and an empty name gives just .wav, which still
        // differs from it.
        QTest::newRow("only spaces") << "   "
                                     << ""
                                     << ".wav";
    }

    void outputAndWavNames() {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        QFETCH(QString, wav);
        QCOMPARE(OutputNames::outputName(typed), name);
        QCOMPARE(OutputNames::wavNameFor(name), wav);
        // Holds for every row, including .wav typed, where doubling the extension keeps the two
        // names apart.
        QVERIFY(wav != name);
    }

    // Existing files count as the same when they are the same file on disk: through dot segments,
    // relative against absolute, and symbolic or hard links. Missing files compare by where they
    // would be. One existing and one missing is never the same, and two empty paths are not the
    // same either.
    void sameFile_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");

        QTest::newRow("same name") << at("a.txt") << at("a.txt") << true;
        QTest::newRow("dots in the path") << at("sub/../a.txt") << at("./a.txt") << true;
        QTest::newRow("relative and absolute") << "a.txt" << at("a.txt") << true;
        QTest::newRow("symbolic link") << at("symlink.txt") << at("a.txt") << true;
        QTest::newRow("hard link") << at("hard.txt") << at("a.txt") << true;
        QTest::newRow("different files") << at("empty.txt") << at("a.txt") << false;
        // new.mp3 exists in neither form. The relative name resolves against the fixture made
        // current in initTestCase, so it matches sub/../new.mp3 by place alone.
        QTest::newRow("neither exists, same place") << "new.mp3" << at("sub/../new.mp3") << true;
        QTest::newRow("neither exists, other places")
            << at("new.mp3") << at("sub/new.mp3") << false;
        QTest::newRow("one missing") << at("a.txt") << at("a.txt.mp3") << false;
        // The second path holds a NUL after a.txt. Expecting false means sameFile must not let the
        // NUL shorten the name to a.txt.
        QTest::newRow("cut short by NUL") << at("a.txt") << at(u"a.txt\0x"_s) << false;
        QTest::newRow("both empty") << ""
                                    << "" << false;
    }

    // Each row is checked in both argument orders, so sameFile must give the same answer either
    // way round.
    void sameFile() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(OutputNames::sameFile(a, b), same);
        QCOMPARE(OutputNames::sameFile(b, a), same);
    }

    // Working names sit beside the result and are never longer than a name that fits.
    void workingNames_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("short") << u"a.wav"_s;
        // In UTF-8 each of these characters is three bytes, so the name is 78×3+4 = 238 bytes.
        // With the leading dot and .0123abcd.partial it would reach 256, so the original part must
        // be shortened.
        QTest::newRow("78 Chinese characters") << u"长"_s.repeated(78) + u".wav"_s;
        // 83×3+5 = 254 bytes, just inside 255.
        QTest::newRow("as long as a name may be") << u"长"_s.repeated(83) + u"a.wav"_s;
        // Each emoji is four UTF-8 bytes and two UTF-16 units, giving 62×4+5 = 253 bytes.
        // Shortening must not split a surrogate pair.
        QTest::newRow("four-byte characters") << u"😀"_s.repeated(62) + u"a.mp3"_s;
        // 251+4 = 255 bytes.
        QTest::newRow("ASCII at the limit") << u"x"_s.repeated(251) + u".mp3"_s;
    }
    void workingNames() {
        QFETCH(QString, name);
        const QString path = at(name);
        // The second argument is the text placed before .partial. A fixed value makes the expected
        // suffix known.
        const QString working = OutputFiles::workingName(path, u"0123abcd"_s);
        QCOMPARE(QFileInfo(working).absolutePath(), QFileInfo(path).absolutePath());
        const QByteArray bytes = QFile::encodeName(QFileInfo(working).fileName());
        // The bound of 248 bytes leaves room for the seven characters of the .XXXXXX pattern added
        // to the reserved name further down.
        QVERIFY2(bytes.size() <= 255 - 7, bytes.constData());
        // Even when the original part is shortened, the name keeps its leading dot and its full
        // suffix.
        QVERIFY(bytes.startsWith('.') && bytes.endsWith(".0123abcd.partial"));
        // Cut between characters: the name decodes back without a replacement character.
        QVERIFY(!QFileInfo(working).fileName().contains(QChar::ReplacementCharacter));
        // Names of 200 encoded bytes or fewer are kept whole: short becomes
        // .a.wav.0123abcd.partial.
        if (QFile::encodeName(name).size() <= 200)
            QCOMPARE(QFileInfo(working).fileName(), u'.' + name + u".0123abcd.partial"_s);

        // Real files of that name can be made, and a temporary file made from the name too.
        const QString reserved = OutputFiles::reserveWorkingFile(path);
        QVERIFY(QFile::exists(reserved));
        QTemporaryFile temporary(reserved + u".XXXXXX"_s);
        QVERIFY2(temporary.open(), qPrintable(temporary.errorString()));
        // Removes the reserved file so the shared fixture keeps only what initTestCase made. The
        // QTemporaryFile removes its own file when it goes out of scope.
        QVERIFY(QFile::remove(reserved));
    }

    // Two results put in place together; when the second cannot be, the first place gets
    // back what it held.
    // What a conversion job finds before it writes anything: a folder or a device at any
    // output counts before a file that is merely there.
    void jobChecks_data() {
        QTest::addColumn<QString>("atMp3"); // "", "file", "folder" or "source"
        QTest::addColumn<QString>("atWav");
        // When keepWav is false, the WAV path is not a kept output. The "folder at a WAV not kept"
        // row relies on this.
        QTest::addColumn<bool>("keepWav");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<Outcome::Code>("code");
        QTest::addColumn<QString>("file"); // "mp3" or "wav"

        using C = Outcome::Code;
        QTest::newRow("free") << ""
                              << "" << true << false << C::Succeeded << "";
        QTest::newRow("MP3 there") << "file"
                                   << "" << true << false << C::OutputTaken << "mp3";
        QTest::newRow("MP3 there, replaced") << "file"
                                             << "" << true << true << C::Succeeded << "";
        QTest::newRow("MP3 there, folder at the WAV")
            << "file"
            << "folder" << true << true << C::OutputNotAFile << "wav";
        // Even without replace, the folder at the WAV is what gets reported, not the MP3 file that
        // is merely there.
        QTest::newRow("MP3 there, folder at the WAV, not replaced")
            << "file"
            << "folder" << true << false << C::OutputNotAFile << "wav";
        QTest::newRow("folder at a WAV not kept")
            << ""
            << "folder" << false << false << C::Succeeded << "";
        // plan.mp3 is the source itself, and replace does not let the job write over it.
        QTest::newRow("MP3 is the source") << "source"
                                           << "" << true << true << C::OutputIsSource << "mp3";
    }
    void jobChecks() {
        QFETCH(QString, atMp3);
        QFETCH(QString, atWav);
        QFETCH(bool, keepWav);
        QFETCH(bool, replace);
        QFETCH(Outcome::Code, code);
        QFETCH(QString, file);
        QTemporaryDir dir;
        const QString source = dir.filePath(u"a.txt"_s);
        QVERIFY(writeText(source, "Hello."));
        ConversionJob::Plan plan;
        // For the source row, the MP3 output is the source path rather than a.mp3.
        plan.mp3 = atMp3 == u"source"_s ? source : dir.filePath(u"a.mp3"_s);
        plan.wav = dir.filePath(u"a.wav"_s);
        plan.keepWav = keepWav;
        plan.replace = replace;
        // Puts at each output what its column names: a file holding older content or a folder. An
        // empty value or source adds nothing, since the source is already written.
        for (const auto& [path, what] : {std::pair{plan.mp3, atMp3}, std::pair{plan.wav, atWav}}) {
            if (what == u"file"_s)
                QVERIFY(writeText(path, "older"));
            else if (what == u"folder"_s)
                QVERIFY(QDir().mkpath(path));
        }

        // checkTargets runs only when checkSource succeeds, so the row's code comes from the first
        // check that fails.
        Outcome outcome = ConversionJob::checkSource(ConversionJob::Source::ofFile(source), plan);
        if (outcome.succeeded())
            outcome = ConversionJob::checkTargets(plan);

        QCOMPARE(outcome.code, code);
        // A message is present exactly when the outcome failed.
        QCOMPARE(outcome.message.isEmpty(), outcome.succeeded());
        // outcome.file names the path at fault: empty on success, otherwise plan.mp3 or plan.wav
        // as the row says.
        QCOMPARE(outcome.file, file.isEmpty() ? QString() : file == u"mp3"_s ? plan.mp3 : plan.wav);
        // The MP3 path is listed as existing when a file is there, including when that file is the
        // source.
        QCOMPARE(ConversionJob::existingOutputs(plan).contains(plan.mp3),
                 atMp3 == u"file"_s || atMp3 == u"source"_s);
    }

    void placeTogether_data() {
        QTest::addColumn<QString>("atFirst"); // "", "file" or "folder"
        QTest::addColumn<QString>("atSecond");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<bool>("placed");

        QTest::newRow("both free") << ""
                                   << "" << false << true;
        // With replace, existing files at both places are overwritten.
        QTest::newRow("both taken, replace") << "file"
                                             << "file" << true << true;
        // The second place is taken and replace is off, so nothing is placed. The first place,
        // free before, must stay free.
        QTest::newRow("second taken, no replace") << ""
                                                  << "file" << false << false;
        QTest::newRow("first taken, no replace") << "file"
                                                 << "" << false << false;
        // A folder cannot be replaced even when replace is on. The first place must get its old
        // file back.
        QTest::newRow("folder at the second") << "file"
                                              << "folder" << true << false;
        QTest::newRow("folder at the second, first free") << ""
                                                          << "folder" << true << false;
        QTest::newRow("folder at the first") << "folder"
                                             << "file" << true << false;
    }
    void placeTogether() {
        QFETCH(QString, atFirst);
        QFETCH(QString, atSecond);
        QFETCH(bool, replace);
        QFETCH(bool, placed);
        QTemporaryDir dir;
        // Each move goes from a hidden working file to its visible result name in the same
        // directory.
        const QList<OutputFiles::Move> moves{{dir.filePath(u".one"_s), dir.filePath(u"one"_s)},
                                             {dir.filePath(u".two"_s), dir.filePath(u"two"_s)}};
        const auto put = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
        };
        for (const auto& [move, what] :
             {std::pair{moves[0], atFirst}, std::pair{moves[1], atSecond}}) {
            // Each working file holds "new " plus its target path, and an existing target holds
            // "old " plus the path. The content therefore shows which file ended up where.
            QVERIFY(put(move.from, "new " + move.to.toUtf8()));
            if (what == u"file"_s)
                QVERIFY(put(move.to, "old " + move.to.toUtf8()));
            else if (what == u"folder"_s)
                QVERIFY(QDir().mkpath(move.to + u"/inside"_s));
        }
        // The listing before the call, hidden working files included, is what a failed placement
        // must leave behind.
        const auto before =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        const Outcome outcome = OutputFiles::placeTogether(moves, replace);

        QCOMPARE(outcome.succeeded(), placed);
        QCOMPARE(outcome.message.isEmpty(), placed);
        for (const auto& [move, what] :
             {std::pair{moves[0], atFirst}, std::pair{moves[1], atSecond}}) {
            // On failure a file target still holds its old content, a folder is untouched and a
            // free target does not exist. This proves a first move already done was undone.
            if (placed)
                QCOMPARE(read(move.to), "new " + move.to.toUtf8());
            else if (what == u"file"_s)
                QCOMPARE(read(move.to), "old " + move.to.toUtf8());
            else if (what == u"folder"_s)
                QVERIFY(QFileInfo(move.to + u"/inside"_s).isDir());
            else
                QVERIFY(!QFileInfo::exists(move.to));
        }
        // No working copy is left behind; on failure the results still wait to be removed.
        const QStringList after =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // On success only one and two remain, so the working files were moved rather than copied.
        // On failure the listing equals the one taken before, working files included.
        QCOMPARE(after, placed ? (QStringList{u"one"_s, u"two"_s}) : before);
    }

    void fileExists_data() {
        QTest::addColumn<QString>("path");
        // FileExists returns an int. The rows expect 1 for a non-empty file reached directly or
        // through a link, and 0 for missing, empty-path, zero-byte, folder and NUL-cut paths.
        QTest::addColumn<int>("expected");

        QTest::newRow("non-empty file") << at("a.txt") << 1;
        QTest::newRow("link to non-empty file") << at("symlink.txt") << 1;
        QTest::newRow("missing") << at("missing.txt") << 0;
        QTest::newRow("empty path") << "" << 0;
        QTest::newRow("zero bytes") << at("empty.txt") << 0;
        QTest::newRow("folder") << at("sub") << 0;
        QTest::newRow("cut short by NUL") << at(u"a.txt\0x"_s) << 0;
    }

    void fileExists() {
        QFETCH(QString, path);
        QFETCH(int, expected);
        QCOMPARE(modMain::FileExists(path), expected);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestNames)
#include "tst_names.moc"
