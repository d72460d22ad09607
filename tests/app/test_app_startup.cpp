// Start-up and the way out: the language chosen, the checks in their order, the help page
// copied where only the user can change it, the engine drained before its scans go, and the
// preferences dialog.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>
#include <QDesktopServices>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "appcontroller.h"
#include "fake_engine.h"
#include "prefsdialog.h"

class StartupTest : public QObject {
  Q_OBJECT
 private slots:
  // Test mode points QStandardPaths at test folders, and the organization and application names
  // decide where QSettings keeps its values, so these tests leave the user's own settings and
  // files alone.
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Lumenvault Tests"));
    QCoreApplication::setApplicationName(QStringLiteral("Startup"));
  }
  void pickLanguage_data();
  void pickLanguage();
  void checksInOrder_data();
  void checksInOrder();
  void diskServiceTakesThePlaceOfRights();
  void staleLockIsTakenOver();
  void helpPage();
  void drainWaitsForIdleBeforeDeletingScans();
  void preferences();
  void germanTranslationIsBuiltIn();
};

// Loads the German catalog from the program's resources and looks up texts with the same context,
// disambiguation and count that the windows pass, so a lookup that misses any of these fails here.
void StartupTest::germanTranslationIsBuiltIn() {
  QTranslator german;
  QVERIFY(german.load(QStringLiteral(":/de.qm")));
  QCOMPARE(german.translate("MainWindow", "Scan"), QStringLiteral("Durchsuchen"));
  // the count of marked pictures reads right whatever the two numbers are
  QCOMPARE(german.translate("MainWindow", "%1 of %2 items marked (%3)", nullptr, 1),
           QStringLiteral("Markiert: %1 von %2 Dateien (%3)"));
  // A count of 7 must find the same German text as a count of 1, so this message has one form for
  // every number.
  QCOMPARE(german.translate("MainWindow", "%1 of %2 items marked (%3)", nullptr, 7),
           QStringLiteral("Markiert: %1 von %2 Dateien (%3)"));
  QCOMPARE(german.translate("ListView", "Dimensions: %1 x %2", "list view"),
           QStringLiteral("Abmessungen: %1 x %2"));
  QCOMPARE(german.translate("ListView", "Date: N/A", "list view"), QStringLiteral("Datum: k. A."));
  QCOMPARE(german.translate("ListView", "Unreadable parts", "badge"),
           QStringLiteral("Unlesbare Teile"));
  // the slow-card offer counts its slow reads in the right number
  const char *slow = "%n read(s) of the card took more than a second. A card that slows down is often "
                     "failing, and may get worse with every reading. Stop the scan and save the card into "
                     "an image file first? You can then scan the image instead of the card.";
  // The same source text with counts 1 and 3 gives the singular and the plural German form; only
  // their beginnings are compared.
  QVERIFY(german.translate("SlowCardOffer", slow, nullptr, 1)
              .startsWith(QStringLiteral("%n Lesevorgang auf der Karte dauerte ")));
  QVERIFY(german.translate("SlowCardOffer", slow, nullptr, 3)
              .startsWith(QStringLiteral("%n Lesevorgänge auf der Karte dauerten ")));
  // No French catalog is among the resources, so loading it fails.
  QVERIFY(!german.load(QStringLiteral(":/fr.qm")));

  // Qt's own texts come with the program's: a standard button of a message box says German.
  QTranslator program, qt;
  // installTranslations fills both translators, the program's and Qt's own, and returns true when
  // German is found.
  QVERIFY(installTranslations(QStringLiteral("de"), program, qt));
  // An empty Qt translator would leave the standard buttons below in English.
  QVERIFY2(!qt.isEmpty(), "qtbase_de.qm (qt6-translations-l10n) was not loaded");
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
  QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
  QCOMPARE(buttons.button(QDialogButtonBox::Save)->text(), QStringLiteral("Speichern"));
  // Both translators are taken off the application so that later checks see the English source
  // texts.
  QCoreApplication::removeTranslator(&program);
  QCoreApplication::removeTranslator(&qt);
  QTranslator none, noneQt;
  // For French neither catalog loads, and the Qt translator is left empty as well.
  QVERIFY(!installTranslations(QStringLiteral("fr"), none, noneQt));
  QVERIFY(noneQt.isEmpty());
}

