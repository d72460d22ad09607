// The application controller (see appcontroller.h).
#include "appcontroller.h"

#include <zlib.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QProcess>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QTranslator>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "dialogs.h"
#include "engineapi.h"
#include "enginebridge.h"
#include "mainwindow.h"

// Walks the list in order and cuts each entry at its first "-", so "de-DE" and "de-AT" both try
// "de". The first code for which tryLoad returns true wins. An "en" entry ends the walk before
// later entries are tried, so ["en-US", "fr"] gives an empty result and French is never loaded. An
// empty list also gives an empty result.
QString pickLanguage(const QStringList &uiLanguages,
                     const std::function<bool(const QString &)> &tryLoad) {
  for (const QString &entry : uiLanguages) {
    const QString code = entry.split(QLatin1Char('-'), Qt::KeepEmptyParts).value(0);
    if (code == QLatin1String("en")) return {};
    if (tryLoad(code)) return code;
  }
  return {};
}

bool installTranslations(const QString &code, QTranslator &program, QTranslator &qt) {
  // Only the program's own ":/<code>.qm" decides the result. Qt's "qtbase_<code>" from the
  // library's translations folder is added when it loads, and its absence still returns true.
  if (!program.load(QStringLiteral(":/%1.qm").arg(code))) return false;
  // installTranslator keeps only a pointer, so both translators must outlive the application's use
  // of them.
  QCoreApplication::installTranslator(&program);
  if (qt.load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&qt);
  return true;
}

QByteArray engineStrings(const QString &language) {
  QFile translated(QStringLiteral(":/%1.strings").arg(language));
  // An empty language never opens the built-in file and goes straight to the English file of the
  // resource folder.
  if (!language.isEmpty() && translated.open(QIODevice::ReadOnly)) return translated.readAll();
  QFile english(resourceFolder() + QStringLiteral("/en.lproj/Localizable.strings"));
  if (english.open(QIODevice::ReadOnly)) return english.readAll();
  return {};
}

QString helpFileName(const QString &language) {
  const QString name = QStringLiteral("help_%1.htm").arg(language);
  // For example, "de" gives "help_de.htm" when ":/help_de.htm" exists; otherwise "help_en.htm" is
  // returned without checking that it exists.
  return QFile::exists(QStringLiteral(":/") + name) ? name : QStringLiteral("help_en.htm");
}

