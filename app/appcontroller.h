// The application controller: start-up checks, the engine, the main window, and the way out.
//
// main picks a translation and hands over to AppController::run, which names the program for
// the toolkit (this fixes where QSettings keeps its settings), refuses to start when the
// program is damaged or another copy runs, warns when cards cannot be read for want of
// privileges (image files still work), creates the engine with its callback object, opens the
// main window and runs the event loop. On the way out it waits for the engine to be idle,
// deletes the scans, removes its observers and shuts the engine down before the callback
// object goes.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "platformhooks.h"

struct VKEngine;
class Dialogs;
class EngineApi;
class AppEngineCallbacks;
class MainWindow;

inline constexpr char kAppName[] = "Lumenvault 2";
// The version of the build, the same as the package's and the command-line tool's.
inline constexpr char kAppVersion[] = LV_VERSION;
inline constexpr char kOrgName[] = "Quillon Engineering, Inc.";
inline constexpr char kOrgDomain[] = "quillon.example";
// The name of the desktop entry and of the AppStream component.
inline constexpr char kDesktopFileName[] = "example.quillon.Lumenvault";

// The first language of the list whose translation loads; "en" (or an empty list) stops the
// walk with none. Entries such as "de-DE" are cut at the first "-".
QString pickLanguage(const QStringList &uiLanguages,
                     const std::function<bool(const QString &)> &tryLoad);

// Installs the program's translation for a language and, when the system has it, Qt's own
// (standard buttons, the file dialogs) beside it. False, installing nothing, when the program
// has no translation for that language.
class QTranslator;
bool installTranslations(const QString &code, QTranslator &program, QTranslator &qt);

// The engine's texts for the window's language: the built-in ":<language>.strings", else the
// English file of the resource folder; empty when neither is there (the engine then keeps
// its own English).
QByteArray engineStrings(const QString &language);

// "help_<language>.htm" when that page is among the resources, else "help_en.htm".
QString helpFileName(const QString &language);

// Copies the help page and the program's picture into folder (created private to the user)
// and returns the page's path, or an empty string when the copy failed.
QString copyHelpPage(const QString &language, const QString &folder);

// True when the desktop names a program for the type ("text/html": a browser, for F1;
// "inode/directory": a file manager, for Open Folder).
bool desktopHandles(const QString &mimeType);
// The help page in a window of the program (when no browser answers); shown, not modal.
class QDialog;
class QWidget;
QDialog *openHelpInside(const QString &page, QWidget *parent);

// The start-up checks in their order; the first failure shows its message and gives 1. A
// missing privilege to read cards only warns. 0 when the program may start.
int runStartupChecks(const PlatformHooks &hooks, Dialogs &dialogs, SingleInstance &instance);

// Gives the engine's scans up and stops the engine: aborts what runs, waits (processing
// events, at most timeoutMs) for the engine to be idle, deletes the scans. True when the
// engine became idle in time.
bool drainEngine(EngineApi &engine, int timeoutMs);

class AppController : public QApplication {
  Q_OBJECT
 public:
  AppController(int &argc, char **argv);
  ~AppController() override;

  QString language;

  // options: "--demo" adds the sample card and selects it; "--quit-when-ready" quits once the
  // window is shown and the engine has listed the cards (a check of an installation).
  int run(const QStringList &options);
  bool event(QEvent *event) override;
  void showHelp();

 private:
  VKEngine *createEngine(QString *errorText);

  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<AppEngineCallbacks> callbacks_;
  std::unique_ptr<EngineApi> engineApi_;
  VKEngine *engine_ = nullptr;
  MainWindow *mainWindow_ = nullptr;
  SingleInstance instance_;
};

// The folder of the engine's strings and the sample card: Resources beside the executable in a
// build tree, share/lumenvault beside its bin folder in an installation.
QString resourceFolder();
// The sample card expanded into the user's cache folder; empty when it is not installed.
QString expandDemoCard(QString *errorText);