// Each row gives the user's language list, the codes the loader accepts, the code expected back
// (empty for none) and every code the loader must have been asked for, in order.
void StartupTest::pickLanguage_data() {
  QTest::addColumn<QStringList>("languages");
  QTest::addColumn<QStringList>("available");
  QTest::addColumn<QString>("chosen");
  QTest::addColumn<QStringList>("tried");
  // An English entry ahead of the others ends the search with no choice, before the loader is
  // asked anything.
  QTest::newRow("English first") << QStringList{"en-US", "de-DE"} << QStringList{"de"} << ""
                                 << QStringList{};
  // The region is cut off before trying: "de-DE" is tried as "de", is refused, and "fr" is then
  // tried and taken.
  QTest::newRow("second language") << QStringList{"de-DE", "fr-FR"} << QStringList{"fr"} << "fr"
                                   << QStringList{"de", "fr"};
  QTest::newRow("none available") << QStringList{"de-DE", "fr"} << QStringList{} << ""
                                  << QStringList{"de", "fr"};
  QTest::newRow("empty list") << QStringList{} << QStringList{"de"} << "" << QStringList{};
  // "C" is tried as it stands and refused, so no language is chosen.
  QTest::newRow("C locale") << QStringList{"C"} << QStringList{"de"} << "" << QStringList{"C"};
  // "-x" is cut at its dash to an empty code, which is still tried and refused before "de" is
  // taken.
  QTest::newRow("leading dash") << QStringList{"-x", "de"} << QStringList{"de"} << "de"
                                << QStringList{"", "de"};
}

void StartupTest::pickLanguage() {
  QFETCH(QStringList, languages);
  QFETCH(QStringList, available);
  QFETCH(QString, chosen);
  QFETCH(QStringList, tried);
  QStringList attempts;
  // The loader records each code it is asked for and accepts only the row's available ones, so
  // both the result and the order of tries are checked.
  QString got = ::pickLanguage(languages, [&](const QString &code) {
    attempts << code;
    return available.contains(code);
  });
  QCOMPARE(got, chosen);
  QCOMPARE(attempts, tried);
}

// Status 1 means start-up must stop and 0 that it goes on; an empty text means no dialog. Between
// them, the rows fix the order of the checks: damage is reported ahead of a second copy, a second
// copy ahead of missing rights, and missing rights alone only warn.
void StartupTest::checksInOrder_data() {
  QTest::addColumn<bool>("intact");
  QTest::addColumn<bool>("otherCopy");
  QTest::addColumn<bool>("rights");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("icon");
  QTest::newRow("all well") << true << false << true << 0 << "" << 0;
  QTest::newRow("damaged wins") << false << true << false << 1
                                << "Lumenvault 2 appears to be damaged. Please re-install."
                                << int(QMessageBox::Critical);
  QTest::newRow("second copy") << true << true << false << 1
                               << "Only one copy of Lumenvault 2 can be open at once."
                               << int(QMessageBox::Critical);
  QTest::newRow("no rights only warns")
      << true << false << false << 0
      << "Lumenvault 2 cannot read memory cards with your present rights."
      << int(QMessageBox::Warning);
}

void StartupTest::checksInOrder() {
  QFETCH(bool, intact);
  QFETCH(bool, otherCopy);
  QFETCH(bool, rights);
  QFETCH(int, status);
  QFETCH(QString, text);
  QFETCH(int, icon);
  QTemporaryDir dir;
  PlatformHooks hooks;
  hooks.integrityOk = [&] { return intact; };
  hooks.canAccessRawDisks = [&] { return rights; };
  // The lock lives in a temporary folder, so it meets no lock held by a copy of the program that
  // happens to be running.
  hooks.instanceLockPath = dir.filePath(QStringLiteral("lumenvault.lock"));
  SingleInstance first;
  // The first instance holds the lock only in the second-copy rows, so the second instance's
  // acquire inside runStartupChecks finds it taken.
  if (otherCopy) QVERIFY(first.acquire(hooks.instanceLockPath));
  ScriptedDialogs dialogs;
  SingleInstance second;
  QCOMPARE(runStartupChecks(hooks, dialogs, second), status);
  QCOMPARE(dialogs.shown.size(), text.isEmpty() ? 0 : 1);
  if (text.isEmpty()) return;
  QCOMPARE(dialogs.shown[0].text, text);
  QCOMPARE(int(dialogs.shown[0].icon), icon);
  // A message that stops start-up offers Exit as its one button.
  if (status == 1) QCOMPARE(dialogs.shown[0].buttons, QStringList{"Exit"});
}