QString copyHelpPage(const QString &language, const QString &folder) {
  const QString name = helpFileName(language);
  // When the folder cannot be made, nothing is written and the empty result tells the caller to
  // fail.
  if (!QDir().mkpath(folder)) return {};
  // The folder is the user's own: nobody else may place or change a page we open.
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString target = QDir(folder).filePath(name);
  QFile source(QStringLiteral(":/") + name);
  // The old page is removed first, so the write makes a fresh file rather than reopening whatever
  // stands at that path.
  QFile::remove(target);
  QFile out(target);
  qint64 written = 0;
  // written stays 0 unless both files opened, so a missing resource or an unwritable target gives
  // an empty result.
  if (source.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    written = out.write(source.readAll());
  out.close();
  // The picture is copied beside the page because the help page shows it; a failure to save it
  // does not change the result.
  QImage icon(QStringLiteral(":/appIcon.png"));
  if (!icon.isNull())
    icon.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .save(QDir(folder).filePath(QStringLiteral("appIcon.png")));
  // An empty source page writes 0 bytes and so also counts as a failure.
  return written > 0 ? target : QString();
}

int runStartupChecks(const PlatformHooks &hooks, Dialogs &dialogs, SingleInstance &instance) {
  const QString app = QString::fromLatin1(kAppName);
  // Every fatal check ends the same way: a critical message with only an Exit button, no parent
  // window, not window-modal, and a status of 1.
  auto fail = [&](const QString &text) {
    DialogMessage m;
    m.icon = QMessageBox::Critical;
    m.text = text;
    m.buttons = {QCoreApplication::translate("AppController", "Exit")};
    m.windowModal = false;
    dialogs.message(nullptr, m);
    return 1;
  };
  // An empty hook counts as a pass, so a platform without an integrity check goes straight to the
  // single-instance lock.
  if (hooks.integrityOk && !hooks.integrityOk())
    return fail(QCoreApplication::translate("AppController",
                                            "%1 appears to be damaged. Please re-install.")
                    .arg(app));
  // The lock is held by the caller's object, so it lasts as long as that object does; a second
  // copy fails here before any engine exists.
  if (!instance.acquire(hooks.instanceLockPath))
    return fail(
        QCoreApplication::translate("AppController", "Only one copy of %1 can be open at once.")
            .arg(app));
  // Without the rights to read cards, the desktop's disk service opens them after its password
  // prompt; only when it cannot be asked either is the user warned.
  if (hooks.canAccessRawDisks && !hooks.canAccessRawDisks() &&
      !(hooks.diskServiceAvailable && hooks.diskServiceAvailable())) {
    // This warning uses the default buttons and does not stop the start: the function still
    // returns 0 after it.
    DialogMessage m;
    m.icon = QMessageBox::Warning;
    m.windowModal = false;
    m.text = QCoreApplication::translate(
                 "AppController", "%1 cannot read memory cards with your present rights.")
                 .arg(app);
    m.informativeText = QCoreApplication::translate(
        "AppController",
        "Reading a card needs the desktop's disk service (UDisks2), which asks for your "
        "password when a card is read, administrator (root) rights, or membership of the "
        "\"disk\" group. The disk service does not answer here. Card image files can still "
        "be scanned.\n\nTo read cards, install or start the udisks2 service (most desktops "
        "have it), or ask your administrator to add you to the \"disk\" group (sudo usermod "
        "-aG disk YOUR-NAME), then log out and in again.");
    dialogs.message(nullptr, m);
  }
  return 0;
}

bool drainEngine(EngineApi &engine, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // abort is sent only when something runs; an idle engine goes straight to deleting its scans.
  if (engine.state() != kVKStateIdle) engine.abort();
  while (engine.state() != kVKStateIdle && clock.elapsed() < timeoutMs) {
    // Events are handled for up to 50 ms per turn, then the thread sleeps 10 ms, so anything the
    // engine posts to this thread can still be delivered while waiting. With timeoutMs 10000 the
    // wait ends after about 10 s.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  const bool idle = engine.state() == kVKStateIdle;
  // Scans are deleted only when the engine is idle, so nothing runs in a scan's folder while it
  // goes. On a timeout they are left on disk.
  if (idle) engine.deleteAllScans();
  return idle;
}

// ---- The controller -----------------------------------------------------------------------------

AppController::AppController(int &argc, char **argv) : QApplication(argc, argv) {}

// The window is deleted before the engine is destroyed. engine_ is null when createEngine failed,
// and then only the window is deleted.
AppController::~AppController() {
  delete mainWindow_;
  if (engine_) VKEngineDestroy(engine_);
}

bool AppController::event(QEvent *event) {
  // A Close sent to the application object is ignored and turned into quit(), so exec returns and
  // run carries out its ordered shutdown.
  if (event->type() == QEvent::Close) {
    event->ignore();
    quit();
    return false;
  }
  return QApplication::event(event);
}

VKEngine *AppController::createEngine(QString *errorText) {
  // An empty result leaves stringsData null, which lets the engine keep its own English texts.
  const QByteArray strings = engineStrings(language);
  CXObject *stringsData =
      strings.isEmpty() ? nullptr : cx_data_create(strings.constData(), strings.size());

  VKEngineInitParams params;
  params.exePath = toCx(applicationFilePath());
  params.programName = toCx(applicationName());
  params.homeDir = toCx(QDir::homePath());
  params.stringsData = stringsData;
  // callbacks_ must already exist; run creates it before calling here.
  params.callbacks = callbacks_.get();
  params.watchDevices = true;
  params.skipStrings = false;
  params.consoleDiagnostics = false;
  params.resourceBaseName = "luhelper";
  CX::String error;
  VKEngine *engine = VKEngineCreate(params, &error);
  // The strings object is released right after VKEngineCreate, whether creation succeeded or not.
  cx_release(stringsData);
  // errorText is filled only on failure and only when a pointer was given.
  if (!engine && errorText) *errorText = fromCx(error);
  return engine;
}

int AppController::run(const QStringList &options) {
  setApplicationName(QString::fromLatin1(kAppName));
  setApplicationVersion(QString::fromLatin1(kAppVersion));
  setOrganizationName(QString::fromLatin1(kOrgName));
  setOrganizationDomain(QString::fromLatin1(kOrgDomain));
  // Ties the windows to the desktop entry (and its icon) on Wayland and in task bars.
  setDesktopFileName(QString::fromLatin1(kDesktopFileName));
  setStyle(QStringLiteral("Fusion"));
  setWindowIcon(QIcon(QStringLiteral(":/appIcon.png")));

  // The dialogs are created before the checks because each check may show a message.
  dialogs_ = std::make_unique<WidgetDialogs>();
  PlatformHooks hooks = PlatformHooks::system();
  // A non-zero status ends run before the callback object, the engine or the window exist.
  if (int status = runStartupChecks(hooks, *dialogs_, instance_); status != 0) return status;

  callbacks_ = std::make_unique<AppEngineCallbacks>();
  // "--quit-when-ready", for checking an installation: the first list of the cards may arrive
  // while the window is made, before the event loop runs, so it is noted from the start.
  const bool quitWhenReady = options.contains(QStringLiteral("--quit-when-ready"));
  // The flag lives in shared storage because both this connection and the poll timer's lambda read
  // it after run's locals are gone.
  auto cardsListed = std::make_shared<bool>(false);
  if (quitWhenReady)
    connect(callbacks_.get(), &QEngineCallbacks::engineMediaListDidReload, this,
            [cardsListed] { *cardsListed = true; });
  QString error;
  engine_ = createEngine(&error);
  if (!engine_) {
    DialogMessage m;
    m.icon = QMessageBox::Critical;
    m.text = tr("%1 has failed to initialize. Please contact %2 for support.")
                 .arg(applicationName(), organizationName());
    m.informativeText = error;
    m.buttons = {tr("Exit")};
    m.windowModal = false;
    dialogs_->message(nullptr, m);
    return 1;
  }
  // From here the window and drainEngine reach the engine only through this wrapper.
  engineApi_ = std::make_unique<RealEngineApi>(engine_);

  MainWindowServices services;
  services.engine = engineApi_.get();
  services.dialogs = dialogs_.get();
  services.language = language;
  // With no canFormat hook, formatting is offered as unavailable.
  services.canFormat = hooks.canFormat ? hooks.canFormat() : false;
  services.showHelp = [this] { showHelp(); };
  services.quit = [] { QCoreApplication::quit(); };
  // Opening a folder fails, returning false, when the desktop names no file manager; the URL is
  // then not tried at all.
  services.openFolder = [](const QString &folder) {
    return desktopHandles(QStringLiteral("inode/directory")) &&
           QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };
  mainWindow_ = new MainWindow(services);
  // These three connections are the window's only path to engine events, and all of them are cut
  // at 295 during shutdown.
  connect(callbacks_.get(), &QEngineCallbacks::engineMediaListWillReload, mainWindow_,
          &MainWindow::engineMediaListWillReload);
  connect(callbacks_.get(), &QEngineCallbacks::engineMediaListDidReload, mainWindow_,
          &MainWindow::engineMediaListDidReload);
  connect(callbacks_.get(), &QEngineCallbacks::engineMediaTestDidFinish, mainWindow_,
          &MainWindow::engineMediaTestDidFinish);

  if (options.contains(QStringLiteral("--demo"))) {
    QString demoError;
    const QString card = expandDemoCard(&demoError);
    // A missing or damaged sample card only warns; the program still starts without it.
    if (card.isEmpty()) {
      DialogMessage m;
      m.icon = QMessageBox::Warning;
      m.text = tr("The sample card could not be prepared.");
      m.informativeText = demoError;
      dialogs_->message(nullptr, m);
    } else {
      mainWindow_->addCardFileAndSelect(card);
    }
  }
  // Card image files named on the command line ("Open With" passes them): each is listed,
  // the first one chosen. A name that is no readable file is said so, and nothing else.
  QStringList cards;
  // Every option that does not start with "-" is taken as a card file name.
  for (const QString &option : options)
    if (!option.startsWith(QLatin1Char('-'))) cards << option;
  QStringList unreadable;
  // Names are added last to first, and each addCardFileAndSelect selects the card it adds. For
  // "a.img b.img", b is added first and a last, so a ends up chosen.
  for (auto it = cards.crbegin(); it != cards.crend(); ++it) {
    const QFileInfo file(*it);
    if (file.isFile() && file.isReadable())
      mainWindow_->addCardFileAndSelect(file.absoluteFilePath());
    else
      unreadable << QDir::toNativeSeparators(*it);
  }
  if (!unreadable.isEmpty()) {
    DialogMessage m;
    m.icon = QMessageBox::Warning;
    m.text = tr("The card image could not be opened.");
    m.informativeText = unreadable.join(QLatin1Char('\n'));
    m.windowModal = false;
    // In a check run, the message goes to standard error instead of a dialog, so the run never
    // waits for a click.
    if (quitWhenReady)
      std::fprintf(stderr, "%s\n%s\n", qPrintable(m.text), qPrintable(m.informativeText));
    else
      dialogs_->message(nullptr, m);
  }
  mainWindow_->show();
  if (quitWhenReady) {
    // Ready: the cards are listed and a card named on the command line is chosen. The list
    // goes to standard output, so that an installation can be checked from a terminal.
    auto *poll = new QTimer(this);
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    // The timer checks every 20 ms. It quits only after the card list has arrived, and then either
    // no card is still being chosen or 10000 ms have passed since the window was shown.
    connect(poll, &QTimer::timeout, this, [this, cardsListed, since] {
      // A card file the engine refused is never chosen: the list is printed all the same.
      if (!*cardsListed || (mainWindow_->isChoosingCard() && since->elapsed() < 10000)) return;
      for (const QString &line : mainWindow_->listedCards())
        std::printf("%s\n", line.toLocal8Bit().constData());
      std::fflush(stdout);
      QCoreApplication::quit();
    });
    poll->start(20);
  }
  const int result = exec();

  // The way out: nothing may run in a scan's folder while it is deleted, and nothing may
  // reach the window or the callback object once they are gone.
  mainWindow_->hide();
  // Waits up to 10 s. The window is already hidden, so the user sees no frozen window while the
  // engine stops.
  if (!drainEngine(*engineApi_, 10000))
    qWarning("The engine did not stop in time; its scans are kept.");
  // The window is detached before the signals are cut and the engine shut down, so it never calls
  // into an engine that is going.
  mainWindow_->detachFromEngine();
  // Removes every connection from the callback object, including the quit-when-ready lambda.
  disconnect(callbacks_.get(), nullptr, nullptr, nullptr);
  // The engine is shut down here, but VKEngineDestroy runs only in the destructor.
  VKEngineShutdown(engine_);
  return result;
}

void AppController::showHelp() {
  // Pages go to the "help" subfolder of the user's cache folder; copyHelpPage restricts that
  // folder to its owner.
  const QString folder =
      QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
          .filePath(QStringLiteral("help"));
  const QString page = copyHelpPage(language, folder);
  // The only sign of a failed copy is a beep; no message is shown.
  if (page.isEmpty()) {
    beep();
    return;
  }
  // The desktop browser is used only when a handler for HTML is registered and the URL opens.
  // Otherwise the page is shown inside the program.
  if (desktopHandles(QStringLiteral("text/html")) &&
      QDesktopServices::openUrl(QUrl::fromLocalFile(page)))
    return;
  QDialog *help = openHelpInside(page, mainWindow_);
  // The caller keeps no pointer, so the dialog must free itself when it is closed.
  help->setAttribute(Qt::WA_DeleteOnClose);
}

bool desktopHandles(const QString &mimeType) {
  // Without xdg-open on the path, no external program is tried and the result is false.
  if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) return false;
  QProcess query;
  // xdg-mime prints the default handler for the type. A program that cannot start makes
  // waitForFinished return false, which the next branch handles.
  query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                           mimeType});
  // The query may take at most 2 s. A hung query is killed and reaped for up to 500 ms, then
  // counts as no handler.
  if (!query.waitForFinished(2000)) {
    query.kill();
    query.waitForFinished(500);
    return false;
  }
  // True needs both a zero exit code and a non-blank handler name on standard output.
  return query.exitCode() == 0 && !query.readAllStandardOutput().trimmed().isEmpty();
}

