// One text, one pass: each key that changes the text reads the index once (scan_words),
// and the rows are the best finder_rows directories of that pass, one per directory (its
// best match), in a heap with the worst on top; nothing else of the pass is kept. A large
// index is read in stretches (plan_stretches) by up to setup.threads threads, each with a
// heap of its own; the heaps are merged by key, whose index order runs across stretches.
//
//   key --> text --> stretches --> scan_words --> row --> heap --+
//             ^      (threads)                                    +--> merge --> frame --> screen
//             |                                                   |                        |
//             +------------- a key waiting calls the pass off -----------------------------+
#include "finder.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "dos/console.h"
#include "dos/text.h"

namespace vosket {
namespace {

struct Row {
  RankKey key;
  int32_t number = -1;
  bool own = false;
  bool kept = false;  // dir and name hold the match (it could enter the heap)
  std::string dir, name;
};

bool row_before(const Row& a, const Row& b) {
  return ranks_before(a.key, b.key);
}

// The words of the text: what spaces separate.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t sp = text.find(' ', i);
    if (sp == std::string::npos) sp = text.size();
    if (sp > i) words.push_back(text.substr(i, sp - i));
    i = sp + 1;
  }
  return words;
}

// The rows of one thread's share of a pass: the best finder_rows, in a heap with the worst on
// top, and how many directories it saw.
struct Collector {
  Ranker ranker;
  std::vector<Row> heap;
  size_t count = 0;
  Row cur;  // the directory whose matches come now

  void flush() {
    if (cur.number < 0) return;
    ++count;
    if (cur.kept) {
      if (heap.size() == finder_rows) {
        std::pop_heap(heap.begin(), heap.end(), row_before);
        heap.pop_back();
      }
      heap.push_back(std::move(cur));
      std::push_heap(heap.begin(), heap.end(), row_before);
    }
    cur = Row();
  }

  // Asked of a match as its records stand: copy nothing yet, only say whether it can
  // reach the heap.
  bool wanted(const srch::PathMatch& m) {
    RankKey k = ranker.key(m.number, m.dir, m.name, m.own);
    if (m.number != cur.number) {
      flush();
      cur.number = m.number;
    } else if (!ranks_before(k, cur.key)) {
      return false;
    }
    cur.key = k;
    cur.kept = false;
    return heap.size() < finder_rows || ranks_before(k, heap.front().key);
  }

  // A match that can, read whole.
  void take(const srch::PathMatch& m) {
    cur.kept = true;
    cur.own = m.own;
    cur.dir.assign(m.dir);
    cur.name.assign(m.name);
  }
};

// Index order across stretches: each numbers its matches from a base of its own.
constexpr int stretch_order_bits = 40;

struct Finder {
  idx::IndexFiles& files;
  const FinderSetup& setup;
  std::string& err;
  std::vector<srch::Stretch> stretches;  // how a pass is cut for the threads
  std::string text;                      // as typed
  std::vector<Row> rows;                 // best first once a pass is done
  size_t total = 0;                      // directories that hold a match
  bool current = false;                  // rows are those of text
  size_t marked = 0, top = 0;
  std::string note;  // a line to show once

  // Scans stretch i into c; with whole, the index from its start through the main readers.
  // cut_short: the stretch met a Ctrl-Z before its end (see below).
  srch::ScanEnd scan_stretch(size_t i, Collector& c, const std::vector<std::string>& words,
                             const srch::Cancel& cancel, std::string& why, char& cut_short) {
    c.ranker.restart(static_cast<uint64_t>(i) << stretch_order_bits);
    dos::TextReader own_dirs, own_names;
    dos::TextReader* d = &files.dirs;
    dos::TextReader* n = &files.names;
    const srch::Stretch& st = stretches[i];
    if (stretches.size() > 1) {
      dos::text_open_stretch(own_dirs, files.dirs, st.dirs_from, st.dirs_to);
      dos::text_open_stretch(own_names, files.names, st.names_from, st.names_to);
      d = &own_dirs, n = &own_names;
    }
    srch::ScanEnd end = srch::scan_words(
        *d, *n, words, setup.fold, setup.dironly,
        [&](const srch::PathMatch& m) { return c.wanted(m); },
        [&](const srch::PathMatch& m) {
          c.take(m);
          return srch::Next::go_on;
        },
        cancel, why, &st);
    c.flush();
    // A Ctrl-Z ends the file for every reader: a stretch that meets one before its end
    // would let the next read past it, so the whole is read in one piece from then on.
    if (end == srch::ScanEnd::finished && n->ctrlz && i + 1 < stretches.size()) {
      cut_short = 1;
      return srch::ScanEnd::cancelled;
    }
    return end;
  }

