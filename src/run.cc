#include "run.h"

#include "dos/console.h"
#include "dos/drive.h"
#include "dos/text.h"
#include "index/builder.h"
#include "index/upkeep.h"
#include "search/search.h"
#include "usage.h"

namespace vosket {

Options parse_options(const std::vector<std::string>& words) {
  Options o;
  if (words.empty()) {
    o.usage = true;
    return o;
  }
  o.scan4 = dos::upper(words.back());
  if (words.size() >= 2) {
    // Only the first three characters of the option word count, as they always have.
    const std::string& w = words.front();
    for (size_t i = 0; i < w.size() && i < 3; ++i) {
      switch (w[i]) {
        case 'm':
        case 'M':
          o.remake = 1;
          break;
        case 'l':
        case 'L':
          o.listonly = 1;
          break;
        case 'd':
        case 'D':
          o.dironly = 1;
          break;
        default:
          break;
      }
    }
  }
  return o;
}

static void title() {
  dos::out(
      "\n"
      "Vosket v1.00 - The Shareware File/Directory Finder/Changer\n"
      "Free software under the MIT License, for Linux and other POSIX systems.\n"
      "\n");
}

static int finish(int status, const std::string& err) {
  if (!err.empty()) dos::err_line(err);
  dos::flush_out();
  return status;
}

int run(int argc, char** argv) {
  dos::console_init();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') words.emplace_back(argv[i]);
  Options opt = parse_options(words);
  title();
  if (opt.usage) {
    help();
    return finish(exit_usage, "");
  }
  std::string err;
  if (!dos::load_drives_from_environment(err)) return finish(exit_failed, err);
  char letter = static_cast<char>('A' + dos::getdisk());
  const dos::Drive* d = dos::drive_of(letter);
  idx::IndexFiles files;
  if (!idx::open_index({letter, d->root}, opt.remake != 0, idx::usable_threads(), files, err))
    return finish(exit_failed, err);
  srch::SearchInput in{opt.scan4, opt.listonly, opt.dironly, 24};
  int status = srch::search(files.dirs, files.names, in, err);
  return finish(status, err);
}

}  // namespace vosket