QDialog *openHelpInside(const QString &page, QWidget *parent) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("helpDialog"));
  dialog->setWindowTitle(QCoreApplication::translate("AppController", "%1 Help")
                             .arg(QApplication::applicationName()));
  auto *layout = new QVBoxLayout(dialog);
  auto *browser = new QTextBrowser(dialog);
  // Links to other sites open in the desktop's browser instead of replacing the page.
  browser->setOpenExternalLinks(true);
  browser->setSource(QUrl::fromLocalFile(page));
  layout->addWidget(browser);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  // The Close button sends rejected, and reject ends the dialog.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog->resize(640, 560);
  dialog->show();
  return dialog;
}

QString resourceFolder() {
  // The path is encoded with the local file-name encoding for the engine, and the engine's answer
  // is decoded the same way.
  const QByteArray exe = QFile::encodeName(QCoreApplication::applicationFilePath());
  return QFile::decodeName(VKEngineResourceFolder(exe.toStdString()).c_str());
}

QString expandDemoCard(QString *errorText) {
  const QString source = resourceFolder() + QStringLiteral("/demo/demo-card.img.gz");
  if (!QFileInfo::exists(source)) {
    *errorText = QCoreApplication::translate("AppController", "The file %1 is missing.").arg(source);
    return {};
  }
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  QDir().mkpath(folder);
  const QString target = QDir(folder).filePath(QStringLiteral("demo-card.img"));
  QFileInfo have(target);
  // An existing, non-empty target that is no older than the archive is reused without being
  // expanded again.
  if (have.exists() && have.size() > 0 && have.lastModified() >= QFileInfo(source).lastModified())
    return target;
  gzFile in = gzopen(QFile::encodeName(source).constData(), "rb");
  // Writing goes to a ".part" file, so a half-written image never stands under the target name.
  // The reuse check above would otherwise accept a truncated file.
  QFile out(target + QStringLiteral(".part"));
  if (!in || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (in) gzclose(in);
    *errorText = out.errorString();
    return {};
  }
  // Expands in 1 MiB chunks.
  std::vector<char> buffer(1 << 20);
  int n = 0;
  bool ok = true;
  // gzread returns the bytes read, 0 at the end, or a negative value on error. Once a write falls
  // short, ok stays false, but reading goes on to the end.
  while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
    ok = ok && out.write(buffer.data(), n) == n;
  // Only a clean end, where n is 0, counts as success; a read error leaves n negative.
  ok = ok && n == 0;
  gzclose(in);
  out.close();
  if (!ok) {
    out.remove();
    *errorText = QCoreApplication::translate("AppController", "The sample card is damaged.");
    return {};
  }
  // QFile::rename does not replace an existing file, so the old target is removed first.
  QFile::remove(target);
  if (!out.rename(target)) {
    *errorText = out.errorString();
    return {};
  }
  return target;
}