  // Reads the index for the text, on as many threads as it has stretches; cancelled when a
  // key came meanwhile.
  srch::ScanEnd pass() {
    if (stretches.empty()) stretches = srch::plan_stretches(files.dirs, files.names, setup.threads);
    for (dos::TextReader* r : {&files.dirs, &files.names})
      if (!dos::text_rewind(*r)) {
        err = "Cannot read " + r->path + ": " + r->error;
        return srch::ScanEnd::damaged;
      }
    const std::vector<std::string> words = words_of(text);
    static const History none;
    const Ranker ranker(setup.history ? *setup.history : none, setup.root,
                        words.empty() ? std::string() : words.back(), now_seconds());
    const size_t workers = std::min(stretches.size(), static_cast<size_t>(setup.threads));
    std::vector<Collector> got(std::max<size_t>(workers, 1), Collector{ranker, {}, 0, {}});
    std::vector<srch::ScanEnd> ends(stretches.size(), srch::ScanEnd::finished);
    std::vector<std::string> whys(stretches.size());
    std::vector<char> cut_short(stretches.size(), 0);
    std::atomic<size_t> next{0};
    std::atomic<bool> off{false};
    const srch::Cancel cancel = [&] {
      if (off.load()) return true;
      if (!dos::key_ready()) return false;
      off.store(true);
      return true;
    };
    // Each thread takes the next stretch in turn; stretches are in index order, so one
    // thread's rows are too.
    auto work = [&](Collector& c) {
      for (size_t i; (i = next.fetch_add(1)) < stretches.size();) {
        ends[i] = scan_stretch(i, c, words, cancel, whys[i], cut_short[i]);
        if (ends[i] != srch::ScanEnd::finished) off.store(true);
      }
    };
    {
      std::vector<std::thread> threads;
      for (size_t t = 1; t < got.size(); ++t) threads.emplace_back(work, std::ref(got[t]));
      work(got[0]);
      for (std::thread& t : threads) t.join();
    }
    for (size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] == srch::ScanEnd::damaged) {
        err = whys[i];
        return ends[i];
      }
      if (cut_short[i]) {
        stretches.assign(1, srch::Stretch());
        return pass();
      }
      if (ends[i] != srch::ScanEnd::finished) return srch::ScanEnd::cancelled;
    }
    std::vector<Row> all;
    total = 0;
    for (Collector& c : got) {
      total += c.count;
      for (Row& r : c.heap) all.push_back(std::move(r));
    }
    std::sort(all.begin(), all.end(), row_before);
    if (all.size() > finder_rows) all.resize(finder_rows);
    rows = std::move(all);
    current = true;
    marked = top = 0;
    return srch::ScanEnd::finished;
  }

  // What a row shows: the directory, and a file's name after it.
  static std::string shown(const Row& r) {
    std::string s = "  ";
    dos::display_form(r.dir, s);
    if (!r.own) {
      s += '\\';
      dos::display_form(r.name, s);
    }
    return s;
  }

  void draw() {
    const dos::ScreenSize size = dos::screen_size();
    const size_t room = size.rows > 2 ? static_cast<size_t>(size.rows - 2) : 1;
    if (marked < top) top = marked;
    if (marked >= top + room) top = marked + 1 - room;
    dos::Frame f;
    f.rows.push_back("> " + dos::screen_text(text));
    f.cursor = 2;
    for (char c : f.rows[0].substr(2)) f.cursor += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::string status =
        "  " + std::to_string(total) + (total == 1 ? " directory" : " directories");
    if (total > rows.size()) status += ", the best " + std::to_string(rows.size()) + " listed";
    status += note.empty() ? "; Enter goes there, Esc leaves" : "; " + note;
    note.clear();
    f.rows.push_back(status);
    for (size_t i = top; i < rows.size() && i < top + room; ++i) {
      if (i == marked) f.marked = static_cast<int>(f.rows.size());
      f.rows.push_back(shown(rows[i]));
    }
    dos::screen_draw(f);
  }

  // Leaves the screen and enters the marked row's directory.
  Picked enter(ChangeMode& change) {
    const Row chosen = rows[marked];
    dos::screen_close();
    change_to(change, {chosen.number, chosen.dir, chosen.name});
    return Picked::entered;
  }

  // Moves the mark by a key; false when the key is no move.
  bool move(dos::Key k) {
    const size_t room = std::max(1, dos::screen_size().rows - 2);
    const size_t last = rows.empty() ? 0 : rows.size() - 1;
    switch (k) {
      case dos::Key::up:
        marked = marked > 0 ? marked - 1 : 0;
        return true;
      case dos::Key::down:
        marked = std::min(last, marked + 1);
        return true;
      case dos::Key::page_up:
        marked = marked > room ? marked - room : 0;
        return true;
      case dos::Key::page_down:
        marked = std::min(last, marked + room);
        return true;
      case dos::Key::home:
        marked = 0;
        return true;
      case dos::Key::end:
        marked = last;
        return true;
      default:
        return false;
    }
  }
};

