// The command-line tool's command line (args.h).
#include "args.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "report.h"

#ifndef LV_VERSION
// A build that defines LV_VERSION replaces this value; it is printed only by --version, after the
// tool's name.
#define LV_VERSION "0.1.0"
#endif

namespace cli {
namespace {

// Printed alone after every usage error by usage_error, and before kHelp for --help, so it ends in
// a newline and kHelp starts with a blank line.
const char kUsage[] =
    "usage: lumenvault-cli media [--json] [--verbose]\n"
    "       lumenvault-cli scan SOURCE [--deep|--quick|--deleted] [--all-sizes] [--recover DIR]\n"
    "                           [--list] [--json] [--workspace DIR [--keep]] [--verbose]\n"
    "       lumenvault-cli scan --resume KEY --workspace DIR [--recover DIR] [--list] [--json]\n"
    "       lumenvault-cli scans --workspace DIR [--delete KEY] [--json]\n"
    "       lumenvault-cli recover KEY --workspace DIR --recover DIR [--list] [--json]\n"
    "       lumenvault-cli save-scan KEY FILE --workspace DIR [--force]\n"
    "       lumenvault-cli load-scans FILE --workspace DIR [--json]\n"
    "       lumenvault-cli format DEVICE --fs fat32|exfat [--gpt] [--label TEXT] [--secure] --yes\n"
    "       lumenvault-cli test DEVICE [--json]\n"
    "       lumenvault-cli clone SOURCE IMAGE [--map FILE] [--strategy straight|reverse|bisect|segment]\n"
    "                            [--json] [--verbose]\n"
    "       lumenvault-cli --version | --help\n";

// Printed only for --help, right after kUsage; the options it lists must stay in step with what
// read_command_line and read_more accept, since anything else is refused there as unknown.
const char kHelp[] =
    "\n"
    "Brings back lost photos, movies and sound recordings from camera memory cards.\n"
    "\n"
    "Commands:\n"
    "  media             list the cards the engine sees (removable disks of up to 2 TiB)\n"
    "  scan SOURCE       scan SOURCE, a card's block device (/dev/sdb, /dev/mmcblk0) or an\n"
    "                    image file of a card (raw card image, UDIF or DiskCopy 4.2 image),\n"
    "                    then print per catalog folder the number of files and bytes found\n"
    "                    ('scan --demo' scans the sample card that comes with the program)\n"
    "\n"
    "  scans             list the scans kept in a workspace: key, state, type, readiness,\n"
    "                    medium and match score (a scan is Ready when its card is present);\n"
    "                    --delete KEY removes that scan, a broken one (Unknown, Bad) too\n"
    "  recover KEY       recover every file of a kept scan into the folder of --recover\n"
    "  save-scan KEY FILE  write a kept scan into one file, for another workspace or computer;\n"
    "                    an existing FILE is replaced only with --force, and never when it is\n"
    "                    not a regular file\n"
    "  load-scans FILE   add the scans of such a file to the workspace\n"
    "  format DEVICE     erase a card and make one FAT32 or exFAT file system on it (--fs);\n"
    "                    --gpt for a GPT map instead of MBR, --secure to overwrite every byte\n"
    "                    with zeros first; nothing happens without --yes\n"
    "  test DEVICE       read every block of a card and count the unreadable ones\n"
    "  clone SOURCE IMAGE  save a card (or an image file) into the image file IMAGE, with a\n"
    "                    map of what was copied, what is bad and what is not tried yet; run\n"
    "                    again with the same map it goes on where it stopped. The readable\n"
    "                    bulk is saved first, the bad areas are read last and as little as\n"
    "                    possible; unreadable sectors are zeros in IMAGE. Scan IMAGE afterwards\n"
    "\n"
    "Options of clone:\n"
    "  --map FILE        the map (default IMAGE.map), in GNU ddrescue's mapfile format\n"
    "  --strategy S      the order of the first passes: straight (from the start, the\n"
    "                    default), reverse (from the end), bisect (skipped areas from their\n"
    "                    middles) or segment (the card in 16 parts, an error moves on to the\n"
    "                    next part)\n"
    "\n"
    "Options of scan:\n"
    "  --deep            recognise files by their content in every block (the default)\n"
    "  --quick           list the files of the card's file system\n"
    "  --deleted         list the files of the card's file system, deleted ones included\n"
    "  --all-sizes       also keep the small pictures and short recordings that are left out\n"
    "                    by default (web graphics, thumbnails, voice clips); the summary says\n"
    "                    how many were left out\n"
    "  --recover DIR     recover every found file into DIR (created when its parent exists;\n"
    "                    files already there are never overwritten)\n"
    "  --list            print every found file: size, start offset, flags and catalog path\n"
    "  --workspace DIR   keep the engine's working files and log in DIR (created when its\n"
    "                    parent exists); one run at a time uses a workspace. Without it a\n"
    "                    temporary folder is used and removed at exit\n"
    "  --keep            keep the scan in the workspace and print its key; Ctrl-C then\n"
    "                    suspends the scan, and 'scan --resume KEY' finishes it\n"
    "\n"
    "Options of both:\n"
    "  --json            print one JSON document on standard output instead of text\n"
    "  --verbose         show the engine's diagnostics on standard error (they are always\n"
    "                    written to the engine log ScanEngineLog.txt in the workspace)\n"
    "\n"
    "Progress is shown on standard error. Ctrl-C (or SIGTERM, or a closed terminal) stops the\n"
    "running scan or recovery and the tool ends cleanly; a second Ctrl-C ends it at once.\n"
    "\n"
    "A card whose device you may not open is asked of the desktop's disk service (UDisks2),\n"
    "which may show a password prompt; no sudo is needed to scan, test or format a card (as\n"
    "root, formatting runs the system's tools on the card; otherwise the disk service formats).\n"
    "\n"
    "Exit status: 0 success; 1 the scan or recovery failed, was stopped, or SOURCE or DIR is\n"
    "missing or unreadable; 2 bad usage.\n";

// "--name=value" or "--name value"; false when the value is missing.
bool take_value(int argc, char **argv, int *i, const std::string &arg, const char *name,
                std::string *value) {
  // Two spellings are read: for name "--map", "--map=FILE" keeps the text after the equals sign,
  // and "--map FILE" takes the next argument and moves *i past it so the caller's loop does not
  // read it again.
  std::string prefix = std::string(name) + "=";
  // A starts-with test: rfind from position 0 can only match at the start.
  if (arg.rfind(prefix, 0) == 0) {
    *value = arg.substr(prefix.size());
    // An empty value after "=" still counts as given; callers that need text check for emptiness
    // themselves.
    return true;
  }
  // With the name as the last argument there is nothing to take and *i is left as it was.
  if (*i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

}  // namespace

// Writes the message through error_line, then the whole usage and the hint, all on standard error;
// callers return this value so that bad usage ends the run with kExitUsage.
int usage_error(const std::string &text) {
  error_line(text);
  std::fprintf(stderr, "%sTry 'lumenvault-cli --help' for more information.\n", kUsage);
  return kExitUsage;
}

bool parse_key(const std::string &text, uint64_t *key) {
  // Only a lowercase "0x" is stripped; "0X1A" keeps its X and fails the digit test below.
  std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  // Sixteen hex digits are 64 bits, so strtoull cannot overflow; leading zeros count toward the
  // sixteen.
  if (digits.empty() || digits.size() > 16) return false;
  for (char c : digits) {
    // The cast keeps a negative char out of isxdigit; checking each character also refuses the
    // signs and spaces that strtoull would accept. Example: "0x1A2b" becomes 6699.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *key = std::strtoull(digits.c_str(), nullptr, 16);
  return true;
}

namespace {

// Reads scans, recover, save-scan, load-scans, format, test and clone; argv[1] is the command, so
// the scan starts at 2. Each option is accepted only with the commands it belongs to: a known
// option given to another command ends in "unknown option".
std::optional<int> read_more(const std::string &command, int argc, char **argv, MoreOptions *options) {
  MoreOptions &o = *options;
  // The prefix of every error message, e.g. "clone: --map needs a file".
  const std::string c = command + ": ";
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" is taken as a positional argument; "--" is not special here and is reported as an
    // unknown option.
    if (a.size() > 1 && a[0] == '-') {
      if (a == "--json") {
        o.json = true;
      } else if (a == "--verbose") {
        o.verbose = true;
      } else if (a == "--force" && command == "save-scan") {
        o.force = true;
      } else if ((a == "--delete" || a.rfind("--delete=", 0) == 0) && command == "scans") {
        // Only emptiness is checked here; the key's form is left to the command that uses it.
        if (!take_value(argc, argv, &i, a, "--delete", &o.deleteKey) || o.deleteKey.empty()) {
          return usage_error(c + "--delete needs a scan key");
        }
      } else if (a == "--list" && command == "recover") {
        o.list = true;
      } else if (a == "--gpt" && command == "format") {
        o.gpt = true;
      } else if (a == "--secure" && command == "format") {
        o.secure = true;
      } else if (a == "--yes" && command == "format") {
        o.yes = true;
      } else if ((a == "--fs" || a.rfind("--fs=", 0) == 0) && command == "format") {
        // The value's spelling is checked after the loop, so a missing --fs and a wrong one get
        // different messages.
        if (!take_value(argc, argv, &i, a, "--fs", &o.fs)) return usage_error(c + "--fs needs fat32 or exfat");
      } else if ((a == "--label" || a.rfind("--label=", 0) == 0) && command == "format") {
        // Any text is taken, and "--label=" gives an empty label.
        if (!take_value(argc, argv, &i, a, "--label", &o.label)) return usage_error(c + "--label needs a text");
      } else if ((a == "--recover" || a.rfind("--recover=", 0) == 0) && command == "recover") {
        // This --recover belongs to the recover command; scan reads its own in read_command_line.
        if (!take_value(argc, argv, &i, a, "--recover", &o.recoverDir) || o.recoverDir.empty()) {
          return usage_error(c + "--recover needs a folder");
        }
      } else if ((a == "--map" || a.rfind("--map=", 0) == 0) && command == "clone") {
        if (!take_value(argc, argv, &i, a, "--map", &o.map) || o.map.empty()) return usage_error(c + "--map needs a file");
      } else if ((a == "--strategy" || a.rfind("--strategy=", 0) == 0) && command == "clone") {
        // The strategy is checked here against the four names kUsage offers.
        if (!take_value(argc, argv, &i, a, "--strategy", &o.strategy) ||
            (o.strategy != "straight" && o.strategy != "reverse" && o.strategy != "bisect" && o.strategy != "segment")) {
          return usage_error(c + "--strategy needs straight, reverse, bisect or segment");
        }
      } else if ((a == "--workspace" || a.rfind("--workspace=", 0) == 0) && command != "format" &&
                 command != "test" && command != "clone") {
        if (!take_value(argc, argv, &i, a, "--workspace", &o.workspace) || o.workspace.empty()) {
          return usage_error(c + "--workspace needs a folder");
        }
      } else {
        // Also reached by a valid option given to a command it does not belong to.
        return usage_error(c + "unknown option '" + printable(a) + "'");
      }
    } else {
      // Positional arguments are kept in the order given; their number is checked only after every
      // option is read.
      o.args.push_back(a);
    }
  }
  // Two for save-scan (KEY FILE) and clone (SOURCE IMAGE), none for scans, one for recover,
  // load-scans, format and test.
  size_t want = command == "save-scan" || command == "clone" ? 2 : command == "scans" ? 0 : 1;
  if (o.args.size() != want) {
    // The last branch covers format and test, which both take DEVICE.
    const char *what = command == "scans"       ? "takes no arguments"
                       : command == "save-scan" ? "needs KEY and FILE"
                       : command == "recover"   ? "needs KEY"
                       : command == "load-scans" ? "needs FILE"
                       : command == "clone"     ? "needs SOURCE and IMAGE"
                                                 : "needs DEVICE";
    return usage_error(c + what);
  }
  // Runs after the count check, so a command with both a wrong count and no workspace reports the
  // count.
  bool needsWorkspace = command != "format" && command != "test" && command != "clone";
  if (needsWorkspace && o.workspace.empty()) return usage_error(c + "--workspace is needed (scans are kept there)");
  if (command == "recover" && o.recoverDir.empty()) return usage_error(c + "--recover DIR is needed");
  // A missing --fs is caught here, a misspelt one by the next check.
  if (command == "format" && o.fs.empty()) return usage_error(c + "--fs fat32|exfat is needed");
  // Only the two card formats are offered (NTFS is not).
  if (command == "format" && o.fs != "fat32" && o.fs != "exfat") {
    return usage_error(c + "--fs must be fat32 or exfat, not '" + printable(o.fs) + "'");
  }
  // nullopt: the options are complete and the command can run.
  return std::nullopt;
}

}  // namespace

// The first pass looks for --help and --version anywhere before "--", ahead of every other check,
// so "scan --bogus --help" prints the help and exits with kExitOK; "--" stops that search.
std::optional<int> read_command_line(int argc, char **argv, CommandLine *line) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return kExitOK;
    }
    if (a == "--version") {
      std::printf("lumenvault-cli %s\n", LV_VERSION);
      return kExitOK;
    }
  }
  // With no argument at all there is no command to read.
  if (argc < 2) return usage_error("no command given");
  std::string command = argv[1];
  line->command = command;

