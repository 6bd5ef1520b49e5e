/*
 * Turns the program's arguments into a TCommandLine and holds the help text. One pass from left to
 * right splits each argument into a name and an optional value, checks that a value is there just
 * when the option takes one, and stores it. Which options go together is tested after the pass, so
 * their order on the command line does not matter. The first trouble ends the parse and can leave
 * `out` half filled, so a caller must look at the returned text first.
 */
#include "app/CommandLine.h"

#include <charconv>

namespace tavlo {

std::string ParseCommandLine(const std::vector<std::string>& args, TCommandLine& out) {
  // A structure used twice keeps nothing from before. An option given twice keeps its last value,
  // and --help does not stop the pass: a bad argument after it is still an error.
  out = TCommandLine{};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // No value and an empty value differ: "--dir" leaves this unset and takes the next argument,
    // while "--dir=" sets an empty text, which is refused further down.
    std::optional<std::string> value;
    // "--dir=DIR" as well as "--dir DIR".
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      // The split is at the first equals sign, so "--dir=/data/a=b" gives the value "/data/a=b".
      // The value is copied before the name is cut.
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool takesValue = name == "--dir" || name == "--settings" || name == "--cycle-ms" || name == "--device" ||
                            name == "--timeout";
    if (!takesValue && value) return "option " + name + " takes no value";
    if (takesValue && !value) {
      if (i + 1 == args.size()) return "option " + name + " needs a value";
      // Moving the index keeps the loop from reading the value again as an argument. It is taken
      // whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    if (name == "--help" || name == "-h") {
      out.help = true;
    } else if (name == "--version") {
      out.version = true;
    } else if (name == "--headless") {
      out.headless = true;
    } else if (name == "--check") {
      out.check = true;
    } else if (name == "--once") {
      out.once = true;
    } else if (name == "--dir" || name == "--settings") {
      if (value->empty()) return "option " + name + " needs a value";
      (name == "--dir" ? out.dir : out.settings) = *value;
    } else if (name == "--device") {
      if (value->empty()) return "option --device needs a value";
      out.device = *value;
    } else if (name == "--cycle-ms") {
      int ms = 0;
      const char* end = value->data() + value->size();
      const auto [p, ec] = std::from_chars(value->data(), end, ms);
      // from_chars stops at the first character that is no digit, so "50ms" fails because p is
      // short of the end; a leading blank or plus sign, an empty text and a number too big for int
      // fail through ec. The limit of 1 keeps 0 free to mean that the option was not given.
      if (ec != std::errc() || p != end || ms < 1) return "--cycle-ms needs a whole number of milliseconds from 1, not \"" + *value + "\"";
      out.cycleMs = ms;
    } else if (name == "--timeout") {
      int seconds = 0;
      const char* end = value->data() + value->size();
      const auto [p, ec] = std::from_chars(value->data(), end, seconds);
      if (ec != std::errc() || p != end || seconds < 1 || seconds > 3600)
        return "--timeout needs a whole number of seconds from 1 to 3600, not \"" + *value + "\"";
      out.timeoutSeconds = seconds;
      // Needed beside the number, since "--timeout 20" equals the default and could not be told
      // from no option at all.
      out.timeoutGiven = true;
    } else if (name.starts_with("-")) {
      return "unknown option " + name;
    } else {
      return "unexpected argument \"" + name + "\"";
    }
  }
  if (out.check && out.once) return "--check and --once cannot be given together";
  // A cycleMs above 0 means that --cycle-ms was given, as the parse refuses anything lower.
  if ((out.check || out.once) && (out.headless || out.cycleMs > 0)) return "--check and --once take only --settings and --dir";
  if (out.timeoutGiven && !out.once) return "--timeout goes with --once";
  if (out.device && !out.once) return "--device goes with --once";
  return {};
}

std::string Usage() {
  return "Usage: tavlo [OPTION]...\n"
         "       tavlo --check [--settings FILE]\n"
         "       tavlo --once [--device NAME] [--settings FILE] [--timeout S]\n"
         "Polls a device's web page, logs its readings and plots them.\n"
         "\n"
         "  --dir DIR        work in DIR (created if missing): the data log, page copy,\n"
         "                   journal and error log go there. Default: the current\n"
         "                   folder; started in the home folder or in /, as from a\n"
         "                   desktop menu, ~/.local/share/tavlo ($XDG_DATA_HOME/tavlo)\n"
         "  --settings FILE  read the settings from FILE and write them back there.\n"
         "                   Default: Tavloini.txt beside the executable when it is\n"
         "                   there or that folder is writable, otherwise\n"
         "                   ~/.config/tavlo/Tavloini.txt ($XDG_CONFIG_HOME/tavlo)\n"
         "  --headless       show no window and wait for no one: for services and\n"
         "                   machines without a display; messages are only logged\n"
         "  --cycle-ms MS    debug speed (a fetch every cycle) with cycles of MS\n"
         "                   milliseconds instead of 6 s: for tests and trials\n"
         "  --check          read the settings as a start would, say every problem\n"
         "                   with its key and line (a bad value, a section or key\n"
         "                   Tavlo does not read, a key given twice, no IPAddr, a\n"
         "                   Run= program that cannot be started), print the watched\n"
         "                   address, each channel's rule, each alert, the Run=\n"
         "                   program and the live page; exit 0 when there is no\n"
         "                   problem, 1 otherwise. Writes nothing\n"
         "  --once           fetch the watched page once now and print the status,\n"
         "                   each channel's reading or why there is none, and the\n"
         "                   record lines a cycle would add; exit 0 when every\n"
         "                   channel read, 1 otherwise. Writes nothing in the\n"
         "                   working folder. With devices in the devices/ folder\n"
         "                   beside the settings file, each is fetched once too\n"
         "  --device NAME    with --once: fetch only that device (main: the one of\n"
         "                   the settings file)\n"
         "  --timeout S      how long --once waits for a device: S seconds\n"
         "                   (default 20)\n"
         "  --version        print the version and exit\n"
         "  --help           print this help and exit\n"
         "\n"
         "One Tavlo works in a folder at a time: a second one started there exits\n"
         "with status 1. Bad options exit with status 2.\n";
}

}  // namespace tavlo
