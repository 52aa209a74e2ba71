// rowgate: an SQL shell over the Rowgate provider.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/rowgate/command_line.h"
#include "tools/rowgate/shell.h"

// Parses the arguments and exits with 2 and a hint on a mistake, prints usage for --help, and
// otherwise runs the shell with the standard streams and whether standard input and error are
// terminals.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qor::rowgate::Options options;
  std::string error;
  if (!qor::rowgate::parseCommandLine(args, options, error)) {
    std::cerr << error << "\n(rowgate --help tells how to call it)\n";
    return 2;
  }
  if (options.help) {
    std::cout << qor::rowgate::usageText();
    return 0;
  }
  return qor::rowgate::runRowgate(options, std::cin, ::isatty(STDIN_FILENO) != 0, std::cout,
                                  std::cerr, ::isatty(STDERR_FILENO) != 0);
}