  // media takes only --json and --verbose, no positional arguments.
  if (command == "media") {
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--json") {
        line->media.json = true;
      } else if (a == "--verbose") {
        line->media.verbose = true;
      } else {
        return usage_error("media: unexpected argument '" + printable(a) + "'");
      }
    }
    return std::nullopt;
  }

  if (command == "scan") {
    ScanOptions &o = line->scan;
    bool haveSource = false;
    // Counts every type option, so "--deep --deep" is refused too, though both name the same type.
    int typeOptions = 0;
    bool optionsEnded = false;
    for (int i = 2; i < argc; i++) {
      std::string a = argv[i];
      // "--" ends the options once; after it every argument, even one starting with "-", is a
      // SOURCE candidate, and a second "--" counts as a SOURCE.
      if (!optionsEnded && a == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
        if (a == "--deep" || a == "--quick" || a == "--deleted") {
          typeOptions++;
          // 1 quick, 2 deleted files, 3 deep, as ScanOptions records them; 3 is also the default.
          o.scanType = a == "--quick" ? 1 : a == "--deleted" ? 2 : 3;
        } else if (a == "--list") {
          o.list = true;
        } else if (a == "--json") {
          o.json = true;
        } else if (a == "--verbose") {
          o.verbose = true;
        } else if (a == "--keep") {
          o.keep = true;
        } else if (a == "--all-sizes") {
          o.allSizes = true;
        } else if (a == "--resume" || a.rfind("--resume=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--resume", &o.resumeKey) || o.resumeKey.empty()) {
            return usage_error("scan: --resume needs a scan key");
          }
        } else if (a == "--demo") {
          // --demo after a SOURCE is refused here, a SOURCE after --demo at the branch below.
          if (haveSource) return usage_error("scan: --demo takes the place of SOURCE");
          o.demo = true;
          haveSource = true;
        } else if (a == "--recover" || a.rfind("--recover=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--recover", &o.recoverDir) || o.recoverDir.empty()) {
            return usage_error("scan: --recover needs a folder");
          }
        } else if (a == "--workspace" || a.rfind("--workspace=", 0) == 0) {
          if (!take_value(argc, argv, &i, a, "--workspace", &o.workspace) || o.workspace.empty()) {
            return usage_error("scan: --workspace needs a folder");
          }
        } else {
          return usage_error("scan: unknown option '" + printable(a) + "'");
        }
      } else if (!haveSource) {
        // An empty argument still fills the SOURCE slot; it is refused after the loop as "no
        // SOURCE given".
        o.source = a;
        haveSource = true;
      } else {
        return usage_error(o.demo ? "scan: --demo takes the place of SOURCE"
                                  : "scan: more than one SOURCE ('" + printable(a) + "')");
      }
    }
    // Checked after the loop so the order of the type options does not matter.
    if (typeOptions > 1) return usage_error("scan: choose one of --deep, --quick and --deleted");
    // Kept scans live in a workspace that outlasts the run.
    if ((o.keep || !o.resumeKey.empty()) && o.workspace.empty()) {
      return usage_error(o.keep ? "scan: --keep needs --workspace" : "scan: --resume needs --workspace");
    }
    // A resumed scan takes no SOURCE and no --demo (both set haveSource) and keeps its type;
    // --keep and the output options are allowed.
    if (!o.resumeKey.empty()) {
      if (haveSource) return usage_error("scan: --resume takes the place of SOURCE");
      if (typeOptions > 0) return usage_error("scan: a resumed scan keeps its type");
      return std::nullopt;
    }
    // Catches a command line with no SOURCE and one whose SOURCE was the empty argument.
    if (!haveSource || (!o.demo && o.source.empty())) return usage_error("scan: no SOURCE given");
    return std::nullopt;
  }

  // read_more reads from argv[2] itself and fills line->more.
  if (command == "scans" || command == "recover" || command == "save-scan" || command == "load-scans" ||
      command == "format" || command == "test" || command == "clone") {
    return read_more(command, argc, argv, &line->more);
  }

  // Reached only by a command none of the branches above take.
  return usage_error("unknown command '" + printable(command) + "'");
}

}  // namespace cli