// Takes the last character off a UTF-8 text.
void erase_last(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

Picked find_live(idx::IndexFiles& files, const FinderSetup& setup, ChangeMode& change,
                 std::string& err) {
  if (!dos::screen_open(setup.stoppable)) {
    err = "--pick needs a terminal to choose on; --paths writes the matches for a program.";
    return Picked::damaged;
  }
  Finder f{files, setup, err, {}, {}, {}, 0, false, 0, 0, {}};
  // Keys typed before the rows of the text were ready act on those rows once they are.
  std::vector<dos::Key> moves;
  bool enter = false;
  for (;;) {
    if (!f.current) {
      srch::ScanEnd end = f.pass();
      if (end == srch::ScanEnd::damaged) {
        dos::screen_close();
        return Picked::damaged;
      }
      if (end != srch::ScanEnd::cancelled) {
        for (dos::Key m : moves) f.move(m);
        moves.clear();
        if (enter && !f.rows.empty()) return f.enter(change);
        enter = false;
        f.draw();
      }
    }
    dos::KeyPress k = dos::screen_key(-1);
    switch (k.key) {
      case dos::Key::text:
        f.text += k.text;
        f.current = false;
        break;
      case dos::Key::erase:
        if (f.text.empty()) continue;
        erase_last(f.text);
        f.current = false;
        break;
      case dos::Key::clear:
        if (f.text.empty()) continue;
        f.text.clear();
        f.current = false;
        break;
      case dos::Key::enter:
        if (!f.current) {
          enter = true;
        } else if (!f.rows.empty()) {
          return f.enter(change);
        }
        break;
      case dos::Key::none:
        if (!dos::screen_gone()) continue;
        [[fallthrough]];
      case dos::Key::quit:
        dos::screen_close();
        return Picked::left;
      case dos::Key::suspend:
        f.note = "Ctrl-Z cannot stop a choice the shell function waits for";
        if (f.current) f.draw();
        break;
      case dos::Key::redraw:
        if (f.current) f.draw();
        break;
      default:
        if (!f.current) {
          moves.push_back(k.key);
        } else if (f.move(k.key)) {
          f.draw();
        }
        break;
    }
  }
}

}  // namespace vosket
