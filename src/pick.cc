#include "pick.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "dos/console.h"
#include "dos/text.h"

namespace vosket {
namespace {

struct Picker {
  idx::IndexFiles& files;
  const std::string& text;
  srch::Case fold;
  bool dironly;
  std::string& err;
  int count = 0;      // directories that hold a match
  std::string shown;  // what stands after the prompt

  // Reads the index from its start and hands the first match of each directory that holds
  // one to on_dir, with its number in the choice (1 for the first).
  template <class F>
  srch::ScanEnd each_directory(F on_dir) {
    for (dos::TextReader* r : {&files.dirs, &files.names}) {
      if (!dos::text_rewind(*r)) {
        err = "Cannot read " + r->path + ": " + r->error;
        return srch::ScanEnd::damaged;
      }
    }
    int32_t last = -1;
    int ordinal = 0;
    return srch::scan(
        files.dirs, files.names, text, fold, dironly,
        [&](const srch::Match& m) {
          if (m.number == last) return srch::Next::go_on;  // a directory's block is one run
          last = m.number;
          return on_dir(++ordinal, m);
        },
        err);
  }

  bool show_screen(int first) {
    const size_t width = std::to_string(count).size();
    std::string line;
    auto end = each_directory([&](int n, const srch::Match& m) {
      if (n < first) return srch::Next::go_on;
      std::string num = std::to_string(n);
      line.assign("   ");
      line.append(width - num.size(), ' ');
      line += num;
      line += "  ";
      dos::display_form(m.dir, line);
      line += '\n';
      dos::out(line);
      return n + 1 < first + pick_page ? srch::Next::go_on : srch::Next::stop;
    });
    if (end == srch::ScanEnd::damaged) return false;
    prompt();
    return true;
  }

  void prompt() {
    dos::out("Number (1-" + std::to_string(count) + ") or arrows, then Enter; q leaves: ");
    shown.clear();
  }

  // A line of its own below the prompt, and the prompt again.
  void say(const std::string& line) {
    dos::out("\n* " + line + "\n");
    prompt();
  }

  // Puts s after the prompt in place of what stood there.
  void draw(const std::string& s) {
    const size_t n = shown.size();
    dos::out(std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b') + s);
    shown = s;
  }
};

}  // namespace

Picked pick_directory(idx::IndexFiles& files, const std::string& text, srch::Case fold,
                      bool dironly, bool stoppable, ChangeMode& change, std::string& err) {
  Picker p{files, text, fold, dironly, err, 0, {}};
  if (p.each_directory([&](int n, const srch::Match&) {
        p.count = n;
        return srch::Next::go_on;
      }) == srch::ScanEnd::damaged)
    return Picked::damaged;
  if (p.count == 0) return Picked::none;

  struct Held {  // the terminal stays in the pause's mode while keys are read
    explicit Held(bool stoppable) { dos::hold_keys(true, stoppable); }
    ~Held() { dos::hold_keys(false); }
  };
  std::optional<Held> held(std::in_place, stoppable);
  int first = 1, choice = 1;
  bool typing = false;  // digits typed since the last move: the next one adds to them
  if (!p.show_screen(first)) return Picked::damaged;
  p.draw("1");
  for (;;) {
    const dos::KeyPress k = dos::wait_key();
    int screen = first;
    switch (k.key) {
      case dos::Key::none:  // the terminal is gone
      case dos::Key::quit:
        dos::out("\n");
        return Picked::left;
      case dos::Key::enter:
        if (choice < 1) continue;
        if (choice > p.count) {  // refused whole: no digit of it is taken for another
          p.say("There is no " + std::to_string(choice) + ": the numbers go from 1 to " +
                std::to_string(p.count) + ".");
          choice = 0;
          typing = false;
          continue;
        }
        dos::out("\n");
        held.reset();
        if (p.each_directory([&](int n, const srch::Match& m) {
              if (n < choice) return srch::Next::go_on;
              change_to(change, m);  // entered or not, the choice is made
              return srch::Next::stop;
            }) == srch::ScanEnd::damaged)
          return Picked::damaged;
        return Picked::entered;
      case dos::Key::digit:
        if (typing && choice > 99999999) continue;  // longer than any list
        choice = typing ? choice * 10 + k.digit : k.digit;
        typing = true;
        break;
      case dos::Key::erase:
        choice /= 10;
        typing = true;
        break;
      case dos::Key::up:
        choice = std::max(1, choice - 1);
        typing = false;
        if (choice < first) screen = first - pick_page;
        break;
      case dos::Key::down:
        choice = std::min(p.count, choice + 1);
        typing = false;
        if (choice >= first + pick_page) screen = first + pick_page;
        break;
      case dos::Key::page_down:
        if (first + pick_page <= p.count) screen = choice = first + pick_page;
        typing = false;
        break;
      case dos::Key::page_up:
        if (first > 1) screen = choice = first - pick_page;
        typing = false;
        break;
      case dos::Key::home:
        screen = choice = 1;
        typing = false;
        break;
      case dos::Key::end:
        choice = p.count;
        screen = 1 + (p.count - 1) / pick_page * pick_page;
        typing = false;
        break;
      case dos::Key::suspend:
        p.say("Ctrl-Z cannot stop a choice the shell function waits for; q leaves it.");
        break;
      default:
        continue;
    }
    if (screen != first) {
      first = std::max(1, screen);
      dos::out("\n");
      if (!p.show_screen(first)) return Picked::damaged;
    }
    p.draw(choice > 0 ? std::to_string(choice) : "");
  }
}

}  // namespace vosket