// Without the rights to read cards, the desktop's disk service still opens them (after its
// password prompt): no warning then. Without it, the warning says the service does not answer.
void StartupTest::diskServiceTakesThePlaceOfRights() {
  for (bool service : {true, false}) {
    QTemporaryDir dir;
    PlatformHooks hooks;
    // Rights are always missing here; whether the disk service answers decides between silence and
    // a warning that names the service.
    hooks.canAccessRawDisks = [] { return false; };
    hooks.diskServiceAvailable = [service] { return service; };
    hooks.instanceLockPath = dir.filePath(QStringLiteral("lumenvault.lock"));
    ScriptedDialogs dialogs;
    SingleInstance instance;
    QCOMPARE(runStartupChecks(hooks, dialogs, instance), 0);
    QCOMPARE(dialogs.shown.size(), service ? 0 : 1);
    if (!service) QVERIFY(dialogs.shown[0].informativeText.contains(QStringLiteral("UDisks2")));
  }
}

void StartupTest::staleLockIsTakenOver() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("lumenvault.lock"));
  // A lock left by a process that no longer runs.
  QFile lock(path);
  QVERIFY(lock.open(QIODevice::WriteOnly));
  // The lock records this machine's host name, so the test covers a lock from this host whose
  // process no longer runs.
  lock.write("999999\nlumenvault\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  lock.close();
  SingleInstance instance;
  QVERIFY(instance.acquire(path));
}

void StartupTest::helpPage() {
  // An empty language, or one with no page of its own, falls back to the English page.
  QCOMPARE(helpFileName(QString()), QStringLiteral("help_en.htm"));
  QCOMPARE(helpFileName(QStringLiteral("de")), QStringLiteral("help_de.htm"));
  QCOMPARE(helpFileName(QStringLiteral("fr")), QStringLiteral("help_en.htm"));
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("help"));
  // copyHelpPage creates the folder when needed and returns the path of the copied page.
  const QString page = copyHelpPage(QString(), folder);
  QCOMPARE(page, folder + "/help_en.htm");
  QFile copied(page);
  QVERIFY(copied.open(QIODevice::ReadOnly));
  // The page refers to its icon, which must be copied beside it at 128 by 128.
  QVERIFY(copied.readAll().contains("appIcon.png"));
  QImage icon(folder + "/appIcon.png");
  QCOMPARE(icon.size(), QSize(128, 128));
  // Only the user may write there.
  QCOMPARE(QFile::permissions(folder) & (QFile::WriteGroup | QFile::WriteOther),
           QFileDevice::Permissions());
  // A page planted there beforehand is replaced, not written through.
  QFile::remove(page);
  // A symbolic link named like the page, pointing at a file that does not yet exist.
  QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere.htm")), page));
  QVERIFY(!copyHelpPage(QString(), folder).isEmpty());
  // The page is a plain file again, and the link's target was never created: the copy replaced the
  // link rather than writing through it.
  QVERIFY(!QFileInfo(page).isSymLink());
  QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("elsewhere.htm"))));
}

void StartupTest::drainWaitsForIdleBeforeDeletingScans() {
  FakeEngine engine;
  engine.engineState = kVKStateScanning;
  // The engine turns idle only when this timer fires, so drainEngine must keep processing events
  // while it waits, or it would time out.
  QTimer::singleShot(200, [&] { engine.engineState = kVKStateIdle; });
  QVERIFY(drainEngine(engine, 5000));
  // The scans are deleted only after the abort has brought the engine to idle.
  QCOMPARE(engine.calls, QStringList({"abort", "deleteAllScans"}));

  // An engine that does not stop in time keeps its scans.
  FakeEngine stuck;
  stuck.engineState = kVKStateRecovering;
  // With 100 ms and an engine that never turns idle, the drain reports failure after the abort,
  // and deleteAllScans is never called.
  QVERIFY(!drainEngine(stuck, 100));
  QCOMPARE(stuck.calls, QStringList({"abort"}));
}

void StartupTest::preferences() {
  // Empty settings, so the dialog shows its default for a fresh profile.
  QSettings().clear();
  PrefsDialog dialog;
  dialog.open();
  auto *box = dialog.findChild<QCheckBox *>(QStringLiteral("generateThumbsCheckbox"));
  QVERIFY(box);
  QVERIFY(box->isChecked());  // a fresh profile makes previews
  QTest::mouseClick(box, Qt::LeftButton);
  // The click writes the setting at once, before the dialog is closed.
  QCOMPARE(QSettings().value(QStringLiteral("GenerateThumbnails")).toBool(), false);
  dialog.close();
  // Reopening reads the stored value back into the same check box.
  dialog.open();
  QVERIFY(!box->isChecked());
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Preferences"));
}

QTEST_MAIN(StartupTest)
#include "test_app_startup.moc"
